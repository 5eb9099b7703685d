/*
 * Runs BeforeLaunch against a local store in a temporary directory and reads the entries back. The
 * fake clock is not advanced here, so times computed before and after the call can be compared
 * exactly.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "core/errors.h"
#include "store/store.h"
#include "testing/storefiles/store_files.h"
#include "testing/fakeclock/fake_clock.h"

namespace app {
namespace {

using namespace std::chrono_literals;

class ExpiresFixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened =
        store::NewLocalStorage(dir.File("fix.db") + std::string(store::kKeyParameter) + "k", logging::Nop(), clock);
    ASSERT_TRUE(opened) << opened.error().Text();
    db = std::move(*opened);
  }
  // One store object serves as all six stores.
  base::Result<void> Fix() { return ExpiresFix{}.BeforeLaunch(ctx, clock, *db, *db, *db, *db, *db, *db); }
  core::Gateway GatewayExpiringIn(const std::string& id, base::Duration d) const {
    core::Gateway g;
    g.Identifier = id;
    g.Name = id;
    g.Type = "shared";
    g.UserID = "user-1";
    g.ExpiresAt = clock.Now().Add(d);
    return g;
  }
  // The range ends short of two hours, so an untouched 2 h or 3 h expiry fails it, and so does one
  // of 30 min.
  bool Clamped(base::Time t) const { return !t.Before(clock.Now().Add(1h)) && !t.After(clock.Now().Add(1h + 59min)); }

  ::testing::storefiles::TempDir dir;
  fakeclock::FakeClock clock;
  base::Context ctx = base::Background();
  // Declared last so that it is destroyed first, while the directory and clock it was opened with
  // still exist.
  std::unique_ptr<store::Local> db;
};

TEST_F(ExpiresFixTest, ClampsLongExpiriesToWithinTwoHours) {
  core::Session s;
  s.Token = "t";
  s.ExpiresAt = clock.Now().Add(24h * 30);
  ASSERT_TRUE(db->StoreSession(ctx, s));
  // One expiry past the limit, one exactly on it and one below: only the first may change.
  ASSERT_TRUE(db->StoreUserGateways(
      ctx, "user-1", {GatewayExpiringIn("far", 3h), GatewayExpiringIn("edge", 2h), GatewayExpiringIn("near", 30min)}));
  ASSERT_TRUE(db->StoreTBServers(ctx, {{.Address = "9.9.9.9", .ExpiresAt = clock.Now().Add(48h)}}));

  // No organisation settings, profiles or version summary were stored, so this also needs those
  // steps to accept having no entries.
  ASSERT_TRUE(Fix());

  auto session = db->GetSession(ctx);
  ASSERT_TRUE(session);
  EXPECT_TRUE(Clamped(session->ExpiresAt)) << session->ExpiresAt.Sub(clock.Now()).count();
  auto gateways = db->GetGateways(ctx);
  ASSERT_TRUE(gateways);
  ASSERT_EQ(gateways->size(), 3u);
  for (const auto& g : *gateways) {
    SCOPED_TRACE(g.Identifier);
    if (g.Identifier == "far") {
      EXPECT_TRUE(Clamped(g.ExpiresAt));
    } else {
      EXPECT_EQ(g.ExpiresAt.Compare(clock.Now().Add(g.Identifier == "edge" ? 2h : 30min)), 0);
    }
  }
  auto tb = db->GetTBServers(ctx);
  ASSERT_TRUE(tb);
  ASSERT_EQ(tb->size(), 1u);
  EXPECT_TRUE(Clamped((*tb)[0].ExpiresAt));
}

TEST_F(ExpiresFixTest, WithoutASessionNothingIsClamped) {
  ASSERT_TRUE(db->StoreUserGateways(ctx, "user-1", {GatewayExpiringIn("far", 3h)}));
  auto r = Fix();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), core::ErrNoAuthToken)) << r.error().Text();
  auto gateways = db->GetGateways(ctx);
  ASSERT_TRUE(gateways);
  ASSERT_EQ(gateways->size(), 1u);
  // The untouched 3 h shows that the missing session stopped the run before the gateways.
  EXPECT_EQ((*gateways)[0].ExpiresAt.Compare(clock.Now().Add(3h)), 0);
}

}  // namespace
}  // namespace app
