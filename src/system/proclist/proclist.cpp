/*
 * Lists processes from a proc tree and remembers what was read of each. ProcList asks its Platform
 * for the current identifiers, then, under its mutex, carries known entries over and reads the
 * command line, status and executable of new ones. ProcFs supplies these from below its root, with
 * capped file reads, and ParseStatus extracts owner and namespace. A failed listing fails the
 * call, while a failed read of one process is logged and leaves the fields concerned at their
 * defaults.
 */
#include "system/proclist/proclist.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>

#include "base/unique_fd.h"

namespace sys::proclist {

std::string Process::Basename() const {
  // Without a blank, find returns npos and substr takes the whole text.
  std::string first = Cmd.substr(0, Cmd.find(' '));
  while (first.size() > 1 && first.back() == '/') first.pop_back();
  if (first.empty()) return ".";
  // The loop above stops at one character, so "///" ends here as "/"; the cut below would leave an
  // empty name.
  if (first == "/") return "/";
  auto slash = first.rfind('/');
  return slash == std::string::npos ? first : first.substr(slash + 1);
}

namespace {

// A status file is about 1.5 KiB; more than this is not a status file.
constexpr size_t kStatusLimit = 16 * 1024;
// What is kept of a command line: the stages look at its beginning only, and any user's process
// may carry megabytes of arguments, each kept while the process runs.
constexpr size_t kCmdlineLimit = 4096;

// A cut status could lack its NSpid line and still parse, so it has to fail; a cut command line
// stays usable.
enum class Longer { kFail, kCut };

// Up to limit bytes of the file; a longer one fails or is cut there.
base::Result<std::string> ReadBounded(const std::string& path, size_t limit, Longer longer) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::ErrnoError(errno, "open " + path));
  std::string out;
  char buf[4096];
  // Files in /proc report no useful size, so the end is known only from a read of 0 bytes.
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError(errno, "read " + path));
    if (n == 0) return out;
    // A file of exactly limit bytes still passes. As out never grows beyond limit, the subtraction
    // below cannot wrap.
    if (out.size() + static_cast<size_t>(n) > limit) {
      if (longer == Longer::kFail) return base::Fail(base::NewError("read " + path + ": too long"));
      out.append(buf, limit - out.size());
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// The value of a "Key:\t..." line, or nullopt.
std::optional<std::string_view> Field(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still examined; text then becomes empty and ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // The colon must follow the key directly: "Uids:" does not match the key "Uid". The size test
    // comes first to keep the index in range.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':')
      return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

// Runs of blanks and tabs count as one separator, so "\t4711\t1" gives "4711" and "1". The results
// are views into s and must not outlive its text.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < s.size()) {
    size_t b = s.find_first_not_of(" \t", at);
    if (b == std::string_view::npos) break;
    size_t e = s.find_first_of(" \t", b);
    if (e == std::string_view::npos) e = s.size();
    out.push_back(s.substr(b, e - b));
    at = e;
  }
  return out;
}

class ProcFs : public Platform {
 public:
  explicit ProcFs(std::string root) : root_(std::move(root)) {}

  base::Result<std::vector<int32_t>> Pids() override {
    DIR* d = ::opendir(root_.c_str());
    if (!d) return base::Fail(base::ErrnoError(errno, "open " + root_));
    std::vector<int32_t> out;
    while (struct dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long v = std::strtol(e->d_name, &end, 10);
      // The whole name must be a number: "812" is taken, while "self" stops strtol at its first
      // letter.
      if (*e->d_name && *end == '\0' && v > 0) out.push_back(static_cast<int32_t>(v));
    }
    ::closedir(d);
    return out;
  }

  // "sleep", "30" comes out as "sleep 30". A blank within an argument looks the same as one
  // between two arguments.
  base::Result<std::string> Cmdline(int32_t pid) override {
    std::string path = root_ + "/" + std::to_string(pid) + "/cmdline";
    auto read = ReadBounded(path, kCmdlineLimit, Longer::kCut);
    if (!read) return base::Fail(read.error());
    std::string raw = std::move(*read);
    // Arguments are NUL-terminated; join them with single blanks.
    if (!raw.empty() && raw.back() == '\0') raw.pop_back();
    for (auto& c : raw) {
      if (c == '\0') c = ' ';
    }
    return raw;
  }

