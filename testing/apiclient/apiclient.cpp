/*
 * Builds the values that client tests need, with no state shared between the functions. Only
 * DeadURL starts anything: a short-lived backend whose port number it keeps.
 */
#include "testing/apiclient/apiclient.h"

#include <fmt/format.h>

#include "api/auth/auth.h"
#include "base/base64.h"
#include "base/timetext.h"
#include "core/types.h"
#include "httputil/transport.h"

namespace testing::apiclient {

httputil::ClientPtr ClientFor(const testing::fakebackend::Backend& server) {
  auto t = std::make_shared<httputil::Transport>();
  t->CAFile = server.CAFile();
  return std::make_shared<httputil::Client>(t, std::chrono::seconds(10));
}

std::string DeadURL() {
  uint16_t port;
  {
    // The port is read while the backend lives. Leaving this block destroys the backend before the
    // URL is built, so the number outlasts its listener.
    testing::fakebackend::Backend gone;
    port = gone.Port();
  }
  return fmt::format("https://127.0.0.1:{}", port);
}

base::Context WithSession(const std::string& token, const std::string& user) {
  auto ctx = base::WithValue(base::Background(), api::auth::KeyAccessToken, token);
  return base::WithValue(ctx, core::KeyUserID, user);
}

std::string BasicFor(const std::string& token) {
  // Basic credentials are user and password joined by a colon before encoding: the token "abc"
  // gives "Basic dG9rZW46YWJj".
  const std::string in = "token:" + token;
  return "Basic " + base::Base64Encode({reinterpret_cast<const uint8_t*>(in.data()), in.size()});
}

std::string HTTPDate(base::Time t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto c = base::Civil(t.UTC());
  // Weekdays count from 0 for Sunday, but months count from 1, hence the subtraction: the Unix
  // epoch gives "Thu, 01 Jan 1970 00:00:00 GMT".
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[c.weekday], c.day, kMonths[c.month - 1], c.year,
                     c.hour, c.minute, c.second);
}

}  // namespace testing::apiclient
