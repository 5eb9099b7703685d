/*
 * Checks the hooks' decisions without a kernel, through a scripted RouteOps. Each case sets
 * whether the route is present and which step fails, then runs one hook. The result is judged by
 * the error returned and by how many adds and deletes were attempted.
 */
#include "ipv6/blackhole.h"

#include <gtest/gtest.h>

namespace ipv6 {
namespace {

// One distinct error per step, so a match shows which step's failure reached the caller.
const base::Error kListErr = base::NewError("list routes failed");
const base::Error kBuildErr = base::NewError("list rules failed");
const base::Error kKernelErr = base::NewError("kernel said no");

// Answers from a script; counts what reached the kernel.
class FakeOps final : public RouteOps {
 public:
  bool present = false;
  base::Error has_err, build_err, change_err;
  // Has no effect while build_err is empty. With build_err set, 2 lets two builds pass and fails
  // the third, while -1 or 0 fails the first.
  int builds_before_failure = -1;  // build fails once this many builds have succeeded
  int builds = 0, adds = 0, dels = 0;

  base::Result<bool> Has() override {
    if (has_err) return base::Fail(has_err);
    return present;
  }
  base::Result<netctl::Route> Build() override {
    if (build_err && builds >= builds_before_failure) return base::Fail(build_err);
    ++builds;
    return netctl::Route{.type = 6, .table = 255, .dst = {}, .oif = 0};
  }
  base::Result<void> Add(const netctl::Route&) override {
    // Counted before the scripted refusal, so a refused add still shows as one attempt.
    ++adds;
    if (change_err) return base::Fail(change_err);
    return {};
  }
  base::Result<void> Del(const netctl::Route&) override {
    ++dels;
    if (change_err) return base::Fail(change_err);
    return {};
  }
};

TEST(Blackhole, HooksChangeOnlyWhatIsNeeded) {
  enum Hook { kLaunch, kConnect, kDisconnect, kExit };
  struct Case {
    const char* name;
    Hook hook;
    bool present;
    base::Error has_err, build_err, change_err;
    base::Error want_err;
    int adds, dels;
  };
  // After the hook and presence come the has, build and change errors, the wanted error, then adds
  // and dels. The failing delete build needs a present route, because with none the hook returns
  // before building.
  const Case cases[] = {
      {"launch adds a missing route", kLaunch, false, {}, {}, {}, {}, 1, 0},
      {"launch keeps a present route", kLaunch, true, {}, {}, {}, {}, 0, 0},
      {"connect adds a missing route", kConnect, false, {}, {}, {}, {}, 1, 0},
      {"disconnect removes a present route", kDisconnect, true, {}, {}, {}, {}, 0, 1},
      {"exit with no route sends nothing", kExit, false, {}, {}, {}, {}, 0, 0},
      {"presence check fails", kLaunch, false, kListErr, {}, {}, kListErr, 0, 0},
      {"building fails on add", kConnect, false, {}, kBuildErr, {}, kBuildErr, 0, 0},
      {"building fails on delete", kExit, true, {}, kBuildErr, {}, kBuildErr, 0, 0},
      {"kernel refuses the add", kLaunch, false, {}, {}, kKernelErr, kKernelErr, 1, 0},
      {"kernel refuses the delete", kDisconnect, true, {}, {}, kKernelErr, kKernelErr, 0, 1},
  };
  for (const auto& c : cases) {
    // Held here as well as by the Blackhole, so the counters can be read after the hook has run.
    auto ops = std::make_shared<FakeOps>();
    ops->present = c.present;
    ops->has_err = c.has_err;
    ops->build_err = c.build_err;
    // Makes the first build fail when build_err is set, since 0 >= 0 holds.
    ops->builds_before_failure = 0;
    ops->change_err = c.change_err;
    Blackhole b(logging::Nop(), ops);
    base::Result<void> r;
    switch (c.hook) {
      case kLaunch: r = b.AfterLaunch(); break;
      case kConnect: r = b.AfterVPNConnect(); break;
      case kDisconnect: r = b.AfterVPNDisconnect(); break;
      case kExit: r = b.BeforeExit(); break;
    }
    // An empty error tests false, so a case with no wanted error expects success.
    if (c.want_err) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(base::Is(r.error(), c.want_err)) << c.name << ": " << r.error().Text();
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    }
    // Checked on failures too: an error in the presence check or the build must leave both counts
    // at 0.
    EXPECT_EQ(ops->adds, c.adds) << c.name;
    EXPECT_EQ(ops->dels, c.dels) << c.name;
  }
}

}  // namespace
}  // namespace ipv6
