/*
 * Exercises the kill switch's portal visits against a fake firewall, store and resolver and a
 * clock the tests advance by hand. A started visit is stored and takes the firewall rules away;
 * running out of time ends it and brings them back. The number of stored visits and the end of the
 * latest one decide how long the next start must wait. Tests seed the store through Fixture, call
 * the kill switch, then compare result, stored visits and rule names.
 */
#include <gtest/gtest.h>

#include "killswitch/fakes_test.h"
#include "killswitch/killswitch.h"
#include "killswitch/lifecycle_test.h"

namespace killswitch {
namespace {

using lifecycle::kPlain;
using lifecycle::kUser;
using lifecycle::World;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Fixture {
  // Declared before w, because members are initialised in declaration order and w is built from
  // this pointer.
  std::shared_ptr<fakes::Firewall> fw = std::make_shared<fakes::Firewall>();
  World w{fw};
  base::Context ctx = base::Background();

  Fixture() {
    w.LogIn();
    w.store->AlwaysOn(kUser, true);
  }
  // n ended visits, the latest ended `ago` before now.
  void Ended(size_t n, base::Duration ago) {
    // Visit i lasts 100 s and ends i * 1000 s before the latest end, so visits never overlap and
    // the newest comes first. With n = 3 and ago = 20 s the ends lie 20, 1020 and 2020 s back.
    base::Time end = w.clock.Now().Add(-ago);
    for (size_t i = 0; i < n; ++i) {
      w.store->visits.push_back(core::PortalVisit{
          .ID = i + 1, .Start = end.Add(-seconds(100 + i * 1000)), .End = end.Add(-seconds(i * 1000))});
    }
  }
};

// A fraction counts as a full second before the split into hours, minutes and seconds: 59.2 s
// becomes 60 s and prints as 1m0s, and a single tick prints as 1s.
TEST(PortalVisitDelay, TextRoundsUpToWholeSeconds) {
  struct Case {
    base::Duration d;
    const char* text;
  };
  const Case cases[] = {
      {seconds(40), "Portal visit delayed by 40s"},
      {milliseconds(39900), "Portal visit delayed by 40s"},
      {milliseconds(59200), "Portal visit delayed by 1m0s"},
      {seconds(60), "Portal visit delayed by 1m0s"},
      {seconds(59), "Portal visit delayed by 59s"},
      {seconds(3 * 3600) - milliseconds(500), "Portal visit delayed by 3h0m0s"},
      {seconds(2 * 3600 + 59 * 60) + milliseconds(500), "Portal visit delayed by 2h59m1s"},
      {base::Duration(1), "Portal visit delayed by 1s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrPortalVisitDelay(c.d).Text(), c.text);
  }
}

// The wait runs from the end of the latest visit and grows in steps: 60 s with three stored
// visits, 600 s with four, 1800 s with five, 3600 s with six, 10800 s from seven on. A refusal
// names what is left, so five visits with 1000 s gone give 800 s, or 13m20s. Once exactly the full
// wait has passed, the visit starts.
TEST(PortalVisitStart, BacksOffByTheNumberOfStoredVisits) {
  struct Case {
    const char* name;
    size_t visits;
    base::Duration since_last;
    const char* refused;  // the error text, or nullptr when the visit starts
    base::Duration wait = base::Duration::zero();
  };
  const Case cases[] = {
      {"no visit yet", 0, seconds(0), nullptr},
      {"two visits are free", 2, seconds(0), nullptr},
      {"fourth visit, last ended 20 s ago", 3, seconds(20), "Portal visit delayed by 40s", seconds(40)},
      {"fourth visit, 19.95 s ago, just over 40 s to wait", 3, milliseconds(19950), "Portal visit delayed by 41s",
       milliseconds(40050)},
      {"fourth visit, 20.1 s ago, just under 40 s to wait", 3, milliseconds(20100), "Portal visit delayed by 40s",
       milliseconds(39900)},
      {"fourth visit, 59.2 s to wait", 3, milliseconds(800), "Portal visit delayed by 1m0s", milliseconds(59200)},
      {"fourth visit, a full minute to wait", 3, seconds(0), "Portal visit delayed by 1m0s", seconds(60)},
      {"fourth visit, 60 s after the last end", 3, seconds(60), nullptr},
      {"fifth visit waits 600 s", 4, seconds(599), "Portal visit delayed by 1s", seconds(1)},
      {"fifth visit after 600 s", 4, seconds(600), nullptr},
      {"sixth visit waits 1800 s", 5, seconds(1000), "Portal visit delayed by 13m20s", seconds(800)},
      {"seventh visit waits 3600 s", 6, seconds(3599), "Portal visit delayed by 1s", seconds(1)},
      {"eighth visit waits three hours", 7, milliseconds(500), "Portal visit delayed by 3h0m0s",
       seconds(10800) - milliseconds(500)},
      {"twelfth visit waits three hours too", 11, seconds(10799), "Portal visit delayed by 1s", seconds(1)},
      {"eighth visit after three hours", 7, seconds(10800), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The rule must exist beforehand, so that a started visit can be seen to remove it and a
    // refused one to leave it.
    f.fw->Put(kPlain, {});
    f.Ended(c.visits, c.since_last);
    auto r = f.w.ks->PortalVisitStart(f.ctx);
    if (!c.refused) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(f.w.store->Visits().size(), c.visits + 1);
      EXPECT_TRUE(f.fw->Names().empty());
      EXPECT_TRUE(f.w.logs.Contains("create portal visit"));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.refused);
    // The text is rounded, the typed error is not: with 19.95 s gone the text says 41s while
    // Delay() holds 40.05 s.
    auto* delay = base::As<ErrPortalVisitDelay>(r.error());
    ASSERT_NE(delay, nullptr);
    EXPECT_EQ(delay->Delay(), c.wait);
    // A refused attempt must not be stored, or retrying would itself lengthen the wait.
    EXPECT_EQ(f.w.store->Visits().size(), c.visits);
    EXPECT_EQ(f.fw->Names(), std::set<std::string>{kPlain});
  }
}

TEST(PortalVisitStart, FourthVisitSucceedsOnceTheMinuteIsOver) {
  Fixture f;
  f.Ended(3, seconds(20));
  auto r = f.w.ks->PortalVisitStart(f.ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().ends_with("40s"));
  // With the 20 s already gone this makes exactly 60 s. Had the refused attempt been stored, four
  // visits would now demand 600 s.
  f.w.clock.Advance(seconds(40));
  EXPECT_TRUE(f.w.ks->PortalVisitStart(f.ctx));
}

TEST(PortalVisitStart, VisitWhoseStartLiesAfterItsEndCountsFromItsStart) {
  Fixture f;
  base::Time now = f.w.clock.Now();
  for (uint64_t i = 1; i <= 3; ++i) {
    f.w.store->visits.push_back(
        core::PortalVisit{.ID = i, .Start = now.Add(-seconds(5000)), .End = now.Add(-seconds(4000))});
  }
  // The clock went back: this one started 10 s ago and "ended" an hour ago.
  f.w.store->visits[2].Start = now.Add(-seconds(10));
  // Counted from this end, the 60 s wait would be long over. Counted from the start 10 s ago, 50 s
  // remain. The other two visits ended 4000 s ago and merely bring the count to three.
  f.w.store->visits[2].End = now.Add(-seconds(3600));
  auto r = f.w.ks->PortalVisitStart(f.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Portal visit delayed by 50s");
}

// One stored visit is too few for a back-off, so the refusal can come only from the visit still
// running.
TEST(PortalVisitStart, SecondStartIsRefusedWhileOneRuns) {
  Fixture f;
  ASSERT_TRUE(f.w.ks->PortalVisitStart(f.ctx));
  auto r = f.w.ks->PortalVisitStart(f.ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrPortalVisitInProgress));
  EXPECT_EQ(r.error().Text(), "portal visit already in progress");
  EXPECT_EQ(f.w.store->Visits().size(), 1u);
}

// The call number picks which of the reads during a start fails. A failure to read the running or
// the latest visit ends the start with that error, while an unreadable count is taken as the
// longest wait: 10800 - 30 = 10770 s, or 2h59m30s.
TEST(PortalVisitStart, StoreFailures) {
  const base::Error boom = base::NewError("boom");
  struct Case {
    const char* name;
    const char* op;
    int call;
    std::string text;
    size_t visits_after;
  };
  const Case cases[] = {
      {"running visit unreadable", "GetPortalVisits", 1, "boom", 0},
      {"latest visit unreadable", "GetPortalVisits", 2, "boom", 0},
      {"visit count unreadable: the longest wait", "GetPortalVisits", 3, "Portal visit delayed by 2h59m30s", 0},
      {"creation fails", "CreatePortalVisit", 0, "boom", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.fw->Put(kPlain, {});
    f.Ended(1, seconds(30));
    f.w.store->Fail(c.op, boom, c.call);
    auto r = f.w.ks->PortalVisitStart(f.ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
    // The + 1 is the seeded visit; visits_after counts what the failed start added.
    EXPECT_EQ(f.w.store->Visits().size(), c.visits_after + 1);
    EXPECT_EQ(f.fw->Names(), std::set<std::string>{kPlain});
  }
}

TEST(PortalVisitStart, LongestWaitEndsThreeHoursAfterTheLatestVisit) {
  Fixture f;
  // One second past the three-hour wait, so the unreadable count no longer blocks the start and
  // its error just goes to the log.
  f.Ended(1, seconds(10801));
  f.w.store->Fail("GetPortalVisits", base::NewError("boom"), 3);
  EXPECT_TRUE(f.w.ks->PortalVisitStart(f.ctx));
  EXPECT_TRUE(f.w.logs.Contains("boom"));
}

TEST(PortalVisit, LookupsHaveTheirDeadlines) {
  Fixture f;
  ASSERT_TRUE(f.w.ks->PortalVisitStart(f.ctx));
  auto asked = f.w.resolver->Asked();
  ASSERT_EQ(asked.size(), 4u);
  for (const auto& a : asked) {
    ASSERT_TRUE(a.left);
    EXPECT_LE(*a.left, seconds(5));
    EXPECT_GT(*a.left, seconds(0));
  }
  // Drops the lookups of the start, which would otherwise be counted again below.
  f.w.resolver->Clear();
  ASSERT_TRUE(f.w.ks->PortalVisitEnd(f.ctx));
  asked = f.w.resolver->Asked();
  ASSERT_EQ(asked.size(), 4u);
  // The lower bound matters here: a 5 s deadline, as used by the start, would also pass the 15 s
  // check.
  for (const auto& a : asked) {
    ASSERT_TRUE(a.left);
    EXPECT_LE(*a.left, seconds(15));
    EXPECT_GT(*a.left, seconds(10));
  }
}

TEST(PortalVisit, StopsWhenItsTimeIsUp) {
  Fixture f;
  ASSERT_TRUE(f.w.ks->PortalVisitStart(f.ctx));
  ASSERT_TRUE(f.fw->Names().empty());

  // One second short of the limit the visit goes on; at exactly 180 s it is stopped.
  f.w.clock.Advance(seconds(179));
  ASSERT_TRUE(f.w.ks->StopTimedOutPortalVisits(f.ctx));
  auto current = f.w.ks->CurrentPortalVisit(f.ctx);
  ASSERT_TRUE(current);
  ASSERT_TRUE(current->has_value());
  EXPECT_TRUE(f.fw->Names().empty());

  f.w.clock.Advance(seconds(1));
  ASSERT_TRUE(f.w.ks->StopTimedOutPortalVisits(f.ctx));
  current = f.w.ks->CurrentPortalVisit(f.ctx);
  ASSERT_TRUE(current);
  EXPECT_FALSE(current->has_value());
  EXPECT_EQ(f.fw->Names(), std::set<std::string>{kPlain});
  auto visits = f.w.store->Visits();
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_TRUE(visits[0].End.Equal(f.w.clock.Now()));
}

TEST(PortalVisit, EndWithoutARunningVisitChangesNothing) {
  Fixture f;
  f.fw->Put(kPlain, {});
  f.fw->ClearOps();
  ASSERT_TRUE(f.w.ks->PortalVisitEnd(f.ctx));
  EXPECT_TRUE(f.fw->Ops().empty());
  auto current = f.w.ks->CurrentPortalVisit(f.ctx);
  ASSERT_TRUE(current);
  EXPECT_FALSE(current->has_value());
}

TEST(PortalVisit, EndThatCannotBeStoredRebuildsNothing) {
  Fixture f;
  ASSERT_TRUE(f.w.ks->PortalVisitStart(f.ctx));
  // The end has to be stored before any rule is rebuilt, so this failure is returned and the
  // firewall stays untouched.
  f.w.store->Fail("UpdatePortalVisit", base::NewError("boom"));
  f.fw->ClearOps();
  auto r = f.w.ks->PortalVisitEnd(f.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "boom");
  EXPECT_TRUE(f.fw->Ops().empty());
}

TEST(PortalVisit, LoginAndConnectionStartTheCountAfresh) {
  struct Case {
    const char* name;
    std::function<base::Result<void>(Fixture&)> reset;
    bool cleared;
  };
  const Case cases[] = {
      {"successful login", [](Fixture& f) { return f.w.ks->AfterSuccessfulLogin(f.ctx); }, true},
      {"data update while connected",
       [](Fixture& f) {
         f.w.Connect(core::VPNStatus::kConnected, core::kOpenVPNUDP);
         return f.w.ks->OnDataUpdate(f.ctx);
       },
       true},
      {"data update while connecting keeps them",
       [](Fixture& f) {
         f.w.Connect(core::VPNStatus::kConnecting, core::kOpenVPNUDP);
         return f.w.ks->OnDataUpdate(f.ctx);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Seven visits with the latest ended 1 s ago mean a wait of 10799 s, so the start below
    // succeeds only if the reset emptied the store.
    f.Ended(7, seconds(1));
    ASSERT_TRUE(c.reset(f));
    EXPECT_EQ(f.w.store->Visits().empty(), c.cleared);
    EXPECT_EQ(static_cast<bool>(f.w.ks->PortalVisitStart(f.ctx)), c.cleared);
  }
}

}  // namespace
}  // namespace killswitch
