/*
 * Checks parsed values and exact error texts by writing real files and reading them back. Each
 * file-based test gets its own temporary directory, and most cases are table rows whose name is
 * printed when they fail. One test goes through LoadConfig and so changes the process-wide
 * configuration; the others use ReadConfig or NormalizeURL and do not depend on what was loaded
 * before.
 */
#include "configs/configs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace configs {
namespace {

namespace fs = std::filesystem;

// The least that is accepted: both URLs are required, while db and vpn must be present but may be
// empty. Tests put a logLevel line in front of it, which has to end with a line feed of its own.
const std::string kMinimal = R"(api {
  baseAuthURL = "https://auth.example.test"
  baseAPIURL  = "https://api.example.test"
}
db {}
vpn {}
)";

// The framework builds a new object for each test, so dir_ is never shared between tests and equal
// file names in different tests cannot collide.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "configs_test.XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why it gets the string's writable buffer and why
    // dir_ is set only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
};

TEST(NormalizeURL, RemovesOneSlashThenV1) {
  struct Case {
    std::string in, want;
  };
  // The "/v1//" row shows that each removal happens once: one slash goes, and "/v1/" no longer
  // ends with "/v1". The comparison minds case, so "/V1" stays, and "/" alone shrinks to an empty
  // string.
  std::vector<Case> cases = {
      {"https://api.example.test/v1/", "https://api.example.test"},
      {"https://api.example.test/v1", "https://api.example.test"},
      {"https://api.example.test/", "https://api.example.test"},
      {"https://api.example.test", "https://api.example.test"},
      {"https://api.example.test/v1//", "https://api.example.test/v1/"},
      {"https://api.example.test/V1", "https://api.example.test/V1"},
      {"https://api.example.test/v2/", "https://api.example.test/v2"},
      {"https://api.example.test/x/v1/", "https://api.example.test/x"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeURL(c.in), c.want) << c.in;
}

TEST_F(ConfigFiles, LoadsEveryKeyWithCommentsAndNormalisesURLs) {
  // The literal is raw, so the backslash escapes in the db path reach the configuration parser
  // unchanged and are decoded there, not by the C++ compiler. The three comment forms stand before
  // the first argument and one more follows a value on its line.
  std::string path = Write("config.hcl", R"(# the daemon's configuration
// line comment
/* block
   comment */
logLevel = 5
api {
  baseAuthURL = "https://auth.example.test/v1/" # trailing comment
  baseAPIURL  = "https://api.example.test/v1"
}
db {
  path              = "/srv/db/\"quoted\"\u00e9.db"
  disableEncryption = true
}
vpn {
  user           = "nobody"
  group          = "nogroup"
  connectionName = "corp"
}
)");
  // Has to succeed before the checks below, which read the process-wide configuration and would
  // otherwise compare against defaults.
  ASSERT_TRUE(LoadConfig(path));
  const Configuration& c = Config();
  EXPECT_EQ(c.LogLevel, 5u);
  EXPECT_EQ(c.API.BaseAuthURL, "https://auth.example.test");
  EXPECT_EQ(c.API.BaseAPIURL, "https://api.example.test");
  EXPECT_EQ(c.Storage.CustomPath, "/srv/db/\"quoted\"é.db");
  EXPECT_EQ(c.Storage.Path(), "/srv/db/\"quoted\"é.db");
  EXPECT_TRUE(c.Storage.DisableEncryption);
  EXPECT_EQ(c.VPN.User, "nobody");
  EXPECT_EQ(c.VPN.Group, "nogroup");
  EXPECT_EQ(c.VPN.ConnectionName, "corp");

  // A failed load leaves the loaded configuration as it was.
  EXPECT_FALSE(LoadConfig(Write("broken.hcl", "api {\n")));
  EXPECT_EQ(Config().LogLevel, 5u);
}

TEST_F(ConfigFiles, DefaultsAndForms) {
  struct Case {
    std::string name, file, content;
    uint64_t log_level;
    std::string db_path;
    std::string auth_url;
  };
  const std::string db = std::string(kDefaultDatabasePath);
  // The "//" property has to be skipped: if it were taken for an argument, the schema would refuse
  // it as an unknown name.
  const std::string json_minimal = R"({
  "//": "comment",
  "api": {"baseAuthURL": "https://auth.example.test/", "baseAPIURL": "https://api.example.test"},
  "db": {},
  "vpn": {}
})";
  // Several rows check two things at once. In "f.hcl" the URL "/" normalises to an empty string, a
  // "\r\n" ends the db line and the last block has no line feed after it. In "g.JSON" api is an
  // array holding one object, which counts as one block, and "u/v1" becomes "u".
  std::vector<Case> cases = {
      {"minimal file", "a.hcl", kMinimal, 0, db, "https://auth.example.test"},
      {"suffix in capitals", "config.HCL", kMinimal, 0, db, "https://auth.example.test"},
      {"log level 0", "b.hcl", "logLevel = 0\n" + kMinimal, 0, db, "https://auth.example.test"},
      {"log level 9", "c.hcl", "logLevel = 9\n" + kMinimal, 9, db, "https://auth.example.test"},
      {"log level as text converts", "d.hcl", "logLevel = \"6\"\n" + kMinimal, 6, db, "https://auth.example.test"},
      {"empty path is the default", "e.hcl",
       "api {\n baseAuthURL = \"a/\"\n baseAPIURL = \"b\"\n}\ndb {\n path = \"\"\n}\nvpn {}\n", 0, db, "a"},
      {"single-line blocks and no final line feed", "f.hcl",
       "api {\n baseAuthURL = \"/\"\n baseAPIURL = \"b\"\n}\ndb { path = \"/x.db\" }\r\nvpn {}", 0, "/x.db", ""},
      {"JSON form", "config.json", json_minimal, 0, db, "https://auth.example.test"},
      {"JSON form with values", "g.JSON",
       R"({"logLevel": 3, "api": [{"baseAuthURL": "u/v1", "baseAPIURL": "b"}], "db": {"path": "/j.db",
         "disableEncryption": false}, "vpn": {"connectionName": "c"}})",
       3, "/j.db", "u"},
  };
  for (const auto& c : cases) {
    auto got = ReadConfig(Write(c.file, c.content));
    // Stops the test on an error, because the lines below dereference the result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->LogLevel, c.log_level) << c.name;
    EXPECT_EQ(got->Storage.Path(), c.db_path) << c.name;
    EXPECT_EQ(got->API.BaseAuthURL, c.auth_url) << c.name;
  }
}

