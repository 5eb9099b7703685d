/*
 * Checks the directory-rooted file system against real files in a temporary directory that is made
 * for each test and removed after it. The tests pin down which names are accepted, the exact error
 * texts of refusals, and that reading, writing and creating directories all land under the chosen
 * root.
 */
#include "fs/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs {
namespace {

class DirFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fs_test.XXXXXX";
    // mkdtemp writes the chosen name into its argument, so the template has to be a writable
    // array.
    root_ = mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/etc");
    std::ofstream(root_ + "/etc/resolv.conf") << "nameserver 10.0.0.1\n";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(DirFSTest, NameRules) {
  auto fsys = DirFS(root_);
  struct Case {
    std::string name;
    bool ok;
  };
  // The slash cases differ by what is left after one slash is stripped from each end: "etc/"
  // leaves "etc", "//" leaves nothing. "etc/.." is refused although it would resolve to the root
  // itself.
  const Case cases[] = {
      {"/etc/resolv.conf", true},
      {"etc/resolv.conf", true},
      {"etc/", true},
      {"/", true},
      {".", true},
      {"", false},
      {"//", false},
      {"a//b", false},
      {"../x", false},
      {"a/./b", false},
      {"etc/..", false},
      {"\xff", false},
  };
  for (const auto& c : cases) {
    auto st = fsys->Stat(c.name);
    if (c.ok) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Text(), "stat " + c.name + ": invalid argument");
      EXPECT_TRUE(base::Is(st.error(), ErrInvalid));
    }
  }
}

TEST_F(DirFSTest, RefusalTextsNameTheOperation) {
  auto fsys = DirFS(root_);
  EXPECT_EQ(fsys->Open("../etc/passwd").error().Text(), "open ../etc/passwd: invalid argument");
  EXPECT_EQ(fsys->Create("a//b").error().Text(), "create a//b: invalid argument");
  // The empty name still takes its place in the text, hence the space before the colon.
  EXPECT_EQ(fsys->OpenFile("", O_RDONLY, 0).error().Text(), "open_file : invalid argument");
  // Names are checked before they are cleaned, so this one is not quietly shortened to "y".
  EXPECT_EQ(fsys->MkdirAll("x/../y", 0755).error().Text(), "mkdir_all x/../y: invalid argument");
  auto empty = DirFS("");
  EXPECT_EQ(empty->Stat("/").error().Text(), "stat /: invalid argument");
}

TEST_F(DirFSTest, OpensRelativeToRoot) {
  auto etc = DirFS(root_ + "/etc");
  EXPECT_EQ(ReadFile(*etc, "resolv.conf").value(), "nameserver 10.0.0.1\n");
  EXPECT_EQ(ReadFile(*etc, "/resolv.conf").value(), "nameserver 10.0.0.1\n");
  EXPECT_TRUE(etc->Stat("/").value().is_dir);
  auto missing = etc->Open("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(etc->Prefix(), root_ + "/etc");
}

TEST_F(DirFSTest, CreateWriteAndMkdirAll) {
  auto fsys = DirFS(root_);
  ASSERT_TRUE(fsys->MkdirAll("var/lib/skyfarrow", 0700));
  ASSERT_TRUE(fsys->MkdirAll("var/lib/skyfarrow", 0700));  // already there
  auto f = fsys->Create("var/lib/skyfarrow/x");
  ASSERT_TRUE(f);
  ASSERT_EQ((*f)->Write(std::string_view("hello")).value(), 5u);
  ASSERT_TRUE((*f)->Close());
  EXPECT_EQ(ReadFile(*fsys, "var/lib/skyfarrow/x").value(), "hello");
  // The mask drops the file type bits that stat reports along with the permissions. A usual umask
  // such as 022 leaves 0700 untouched.
  EXPECT_EQ(fsys->Stat("var/lib/skyfarrow").value().mode & 0777, 0700u);
}

}  // namespace
}  // namespace fs
