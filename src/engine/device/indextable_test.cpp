/*
 * Checks how indices are drawn, handed over and deleted, using a scripted random source so that
 * the outcome of each draw is known beforehand. Both tests fill a table through
 * NewIndexForHandshake and read it back with Lookup and Size. The peers are made without a device,
 * as the table just stores them.
 */
#include "engine/device/indextable.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "engine/device/keypair.h"
#include "engine/device/peer.h"
#include "engine/device/test_access.h"

namespace engine::device {
namespace {

// Hands out the given little-endian 32-bit values in turn.
RandomSource Scripted(std::deque<uint32_t> values) {
  // Shared, so that copies of the returned function go on with one script instead of each starting
  // it anew.
  auto q = std::make_shared<std::deque<uint32_t>>(std::move(values));
  return [q](std::span<uint8_t> b) -> base::Result<void> {
    if (q->empty()) return base::Fail(base::NewError("script exhausted"));
    uint32_t v = q->front();
    q->pop_front();
    // Lowest byte first, as the table reads it: 7 becomes 07 00 00 00 and is loaded as 7 again.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(v >> (8 * (i % 4)));
    return {};
  };
}

TEST(IndexTable, DrawsUnusedIndicesZeroIncluded) {
  // The first call takes 0. The second finds 0 in use and takes 7. The third skips 0 and 7 and
  // takes 0xFFFFFFFF, which uses up all six values.
  IndexTable t(Scripted({0, 0, 7, 0, 7, 0xFFFFFFFF}));
  t.Init();
  auto peer = std::make_shared<Peer>(nullptr, NoisePublicKey{});
  Handshake* hs = &TestAccess::HandshakeOf(*peer);
  std::vector<uint32_t> got;
  for (int i = 0; i < 3; ++i) {
    auto idx = t.NewIndexForHandshake(peer, hs);
    ASSERT_TRUE(idx.has_value());
    got.push_back(*idx);
  }
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 7, 0xFFFFFFFF}));
  auto e = t.Lookup(0);
  EXPECT_EQ(e.peer, peer);
  EXPECT_EQ(e.handshake, hs);
  EXPECT_EQ(e.keypair, nullptr);
  // The script is spent: its error comes back.
  auto bad = t.NewIndexForHandshake(peer, hs);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "script exhausted");
}

TEST(IndexTable, SwapDeleteAndAbsentIndices) {
  IndexTable t(Scripted({5}));
  t.Init();
  auto peer = std::make_shared<Peer>(nullptr, NoisePublicKey{});
  ASSERT_EQ(t.NewIndexForHandshake(peer, &TestAccess::HandshakeOf(*peer)).value_or(99), 5u);
  auto kp = std::make_shared<Keypair>();

  struct Step {
    const char* name;
    std::function<void()> op;
    size_t size;
  };
  // The steps run in order on one table holding index 5. Touching the absent 6 must neither add
  // nor remove an entry, and a swap replaces the entry in place, so the size stays 1.
  const std::vector<Step> steps = {
      {"swap an absent index", [&] { t.SwapIndexForKeypair(6, kp); }, 1},
      {"delete an absent index", [&] { t.Delete(6); }, 1},
      {"swap the handshake's index", [&] { t.SwapIndexForKeypair(5, kp); }, 1},
  };
  for (const auto& s : steps) {
    s.op();
    EXPECT_EQ(t.Size(), s.size) << s.name;
    auto absent = t.Lookup(6);
    EXPECT_TRUE(!absent.peer && !absent.handshake && !absent.keypair) << s.name;
  }
  auto e = t.Lookup(5);
  EXPECT_EQ(e.peer, peer);
  EXPECT_EQ(e.handshake, nullptr);
  EXPECT_EQ(e.keypair, kp);
  t.Delete(5);
  EXPECT_EQ(t.Size(), 0u);
}

}  // namespace
}  // namespace engine::device
