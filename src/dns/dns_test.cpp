/*
 * Checks the error type, the mechanism names and the process-wide front. The front is tested with
 * a configurator that blocks inside its first change while other threads ask for theirs. These
 * tests share one global configurator, so each sets the one it needs.
 */
#include "dns/dns.h"

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace dns {
namespace {

TEST(ConfigError, TextIsMessageThenCause) {
  // Pairs an error with its full text, covering no cause, a plain cause and nested ConfigErrors,
  // where each level adds its own prefix.
  struct Case {
    base::Error err;
    std::string want;
  };
  const Case cases[] = {
      {NewConfigError(base::NewError("exit status 1"), "resolvconf"), "resolvconf: exit status 1"},
      {NewConfigError({}, "resolvconf"), "resolvconf"},
      {NewConfigError(NewConfigError(base::NewError("x"), "NetworkManager"), "NetworkManager"),
       "NetworkManager: NetworkManager: x"},
      {NewConfigError(ErrNotAuthorized, "systemd-resolve"), "systemd-resolve: not authorized to change DNS"},
      {ErrNoMechanism, "no applicable mechanism found"},
      {ErrOwnerUnknown, "could not determine the owner"},
      {ErrInternalFailure, "internal configurator failure"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.want);
    EXPECT_NE(base::As<ConfigError>(c.err), nullptr);
  }
}

TEST(ConfigError, CauseIsFoundThroughTheChain) {
  auto cause = base::NewError("bus gone");
  // Wrapped twice, so the cause is found only if the search goes down through more than one level.
  auto err = NewConfigError(NewConfigError(cause, "NetworkManager"), "NetworkManager");
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_FALSE(base::Is(err, ErrNotAuthorized));
  EXPECT_TRUE(base::Is(NewConfigError(ErrNotAuthorized, "NetworkManager"), ErrNotAuthorized));
  EXPECT_EQ(base::As<ConfigError>(err)->Message(), "NetworkManager");
  EXPECT_FALSE(base::Is(NewConfigError({}, "no applicable mechanism found"), ErrNoMechanism));  // identity, not text
}

TEST(MechanismName, NamesEveryMechanism) {
  // Plain ints, so that 9, which is no enumerator, can be tested too.
  const std::pair<int, std::string> cases[] = {
      {0, "none"},       {1, "NetworkManager"}, {2, "systemd-resolve"}, {3, "/etc/resolv.conf"},
      {4, "resolvconf"}, {9, "none"},
  };
  for (const auto& [m, name] : cases) EXPECT_EQ(MechanismName(static_cast<Mechanism>(m)), name);
}

// Records the order in which calls begin and end; the first SetDNS holds until released.
class OrderedConfigurator : public Configurator {
 public:
  dns::Mechanism Mechanism() const override { return MechanismEtcResolvConf; }
  base::Result<> Reset(const NetIface& iface) override {
    Note("reset " + iface.Name);
    return {};
  }
  base::Result<> SetDNS(const NetIface& iface, const std::vector<IP>&, bool) override {
    Note("begin " + iface.Name);
    // Blocks between "begin" and "end" to give other calls a chance to slip in. The promises can
    // be used once, so an object can take only one SetDNS for "first".
    if (iface.Name == "first") {
      entered.set_value();
      release.get_future().wait();
    }
    Note("end " + iface.Name);
    return {};
  }
  std::vector<std::string> Events() {
    // Returns a copy, so the caller can read it without the lock.
    std::lock_guard lk(mu_);
    return events_;
  }

  std::promise<void> entered;
  std::promise<void> release;

 private:
  void Note(std::string e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  // A lock of its own, so the record stays sound even if the front failed to keep calls apart.
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST(Front, WithoutConfiguratorEveryChangeFails) {
  // Clears whatever an earlier test may have installed.
  SetGlobalConfigurator(nullptr);
  EXPECT_EQ(GlobalMechanism(), MechanismNone);
  auto set = SetDNS({"eth0", 2}, {}, true);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(), ErrNoMechanism);
  EXPECT_EQ(set.error().Text(), "no applicable mechanism found");
  auto reset = Reset({"eth0", 2});
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error(), ErrNoMechanism);
}

TEST(Front, ChangesRunOneAtATime) {
  auto c = std::make_shared<OrderedConfigurator>();
  SetGlobalConfigurator(c);
  EXPECT_EQ(GlobalMechanism(), MechanismEtcResolvConf);
  auto entered = c->entered.get_future();
  std::thread first([] { EXPECT_TRUE(SetDNS({"first", 1}, {}, false).has_value()); });
  // From here on the first change is inside the configurator and holds the front's lock, so the
  // threads started next have to wait.
  entered.wait();
  std::thread second([] { EXPECT_TRUE(SetDNS({"second", 2}, {}, false).has_value()); });
  std::thread third([] { EXPECT_TRUE(Reset({"third", 3}).has_value()); });
  // Must come before the joins: the first thread waits for it, and the others wait for the first.
  c->release.set_value();
  first.join();
  second.join();
  third.join();
  auto events = c->Events();
  // Two events for each SetDNS and one for the Reset.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], "begin first");
  EXPECT_EQ(events[1], "end first");
  // The other two may come in either order, but a SetDNS is never split by another call.
  for (size_t i = 2; i < events.size(); ++i) {
    if (events[i] == "begin second") {
      ASSERT_LT(i + 1, events.size());
      EXPECT_EQ(events[i + 1], "end second");
    }
  }
  // The front keeps a shared pointer to c, which would otherwise outlive the test.
  SetGlobalConfigurator(nullptr);
}

}  // namespace
}  // namespace dns
