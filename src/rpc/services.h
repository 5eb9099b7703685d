// The daemon's IPC services in the order the server registers them.
#pragma once

#include "base/context.h"
#include "log/logger.h"
#include "rpc/dependencies.h"
#include "rpc/service.h"

namespace rpc {

// Builds each service from deps and registers its methods. logger is the server's.
void RegisterServices(Registrar& r, const base::Context& root, const Dependencies& deps,
                      const logging::LoggerPtr& logger);

}  // namespace rpc
