// The logins in progress: one record per Begin under an unpredictable 32-bit number, kept until
// the login completes, is refused for good, or is dropped. Abandoned logins cannot grow the
// table without bound: a record lives at most a time to live after its Begin, and at the cap the
// oldest record makes room for a new one.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "api/auth/auth.h"
#include "base/clock.h"
#include "base/error.h"
#include "core/types.h"
#include "util/util.h"

namespace rpc {

struct AuthSession {
  std::string organization;
  // Set when the backend asked for a second factor: its token and the first factor's method.
  std::string twoFactorToken;
  std::string method;
  // Set by the identity-provider start.
  std::string oauthVerifier;
  // Both set while the terms question is open.
  std::optional<core::User> userRecord;
  std::optional<api::auth::LoginResponse> loginResp;
};

class LoginSessions {
 public:
  LoginSessions(base::Clock& clock, size_t cap, base::Duration ttl, util::RandomReader rnd = util::SystemRandom());

  // A new record holding only the organisation, under a number no live record has.
  base::Result<uint32_t> Create(std::string organization);
  bool Exists(uint32_t id);
  // A copy of the record.
  std::optional<AuthSession> Get(uint32_t id);
  // Runs fn on the record under the table's lock; false when there is none. fn keeps no
  // reference to the record and calls nothing outside.
  bool Update(uint32_t id, const std::function<void(AuthSession&)>& fn);
  void Delete(uint32_t id);
  size_t Size();

 private:
  struct Entry {
    AuthSession session;
    base::Time created;
    std::list<uint32_t>::iterator order;
  };
  // Drops the records past their time to live. Caller holds mu_.
  void ExpireLocked();
  // The live record or null. Caller holds mu_.
  Entry* FindLocked(uint32_t id);
  void EraseLocked(std::map<uint32_t, Entry>::iterator it);

  base::Clock& clock_;
  const size_t cap_;
  const base::Duration ttl_;
  util::RandomReader rnd_;
  std::mutex mu_;
  std::map<uint32_t, Entry> entries_;
  // Numbers in the order of their Begin, oldest first.
  std::list<uint32_t> order_;
};

}  // namespace rpc
