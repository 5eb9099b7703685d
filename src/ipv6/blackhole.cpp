/*
 * Puts the hooks' work on top of netctl's route calls. Adding and deleting both ask first whether
 * the route is present, then build it and pass it to the kernel. The first step that fails ends
 * the sequence, and its error goes back to the caller unchanged.
 */
#include "ipv6/blackhole.h"

namespace ipv6 {
namespace {

class KernelOps final : public RouteOps {
 public:
  base::Result<bool> Has() override { return netctl::HasIPv6Blackhole(); }
  base::Result<netctl::Route> Build() override { return netctl::IPv6Blackhole(); }
  base::Result<void> Add(const netctl::Route& route) override { return netctl::RouteAdd6(route); }
  base::Result<void> Del(const netctl::Route& route) override { return netctl::RouteDel6(route); }
};

}  // namespace

std::shared_ptr<RouteOps> KernelRouteOps() { return std::make_shared<KernelOps>(); }

Blackhole NewBlackhole(logging::LoggerPtr logger) { return Blackhole(std::move(logger), KernelRouteOps()); }

base::Result<void> Blackhole::Add() {
  auto present = ops_->Has();
  if (!present) return base::Fail(present.error());
  if (*present) return {};
  auto route = ops_->Build();
  if (!route) return base::Fail(route.error());
  return ops_->Add(*route);
}

// The route is built afresh, not remembered from Add, so this also works on a route that another
// Blackhole object added.
base::Result<void> Blackhole::Del() {
  auto present = ops_->Has();
  if (!present) return base::Fail(present.error());
  if (!*present) return {};
  // A route we cannot describe cannot be deleted; saying so beats reporting a removal that did
  // not happen.
  auto route = ops_->Build();
  if (!route) return base::Fail(route.error());
  return ops_->Del(*route);
}

}  // namespace ipv6
