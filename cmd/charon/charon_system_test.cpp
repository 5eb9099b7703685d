// skyfarrow-charon around a charon stand-in: the authorities reach charon before the driver
// can see the VICI socket, whether charon listens on its socket at once or only a while after
// binding it.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kWrapper = SF_CHARON_WRAPPER;
constexpr const char* kStandIn = SF_CHARON_STANDIN;

struct Case {
  const char* name;
  const char* listen_after_ms;
};

TEST(CharonWrapper, LoadsTheAuthoritiesBeforeHandingOverTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (mount namespace)";
  const Case cases[] = {
      {"listens at once", "0"},
      // Charon binds its socket before it listens on it; on a loaded machine the gap is long.
      {"listens late", "300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tmpl = (fs::temp_directory_path() / "charon-wrapper.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl, run = dir / "run", cacerts = dir / "cacerts";
    fs::create_directories(run);
    fs::create_directories(cacerts);
    std::ofstream(cacerts / "authority.pem") << "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n";

    std::vector<std::string> env = {"SKYFARROW_IKEV2_DIR=" + run.string(), std::string("SKYFARROW_CHARON=") + kStandIn,
                                    "SKYFARROW_CHARON_CACERTS=" + cacerts.string(),
                                    std::string("SF_STANDIN_LISTEN_AFTER_MS=") + c.listen_after_ms};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = kWrapper;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, kWrapper, nullptr, nullptr, argv, envp.data()), 0);

    // The final socket name is the wrapper's signal that charon is ready for the driver.
    int status = 0;
    bool exited = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(run / "charon.vici") && std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(exited) << "wrapper ended with status " << status;
    EXPECT_TRUE(fs::exists(run / "charon.vici"));
    EXPECT_EQ(base::ReadFile(run / "commands").value_or(""), "load-cert CA\n");

    if (!exited) {
      ::kill(pid, SIGTERM);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

}  // namespace
