// The example configuration that the package installs as /etc/skyfarrow/config.hcl: as shipped
// the daemon refuses it until the backend's URLs are set, and with every example line taken in
// it reads as the defaults its comments state.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "configs/configs.h"

namespace daemonmain {
namespace {

namespace fs = std::filesystem;

std::string Example() {
  const char* src = std::getenv("SF_SOURCE_DIR");
  if (src == nullptr) return "";
  std::ifstream in(fs::path(src) / "cmd/daemon/config.example.hcl");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ConfigExample : public ::testing::Test {
 protected:
  void SetUp() override {
    text_ = Example();
    ASSERT_FALSE(text_.empty()) << "cmd/daemon/config.example.hcl not found under SF_SOURCE_DIR";
    std::string tmpl = (fs::temp_directory_path() / "config_example_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& content) {
    const std::string path = (dir_ / "config.hcl").string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string text_;
  fs::path dir_;
};

TEST_F(ConfigExample, AsShippedIsRefusedForTheMissingBackendURLs) {
  auto got = configs::ReadConfig(Write(text_));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Text().find("baseAuthURL"), std::string::npos) << got.error().Text();
}

TEST_F(ConfigExample, EveryExampleLineTakenInReadsAsTheStatedDefaults) {
  // "# key = value" lines are the examples; prose comments have no " = ".
  const std::string taken = std::regex_replace(text_, std::regex(R"((^|\n)( *)# ([A-Za-z]+ = ))"), "$1$2$3");
  ASSERT_NE(taken, text_);
  auto got = configs::ReadConfig(Write(taken));
  ASSERT_TRUE(got.has_value()) << got.error().Text() << "\n" << taken;
  EXPECT_EQ(got->LogLevel, 0u);
  EXPECT_EQ(got->API.BaseAuthURL, "https://auth.example.com");
  EXPECT_EQ(got->API.BaseAPIURL, "https://api.example.com");
  EXPECT_EQ(got->Storage.Path(), configs::kDefaultDatabasePath);
  EXPECT_FALSE(got->Storage.DisableEncryption);
  EXPECT_EQ(got->VPN.ConnectionName, "skyfarrow");
}

}  // namespace
}  // namespace daemonmain