TEST_F(ConfigFiles, Diagnostics) {
  struct Case {
    std::string name, file, content;
    std::string want;  // "P" stands for the file's path
  };
  const std::string api = "api {\n  baseAuthURL = \"a\"\n  baseAPIURL = \"b\"\n}\n";
  std::string deep;  // far more levels than the stack would take
  for (int i = 0; i < 200000; ++i) deep += "a {\n";
  // Ranges read "line,column-column" with the end exclusive: "pth" indented by two covers 3-6. A
  // range that crosses lines gives both ends in full, as in "1,1-2,1". A missing item in native
  // syntax has an empty range, such as "1,5-5" at the brace of the api block, while a block
  // missing from JSON is placed at the closing brace of the root. Problems found without a source
  // position print "<nil>". Syntax rows expect no count of others, even where required blocks are
  // absent as well.
  std::vector<Case> cases = {
      {"wrong suffix", "config.conf", kMinimal,
       "<nil>: Unsupported file format; Cannot read from P: unrecognized file format suffix \".conf\"."},
      {"no suffix", "config", kMinimal,
       "<nil>: Unsupported file format; Cannot read from P: unrecognized file format suffix \"\"."},
      {"missing vpn block", "a.hcl", api + "db {}\n", "P:1,1-1: Missing vpn block; A vpn block is required."},
      {"several missing blocks", "b.hcl", api,
       "P:1,1-1: Missing db block; A db block is required., and 1 other diagnostic(s)"},
      {"duplicate block", "c.hcl", api + "db {}\nvpn {}\napi {\n}\n",
       "P:7,1-4: Duplicate api block; Only one api block is allowed. Another was defined at P:1,1-4."},
      {"missing required argument", "d.hcl", "api {\n  baseAuthURL = \"a\"\n}\ndb {}\nvpn {}\n",
       "P:1,5-5: Missing required argument; The argument \"baseAPIURL\" is required, but no definition was found."},
      {"unknown argument with a hint", "e.hcl", api + "db {\n  pth = \"x\"\n}\nvpn {}\n",
       "P:6,3-6: Unsupported argument; An argument named \"pth\" is not expected here. Did you mean \"path\"?"},
      {"unknown block", "f.hcl", api + "db {}\nvpn {}\nextra {}\n",
       "P:7,1-6: Unsupported block type; Blocks of type \"extra\" are not expected here."},
      {"block given as argument", "g.hcl", api + "db = 1\nvpn {}\n",
       "P:5,1-3: Unsupported argument; An argument named \"db\" is not expected here. Did you mean to define a "
       "block of type \"db\"?, and 1 other diagnostic(s)"},
      {"labelled block", "h.hcl", api + "db \"main\" {}\nvpn {}\n",
       "P:5,4-10: Extraneous label for db; No labels are expected for db blocks., and 1 other diagnostic(s)"},
      {"wrong value type", "i.hcl", api + "db {\n  disableEncryption = \"yes\"\n}\nvpn {}\n",
       "P:6,23-28: Unsuitable value type; Unsuitable value: a bool is required"},
      {"negative log level", "j.hcl", "logLevel = -1\n" + kMinimal,
       "P:1,12-14: Unsuitable value type; Unsuitable value: value must be a whole number, between 0 and "
       "18446744073709551615"},
      {"null value", "k.hcl", api + "db {\n  path = null\n}\nvpn {}\n",
       "P:6,10-14: Unsuitable value type; Unsuitable value: value must not be null"},
      {"argument set twice", "l.hcl", "logLevel = 1\nlogLevel = 2\n" + kMinimal,
       "P:2,1-9: Attribute redefined; The argument \"logLevel\" was already set at P:1,1-9. Each argument may be "
       "set only once."},
      {"unclosed block", "m.hcl", "api {\n  baseAuthURL = \"a\"\n",
       "P:1,5-6: Unclosed configuration block; There is no closing brace for this block before the end of the file. "
       "This may be caused by incorrect brace nesting elsewhere in this file."},
      {"unterminated string", "n.hcl", "api {\n  baseAuthURL = \"a\n}\n",
       "P:2,17-19: Unterminated template string; No closing marker was found for the string."},
      {"bad escape", "o.hcl", "logLevel = \"\\q\"\n",
       "P:1,13-15: Invalid escape sequence; The symbol \"q\" is not a valid escape sequence selector."},
      {"unterminated comment", "p.hcl", "/* open\n",
       "P:1,1-2,1: Unterminated comment; There is no closing marker for this multi-line comment."},
      {"variable", "q.hcl", "logLevel = info\n", "P:1,12-16: Variables not allowed; Variables may not be used here."},
      {"interpolation", "r.hcl", "api {\n baseAuthURL = \"${x}\"\n",
       "P:2,17-19: Templates not supported; Template sequences are not accepted in this file; write \"$${\" for "
       "the literal text \"${\"."},
      {"two items on a line", "s.hcl", "logLevel = 1 vpn {}\n",
       "P:1,14-15: Missing newline after argument; An argument definition must end with a newline."},
      {"expression", "t.hcl", "logLevel = 1 + 2\n",
       "P:1,14-15: Unsupported expression; Only a single quoted string, number, true, false or null is accepted "
       "as a value here."},
      {"stray character", "u.hcl", "@\n",
       "P:1,1-2: Argument or block definition required; An argument or block definition is required here."},
      {"blocks nested too deep", "w.hcl", deep, "P:65,3-4: Nesting too deep; Blocks may be nested at most 64 deep."},
      {"not UTF-8", "v.hcl", "logLevel = \"\xff\"\n",
       "P:1,13-14: Invalid character encoding; All input files must be UTF-8 encoded. Ensure that UTF-8 encoding "
       "is selected in your editor."},
      {"JSON missing block", "a.json", R"({"api": {"baseAuthURL": "a", "baseAPIURL": "b"}, "db": {}})",
       "P:1,58-59: Missing vpn block; A vpn block is required."},
      {"JSON duplicate block", "b.json",
       R"({"api": {"baseAuthURL": "a", "baseAPIURL": "b"}, "db": {}, "vpn": {},
"api": {"baseAuthURL": "a", "baseAPIURL": "b"}})",
       "P:2,1-6: Duplicate api block; Only one api block is allowed. Another was defined at P:1,2-7."},
      {"JSON unknown property", "c.json", R"({"logLevl": 1, "api": {"baseAuthURL": "a", "baseAPIURL": "b"},
"db": {}, "vpn": {}})",
       "P:1,2-11: Extraneous JSON object property; No argument or block type is named \"logLevl\". Did you mean "
       "\"logLevel\"?"},
      {"JSON block that is not an object", "d.json", R"({"api": "x", "db": {}, "vpn": {}})",
       "P:1,9-12: Incorrect JSON value type; Either a JSON object or a JSON array of objects is required, "
       "representing the contents of one or more \"api\" blocks., and 1 other diagnostic(s)"},
      {"JSON syntax", "e.json", "{\"api\" {}}",
       "P:1,8-9: Missing property value colon; A colon must appear between an object property's name and its "
       "value."},
      {"JSON root", "f.json", "[]",
       "P:1,1-2: Root value must be object; The root value in a JSON-based "
       "configuration must be a JSON object."},
      {"JSON bad escape", "g.json", R"({"api": "\q"})",
       "P:1,9-13: Invalid JSON string; The string holds a control character, an unknown escape sequence or text "
       "that is not UTF-8."},
  };
  for (const auto& c : cases) {
    std::string path = Write(c.file, c.content);
    auto got = ReadConfig(path);
    // Stops before error() is asked of a result that holds a value.
    ASSERT_FALSE(got) << c.name;
    std::string want = c.want;
    // After a replacement the search goes on behind the inserted path, so a "P" within the
    // directory's name is never replaced. For a text starting "P:7,1-4", at is 0 and the first
    // test already holds, so want[at - 1] is not read out of range.
    for (size_t at = 0; (at = want.find('P', at)) != std::string::npos;) {
      // Only a lone "P" before ":" or at the end of a sentence is the placeholder.
      bool placeholder = (at == 0 || want[at - 1] == ' ') && at + 1 < want.size() &&
                         (want[at + 1] == ':' || want[at + 1] == ' ' || want[at + 1] == '.');
      if (placeholder) {
        want.replace(at, 1, path);
        at += path.size();
      } else {
        // Steps over a "P" that belongs to a word; without it find would return the same place
        // forever.
        ++at;
      }
    }
    EXPECT_EQ(got.error().Text(), want) << c.name;
  }
}

// These failures come before any parsing, so there is no place in the source to name and each text
// starts with "<nil>".
TEST_F(ConfigFiles, FileErrors) {
  std::string missing = (dir_ / "missing.hcl").string();
  auto got = ReadConfig(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "<nil>: Configuration file not found; The configuration file " + missing + " does not exist.");

  // A missing file is reported as missing whatever its suffix.
  std::string missing_conf = (dir_ / "missing.conf").string();
  got = ReadConfig(missing_conf);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "<nil>: Configuration file not found; The configuration file " + missing_conf + " does not exist.");

  // The folder carries a valid suffix, so only its being a directory can cause the failure.
  // Opening it succeeds and reading it does not, hence "read" and not "open" before the second
  // path in the message.
  std::string folder = (dir_ / "folder.hcl").string();
  fs::create_directory(folder);
  got = ReadConfig(folder);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "<nil>: Failed to read configuration; Can't read " + folder + ": read " + folder + ": is a directory.");
}

}  // namespace
}  // namespace configs
