// The daemon's choice between an inherited socket and a new one. A program of its own: it puts a
// socket on descriptor 3 and names this process in LISTEN_PID, as the service manager does.
#include "rpc/listener.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/tempdir/temp_dir.h"

namespace rpc {
namespace {

using Dir = ::testing::tempdir::TempDir;

// A listening socket at path with mode, moved to descriptor 3 (what was there is kept aside).
struct Activation {
  Activation(const std::string& path, mode_t mode) {
    saved = fcntl(3, F_DUPFD_CLOEXEC, 10);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    if (fd != 3) {
      EXPECT_EQ(dup2(fd, 3), 3);
      close(fd);
    }
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    setenv("LISTEN_FDS", "1", 1);
  }
  ~Activation() {
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    if (saved >= 0) {
      dup2(saved, 3);
      close(saved);
    } else {
      close(3);
    }
  }
  int saved = -1;
};

TEST(DaemonListener, TakesTheHandedOverSocketOrMakesItsOwn) {
  Dir dir;
  std::string own = dir.path() + "/own.sock";
  {
    Activation a(dir.path() + "/activated.sock", 0600);
    auto l = DaemonListener("unix", own);
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    EXPECT_EQ(l->fd(), 3);
    EXPECT_FALSE(std::filesystem::exists(own)) << "no socket of its own when one is handed over";
    (void)l->Release();  // descriptor 3 is the activation's to close
  }
  {
    Activation a(dir.path() + "/open.sock", 0666);
    auto l = DaemonListener("unix", own);
    EXPECT_FALSE(l.has_value()) << "a handed-over socket that everyone may use is refused";
  }
  auto l = DaemonListener("unix", own);
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  EXPECT_TRUE(std::filesystem::exists(own));
  EXPECT_FALSE(DaemonListener("tcp", "127.0.0.1:9").has_value());
}

}  // namespace
}  // namespace rpc
