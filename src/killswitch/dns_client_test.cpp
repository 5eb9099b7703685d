/*
 * Runs the real DNSClient against a fake DNS server on loopback, then checks the addresses or the
 * error text and, in several tests, which questions the server saw. Every test but the last starts
 * its own server, and the table test starts one per case, so recorded questions never mix. Tests
 * with a silent record control how the wait ends: by a very short attempt timeout, or by a cancel
 * from a second thread that first waits for the question to arrive.
 */
#include "killswitch/dns_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/fakedns/server.h"
#include "killswitch/fakes_test.h"

namespace killswitch {
namespace {

namespace fakedns = ::testing::fakedns;

// Port 0 lets the system pick a free port, which tests read back through Addr(). A failed start
// only records a failure and returns null, so each caller must assert on the pointer before using
// it.
std::unique_ptr<fakedns::Server> StartServer() {
  auto s = fakedns::Server::Start(base::IPAddrPort(base::IPAddr::From4(127, 0, 0, 1), 0));
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

TEST(DNSClient, AnswersAndFailures) {
  struct Case {
    const char* name;
    fakedns::Record record;
    bool tcp_option;
    std::vector<std::string> addrs;  // empty: fails with the text below
    // Only the reason is listed: the text before it holds the server's port, which is known only
    // once the server runs.
    std::string error;
    // The expected questions in order of arrival: name, record type (1 is A, 28 is AAAA) and
    // whether TCP carried it.
    std::vector<fakedns::Query> queries;
  };
  // The question lists pin down the retry rules. Response code 3 is final, so one question per
  // type is enough; code 2 is retried, giving 2 attempts for each of 2 types, 4 in all. A failed A
  // question does not stop the AAAA one.
  const Case cases[] = {
      {"A and AAAA",
       {.a = {"192.0.2.1", "192.0.2.2"}, .aaaa = {"2001:db8::1"}},
       false,
       {"192.0.2.1", "192.0.2.2", "2001:db8::1"},
       "",
       {{"host.test", 1, false}, {"host.test", 28, false}}},
      {"IPv6 only",
       {.aaaa = {"2001:db8::1"}},
       false,
       {"2001:db8::1"},
       "",
       {{"host.test", 1, false}, {"host.test", 28, false}}},
      {"no such name", {.rcode = 3}, false, {}, "no such host", {{"host.test", 1, false}, {"host.test", 28, false}}},
      {"a name without addresses", {}, false, {}, "no such host", {{"host.test", 1, false}, {"host.test", 28, false}}},
      {"server failure is asked twice",
       {.rcode = 2},
       false,
       {},
       "server misbehaving",
       {{"host.test", 1, false}, {"host.test", 1, false}, {"host.test", 28, false}, {"host.test", 28, false}}},
      {"truncated over UDP: asked again over TCP",
       {.a = {"192.0.2.1"}, .truncate_udp = true},
       false,
       {"192.0.2.1"},
       "",
       {{"host.test", 1, false}, {"host.test", 1, true}, {"host.test", 28, false}, {"host.test", 28, true}}},
      {"over TCP from the start",
       {.a = {"192.0.2.1"}},
       true,
       {"192.0.2.1"},
       "",
       {{"host.test", 1, true}, {"host.test", 28, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer();
    ASSERT_TRUE(server);
    server->Set("host.test", c.record);
    // The number of attempts stays at its default of 2, which the server failure case counts on.
    DNSClient client(DNSClient::Options{.server = server->Addr(), .tcp = c.tcp_option});
    auto r = client.LookupHost(base::Background(), "host.test");
    if (c.addrs.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "lookup host.test on " + server->Addr().String() + ": " + c.error);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(fakes::Texts(*r), c.addrs);
    }
    EXPECT_EQ(server->Queries(), c.queries);
  }
}

TEST(DNSClient, LiteralAddressesNeedNoQuestion) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  DNSClient client(DNSClient::Options{.server = server->Addr()});
  for (const char* literal : {"192.0.2.7", "2001:db8::7"}) {
    auto r = client.LookupHost(base::Background(), literal);
    ASSERT_TRUE(r);
    EXPECT_EQ(fakes::Texts(*r), std::vector<std::string>{literal});
  }
  // The server was running and would have recorded a question, so an empty list shows that both
  // literals were answered locally.
  EXPECT_TRUE(server->Queries().empty());
}

TEST(DNSClient, SilentServerTimesOut) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  server->Set("host.test", fakedns::Record{.silent = true});
  DNSClient client(DNSClient::Options{.server = server->Addr(), .attempt_timeout = std::chrono::milliseconds(50)});
  auto r = client.LookupHost(base::Background(), "host.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "lookup host.test on " + server->Addr().String() + ": i/o timeout");
  // Two attempts for A and two for AAAA; at 50 ms each the test waits about 200 ms.
  EXPECT_EQ(server->Queries().size(), 4u);
}

TEST(DNSClient, EndsWithItsContext) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  server->Set("host.test", fakedns::Record{.silent = true});
  // With an hour per attempt, no timeout can end the look-up first, so the result must come from
  // the cancel.
  DNSClient client(DNSClient::Options{.server = server->Addr(), .attempt_timeout = std::chrono::hours(1)});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  bool asked = false;
  std::thread canceller([&, cancel = cancel] {
    // Cancels once the question has reached the server, so the cancel ends a wait on the network
    // rather than the look-up before it sent anything; bounded in time by the test's own limit.
    asked = server->AwaitQuery(0, std::chrono::seconds(30));
    cancel();
  });
  auto r = client.LookupHost(ctx, "host.test");
  // Joining comes before any assertion that may return, as destroying a joinable thread ends the
  // process. It also makes reading the plain bool safe.
  canceller.join();
  EXPECT_TRUE(asked) << "the question never reached the server";
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
}

// The deadline ends while the AAAA question waits: the A answers already in hand are the result.
TEST(DNSClient, KeepsTheAAnswersWhenTimeRunsOutOnAAAA) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  server->Set("host.test", fakedns::Record{.a = {"192.0.2.1", "192.0.2.2"}, .silent_aaaa = true});
  DNSClient client(DNSClient::Options{.server = server->Addr(), .attempt_timeout = std::chrono::hours(1)});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  bool asked = false;
  std::thread canceller([&, cancel = cancel] {
    // Ends the look-up once the AAAA question has reached the server; bounded by the test's limit.
    asked = server->AwaitQuery(28, std::chrono::seconds(30));
    cancel();
  });
  auto r = client.LookupHost(ctx, "host.test");
  canceller.join();
  EXPECT_TRUE(asked) << "the AAAA question never reached the server";
  // Unlike the test above, the cancel arrives when a partial result exists, so the look-up
  // succeeds instead of reporting the cancellation.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(fakes::Texts(*r), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
}

TEST(DNSClient, DefaultsToTheFirstFixedResolver) {
  EXPECT_EQ(DNSClient().Server().String(), "1.1.1.1:53");
  EXPECT_EQ(DefaultDNSServer().String(), "1.1.1.1:53");
}

}  // namespace
}  // namespace killswitch
