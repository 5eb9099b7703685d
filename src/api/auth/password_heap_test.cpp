// After an e-mail login returns, no byte sequence of the password may be left anywhere in the
// process's heap (freed or not): the test logs in with a random canary password through the
// whole shared client and then reads every heap mapping of the process looking for it.
//
// The fake backend runs in a child process started before this process has any thread, so what
// the server side keeps of the request cannot be confused with what the client left behind.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/random.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "api/auth/auth.h"
#include "base/secret.h"
#include "errmap/errmap.h"
#include "httputil/middleware/transport.h"
#include "httputil/transport.h"
#include "testing/fakebackend/fakebackend.h"
#include "testing/logcapture/capture.h"

namespace api::auth {
namespace {

namespace fb = testing::fakebackend;

// The needle is kept XORed, so the scanner's own copy never matches.
constexpr uint8_t kVeil = 0xA5;

struct Region {
  uintptr_t begin, end;
};

// The heap and the anonymous writable mappings (other arenas, libsodium's pages, the sanitizer's
// heap); the stack and mappings too large to be heap (sanitizer shadow) are left out.
std::vector<Region> HeapRegions() {
  std::vector<Region> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    in >> range >> perms >> offset >> dev >> inode;
    std::getline(in, path);
    path.erase(0, path.find_first_not_of(' '));
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    if (!path.empty() && path != "[heap]") continue;
    auto dash = range.find('-');
    Region r{std::stoull(range.substr(0, dash), nullptr, 16), std::stoull(range.substr(dash + 1), nullptr, 16)};
    if (r.end - r.begin > (uintptr_t{1} << 30)) continue;
    out.push_back(r);
  }
  return out;
}

// How many times the veiled needle occurs in the heap. Memory is copied with process_vm_readv,
// which reports a page that went away instead of faulting, and which the sanitizers accept.
size_t CountInHeap(const std::vector<uint8_t>& veiled) {
  constexpr size_t kChunk = size_t{1} << 20;
  // A mapping of its own between two inaccessible pages, so it never merges with the heap it reads.
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t buf_size = (kChunk + veiled.size() + page - 1) / page * page;
  void* mapped = ::mmap(nullptr, buf_size + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) std::abort();
  auto* buf = static_cast<uint8_t*>(mapped) + page;
  if (::mprotect(buf, buf_size, PROT_READ | PROT_WRITE) != 0) std::abort();
  auto own = reinterpret_cast<uintptr_t>(buf);
  size_t found = 0;
  for (const auto& r : HeapRegions()) {
    if (own >= r.begin && own < r.end) continue;
    for (uintptr_t at = r.begin; at < r.end; at += kChunk) {
      size_t want = std::min<uintptr_t>(kChunk + veiled.size() - 1, r.end - at);
      iovec local{buf, want};
      iovec remote{reinterpret_cast<void*>(at), want};
      ssize_t got = process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
      if (got < static_cast<ssize_t>(veiled.size())) continue;
      for (size_t i = 0; i + veiled.size() <= static_cast<size_t>(got); ++i) {
        if (i >= kChunk) break;  // the next chunk starts there
        size_t k = 0;
        while (k < veiled.size() && (buf[i + k] ^ kVeil) == veiled[k]) ++k;
        if (k == veiled.size()) ++found;
      }
    }
  }
  ::munmap(mapped, buf_size + 2 * page);
  return found;
}

struct ServerInfo {
  uint16_t port = 0;
  std::array<uint8_t, 64> digest{};
  char ca_file[256] = {0};
};

// The child: the fake backend answering a login, until the parent closes the pipe.
[[noreturn]] void ServeLogin(int info_fd, int stop_fd) {
  {
    fb::Backend server;
    server.Reply("POST", "/v1/tokens",
                 fb::Json(200,
                          R"({"token":"acc","renew_token":"ren","expires_at":"2030-01-01 11:00:00",)"
                          R"("renew_expires_at":"2030-01-31 10:00:00"})",
                          {{"Date", "Mon, 01 Jan 2024 10:00:00 GMT"}}));
    ServerInfo info;
    info.port = server.Port();
    info.digest = server.KeyDigest();
    std::snprintf(info.ca_file, sizeof info.ca_file, "%s", server.CAFile().c_str());
    if (::write(info_fd, &info, sizeof info) != sizeof info) ::_exit(2);
    char c;
    while (::read(stop_fd, &c, 1) > 0) {}
  }
  ::_exit(0);
}

TEST(PasswordAfterLogin, NoCopyLeftInTheHeap) {
  int info_pipe[2], stop_pipe[2];
  ASSERT_EQ(::pipe(info_pipe), 0);
  ASSERT_EQ(::pipe(stop_pipe), 0);
  // Forked, not launched: the child runs this test's own server code, not a program.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(info_pipe[0]);
    ::close(stop_pipe[1]);
    ServeLogin(info_pipe[1], stop_pipe[0]);
  }
  ::close(info_pipe[1]);
  ::close(stop_pipe[0]);
  ServerInfo info;
  ASSERT_EQ(::read(info_pipe[0], &info, sizeof info), static_cast<ssize_t>(sizeof info));

  // 40 random letters, made in locked memory: the only copies are the ones the login makes.
  constexpr size_t kLen = 40;
  std::vector<uint8_t> veiled(kLen);
  Password password;
  {
    base::SecureBuffer raw(kLen);
    ASSERT_EQ(getrandom(raw.Data(), raw.Size(), 0), static_cast<ssize_t>(raw.Size()));
    for (size_t i = 0; i < kLen; ++i) {
      raw.Data()[i] = static_cast<uint8_t>('a' + raw.Data()[i] % 26);
      veiled[i] = raw.Data()[i] ^ kVeil;
    }
    password = std::make_shared<const base::SecureString>(
        std::string_view(reinterpret_cast<const char*>(raw.Data()), raw.Size()));
  }

  // The scanner sees the locked copy and a plain one.
  {
    size_t locked = CountInHeap(veiled);
    std::vector<uint8_t> plain(kLen);
    for (size_t i = 0; i < kLen; ++i) plain[i] = veiled[i] ^ kVeil;
    asm volatile("" : : "r"(plain.data()) : "memory");  // the copy is in memory before the scan
    EXPECT_EQ(CountInHeap(veiled), locked + 1);
    base::WipeMemory(plain.data(), plain.size());
  }

  {
    testing::logcapture::Capture logs;  // at trace: the traffic record is written too
    auto base_transport = std::make_shared<httputil::Transport>();
    base_transport->CAFile = info.ca_file;
    httputil::middleware::SharedClientOptions opts;
    opts.digest = info.digest;
    opts.logger = logs.Logger();
    opts.base = base_transport;
    auto shared = httputil::middleware::NewSharedClient(opts);
    auto basic =
        NewBasic(fmt::format("https://127.0.0.1:{}", info.port), shared.client, errmap::ErrorCodes, logs.Logger());
    base::Context ctx = base::Background();
    ctx = base::WithValue(ctx, BasicKeyEmail, std::string("user@example.com"));
    ctx = base::WithValue(ctx, BasicKeyPassword, password);
    ctx = base::WithValue(ctx, BasicKeyOrganization, std::string("acme"));
    password.reset();
    auto r = basic->Login(ctx, {});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Token, "acc");
  }
  // Everything of the login is gone now, the locked password included.
  EXPECT_EQ(CountInHeap(veiled), 0u) << "the password is still in the process's heap";

  ::close(stop_pipe[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace api::auth
