// The deep link "skyfarrow://auth?exchange_token=..." that the browser hands to `click` at the
// end of an identity-provider login.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace cli {

// The exchange token of the link. The scheme is compared lower-cased, the host exactly; a
// malformed query counts as no query.
base::Result<std::string> ParseDeepLink(std::string_view link);

}  // namespace cli
