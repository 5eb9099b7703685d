/*
 * Drives Resource against a fake backend to pin what reaches the wire and which error wins when
 * several apply. One table of calls runs through a single server and resource, telling sent from
 * unsent calls by how far the server's request count moved. A last call outside the table covers
 * the body and the extra headers.
 */
#include "api/client/common/resource.h"

#include <gtest/gtest.h>

#include "testing/apiclient/apiclient.h"

namespace api::client::common {
namespace {

namespace fb = testing::fakebackend;
namespace ac = testing::apiclient;

const base::Error ErrNotMine = base::NewError("not mine to send");

// What differs between the resources' requests, each against what reaches the backend.
TEST(Resource, SendsEachCallAsDescribed) {
  fb::Backend server;
  // The resource's URL ends in /r, so a case with an empty path hits /r and one with "/refused"
  // hits /r/refused.
  server.Reply("GET", "/r", fb::Json(200, "{}"));
  server.Reply("POST", "/r/p", fb::Json(200, "{}"));
  server.Reply("GET", "/r/refused", fb::Reply{401, {}, ""});
  server.Reply("GET", "/r/down", fb::Reply{503, {}, ""});
  Resource resource(MakeEndpoint(server.URL() + "/r", ac::ClientFor(server), logging::Nop()));
  auto own = [](httputil::Request& req) -> base::Result<void> {
    req.header.Set("X-Own", "yes");
    return {};
  };
  // Fails after the request is built, so the case using it proves that no request leaves when
  // authorise returns an error.
  auto refuse = [](httputil::Request&) -> base::Result<void> { return base::Fail(ErrNotMine); };
  struct Case {
    const char* name;
    Call call;
    base::Context ctx;
    std::string err;
    std::string authorization;  // "-" for none sent
  };
  // The two BAD METHOD cases also lack a token, so two errors apply to each: kBeforeBuild reports
  // the missing token, and the default kAfterBuild reports the invalid method.
  const Case cases[] = {
      {"token", {}, ac::WithSession("tok"), "", ac::BasicFor("tok")},
      {"no token", {}, base::Background(), "authentication token not set", ""},
      {"token or empty", {.auth = Auth::kTokenOrEmpty}, base::Background(), "", ac::BasicFor("")},
      {"no authorisation", {.auth = Auth::kNone}, ac::WithSession(), "", "-"},
      {"own authorisation", {.auth = Auth::kNone, .authorise = own}, base::Background(), "", "-"},
      {"own authorisation fails",
       {.auth = Auth::kNone, .authorise = refuse},
       base::Background(),
       "not mine to send",
       ""},
      {"checks before the build",
       {.method = "BAD METHOD", .checks = Checks::kBeforeBuild},
       base::Background(),
       "authentication token not set",
       ""},
      {"checks after the build",
       {.method = "BAD METHOD"},
       base::Background(),
       "net/http: invalid method \"BAD METHOD\"",
       ""},
      {"refusal after the token", {.refusal = ErrNotMine}, base::Background(), "authentication token not set", ""},
      {"refusal", {.refusal = ErrNotMine}, ac::WithSession(), "not mine to send", ""},
      {"4xx as it is", {.path = "/refused"}, ac::WithSession("tok"), "401", ac::BasicFor("tok")},
      {"4xx as a lost session",
       {.path = "/refused", .no_auth_on_4xx = true},
       ac::WithSession("tok"),
       "authentication token is not present or expired",
       ac::BasicFor("tok")},
      {"5xx stays itself where a 4xx is a lost session",
       {.path = "/down", .no_auth_on_4xx = true},
       ac::WithSession("tok"),
       "503",
       ac::BasicFor("tok")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the cases and keeps its request list, so counts are compared with
    // the size before the call.
    size_t before = server.Requests().size();
    // Send takes the Call by value, so c.call stays whole for the X-Own check below.
    auto r = resource.Send(c.ctx, c.call);
    EXPECT_EQ(r ? "" : r.error().Text(), c.err);
    auto requests = server.Requests();
    // An empty expectation marks a call that must fail without a request, which is not the same as
    // "-", a request sent without the header.
    if (c.authorization.empty()) {
      EXPECT_EQ(requests.size(), before);
      continue;
    }
    ASSERT_EQ(requests.size(), before + 1);
    const auto& sent = requests.back();
    EXPECT_EQ(sent.HasHeader("Authorization"), c.authorization != "-");
    if (c.authorization != "-") {
      EXPECT_EQ(sent.Header("Authorization"), c.authorization);
    }
    EXPECT_EQ(sent.Header("X-Own"), c.call.authorise ? "yes" : "");
  }

  size_t before = server.Requests().size();
  auto r = resource.Send(ac::WithSession(),
                         {.method = "POST", .path = "/p", .body = R"({"a":1})", .headers = {{"X-Identity", "id"}}});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(server.Requests().size(), before + 1);
  const auto sent = server.Requests().back();
  EXPECT_EQ(sent.body, R"({"a":1})");
  EXPECT_EQ(sent.Header("X-Identity"), "id");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
}

}  // namespace
}  // namespace api::client::common
