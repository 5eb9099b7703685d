/*
 * Keeps login records in a map by number and, beside it, a list of the numbers by age. Each entry
 * holds its own place in the list, so both are changed together under one mutex. Expiry has no
 * timer: it happens when the table is next used.
 */
#include "rpc/login_sessions.h"

#include <cstring>

namespace rpc {

// A cap of 0 becomes 1; otherwise the eviction loop in Create would take the front of an empty
// list.
LoginSessions::LoginSessions(base::Clock& clock, size_t cap, base::Duration ttl, util::RandomReader rnd)
    : clock_(clock), cap_(cap == 0 ? 1 : cap), ttl_(ttl), rnd_(std::move(rnd)) {}

// The list goes first, since its iterator is stored in the map entry.
void LoginSessions::EraseLocked(std::map<uint32_t, Entry>::iterator it) {
  order_.erase(it->second.order);
  entries_.erase(it);
}

void LoginSessions::ExpireLocked() {
  const base::Time now = clock_.Now();
  while (!order_.empty()) {
    auto it = entries_.find(order_.front());
    // The list is oldest first, so the first live record ends the sweep. A record aged exactly
    // ttl_ is already expired.
    if (now.Sub(it->second.created) < ttl_) break;
    EraseLocked(it);
  }
}

LoginSessions::Entry* LoginSessions::FindLocked(uint32_t id) {
  ExpireLocked();
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

base::Result<uint32_t> LoginSessions::Create(std::string organization) {
  std::lock_guard lock(mu_);
  ExpireLocked();
  while (entries_.size() >= cap_) EraseLocked(entries_.find(order_.front()));
  uint32_t id = 0;
  do {
    uint8_t raw[sizeof id];
    if (auto r = rnd_(raw); !r) return base::Fail(r.error());
    std::memcpy(&id, raw, sizeof id);
  } while (entries_.contains(id));
  order_.push_back(id);
  Entry e{.session = AuthSession{.organization = std::move(organization)},
          .created = clock_.Now(),
          .order = std::prev(order_.end())};
  entries_.emplace(id, std::move(e));
  return id;
}

bool LoginSessions::Exists(uint32_t id) {
  std::lock_guard lock(mu_);
  return FindLocked(id) != nullptr;
}

std::optional<AuthSession> LoginSessions::Get(uint32_t id) {
  std::lock_guard lock(mu_);
  Entry* e = FindLocked(id);
  if (e == nullptr) return std::nullopt;
  return e->session;
}

bool LoginSessions::Update(uint32_t id, const std::function<void(AuthSession&)>& fn) {
  std::lock_guard lock(mu_);
  Entry* e = FindLocked(id);
  if (e == nullptr) return false;
  fn(e->session);
  return true;
}

void LoginSessions::Delete(uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) EraseLocked(it);
}

size_t LoginSessions::Size() {
  std::lock_guard lock(mu_);
  ExpireLocked();
  return entries_.size();
}

}  // namespace rpc
