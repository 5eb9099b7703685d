/*
 * Checks the smart-access client against a fake backend, first the three operations when they
 * succeed, then the errors a caller sees when they do not. Both tests also look at the server's
 * recorded requests, to prove what was sent and that local refusals sent nothing.
 */
#include <gtest/gtest.h>

#include "api/client/smartaccess/smartaccess.h"
#include "testing/apiclient/apiclient.h"

namespace api::client::smartaccess {
namespace {

namespace fb = testing::fakebackend;
namespace ac = testing::apiclient;

// Contains the identifier handed to NewRemote; the two must agree, or the registered replies would
// not match the requests.
constexpr const char* kPath = "/v1/devices/DEVICEID234/smartaccess";

TEST(SmartAccess, Operations) {
  fb::Backend server;
  auto remote = NewRemote(server.URL(), "DEVICEID234", ac::ClientFor(server), logging::Nop());
  server.Reply("POST", kPath,
               fb::Json(201, R"({"smart_access_fqdn":"laptop.acme.example","smart_access_name":"laptop"})"));
  server.Reply("GET", kPath,
               fb::Json(200, R"({"smart_access_fqdn":"laptop.acme.example","smart_access_name":"laptop"})"));
  server.Reply("DELETE", kPath, fb::Reply{204, {}, ""});

  auto ctx = ac::WithSession("tok");
  auto fqdn = remote->Register(ctx, "laptop");
  ASSERT_TRUE(fqdn);
  EXPECT_EQ(*fqdn, "laptop.acme.example");
  auto got = remote->Get(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "laptop");
  EXPECT_EQ(got->FQDN, "laptop.acme.example");
  EXPECT_TRUE(remote->Unregister(ctx));

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The body ends with a newline, which belongs to the expected text. Requests are recorded in
  // call order, so index 0 is the registration.
  EXPECT_EQ(reqs[0].body, "{\"smart_access_name\":\"laptop\"}\n");
  for (const auto& r : reqs) EXPECT_EQ(r.Header("Authorization"), ac::BasicFor("tok"));
}

TEST(SmartAccess, Refusals) {
  fb::Backend server;
  server.Reply("POST", kPath, fb::Json(409, R"({"code":1014,"message":"taken"})"));
  server.Reply("DELETE", kPath, fb::Reply{404, {}, ""});
  auto with_id = NewRemote(server.URL(), "DEVICEID234", ac::ClientFor(server), logging::Nop());
  // Differs from with_id only in its empty identifier, so a refusal here can have no other cause.
  auto without_id = NewRemote(server.URL(), "", ac::ClientFor(server), logging::Nop());
  struct Case {
    const char* name;
    // Reduces the operations' different result types to one error. An unexpected success yields an
    // empty error, whose text then fails the comparison.
    std::function<base::Error()> call;
    std::string err;
  };
  const Case cases[] = {
      {"no device identifier",
       [&] {
         auto r = without_id->Register(ac::WithSession(), "x");
         return r ? base::Error() : r.error();
       },
       "device identifier not set"},
      {"no device identifier, get",
       [&] {
         auto r = without_id->Get(ac::WithSession());
         return r ? base::Error() : r.error();
       },
       "device identifier not set"},
      {"no token",
       [&] {
         auto r = with_id->Unregister(base::Background());
         return r ? base::Error() : r.error();
       },
       "authentication token not set"},
      {"remote code",
       [&] {
         auto r = with_id->Register(ac::WithSession(), "x");
         return r ? base::Error() : r.error();
       },
       "error code 1014: taken"},
      {"404 stays an HTTP error",
       [&] {
         auto r = with_id->Unregister(ac::WithSession());
         return r ? base::Error() : r.error();
       },
       "404"},
  };
  // One server serves all the cases, because the replies are fixed beforehand and each case calls
  // a different combination of remote and operation.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call().Text(), c.err);
  }
  // Of the five cases only "remote code" and "404 stays an HTTP error" reach the server; the other
  // three are refused locally. Two requests also show that neither failure was retried.
  EXPECT_EQ(server.Requests().size(), 2u);
}

}  // namespace
}  // namespace api::client::smartaccess
