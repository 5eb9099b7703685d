/*
 * Finds a stable identity for the host, derives digests from it, and supplies random values and
 * small host facts. An identity comes from the first listed file with visible text; failing that,
 * a fresh UUID is saved to the last path, so a later start that can read it gets the same one. The
 * digests hash those bytes as they are, line feed included, and are written in base32. Randomised
 * durations draw from a caller-supplied reader, while expiry dates and random texts use a seeded
 * generator.
 */
#include "util/util.h"

#include "base/file.h"
#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace util {

const base::Error ErrNoMachineIDFiles = base::NewError("you must provide a list of files to attempt");
const base::Error ErrNoUUIDGen = base::NewError("uuid generating file is not present");
const base::Error ErrMachineID = base::NewError("failed to get machine id");

namespace {

// Drops the read error, so callers see a missing file and an unreadable one alike.
std::optional<std::string> ReadWhole(const std::string& path) {
  auto content = base::ReadFile(path);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// An empty string counts as blank too, since the search then finds nothing.
bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// The parts are hashed in order with nothing between them, so the result equals the digest of
// their concatenation.
std::string Digest(const EVP_MD* md, std::initializer_list<std::string_view> parts) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  return Base32NoPad({out, len});
}

// A uniform number in [0, n) from the random source.
base::Result<uint64_t> Uniform(uint64_t n, const RandomReader& rnd) {
  // The limit is a multiple of n, so every remainder is equally likely; n must not be 0. For n =
  // 10 the remainder of UINT64_MAX is 5, and the top six values are drawn again.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % n);
  for (;;) {
    uint64_t v = 0;
    if (auto r = rnd({reinterpret_cast<uint8_t*>(&v), sizeof v}); !r) return base::Fail(r.error());
    if (v < limit) return v % n;
  }
}

// Writes the identity under a temporary name, syncs it and renames it into place, then syncs the
// folder: a crash leaves either no file or the whole identity, never an empty one (which would
// make a new identity, hence a new database key, at the next start).
// The folder is made (0700) when missing: on a host without any machine identity the fallback
// file is the first thing the daemon writes into its data folder, before anything else creates it.
base::Result<void> WriteIdentity(const std::string& path, std::string_view content) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (!folder.empty() && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Fail(base::ErrnoError(errno, "mkdir " + folder));
  // The temporary file sits beside the target because rename only works within one file system.
  // mkostemp fills in the X's in place, so temp then holds the real name for unlink and rename.
  std::string temp = path + ".XXXXXX";
  base::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return base::Fail(base::ErrnoError(errno, "open " + path));
  bool placed = false;
  // Callers pass errno as an argument, which saves it before unlink can change it.
  auto fail = [&](int err, std::string_view what) -> base::Result<void> {
    if (!placed) ::unlink(temp.c_str());
    return base::Fail(base::ErrnoError(err, std::string(what) + " " + path));
  };
  // Permissions are checked when a file is opened, so the open descriptor can still write after
  // the mode drops to 0000.
  if (::fchmod(fd.Get(), 0) != 0) return fail(errno, "chmod");
  if (auto w = base::WriteAll(fd.Get(), content); !w) return fail(base::ErrnoOf(w.error()), "write");
  if (::fsync(fd.Get()) != 0) return fail(errno, "sync");
  if (auto c = fd.Close(); !c) return fail(base::ErrnoOf(c.error()), "close");
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno, "rename");
  // From here the temporary name is gone, and a failed folder sync reports an error but leaves the
  // identity in place.
  placed = true;
  base::UniqueFd dfd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd || ::fsync(dfd.Get()) != 0) return fail(errno, "sync folder of");
  return {};
}

}  // namespace

// The order matters twice: earlier files win, and the last one is where MachineID writes a new
// identity.
std::vector<std::string> DefaultMachineIDPaths() { return {kMachineIDPath, kDbusMachineIDPath, kOwnMachineIDPath}; }

base::Result<std::string> UUIDGen(const std::string& path) {
  auto v = ReadWhole(path);
  if (!v) return base::Fail(ErrNoUUIDGen);
  return *v;
}

// The UUID is returned only after it has been saved; a failed write is an error, as an unsaved
// identity would differ at the next call.
base::Result<std::string> MachineID(const std::vector<std::string>& paths, const std::string& uuid_path) {
  if (paths.empty()) return base::Fail(ErrNoMachineIDFiles);
  for (const auto& p : paths) {
    // A blank identity would give every such host the same key and device identifier, so it
    // counts as unreadable.
    if (auto v = ReadWhole(p); v && !Blank(*v)) return *v;
  }
  auto uuid = UUIDGen(uuid_path);
  if (!uuid) return base::Fail(uuid.error());
  if (auto w = WriteIdentity(paths.back(), *uuid); !w) return base::Fail(w.error());
  return *uuid;
}

