// The backend client against a server that misbehaves on purpose: every case must end in its own
// clear error, with the process still running and no credential reaching a server it was not
// meant for, a log line or an error text.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "api/httpext/httpext.h"
#include "api/httpext/json.h"
#include "base/context.h"
#include "httputil/middleware/pin.h"
#include "httputil/middleware/transport.h"
#include "httputil/transport.h"
#include "testing/fakebackend/fakebackend.h"
#include "testing/logcapture/capture.h"

namespace api::httpext {
namespace {

using namespace std::chrono_literals;
namespace fb = testing::fakebackend;
namespace mw = httputil::middleware;

constexpr size_t kTestBodyLimit = size_t{256} << 10;
// Values that must never reach a log line, an error text or a server they were not sent to.
constexpr std::string_view kAuthCanary = "Basic Y2FuYXJ5LWF1dGgtdG9rZW4=";
constexpr std::string_view kBodyCanary = "canary-password-7f3a";
constexpr std::string_view kTokenCanary = "canary-refresh-token-91c2";

// A file holding both authorities, so a second server is trusted by its chain and differs only
// by its key.
class JointAuthority {
 public:
  JointAuthority(const fb::Backend& a, const fb::Backend& b) {
    path_ = a.CAFile() + ".joint.pem";
    std::ofstream out(path_);
    out << std::ifstream(a.CAFile()).rdbuf() << std::ifstream(b.CAFile()).rdbuf();
  }
  ~JointAuthority() { std::filesystem::remove(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A loopback TCP listener that never accepts: connections complete in the kernel and then hear
// nothing, not even a TLS handshake.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 4) != 0) std::abort();
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct TokenBody {
  std::string token;
  base::Result<void> FromJSON(const Json& v) { return Fields(v).Read("token", token).Done(); }
};

class HostileServer : public ::testing::Test {
 protected:
  HostileServer() : joint_(server_, other_key_) {}

  // A fresh shared client per case (its own token bucket), pinned to server_'s key, trusting
  // both authorities, with a small body limit.
  httputil::ClientPtr PinnedClient() {
    auto base = std::make_shared<httputil::Transport>();
    base->CAFile = joint_.Path();
    base->MaxBodySize = kTestBodyLimit;
    mw::SharedClientOptions opts;
    opts.digest = server_.KeyDigest();
    opts.logger = logs_.Logger();
    opts.base = base;
    return mw::NewSharedClient(opts).client;
  }

  void ExpectNoCanary(const std::string& text) {
    for (auto canary : {kAuthCanary, kBodyCanary, kTokenCanary, std::string_view("Y2FuYXJ5")}) {
      EXPECT_EQ(text.find(canary), std::string::npos) << "found " << canary << " in: " << text.substr(0, 2000);
    }
  }

  fb::Backend server_;
  fb::Backend other_key_;  // trusted chain, valid name, wrong key
  fb::Backend plain_{fb::Options{.plain = true}};
  JointAuthority joint_;
  testing::logcapture::Capture logs_;  // at trace: the masked traffic record is built each time
};

TEST_F(HostileServer, EachMisbehaviourEndsInItsOwnError) {
  const std::string deep(50000, '[');
  const std::string big = "[\"" + std::string(kTestBodyLimit, 'x') + "\"]";
  SilentListener silent;
  struct Case {
    std::string name;
    std::string method = "GET";
    std::string path;
    std::optional<fb::Reply> reply;     // the first answer of server_ at path
    std::string url;                    // instead of server_ at path
    base::Duration deadline = 10s;      // the request's own limit
    const base::Error* want = nullptr;  // the error the chain must hold
  };
  auto redirect = [](int status, std::string to) { return fb::Reply{status, {{"Location", std::move(to)}}, ""}; };
  std::vector<Case> cases = {
      {.name = "302 to plain http on the same host",
       .path = "/r1",
       .reply = redirect(302, plain_.URL() + "/steal"),
       .want = &httputil::ErrInsecureRedirect},
      {.name = "307 of a body to plain http",
       .method = "POST",
       .path = "/r2",
       .reply = redirect(307, plain_.URL() + "/steal"),
       .want = &httputil::ErrInsecureRedirect},
      {.name = "302 to a local file",
       .path = "/r3",
       .reply = redirect(302, "file:///etc/hostname"),
       .want = &httputil::ErrInsecureRedirect},
      {.name = "302 to another host whose key is not the pinned one",
       .path = "/r4",
       .reply = redirect(302, other_key_.URL() + "/steal"),
       .want = &mw::ErrUntrustedPeer},
      {.name = "307 of a body to another origin",
       .method = "POST",
       .path = "/r5",
       .reply = redirect(307, server_.URLFor("localhost") + "/steal"),
       .want = &httputil::ErrCrossOriginBody},
      {.name = "body longer than the limit",
       .path = "/big",
       .reply = fb::Json(200, big),
       .want = &httputil::ErrBodyTooLarge},
      {.name = "gzip bomb",
       .path = "/bomb",
       .reply = fb::Reply{200, {{"Content-Encoding", "gzip"}}, fb::GzipZeros(size_t{64} << 20)},
       .want = &httputil::ErrBodyTooLarge},
      {.name = "nesting far beyond any answer", .path = "/deep", .reply = fb::Json(200, deep), .want = &ErrJSONTooDeep},
      {.name = "JSON broken inside a secret",
       .path = "/broken",
       .reply = fb::Json(200, R"({"token":")" + std::string(kTokenCanary)),
       .want = &ErrJSONSyntax},
      {.name = "an answer that never comes",
       .path = "/hang",
       .reply = fb::Reply{.never_answer = true},
       .deadline = 300ms,
       .want = &base::ErrDeadlineExceeded},
      {.name = "a TLS handshake that never comes",
       .url = fmt::format("https://127.0.0.1:{}/x", silent.Port()),
       .deadline = 300ms,
       .want = &base::ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) server_.Enqueue(c.method, c.path, *c.reply);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), c.deadline);
    Headers extra = {{"Authorization", std::string(kAuthCanary)}};
    std::string body = c.method == "POST" ? fmt::format(R"({{"password":"{}"}})", kBodyCanary) : "";
    auto req =
        NewRequestWithContextAndHeaders(ctx, c.method, c.url.empty() ? server_.URL() + c.path : c.url, body, &extra);
    ASSERT_TRUE(req);
    ResponseBody err_body;
    TokenBody result;
    Into<TokenBody> into(result);
    auto o = DoRequest(*PinnedClient(), *logs_.Logger(), *req, err_body, &into);
    cancel();
    ASSERT_TRUE(o.err);
    EXPECT_TRUE(base::Is(o.err, *c.want)) << o.err.Text();
    ExpectNoCanary(o.err.Text());
  }
  EXPECT_TRUE(plain_.Requests().empty()) << "a request went out in clear text";
  EXPECT_TRUE(other_key_.Requests().empty()) << "a request reached a server with the wrong key";
  EXPECT_GE(other_key_.FailedHandshakes(), 1u);
  ExpectNoCanary(logs_.Text());
}

TEST_F(HostileServer, CredentialsAndBodyStayWithTheirOrigin) {
  // "localhost" names the same server (so the same pinned key) under another origin: the redirect
  // is followed, the credentials stay behind, and a body goes on only to its own origin.
  const std::string body = fmt::format(R"({{"password":"{}"}})", kBodyCanary);
  const std::string elsewhere = server_.URLFor("localhost");
  struct Case {
    std::string name;
    std::string method;
    int status;
    std::string location;
    std::string method_after;
    bool auth_after;
    std::string body_after;
  };
  Case cases[] = {
      {"302 to another host", "GET", 302, elsewhere + "/next", "GET", false, ""},
      {"302 on the same origin", "GET", 302, "/next", "GET", true, ""},
      {"303 of a POST to another host", "POST", 303, elsewhere + "/next", "GET", false, ""},
      {"307 of a POST on the same origin", "POST", 307, server_.URL() + "/next", "POST", true, body},
      {"308 of a POST on the same origin, relative", "POST", 308, "next", "POST", true, body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(c.method, "/start", fb::Reply{c.status, {{"Location", c.location}}, ""});
    server_.Enqueue(c.method_after, "/next", fb::Json(200, R"({"token":"t"})"));
    Headers extra = {{"Authorization", std::string(kAuthCanary)}};
    auto req = NewRequestWithContextAndHeaders(base::Background(), c.method, server_.URL() + "/start",
                                               c.method == "POST" ? body : "", &extra);
    ResponseBody err_body;
    TokenBody result;
    Into<TokenBody> into(result);
    auto o = DoRequest(*PinnedClient(), *logs_.Logger(), *req, err_body, &into);
    ASSERT_TRUE(o.ok()) << o.err.Text();
    EXPECT_EQ(result.token, "t");
    auto last = server_.Requests().back();
    EXPECT_EQ(last.path, "/next");
    EXPECT_EQ(last.method, c.method_after);
    EXPECT_EQ(last.HasHeader("Authorization"), c.auth_after);
    EXPECT_EQ(last.body, c.body_after);
  }
  ExpectNoCanary(logs_.Text());
}

}  // namespace
}  // namespace api::httpext
