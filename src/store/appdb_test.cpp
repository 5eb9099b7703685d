/*
 * Runs the database opening code on real files in temporary folders and checks file modes, error
 * texts, SQLite codes and what is left on disk afterwards. The first groups go through
 * GenConnectionString and OpenDaemonStore with a machine identity made for the test; the later
 * ones call NewLocalStorage and ParseConnectionString directly, below the layer that makes folders
 * and deletes files. Several tests also search the logs for the derived key, which must not appear
 * there.
 */
#include "store/appdb.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/storefiles/store_files.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/logcapture/capture.h"

namespace store {
namespace {

namespace testing = ::testing::storefiles;

using testing::TempDir;

// A machine identity with its own folder. Make() writes the content to a file and points the
// lookup at it, with a UUID path that does not exist, so the host's real identity plays no part.
// Key() derives from the same text, final newline included, and gives the key the code under test
// should arrive at.
struct Identity {
  TempDir dir;
  std::string content = "0123456789abcdef0123456789abcdef\n";
  MachineIdentity Make() {
    testing::WriteFile(dir.File("machine-id"), content);
    return {.paths = {dir.File("machine-id")}, .uuid_path = dir.File("no-uuid")};
  }
  std::string Key() const { return util::DeriveEncryptionKey(content); }
};

// Keeps the permission, setuid, setgid and sticky bits and drops the file type, so the result
// compares directly with 0700 or 0600. If stat fails, the expectation records it and the zeroed
// struct gives mode 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(GenConnectionString, PathAloneOrPathWithDerivedKey) {
  Identity id;
  const MachineIdentity mi = id.Make();
  struct Case {
    std::string path;
    bool disable;
    std::string want;
  };
  const Case cases[] = {
      {"/data/x.db", true, "/data/x.db"},
      {"", true, kDefaultDBPath},
      {"/data/x.db", false, "/data/x.db?_key=" + id.Key()},
      {"", false, std::string(kDefaultDBPath) + "?_key=" + id.Key()},
  };
  for (const Case& c : cases) {
    ::testing::logcapture::Capture logs;
    EXPECT_EQ(GenConnectionString(c.path, c.disable, *logs.Logger(), mi), c.want) << c.path << c.disable;
    const auto records = logs.Records();
    // The single record is written before the encryption check, so it appears with encryption on
    // or off.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "generate db connection");
    EXPECT_EQ(records[0].severity, logging::Severity::kTrace);
    EXPECT_EQ(records[0].fields.at("file"), c.path.empty() ? kDefaultDBPath : c.path);
    // The returned string carries the key, but the log may name only the file.
    EXPECT_EQ(logs.Text().find(id.Key()), std::string::npos);
  }
  EXPECT_EQ(id.Key().size(), 103u);
}

TEST(GenConnectionStringDeathTest, EndsTheProcessWithoutMachineIdentity) {
  TempDir dir;
  // Both sources lie in a folder that does not exist, so no identity can be found and the process
  // must leave with status 1 before it returns a string.
  const MachineIdentity none{.paths = {dir.File("missing/machine-id")}, .uuid_path = dir.File("missing/uuid")};
  EXPECT_EXIT(GenConnectionString("/x.db", false, *logging::Nop(), none), ::testing::ExitedWithCode(1), "");
}

TEST(OpenDaemonStore, CreatesPrivateDirectoriesAndFileBeforeOpening) {
  Identity id;
  TempDir dir;
  // With a mask of 0 the modes come from the code's own arguments alone; a usual mask such as 022
  // would hide a mode that is too wide, 0666 for instance turning into 0644. The old mask is put
  // back right after the call because it belongs to the whole process.
  const mode_t old = ::umask(0);  // the modes must not depend on the caller's umask
  ::testing::logcapture::Capture logs;
  const std::string path = dir.File("a/b/skyfarrow.db");
  auto local = OpenDaemonStore({.path = path, .default_path = path, .identity = id.Make()}, logs.Logger());
  ::umask(old);
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(ModeOf(dir.File("a")), 0700u);
  EXPECT_EQ(ModeOf(dir.File("a/b")), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(logs.Text().find(id.Key()), std::string::npos);

  // A file left readable by others is closed to them before the database is read.
  ASSERT_TRUE((*local)->Close());
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // The file exists by now, so the creation mode given to open has no effect and it is the fchmod
  // that brings 0644 back to 0600.
  ASSERT_TRUE(OpenDaemonStore({.path = path, .identity = id.Make()}, logs.Logger()));
  EXPECT_EQ(ModeOf(path), 0600u);
}

// Whatever keeps the database from being opened, the error names the file.
TEST(OpenDaemonStore, FailureToReachTheFileNamesIt) {
  Identity id;
  TempDir dir;
  testing::WriteFile(dir.File("plain"), "not a folder");
  ASSERT_EQ(::mkdir(dir.File("folder.db").c_str(), 0700), 0);
  struct Case {
    std::string path;
    std::string cause;
  };
  // Each case stops at a different step. In the first the parent path exists, though as a plain
  // file, so the folder step passes and open fails. In the second "plain/sub" is missing and mkdir
  // fails beneath a plain file. In the third the database path is itself a folder, which open
  // refuses for writing.
  const Case cases[] = {
      {dir.File("plain/skyfarrow.db"), "open " + dir.File("plain/skyfarrow.db") + ": Not a directory"},
      {dir.File("plain/sub/skyfarrow.db"), "mkdir " + dir.File("plain/sub") + ": Not a directory"},
      {dir.File("folder.db"), "open " + dir.File("folder.db") + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto local = OpenDaemonStore({.path = c.path, .default_path = c.path, .identity = id.Make()}, logging::Nop());
    ASSERT_FALSE(local) << c.path;
    EXPECT_EQ(local.error().Text(), "error opening " + c.path + ": " + c.cause);
  }
}

// A host with no machine-id of its own and no data folder yet: the identity is kept beside the
// database, so the folder exists before the key is derived (else the daemon ends on every start).
TEST(OpenDaemonStore, FallbackIdentityLandsInTheNewDataFolder) {
  TempDir dir;
  const std::string folder = dir.File("var/lib/skyfarrow");
  // The first path does not exist and the second lies in the data folder, which is not there yet
  // either. The identity can therefore come only from the UUID file, and it can be kept only if
  // the folder is made first.
  const MachineIdentity identity{.paths = {dir.File("etc-machine-id"), folder + "/machine-id"},
                                 .uuid_path = dir.File("uuid")};
  testing::WriteFile(identity.uuid_path, "6f1c0e4e-3d8a-4b7e-9a55-0f8e2c1d9b3a\n");
  const std::string path = folder + "/skyfarrow.db";
  auto local = OpenDaemonStore({.path = path, .default_path = path, .identity = identity}, logging::Nop());
  ASSERT_TRUE(local) << local.error().Text();
  // The stored identity equals the UUID file's text, newline included, so a later start reads the
  // same identity and derives the same key.
  EXPECT_EQ(testing::ReadFile(folder + "/machine-id"), "6f1c0e4e-3d8a-4b7e-9a55-0f8e2c1d9b3a\n");
  EXPECT_EQ(ModeOf(folder), 0700u);
}

// The daemon's own file name (in any folder) is deleted so that the next start makes a new
// database; any other name is the user's and stays as it is.
TEST(OpenDaemonStore, UnreadableFileIsDeletedOnlyUnderTheDaemonsFileName) {
  // Two identities give two keys: a file written under the other one is a sound database that this
  // one cannot read.
  Identity id;
  Identity other;
  other.content = "another machine\n";
  struct Case {
    const char* name;
    const char* file;          // empty: the default path
    bool encrypted_elsewhere;  // else: a file that is no database at all
    bool deleted;
  };
  const Case cases[] = {
      {"junk under the default name", "", false, true},
      {"junk under the daemon's name in another folder", "elsewhere/skyfarrow.db", false, true},
      {"junk under a configured name", "custom.db", false, false},
      {"foreign key under the default name", "", true, true},
      {"foreign key under a configured name", "custom.db", true, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string default_path = dir.File("skyfarrow.db");
    // An empty configured path makes OpenDaemonStore fall back to default_path; the next line
    // works out the same choice so the test knows which file to look at.
    const std::string configured = *c.file ? dir.File(c.file) : "";
    const std::string path = *c.file ? configured : default_path;
    if (c.encrypted_elsewhere) {
      // The store is a temporary that goes at the end of this statement, so the file is no longer
      // open when the second identity tries it.
      ASSERT_TRUE(OpenDaemonStore({.path = path, .identity = other.Make()}, logging::Nop())) << c.name;
    } else {
      // OpenDaemonStore makes missing folders in the other branch; here the test has to make
      // "elsewhere" itself before it can write the file.
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      testing::WriteFile(path, "this is not a database, just some text that is long enough\n");
    }
    const std::string before = testing::ReadFile(path);

    ::testing::logcapture::Capture logs;
    auto local =
        OpenDaemonStore({.path = configured, .default_path = default_path, .identity = id.Make()}, logs.Logger());
    ASSERT_FALSE(local) << c.name;
    // The code must still be found after the error has been wrapped in a new text, whether or not
    // the file was deleted.
    EXPECT_EQ(SQLiteCode(local.error()), kSQLiteNotADB) << c.name << ": " << local.error().Text();
    const std::string text = local.error().Text();
    if (c.deleted) {
      EXPECT_TRUE(text.starts_with("wrong database format (replace old database): ")) << c.name << ": " << text;
    } else {
      // This text leaves out the SQLite cause, so the whole of it can be compared; the other one
      // ends with the cause and is matched by its start.
      EXPECT_EQ(text, "unexpected database name: " + path) << c.name;
    }
    EXPECT_EQ(std::filesystem::exists(path), !c.deleted) << c.name;
    if (!c.deleted) {
      EXPECT_EQ(testing::ReadFile(path), before) << c.name << ": the file is left as it was";
    }
    EXPECT_EQ(logs.Text().find(id.Key()), std::string::npos) << c.name;
    EXPECT_EQ(text.find(id.Key()), std::string::npos) << c.name;
  }
}

TEST(NewLocalStorage, KeyMismatchIsCode26AndLeavesTheFileAlone) {
  // Deleting is the job of OpenDaemonStore alone: at this level a wrong key is reported and the
  // file's bytes stay the same.
  struct Case {
    const char* name;
    std::optional<std::string> written_with, opened_with;
  };
  const Case cases[] = {
      {"other key", "key-one", "key-two"},
      {"no key for an encrypted file", "key-one", std::nullopt},
      {"key for a plain file", std::nullopt, "key-one"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.File("db");
    // Without a key the path stands alone, which opens the file as a plain database.
    auto conn = [&](const std::optional<std::string>& key) { return key ? path + "?_key=" + *key : path; };
    {
      // The inner block closes this store before the bytes are read, so the copy to compare with
      // is that of a finished file.
      auto first = NewLocalStorage(conn(c.written_with), logging::Nop());
      ASSERT_TRUE(first) << c.name;
      ASSERT_TRUE((*first)->StoreSmartAccessFQDN(base::Background(), "kept.example"));
    }
    const std::string before = testing::ReadFile(path);
    auto again = NewLocalStorage(conn(c.opened_with), logging::Nop());
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(SQLiteCode(again.error()), kSQLiteNotADB) << c.name;
    EXPECT_EQ(testing::ReadFile(path), before) << c.name;
    // Opening with the first settings again and reading the value back shows that the failed
    // attempt did no harm.
    auto right = NewLocalStorage(conn(c.written_with), logging::Nop());
    ASSERT_TRUE(right) << c.name;
    EXPECT_EQ((*right)->GetSmartAccessFQDN(base::Background()).value_or(""), "kept.example") << c.name;
  }
}

TEST(NewLocalStorage, PlainDatabaseIsAnOrdinarySQLiteFile) {
  TempDir dir;
  const std::string path = dir.File("plain.db");
  ASSERT_TRUE(NewLocalStorage(path, logging::Nop()));
  // The header is 16 bytes with its closing zero byte, so the length is given; without it the
  // string would end at 15.
  EXPECT_EQ(testing::ReadFile(path).substr(0, 16), std::string("SQLite format 3\0", 16));
}

TEST(NewLocalStorage, MissingDirectoryIsSQLitesOpenError) {
  TempDir dir;
  // Only OpenDaemonStore makes folders, so here the missing one reaches SQLite and comes back as
  // its own error.
  auto local = NewLocalStorage(dir.File("missing/db"), logging::Nop());
  ASSERT_FALSE(local);
  EXPECT_EQ(SQLiteCode(local.error()), 14);  // SQLITE_CANTOPEN
}

TEST(ParseConnectionString, SplitsTheKeyOff) {
  struct Case {
    std::string conn, path;
    std::optional<std::string> key;
  };
  // The separator is the whole text "?_key=", so a question mark elsewhere stays in the path. A
  // separator with nothing after it counts as no key.
  const Case cases[] = {
      {"/a/b.db", "/a/b.db", std::nullopt},
      {"/a/b.db?_key=ABC", "/a/b.db", "ABC"},
      {"/a/b.db?_key=", "/a/b.db", std::nullopt},
      {"/odd?name.db?_key=K", "/odd?name.db", "K"},
  };
  for (const Case& c : cases) {
    const ConnectionString cs = ParseConnectionString(c.conn);
    EXPECT_EQ(cs.path, c.path) << c.conn;
    EXPECT_EQ(cs.key, c.key) << c.conn;
  }
}

}  // namespace
}  // namespace store
