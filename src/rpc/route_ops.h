// The routing operations of the OpenVPN tunnel as the kernel carries them out.
#pragma once

#include <memory>

#include "rpc/dependencies.h"

namespace rpc {

// Acts in the network namespace of the calling thread.
std::shared_ptr<RouteOps> KernelRouteOps();

}  // namespace rpc
