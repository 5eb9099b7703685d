/*
 * Tests network namespaces by comparing the inodes of their namespace files, and by one ping
 * between two of them over a veth pair.
 */
#include "testing/netns/netns.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace testing::netns {
namespace {

ino_t NetnsInode(const char* path) {
  struct stat st {};
  // A failed stat gives 0, which DeletedWithTheObject reads as the path being gone.
  return ::stat(path, &st) == 0 ? st.st_ino : 0;
}

TEST(Netns, RunInEntersTheNamespaceButLeavesTheProcessOut) {
  auto ns = Netns::Create("self");
  ASSERT_TRUE(ns) << ns.error().Text();
  // A network namespace belongs to a thread, so thread-self is read: /proc/self would show the
  // main thread's.
  ino_t outside = NetnsInode("/proc/thread-self/ns/net");
  auto inside = ns->RunIn([] { return NetnsInode("/proc/thread-self/ns/net"); });
  ASSERT_TRUE(inside) << inside.error().Text();
  EXPECT_EQ(*inside, NetnsInode(ns->path().c_str()));
  EXPECT_NE(*inside, outside);
  EXPECT_EQ(NetnsInode("/proc/thread-self/ns/net"), outside);
}

TEST(Netns, DeletedWithTheObject) {
  std::string path;
  {
    auto ns = Netns::Create("gone");
    ASSERT_TRUE(ns) << ns.error().Text();
    path = ns->path();
    EXPECT_NE(NetnsInode(path.c_str()), 0u);
  }
  EXPECT_EQ(NetnsInode(path.c_str()), 0u);
}

TEST(Netns, VethPairCarriesTraffic) {
  auto a = Netns::Create("a");
  auto b = Netns::Create("b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(AddVethPair(*a, "va", *b, "vb"));
  ASSERT_TRUE(AddAddress(*a, "va", "192.0.2.1/24"));
  ASSERT_TRUE(AddAddress(*b, "vb", "192.0.2.2/24"));
  auto ping = a->Exec({"ping", "-c", "1", "-W", "5", "192.0.2.2"});
  EXPECT_TRUE(ping) << ping.error().Text();
}

}  // namespace
}  // namespace testing::netns
