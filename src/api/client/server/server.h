// The organisation's gateway bundle tree, fetched from the backend and flattened into the
// gateways the daemon works with: shared gateways (found under "countries" nodes of the "shared"
// root) first, then private ones (found under "private" nodes of the other roots), each with the
// servers of its own node, one per technology and address. Caches, retries and translates nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client/common/resource.h"
#include "base/time.h"
#include "core/types.h"

namespace api::client::server {

struct Location {
  float Lon = 0;
  float Lat = 0;
};

// One server address of a technology.
struct IP {
  int64_t ID = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::string Address;
  std::string Hostname;
  int64_t Version = 0;
  server::Location Location;
  std::string PubKey;
  std::string TarnWispLocalIP;

  base::Result<void> FromJSON(const httpext::Json& v);
  // The same keys; dates as "2006-01-02 15:04:05" in UTC; "server_key" left out when empty.
  std::string ToJSON() const;
};

struct Technology {
  std::string Identifier;
  std::string Hostname;
  std::vector<IP> IPS;

  base::Result<void> FromJSON(const httpext::Json& v);
};

// One node of the tree.
struct Bundle {
  uint64_t ID = 0;
  std::string Identifier;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::string Name;
  std::string Type;
  std::optional<int64_t> ParentID;
  std::vector<Technology> Technologies;
  bool SmartAccessEnabled = false;
  std::vector<Bundle> Bundles;

  base::Result<void> FromJSON(const httpext::Json& v);
  std::string ToJSON() const;
};

// Calls visit for each node in order, depth first, and walks into a node's children only when
// visit answers false. The walk keeps its own stack, so a deep tree never reaches the thread's;
// decoding recurses, bounded by the JSON reader's depth limit.
void Traverse(const std::vector<Bundle>& nodes, const std::function<bool(const Bundle&)>& visit);

// The gateways of a tree, shared then private, all with the given expiry and user.
core::Gateways Flatten(const std::vector<Bundle>& tree, base::Time expires, const std::string& user);

class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Result<core::Gateways> GetGateways(const base::Context& ctx) = 0;
};
using BundleManager = Manager;

// Over base + "/v1/users/current/servers/bundles".
class Remote final : public common::Remote<Manager> {
 public:
  Remote(common::Endpoint ep, std::string identity_token)
      : common::Remote<Manager>(std::move(ep)), identity_token_(std::move(identity_token)) {}
  // Needs the access token and the user identifier in ctx.
  base::Result<core::Gateways> GetGateways(const base::Context& ctx) override;

 private:
  std::string identity_token_;  // sent as "X-Identity", empty or not
};

// A null client or logger is replaced and logged; a null clock is the real one.
std::shared_ptr<Remote> NewRemote(std::string base_url, std::string identity_token, httputil::ClientPtr client,
                                  logging::LoggerPtr logger, base::Clock* clock = nullptr);

}  // namespace api::client::server