// Any cause of failure is replaced by ErrMachineID. The identity goes before the salt, and
// swapping them would change every identifier.
base::Result<std::string> HashedMachineID(const std::vector<std::string>& paths, const std::string& uuid_path) {
  auto id = MachineID(paths, uuid_path);
  if (!id) return base::Fail(ErrMachineID);
  return DeriveUserUniqueID({*id, kDeviceIDSalt});
}

std::string DeriveUserUniqueID(std::initializer_list<std::string_view> parts) { return Digest(EVP_sha256(), parts); }

std::string DeriveEncryptionKey(std::string_view machine_id) { return Digest(EVP_sha512(), {machine_id}); }

std::string Base32NoPad(std::span<const uint8_t> data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  // Rounds up to whole characters: 32 bytes are 256 bits and need 52, 64 bytes are 512 bits and
  // need 103.
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : data) {
    // At most 4 bits wait from the byte before, so 12 are pending at most; older bits stay above
    // them and the mask with 31 removes them.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Leftover bits are padded with zeros on the right: the byte 0xFF gives 31 ('7'), then 111
  // becomes 11100, 28 ('4').
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

RandomReader SystemRandom() {
  return [](std::span<uint8_t> buf) -> base::Result<void> {
    size_t done = 0;
    // getrandom may return fewer bytes than asked for, or be interrupted by a signal, so the loop
    // goes on until the buffer is full.
    while (done < buf.size()) {
      ssize_t n = ::getrandom(buf.data() + done, buf.size() - done, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::ErrnoError(errno, "getrandom"));
      done += static_cast<size_t>(n);
    }
    return {};
  };
}

base::Time RandExpirationDate(uint64_t seed, const base::Time& t) {
  std::mt19937_64 gen(seed);
  // Both bounds are included. The standard does not fix how the distribution maps numbers, so a
  // seed may give other minutes under another standard library.
  std::uniform_int_distribution<int> minutes(0, 59);
  return t.Add(std::chrono::hours(1) + std::chrono::minutes(minutes(gen)));
}

base::Duration AddRandSeconds(base::Duration d, int64_t n, const logging::Logger& l, const RandomReader& rnd) {
  auto r = Uniform(static_cast<uint64_t>(n), rnd);
  if (!r) {
    l.Error(r.error());
    return d;
  }
  return d + std::chrono::seconds(static_cast<int64_t>(*r));
}

base::Duration AddRandDur(base::Duration d, int64_t n, const logging::Logger& l, const RandomReader& rnd) {
  auto r = Uniform(static_cast<uint64_t>(n), rnd);
  if (!r) {
    l.Error(r.error());
    return d;
  }
  return d + base::Duration(static_cast<int64_t>(*r));
}

std::optional<ListenFile> SystemDFile() {
  auto parse = [](const char* name) -> std::optional<long long> {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    char* end = nullptr;
    // strtoll reports overflow only through errno and never clears it, so an old value must go
    // first. Text after the number, as in "1x", is caught by the end pointer.
    errno = 0;
    long long n = std::strtoll(v, &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return n;
  };
  auto pid = parse("LISTEN_PID");
  // Child processes inherit these variables, so the pid tells whether the socket was meant for
  // this one.
  if (!pid || *pid != static_cast<long long>(::getpid())) return std::nullopt;
  auto fds = parse("LISTEN_FDS");
  if (!fds || *fds != 1) return std::nullopt;
  int flags = ::fcntl(3, F_GETFD);
  // Keeps the socket from leaking into programs started later.
  if (flags >= 0) ::fcntl(3, F_SETFD, flags | FD_CLOEXEC);
  const char* names = std::getenv("LISTEN_FDNAMES");
  return ListenFile{3, names ? names : ""};
}

std::string RandomString(size_t n) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937_64 gen(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  // The range covers the 62 characters and leaves out the terminating zero.
  std::uniform_int_distribution<int> pick(0, 61);
  std::string out(n, ' ');
  for (auto& c : out) c = kLetters[pick(gen)];
  return out;
}

std::string DistroVersion(const std::string& path) {
  auto content = ReadWhole(path);
  if (!content) return "";
  std::istringstream in(*content);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_NAME")) continue;
    // The value starts after the last '=' of the line. With no '=' at all, npos + 1 wraps to 0 and
    // the whole line is taken.
    std::string value = line.substr(line.rfind('=') + 1);
    size_t b = value.find_first_not_of('"');
    // Nothing but quotes, or nothing at all, gives an empty name.
    if (b == std::string::npos) return "";
    size_t e = value.find_last_not_of('"');
    return value.substr(b, e - b + 1);
  }
  return "";
}

}  // namespace util
