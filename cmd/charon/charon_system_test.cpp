// skyfarrow-charon around a charon stand-in: the authorities reach charon before the driver
// can see the VICI socket, whether charon listens on its socket at once or only a while after
// binding it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"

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
    auto wrapper = base::Launch(kWrapper, {.env = std::move(env), .fds = {{STDERR_FILENO, STDERR_FILENO}}});
    ASSERT_TRUE(wrapper) << wrapper.error().Text();

    // The final socket name is the wrapper's signal that charon is ready for the driver.
    std::optional<base::ExitStatus> exited;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!exited && !fs::exists(run / "charon.vici") && std::chrono::steady_clock::now() < deadline) {
      // Polls the file, and ends at once when the wrapper does.
      auto ended = wrapper->WaitFor(std::chrono::milliseconds(10));
      ASSERT_TRUE(ended) << ended.error().Text();
      exited = *ended;
    }
    EXPECT_FALSE(exited) << "wrapper ended: " << exited->AsError().Text();
    EXPECT_TRUE(fs::exists(run / "charon.vici"));
    EXPECT_EQ(base::ReadFile(run / "commands").value_or(""), "load-cert CA\n");

    if (!exited) {
      ASSERT_TRUE(wrapper->Signal(SIGTERM));
      auto status = wrapper->Wait();
      ASSERT_TRUE(status);
      EXPECT_TRUE(status->Success()) << status->AsError().Text();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

}  // namespace