  base::Result<Status> ReadStatus(int32_t pid) override {
    std::string path = root_ + "/" + std::to_string(pid) + "/status";
    auto read = ReadBounded(path, kStatusLimit, Longer::kFail);
    if (!read) return base::Fail(read.error());
    auto status = ParseStatus(*read);
    if (!status) return base::Fail(base::Wrap(status.error(), path));
    return status;
  }

  base::Result<std::string> Exe(int32_t pid) override {
    std::string path = root_ + "/" + std::to_string(pid) + "/exe";
    char buf[PATH_MAX];
    // readlink adds no NUL and returns the length, so the string is built from the count.
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) return base::Fail(base::ErrnoError(errno, "readlink " + path));
    // A full buffer may hold a shortened target, which must not pass for the real path.
    if (static_cast<size_t>(n) == sizeof buf) return base::Fail(base::NewError("readlink " + path + ": too long"));
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string root_;
};

}  // namespace

base::Result<Status> ParseStatus(std::string_view text) {
  auto uid = Field(text, "Uid");
  if (!uid) return base::Fail(base::NewError("no Uid line"));
  auto uids = Words(*uid);
  Status st;
  if (uids.empty()) return base::Fail(base::NewError("empty Uid line"));
  // The real user ID comes first of the line's values: "1000 0 0 0" gives 1000. Parsing into an
  // unsigned 32-bit value rejects "-1" and "4294967296", and the end check rejects digits followed
  // by other text.
  auto [end, ec] = std::from_chars(uids[0].data(), uids[0].data() + uids[0].size(), st.Uid);
  if (ec != std::errc() || end != uids[0].data() + uids[0].size()) return base::Fail(base::NewError("bad Uid line"));
  // Without NSpid (kernels before 4.1) the namespace is unknown, so not taken for the host's.
  if (auto nspid = Field(text, "NSpid")) st.HostPidNamespace = Words(*nspid).size() == 1;
  return st;
}

std::shared_ptr<Platform> ProcPlatform(std::string proc_root) { return std::make_shared<ProcFs>(std::move(proc_root)); }

ProcList::ProcList(std::shared_ptr<Platform> platform) : platform_(std::move(platform)) {}

base::Result<std::map<int32_t, Process>> ProcList::Processes(const base::Context&, const logging::Logger& l) {
  auto pids = platform_->Pids();
  if (!pids) return base::Fail(pids.error());
  // Held through the reads below, so a second caller waits and can use what this one cached.
  std::lock_guard lk(mu_);
  // Built anew each time: identifiers no longer listed drop out, and a later process with such a
  // number is read afresh.
  std::map<int32_t, Process> next;
  for (int32_t pid : *pids) {
    if (auto it = m_.find(pid); it != m_.end()) {
      next.emplace(pid, it->second);
      continue;
    }
    // A process may end between the listing and these reads. It still gets an entry, with its
    // identifier and whatever could be read.
    Process p{pid, ""};
    if (auto cmd = platform_->Cmdline(pid)) {
      p.Cmd = std::move(*cmd);
    } else {
      l.Info(logging::kTrace, cmd.error().Text());
    }
    if (auto st = platform_->ReadStatus(pid)) {
      p.Uid = st->Uid;
      p.HostPidNamespace = st->HostPidNamespace;
    } else {
      l.Info(logging::kTrace, st.error().Text());
    }
    // Kernel threads have no executable; others need the right to inspect the process.
    if (auto exe = platform_->Exe(pid)) {
      p.Exe = std::move(*exe);
    } else {
      // Only a refusal sets the flag; ENOENT, as for a kernel thread, leaves Exe empty and
      // ExeHidden false.
      const int err = base::ErrnoOf(exe.error());
      p.ExeHidden = err == EACCES || err == EPERM;
      l.Info(logging::kTrace, exe.error().Text());
    }
    next.emplace(pid, std::move(p));
  }
  // Copied, not moved, because the caller receives next as a map of its own.
  m_ = next;
  return next;
}

}  // namespace sys::proclist
