// The database must stay readable with the stock sqlcipher tool and the derived key, so an
// operator can inspect it, and unreadable without the key.
#include <fcntl.h>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/unique_fd.h"
#include "store/appdb.h"
#include "testing/storefiles/store_files.h"

namespace store {
namespace {

namespace testing = ::testing::storefiles;

using testing::TempDir;

// Runs the sqlcipher tool on the file with the script on standard input (so the key never
// appears on a command line); standard output and error together.
std::string RunSqlcipher(const TempDir& dir, const std::string& db, const std::string& script) {
  const std::string script_path = dir.File("script.sql");
  testing::WriteFile(script_path, script);
  base::UniqueFd script_fd(::open(script_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!script_fd) return "open " + script_path + " failed";
  auto run =
      base::RunProcess(base::Background(), "sqlcipher", {db}, {.stdin_fd = script_fd.Get(), .search_path = true});
  if (run.start_error) return run.start_error.Text();
  return run.output;
}

TEST(SqlcipherTool, ReadsRowsWithTheDerivedKeyOnly) {
  TempDir dir;
  testing::WriteFile(dir.File("machine-id"), "cli-test-machine\n");
  const MachineIdentity id{.paths = {dir.File("machine-id")}, .uuid_path = dir.File("no-uuid")};
  const std::string path = dir.File("skyfarrow.db");
  {
    auto local = OpenDaemonStore({.path = path, .identity = id}, logging::Nop());
    ASSERT_TRUE(local) << local.error().Text();
    ASSERT_TRUE((*local)->StoreSession(base::Background(), {.Token = "tok-123", .RenewToken = "renew-456"}));
  }
  const std::string key = util::DeriveEncryptionKey("cli-test-machine\n");

  struct Case {
    const char* name;
    std::string script;
    bool readable;
  };
  const Case cases[] = {
      {"derived key", "PRAGMA key=\"" + key + "\";\nSELECT token, renew_token FROM sessions;\n", true},
      {"no key", "SELECT token, renew_token FROM sessions;\n", false},
      {"other key", "PRAGMA key=\"" + key.substr(1) + "\";\nSELECT token FROM sessions;\n", false},
  };
  for (const Case& c : cases) {
    const std::string out = RunSqlcipher(dir, path, c.script);
    if (c.readable) {
      EXPECT_EQ(out, "tok-123|renew-456\n") << c.name;
    } else {
      EXPECT_EQ(out.find("tok-123"), std::string::npos) << c.name;
      EXPECT_NE(out.find("not a database"), std::string::npos) << c.name << ": " << out;
    }
  }
  EXPECT_EQ(testing::ReadFile(path).find("tok-123"), std::string::npos) << "no token in clear on disk";
}

TEST(SqlcipherTool, PlainDatabaseNeedsNoKey) {
  TempDir dir;
  const std::string path = dir.File("plain.db");
  {
    auto local = OpenDaemonStore({.path = path, .disable_encryption = true}, logging::Nop());
    ASSERT_TRUE(local) << local.error().Text();
    ASSERT_TRUE((*local)->StoreSmartAccessFQDN(base::Background(), "dev.example"));
  }
  EXPECT_EQ(RunSqlcipher(dir, path, "SELECT fqdn FROM smart_access_fqdns;\n"), "dev.example\n");
}

}  // namespace
}  // namespace store
