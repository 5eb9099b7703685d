// Helpers for tests of the backend's resource clients: an HTTP client that trusts a fake
// backend, a clock whose waits return at once (so retry sequences run without sleeping), and
// request contexts carrying the session values the clients read.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"
#include "httputil/http.h"
#include "testing/fakebackend/fakebackend.h"

namespace testing::apiclient {

// A client that trusts the fake backend's authority and resolves nothing beyond loopback.
httputil::ClientPtr ClientFor(const testing::fakebackend::Backend& server);

// An address on loopback where nothing listens: every exchange fails in the transport.
std::string DeadURL();

// The context a logged-in service call carries: access token and user identifier.
base::Context WithSession(const std::string& token = "acc-token", const std::string& user = "user-1");
// The "Authorization" value for Basic with user "token" and this password.
std::string BasicFor(const std::string& token);

// An HTTP date of now + offset, as the backend writes "Date" and "Expires".
std::string HTTPDate(base::Time t);

}  // namespace testing::apiclient
