/*
 * Checks the custom DNS remote against a fake backend: how address strings are split, skipped and
 * overwritten, and that errors come back as they are after at most one request per call.
 */
#include <gtest/gtest.h>

#include "api/client/customdns/customdns.h"
#include "testing/apiclient/apiclient.h"

namespace api::client::customdns {
namespace {

namespace fb = testing::fakebackend;
namespace ac = testing::apiclient;

TEST(CustomDNS, AddressesPerHost) {
  fb::Backend server;
  auto remote = NewRemote(server.URL(), ac::ClientFor(server), logging::Nop());
  // The entries cover the splitting rules: b has no space after the comma and stays one piece, c
  // and d begin with an empty piece and vanish, and the second e replaces the first.
  server.Reply("GET", "/v1/custom-dns", fb::Json(200, R"([{"hostname":"a.example","custom_dns":"10.0.0.1, 10.0.0.2"},
                                 {"hostname":"b.example","custom_dns":"10.0.0.1,10.0.0.2"},
                                 {"hostname":"c.example","custom_dns":""},
                                 {"hostname":"d.example","custom_dns":", 10.0.0.9"},
                                 {"hostname":"e.example","custom_dns":"10.1.1.1"},
                                 {"hostname":"e.example","custom_dns":"10.2.2.2,  10.3.3.3"}])"));
  auto r = remote->GetCustomDNS(ac::WithSession("tok"));
  ASSERT_TRUE(r);
  core::ServerDNSAddresses want = {
      {"a.example", {"10.0.0.1", "10.0.0.2"}},
      {"b.example", {"10.0.0.1,10.0.0.2"}},
      {"e.example", {"10.2.2.2", " 10.3.3.3"}},
  };
  EXPECT_EQ(*r, want);
  EXPECT_EQ(server.Requests().at(0).Header("Authorization"), ac::BasicFor("tok"));
}

TEST(CustomDNS, Failures) {
  fb::Backend server;
  auto remote = NewRemote(server.URL(), ac::ClientFor(server), logging::Nop());
  struct Case {
    const char* name;
    fb::Reply reply;
    base::Context ctx;
    std::string err;
  };
  const Case cases[] = {
      {"no token", fb::Json(200, "[]"), base::Background(), "authentication token not set"},
      // Nothing turns refusals into domain errors here.
      {"401", fb::Reply{401, {}, ""}, ac::WithSession(), "401"},
      {"remote code", fb::Json(200, R"({"code":301001,"message":"m"})"), ac::WithSession(), "error code 301001: m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Reply("GET", "/v1/custom-dns", c.reply);
    auto r = remote->GetCustomDNS(c.ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // Three calls, two requests: the case without a token fails before sending, and the two failed
  // answers are not repeated.
  EXPECT_EQ(server.Requests().size(), 2u);
}

}  // namespace
}  // namespace api::client::customdns
