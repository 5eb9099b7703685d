/*
 * Runs the key service with a real store and the real client chain against a fake backend, so each
 * test can compare the stored pair, the requests that arrived and the uploaded flag. Every test
 * builds a fresh Fixture, prepares the store, the session or the backend's reply, and then calls
 * the service. The last two tests call it from several threads to check the lock and the wait that
 * a context can end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "api/auth/auth.h"
#include "base/channel.h"
#include "api/client/user/user.h"
#include "core/errors.h"
#include "errmap/errmap.h"
#include "store/store.h"
#include "testing/tempdir/temp_dir.h"
#include "tarnwisp/tarnwisp.h"
#include "testing/apiclient/apiclient.h"
#include "testing/fakeappsessions/app_sessions.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/logcapture/capture.h"

namespace tarnwisp {
namespace {

namespace fb = testing::fakebackend;
namespace ac = testing::apiclient;

constexpr const char* kUpload = "/v1/users/tarnwisp-keys";

// Real store, real account client chain against the fake backend, the service under test.
struct Fixture {
  explicit Fixture(bool with_user = true) {
    sessions.access_token = "tok";
    sessions.user_id = "u-1";
    // Pauses between retries take no real time.
    clock.SleepReturnsAtOnce();
    auto opened = store::NewLocalStorage(dir.File("k.db") + std::string(store::kKeyParameter) + "key", logging::Nop());
    EXPECT_TRUE(opened);
    db = std::move(*opened);
    if (with_user) {
      core::User u;
      u.Identifier = "u-1";
      state.SetUser(u);
    }
    // Uploads succeed unless a test sets another reply for the same path later.
    server.Reply("POST", kUpload, fb::Reply{204, {}, ""});
    // The remote client is innermost, its failures are turned into the program's own errors, and
    // the retry layer sees those. The errors the tests expect are the mapped ones.
    api = api::client::user::NewRetry(
        api::client::user::NewErrorHandling(
            api::client::user::NewRemote(server.URL(), ac::ClientFor(server), logging::Nop(), &clock),
            errmap::ErrorCodes),
        api::httpext::DefaultRetry, clock);
    svc = std::make_unique<Service>(state, sessions, *db, *api, logs.Logger(), random);
  }

  // Takes the body of every request in order of arrival, so the comparisons below also catch an
  // unexpected extra request.
  std::vector<std::string> UploadedKeys() const {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) out.push_back(r.body);
    return out;
  }
  // The exact bytes sent, including the final newline. The private key has no place in it.
  static std::string UploadBody(const std::string& pub) { return "{\"key\":\"" + pub + "\"}\n"; }
  // A missing pair and a failed read both come back as an empty pair, which is not valid.
  core::TarnWispKeypair Stored() {
    auto k = db->GetTarnWispKeypairByUser(base::Background(), "u-1");
    return k ? *k : core::TarnWispKeypair{};
  }

  ::testing::tempdir::TempDir dir{::testing::tempdir::TempDir::Backing::kMemory};
  std::unique_ptr<store::Local> db;
  core::data::State state;
  testing::fakeappsessions::AppSessions sessions;
  fb::Backend server;
  fakeclock::FakeClock clock;
  std::shared_ptr<api::client::user::Manager> api;
  testing::logcapture::Capture logs;
  tarnwisp_lowlevel::RandomSource random = tarnwisp_lowlevel::SystemRandom();
  // The service keeps references to the members above it; as the last member it is destroyed
  // first, while they still exist.
  std::unique_ptr<Service> svc;
};

TEST(PrepareKeys, AlreadyUploadedTouchesNothing) {
  Fixture f;
  f.state.SetTarnWispKeyUploaded(true);
  ASSERT_TRUE(f.svc->PrepareKeys(base::Background()));
  EXPECT_TRUE(f.server.Requests().empty());
  // With the flag set, the service does not create a pair even though the store has none.
  EXPECT_FALSE(f.Stored().IsValid());
  EXPECT_TRUE(f.logs.Contains("key already uploaded"));
}

TEST(PrepareKeys, StoredPairIsUploadedAsItIs) {
  Fixture f;
  // These texts are no real keys. They pass because both halves are present, and they make an
  // accidental replacement easy to see.
  ASSERT_TRUE(f.db->StoreUserTarnWispKeypair(base::Background(), "u-1", {"STOREDPUB=", "STOREDPRIV="}));
  ASSERT_TRUE(f.svc->OnDataUpdate(base::Background()));
  EXPECT_EQ(f.UploadedKeys(), std::vector<std::string>{Fixture::UploadBody("STOREDPUB=")});
  EXPECT_EQ(f.Stored().Private, "STOREDPRIV=");
  EXPECT_TRUE(f.state.IsTarnWispKeyUploaded());
  EXPECT_EQ(f.server.Requests().at(0).Header("Authorization"), ac::BasicFor("tok"));
}

// A pair with one half missing is of no use, so it is replaced as a whole; neither old half may
// survive in the new pair.
TEST(PrepareKeys, NewPairWhenNoneOrHalfIsStored) {
  struct Case {
    const char* name;
    std::optional<core::TarnWispKeypair> stored;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt},
      {"empty private half", core::TarnWispKeypair{"OLDPUB=", ""}},
      {"empty public half", core::TarnWispKeypair{"", "OLDPRIV="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.stored) {
      ASSERT_TRUE(f.db->StoreUserTarnWispKeypair(base::Background(), "u-1", *c.stored));
    }
    ASSERT_TRUE(f.svc->AfterUserLoggedIn(base::Background()));
    core::TarnWispKeypair now = f.Stored();
    ASSERT_TRUE(now.IsValid());
    EXPECT_EQ(now.Public.size(), 44u);
    EXPECT_EQ(now.Private.size(), 44u);
    EXPECT_NE(now.Public, "OLDPUB=");
    EXPECT_NE(now.Private, "OLDPRIV=");
    // What was stored is what went out.
    EXPECT_EQ(f.UploadedKeys(), std::vector<std::string>{Fixture::UploadBody(now.Public)});
    EXPECT_TRUE(f.state.IsTarnWispKeyUploaded());
    // The message belongs to the case with nothing stored; a half-empty pair is replaced without
    // it.
    EXPECT_EQ(f.logs.Contains("no TarnWisp key present locally"), !c.stored.has_value());
  }
}

TEST(PrepareKeys, UploadFailureReturnsItsOwnErrorAndTheNextCallRetriesTheSamePair) {
  Fixture f;
  // Takes the place of the 204 set up by the fixture.
  f.server.Reply("POST", kUpload, fb::Reply{401, {}, ""});
  auto r = f.svc->PrepareKeys(base::Background());
  ASSERT_FALSE(r);
  // The upload's own error, not wrapped.
  EXPECT_EQ(r.error(), core::ErrNoAuthToken);
  EXPECT_FALSE(f.state.IsTarnWispKeyUploaded());
  EXPECT_TRUE(f.logs.Contains("failed to upload key: authentication token is not present or expired"));
  // The pair was stored before the upload was tried, so it is there despite the failure.
  core::TarnWispKeypair first = f.Stored();
  ASSERT_TRUE(first.IsValid());

  f.server.Reply("POST", kUpload, fb::Reply{204, {}, ""});
  ASSERT_TRUE(f.svc->PrepareKeys(base::Background()));
  EXPECT_EQ(f.Stored().Public, first.Public);
  auto bodies = f.UploadedKeys();
  ASSERT_FALSE(bodies.empty());
  // Compares each body and not their number: the failed attempts and the later success must all
  // carry the same key.
  for (const auto& b : bodies) EXPECT_EQ(b, Fixture::UploadBody(first.Public));
  EXPECT_TRUE(f.state.IsTarnWispKeyUploaded());
}

// Failures that occur before anything is sent. The prefix of each message tells which step gave
// up.
TEST(PrepareKeys, LocalFailures) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    bool with_user;
    std::string err;
    bool stored_after;
  };
  // Only the missing session leaves a pair behind, because the session is asked for after the pair
  // has been stored. The random failures come before the store, and without a user there is nobody
  // to store it for.
  const Case cases[] = {
      {"no current user", [](Fixture&) {}, false, "error obtaining keys: user_id not set", false},
      {"random source fails",
       [](Fixture& f) {
         // The random source is fixed at construction, so the fixture's service is replaced by one
         // that shares its other parts.
         f.svc = std::make_unique<Service>(
             f.state, f.sessions, *f.db, *f.api, f.logs.Logger(),
             [](std::span<uint8_t>) -> base::Result<size_t> { return base::Fail(base::NewError("no entropy")); });
       },
       true, "failed to generate key: no entropy", false},
      {"short random read",
       [](Fixture& f) {
         // Reports 31 bytes for a buffer of 32.
         f.svc =
             std::make_unique<Service>(f.state, f.sessions, *f.db, *f.api, f.logs.Logger(),
                                       [](std::span<uint8_t> out) -> base::Result<size_t> { return out.size() - 1; });
       },
       true, "failed to generate key: did not read enough bytes", false},
      {"no session", [](Fixture& f) { f.sessions.populate_fails = true; }, true,
       "authentication token is not present or expired", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.with_user);
    c.setup(f);
    auto r = f.svc->PrepareKeys(base::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
    EXPECT_TRUE(f.server.Requests().empty());
    EXPECT_EQ(f.Stored().IsValid(), c.stored_after);
    EXPECT_FALSE(f.state.IsTarnWispKeyUploaded());
  }
}

// Six callers start with an empty store. Whoever gets the lock first makes, stores and uploads a
// pair; the other five then find the flag set. Without the lock several could generate pairs, and
// the stored one might differ from the uploaded one.
TEST(PrepareKeys, OverlappingCallsStoreAndUploadOnePair) {
  Fixture f;
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] { EXPECT_TRUE(f.svc->PrepareKeys(base::Background())); });
  }
  for (auto& t : callers) t.join();
  core::TarnWispKeypair stored = f.Stored();
  ASSERT_TRUE(stored.IsValid());
  EXPECT_EQ(f.UploadedKeys(), std::vector<std::string>{Fixture::UploadBody(stored.Public)});
}

// A call that waits for an earlier one, which is still waiting for its upload, gives up when its
// own context ends; the earlier call carries on.
TEST(PrepareKeys, AWaitingCallEndsWithItsContext) {
  // Two channels fix the order: uploading reports that the first call has reached the backend, and
  // release holds the reply back until the second call has returned.
  Fixture f;
  base::Channel<bool> uploading(1), release(1);
  f.server.Respond("POST", kUpload, [&](const fb::Request&) {
    uploading.TrySend(true);
    // The limit keeps the handler from waiting forever if the release never comes.
    release.RecvFor(std::chrono::seconds(30));
    return fb::Reply{204, {}, ""};
  });
  std::thread first([&] { EXPECT_TRUE(f.svc->PrepareKeys(base::Background())); });
  // From here on the first call is inside its upload and therefore holds the lock.
  EXPECT_TRUE(uploading.RecvFor(std::chrono::seconds(10)));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so the second one gives up after its first failed wait of 100 ms.
  cancel();
  auto second = f.svc->PrepareKeys(ctx);
  // The release and the join come before the assertions: a failed ASSERT returns at once, and
  // destroying a thread that was not joined ends the program.
  release.TrySend(true);
  first.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), base::ErrCanceled)) << second.error().Text();
  EXPECT_TRUE(f.state.IsTarnWispKeyUploaded());
  EXPECT_EQ(f.UploadedKeys().size(), 1u);
}

}  // namespace
}  // namespace tarnwisp
