// The interfaces must stay implementable by one object, as the store and the services do.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/api.h"
#include "core/errors.h"
#include "core/services.h"
#include "core/store.h"

namespace core {
namespace {

// One object seen through two store interfaces shares its data.
class TwoSlices final : public Sessions, public TarnWispKeys {
 public:
  base::Result<void> DeleteSession(const base::Context&) override {
    session_.reset();
    return {};
  }
  base::Result<Session> GetSession(const base::Context&) override {
    if (!session_) return base::Fail(ErrNoAuthToken);
    return *session_;
  }
  base::Result<void> StoreSession(const base::Context&, const Session& s) override {
    session_ = s;
    return {};
  }
  // The user is matched against the Organization of the stored session, so this lookup succeeds
  // only after StoreSession was called through the other interface. With no session, or after
  // DeleteSession, it fails with ErrNoTarnWispKey.
  base::Result<TarnWispKeypair> GetTarnWispKeypairByUser(const base::Context&, const std::string& user) override {
    if (!session_ || user != session_->Organization) return base::Fail(ErrNoTarnWispKey);
    return TarnWispKeypair{"pub", "priv"};
  }
  // Accepts the pair and drops it; the getter answers with fixed texts whatever was passed here.
  base::Result<void> StoreUserTarnWispKeypair(const base::Context&, const std::string&,
                                              const TarnWispKeypair&) override {
    return {};
  }

 private:
  std::optional<Session> session_;
};

// The empty read comes first, since a stored session would make it succeed. Storing "org" through
// Sessions and then finding the key for "org" through TarnWispKeys shows that both references
// reach the same session_.
TEST(StoreInterfaces, OneObjectServesSeveralSlices) {
  TwoSlices store;
  Sessions& sessions = store;
  TarnWispKeys& keys = store;
  auto ctx = base::Background();
  auto none = sessions.GetSession(ctx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrNoAuthToken);
  ASSERT_TRUE(sessions.StoreSession(ctx, Session{.Organization = "org"}));
  EXPECT_TRUE(keys.GetTarnWispKeypairByUser(ctx, "org"));
}

}  // namespace
}  // namespace core
