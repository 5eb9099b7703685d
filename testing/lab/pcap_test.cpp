/*
 * Tests the parser on packets assembled byte by byte, and the reader on small files written to a
 * temporary directory. The helpers build each layer as a string, so a case is a concatenation of
 * link header, IP header and transport bytes. The parser test needs no files; the reader tests
 * share a fixture that rewrites one path for each input.
 */
#include "testing/lab/pcap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace testing::lab {
namespace {

// Taking int lets the lists hold values above 0x7f, which a braced list of signed char would
// refuse as narrowing, and zero bytes, which would end a C string.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// An IPv4 header from 10.0.0.1 to 198.51.100.1 with the protocol and the flags/fragment word.
std::string IP(int protocol, const std::string& rest, int fragment = 0) {
  // The total length counts the 20-byte header, so kUDP's 13 bytes give 33. The checksum stays
  // zero because ParseIPv4 does not verify it.
  const size_t total = 20 + rest.size();
  return Bytes({0x45,
                0,
                static_cast<int>(total >> 8),
                static_cast<int>(total & 0xff),
                0,
                1,
                fragment >> 8,
                fragment & 0xff,
                64,
                protocol,
                0,
                0,
                10,
                0,
                0,
                1,
                198,
                51,
                100,
                1}) +
         rest;
}

// 0x9c40 is 40000, and the length field of 13 is the 8-byte header plus "hello".
const std::string kUDP = Bytes({0x9c, 0x40, 0, 53, 0, 13, 0, 0}) + "hello";  // 40000 > 53
// The 0x60 at byte 12 holds the header length in its upper four bits: 6 words of 4 bytes, so the
// payload starts at byte 24, after the option.
const std::string kTCP = Bytes({0, 80, 0x1f, 0x90, 0, 0, 0, 1, 0, 0, 0, 0, 0x60, 0x18, 0, 0, 0, 0, 0, 0}) +
                         Bytes({2, 4, 5, 0xb4}) + "data";  // 80 > 8080, 24-byte header with one option
const std::string kEthernetIPv4 = std::string(12, '\x02') + Bytes({0x08, 0x00});

TEST(ParseIPv4, FindsAddressesPortsAndPayloadPerLinkType) {
  struct Case {
    const char* name;
    Frame frame;
    bool ipv4;
    int source_port, destination_port;
    std::string payload;
  };
  // Several refused cases carry a valid IPv4 packet, so that only the field under test can reject
  // them: the EtherType 0x86dd, or link type 147. The cut header has 19 bytes, one under the
  // minimum. The later fragment expects all of kUDP as its payload, because what looks like a UDP
  // header there is treated as data.
  const Case cases[] = {
      {"ethernet udp", {1, kEthernetIPv4 + IP(17, kUDP)}, true, 40000, 53, "hello"},
      {"raw tcp with options", {101, IP(6, kTCP)}, true, 80, 8080, "data"},
      {"cooked v1", {113, std::string(14, '\0') + Bytes({0x08, 0x00}) + IP(17, kUDP)}, true, 40000, 53, "hello"},
      {"cooked v2", {276, Bytes({0x08, 0x00}) + std::string(18, '\0') + IP(17, kUDP)}, true, 40000, 53, "hello"},
      {"later fragment has no ports", {101, IP(17, kUDP, 0x0001)}, true, 0, 0, kUDP},
      {"icmp", {101, IP(1, "ping")}, true, 0, 0, "ping"},
      {"ethernet ipv6", {1, std::string(12, '\x02') + Bytes({0x86, 0xdd}) + IP(17, kUDP)}, false, 0, 0, ""},
      {"cut ip header", {101, IP(17, kUDP).substr(0, 19)}, false, 0, 0, ""},
      {"ip version 6 nibble", {101, "\x65" + IP(17, kUDP).substr(1)}, false, 0, 0, ""},
      {"unknown link type", {147, IP(17, kUDP)}, false, 0, 0, ""},
      {"short ethernet", {1, Bytes({1, 2, 3})}, false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseIPv4(c.frame);
    ASSERT_EQ(p.has_value(), c.ipv4);
    if (!p) continue;
    EXPECT_EQ(p->source, "10.0.0.1");
    EXPECT_EQ(p->destination, "198.51.100.1");
    EXPECT_EQ(p->source_port, c.source_port);
    EXPECT_EQ(p->destination_port, c.destination_port);
    EXPECT_EQ(p->payload, c.payload);
  }
}

// Shifting the value apart gives the same bytes on a host of either byte order, which copying its
// memory would not.
std::string Le32(uint32_t v) {
  return Bytes({static_cast<int>(v & 0xff), static_cast<int>(v >> 8 & 0xff), static_cast<int>(v >> 16 & 0xff),
                static_cast<int>(v >> 24)});
}
std::string Be32(uint32_t v) {
  return Bytes({static_cast<int>(v >> 24), static_cast<int>(v >> 16 & 0xff), static_cast<int>(v >> 8 & 0xff),
                static_cast<int>(v & 0xff)});
}

class ReadPcapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/pcaptest.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    path_ = std::string(dir) + "/c.pcap";
  }
  // The file goes first because rmdir removes only an empty directory.
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(path_.substr(0, path_.rfind('/')).c_str());
  }
  base::Result<std::vector<Frame>> Read(const std::string& content) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before ReadPcap opens it. Opening truncates, so a test can call Read repeatedly.
    std::ofstream(path_, std::ios::binary) << content;
    return ReadPcap(path_);
  }
  std::string path_;
};

