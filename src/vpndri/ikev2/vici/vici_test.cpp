#include "vpndri/ikev2/vici/vici.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vpndri::ikev2::vici {
namespace {

Message Random(std::mt19937& rng, int depth) {
  Message m;
  int n = std::uniform_int_distribution<int>(0, 5)(rng);
  for (int i = 0; i < n; ++i) {
    std::string key = "k" + std::to_string(i);
    int kind = std::uniform_int_distribution<int>(0, depth < 4 ? 2 : 1)(rng);
    if (kind == 0) {
      std::string v(std::uniform_int_distribution<int>(0, 300)(rng), '\0');
      for (auto& c : v) c = static_cast<char>(rng());
      m.SetText(key, v);
    } else if (kind == 1) {
      std::vector<std::string> items(std::uniform_int_distribution<int>(0, 4)(rng));
      for (auto& it : items) it = std::to_string(rng());
      m.SetList(key, items);
    } else {
      m.SetSection(key, Random(rng, depth + 1));
    }
  }
  return m;
}

TEST(Vici, KnownEncoding) {
  Message m;
  m.SetText("a", "xy");
  m.SetList("l", {"1"});
  m.SetSection("s").SetText("b", "");
  auto enc = Encode(m);
  ASSERT_TRUE(enc);
  const std::string want(
      "\x03\x01" "a" "\x00\x02" "xy"
      "\x04\x01" "l" "\x05\x00\x01" "1" "\x06"
      "\x01\x01" "s" "\x03\x01" "b" "\x00\x00" "\x02",
      24);
  EXPECT_EQ(*enc, want);

  auto pkt = EncodePacket(Packet{PacketType::kCmdRequest, "version", ""});
  ASSERT_TRUE(pkt);
  EXPECT_EQ(*pkt, std::string("\x00\x00\x00\x09\x00\x07version", 13));
}

TEST(Vici, RoundTripsGeneratedMessages) {
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    Message m = Random(rng, 0);
    auto enc = Encode(m);
    ASSERT_TRUE(enc) << enc.error().Text();
    auto dec = Decode(*enc);
    ASSERT_TRUE(dec) << dec.error().Text();
    auto again = Encode(*dec);
    ASSERT_TRUE(again);
    EXPECT_EQ(*enc, *again);
    EXPECT_EQ(m.DebugText(), dec->DebugText());
  }
}

TEST(Vici, MalformedInputIsAnErrorNeverACrash) {
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"unknown element", std::string("\x09", 1)},
      {"key without value", std::string("\x03\x01k", 3)},
      {"value longer than data", std::string("\x03\x01k\x00\x05" "ab", 7)},
      {"empty name", std::string("\x03\x00\x00\x00", 4)},
      {"section never ended", std::string("\x01\x01s", 3)},
      {"end without start", std::string("\x02", 1)},
      {"list never ended", std::string("\x04\x01l\x05\x00\x00", 6)},
      {"key inside list", std::string("\x04\x01l\x03\x01k\x00\x00\x06", 9)},
      {"too deep", [] {
         std::string s;
         for (int i = 0; i < 10000; ++i) s += std::string("\x01\x01s", 3);
         return s;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Decode(c.data)) << c.name;
  }
  // Every truncation of a valid message fails cleanly.
  std::mt19937 rng(11);
  Message m = Random(rng, 0);
  m.SetSection("z").SetList("l", {"a", "b"});
  auto enc = Encode(m);
  ASSERT_TRUE(enc);
  for (size_t n = 0; n < enc->size(); ++n) {
    (void)Decode(std::string_view(*enc).substr(0, n));
  }
  // Random bytes never crash.
  for (int i = 0; i < 2000; ++i) {
    std::string junk(std::uniform_int_distribution<int>(0, 64)(rng), '\0');
    for (auto& ch : junk) ch = static_cast<char>(rng() % 8);
    (void)Decode(junk);
    (void)DecodePacket(junk);
  }
}

TEST(Vici, RefusesWhatCannotBeEncoded) {
  Message m;
  m.SetText(std::string(256, 'k'), "v");
  EXPECT_FALSE(Encode(m));
  Message big;
  big.SetText("k", std::string(70000, 'v'));
  EXPECT_FALSE(Encode(big));
}

}  // namespace
}  // namespace vpndri::ikev2::vici
