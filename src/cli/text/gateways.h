// The gateway list as the `gateways` command prints it: the built-in table, or a template of
// the user's own over the same data.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/text/template.h"

namespace cli::text {

struct Gateway {
  std::string Id;
  std::string Name;
  std::string Type;  // "PRIVATE_GATEWAY", "SHARED_GATEWAY"
};

struct GatewaysTemplateData {
  std::vector<Gateway> Shared;
  std::vector<Gateway> Private;
};

// The data as the template sees it: .Shared and .Private, each gateway with .Id (also .ID),
// .Name and .Type.
Value ToValue(const GatewaysTemplateData& data);

// The built-in layout: the private table, then the shared one; an empty list writes nothing.
// Each table right-aligns names in the width of the longest (at least 12 bytes) and ids in the
// width of the longest (at least 2).
std::string RenderBuiltIn(const GatewaysTemplateData& data);

}  // namespace cli::text