TEST_F(ReadPcapTest, ReadsBothByteOrdersAndDropsACutLastRecord) {
  using Enc = std::string (*)(uint32_t);
  // Be32 stores the second magic as a1 b2 3c 4d, which the reader loads as 0x4d3cb2a1 and so takes
  // the swapped path.
  for (auto [name, enc, magic] :
       {std::tuple<const char*, Enc, uint32_t>{"little, micro", Le32, 0xa1b2c3d4}, {"big, nano", Be32, 0xa1b23c4d}}) {
    SCOPED_TRACE(name);
    auto header = enc(magic) + std::string(16, '\0') + enc(1);  // version, zone, stamp accuracy, snaplen; Ethernet
    auto record = [&](const std::string& data, uint32_t original) {
      return enc(0) + enc(0) + enc(static_cast<uint32_t>(data.size())) + enc(original) + data;
    };
    // The second record claims 60 original bytes but holds 7, which shows that the captured length
    // sets the frame size. The third announces 9 bytes and has 3, so it is dropped without an
    // error.
    auto frames = Read(header + record("first", 5) + record("second!", 60) + enc(0) + enc(0) + enc(9) + enc(9) + "cut");
    ASSERT_TRUE(frames) << frames.error().Text();
    ASSERT_EQ(frames->size(), 2u);
    EXPECT_EQ((*frames)[0].link_type, 1u);
    EXPECT_EQ((*frames)[0].data, "first");
    EXPECT_EQ((*frames)[1].data, "second!");
  }
}

TEST_F(ReadPcapTest, RefusesWhatIsNotAPcapOrTooLarge) {
  const std::string header = Le32(0xa1b2c3d4) + std::string(16, '\0') + Le32(1);
  // In turn: 5 bytes, too few for the file header; a full header with a wrong magic; a length one
  // above the limit; and 3 bytes where a 16-byte record header should be. The third is an error
  // and not a tolerated cut record, because the limit is tested before the remaining size.
  for (const std::string& content :
       {std::string("short"), std::string(24, 'x'), header + Le32(0) + Le32(0) + Le32(256 * 1024 + 1) + Le32(0) + "x",
        header + Bytes({1, 2, 3})}) {
    EXPECT_FALSE(Read(content)) << content.size();
  }
  EXPECT_FALSE(ReadPcap(path_ + ".missing"));
}

}  // namespace
}  // namespace testing::lab
