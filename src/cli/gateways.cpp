/*
 * Fetches the organization's gateways from the daemon and prints them, through the built-in layout
 * or the user's template. Gateways turns the reply into plain records and a distance map,
 * PresentGateways splits the records by type, and ByDistanceAndName orders each list. An empty
 * distance map leaves the reply order as it is.
 */
#include "cli/gateways.h"

#include <algorithm>
#include <limits>

#include "cli/call.h"
#include "cli/cli.h"
#include "cli/errors.h"
#include "cli/spinner.h"
#include "cli/text/gateways.h"
#include "cli/text/template.h"
#include "ipc/vpn.grpc.pb.h"
#include "rpc/client.h"

namespace cli {

bool ByDistanceAndName::Less(size_t i, size_t j) const {
  auto distance = [&](const text::Gateway& g) {
    auto it = Distances.find(g.Id);
    // With distances a:5 and b:3 and none for c, the order is b, a, c, since c counts as
    // 2147483647.
    return it == Distances.end() ? std::numeric_limits<int32_t>::max() : it->second;
  };
  int32_t di = distance(Gateways[i]), dj = distance(Gateways[j]);
  if (di != dj) return di < dj;
  return Gateways[i].Name < Gateways[j].Name;
}

void ByDistanceAndName::Sort() {
  // Less reads Gateways by index, so the list must stay put while std::sort runs; the indexes are
  // sorted first and the gateways moved once afterwards.
  std::vector<size_t> order(Gateways.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return Less(a, b); });
  std::vector<text::Gateway> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back(std::move(Gateways[i]));
  Gateways = std::move(sorted);
}

text::GatewaysTemplateData PresentGateways(const std::vector<text::Gateway>& gateways,
                                           const std::map<std::string, int32_t>& distances) {
  text::GatewaysTemplateData data;
  for (const auto& g : gateways) {
    if (g.Type == "PRIVATE_GATEWAY") data.Private.push_back(g);
    else if (g.Type == "SHARED_GATEWAY") data.Shared.push_back(g);
  }
  if (!distances.empty()) {
    // The loop runs over pointers so that each sorted list is moved back into data itself.
    for (auto* list : {&data.Private, &data.Shared}) {
      ByDistanceAndName by{.Gateways = std::move(*list), .Distances = distances};
      by.Sort();
      *list = std::move(by.Gateways);
    }
  }
  return data;
}

base::Result<> CLI::Gateways(const base::Context& ctx, const std::string& socket, bool silent,
                             const std::string& format) const {
  // The template is parsed before dialling, so a malformed format fails without a connection.
  std::optional<text::Template> custom;
  if (!format.empty()) {
    auto parsed = text::Template::Parse("gateways", format);
    if (!parsed) return base::Fail(parsed.error());
    custom = std::move(*parsed);
  }
  auto client = DialWithPreamble(ctx, socket);
  if (!client) return base::Fail(client.error());
  Spinner spinner(Term, silent);
  spinner.Message("Getting gateways list...");
  auto vpn = Vpn::NewStub(client->conn());
  auto reply = Unary<VpnGatewaysResponse>(
      ctx, [&](grpc::ClientContext* c, VpnGatewaysResponse* r) { return vpn->Gateways(c, {}, r); });
  // Stopped ahead of the error checks, so every path from here on runs without it.
  spinner.Stop();
  if (!reply) return base::Fail(WrapGrpcErr(reply.error(), "Could not receive gateways list"));
  if (reply->gateways().empty()) return base::Fail(UserError("Your organization doesn't have any gateways"));

  std::vector<text::Gateway> gateways;
  for (const auto& g : reply->gateways()) {
    gateways.push_back({.Id = g.id(), .Name = g.name(), .Type = GatewayType_Name(g.type())});
  }
  std::map<std::string, int32_t> distances(reply->by_distance().begin(), reply->by_distance().end());
  auto data = PresentGateways(gateways, distances);
  if (!custom) {
    Term.Write(text::RenderBuiltIn(data));
    return {};
  }
  auto rendered = custom->Execute(text::ToValue(data));
  if (!rendered) return base::Fail(rendered.error());
  Term.Write(*rendered);
  return {};
}

}  // namespace cli
