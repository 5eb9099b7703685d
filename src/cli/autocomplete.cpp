/*
 * Finds completion candidates by asking the daemon for its gateways or settings and keeping the
 * ids that start with the typed prefix. Both look-ups dial directly, without the preamble, so its
 * notice and advice do not get among the candidates. A failed dial or call gives an empty list.
 */
#include <chrono>

#include "cli/call.h"
#include "cli/cli.h"
#include "ipc/settings.grpc.pb.h"
#include "ipc/vpn.grpc.pb.h"
#include "rpc/client.h"

namespace cli {

namespace {

constexpr auto kLookupTimeout = std::chrono::seconds(2);

// Takes the list by value to filter it in place; the order stays, and an empty prefix keeps
// everything.
std::vector<std::string> KeepPrefixed(std::vector<std::string> candidates, const std::string& prefix) {
  std::erase_if(candidates, [&](const std::string& c) { return !c.starts_with(prefix); });
  return candidates;
}

}  // namespace

std::vector<std::string> CLI::AutocompleteGateways(const base::Context& ctx, const std::string& socket,
                                                   const std::string& prefix) const {
  // The clock starts before the dial, so time spent there is taken from what the call has left.
  auto [lookup, cancel] = base::WithTimeout(ctx, kLookupTimeout);
  auto client = GetRpcClient(socket);
  if (!client) return {};
  auto vpn = Vpn::NewStub(client->conn());
  auto reply = Unary<VpnGatewaysResponse>(
      lookup, [&](grpc::ClientContext* c, VpnGatewaysResponse* r) { return vpn->Gateways(c, {}, r); });
  cancel();
  if (!reply) return {};
  std::vector<std::string> ids;
  for (const auto& g : reply->gateways()) ids.push_back(g.id());
  return KeepPrefixed(std::move(ids), prefix);
}

std::vector<std::string> CLI::AutocompleteSettings(const base::Context& ctx, const std::string& socket,
                                                   bool mutable_only, const std::string& prefix) const {
  auto [lookup, cancel] = base::WithTimeout(ctx, kLookupTimeout);
  auto client = GetRpcClient(socket);
  if (!client) return {};
  auto stub = Settings::NewStub(client->conn());
  auto reply = Unary<SettingsGetResponse>(
      lookup, [&](grpc::ClientContext* c, SettingsGetResponse* r) { return stub->Get(c, {}, r); });
  cancel();
  if (!reply) return {};
  std::vector<std::string> ids;
  for (const auto& s : reply->settings()) {
    // Settings of other kinds are left out whatever mutable_only says. The accessor below ends in
    // an underscore because mutable is a C++ keyword.
    if (!s.has_basic() && !s.has_selection()) continue;
    if (mutable_only && !s.mutable_()) continue;
    ids.push_back(s.id());
  }
  return KeepPrefixed(std::move(ids), prefix);
}

}  // namespace cli
