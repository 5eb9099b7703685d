// Import files for the two browser proxy extensions that can use the organisation's Secure Web
// Gateway: a settings export for FoxyProxy Standard (Firefox) and a backup file for Proxy
// SwitchyOmega (Chrome).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace proxy {

// One proxy server as the user can choose it.
struct Config {
  std::string GatewayName;
  std::string ServerName;
  std::string Hostname;
  std::string Username;
  std::string Password;

  // The first 10 bytes of the gateway name (a multi-byte character may be cut).
  std::string ProfileName() const;
};

// Receives the generated file piece by piece.
using Writer = std::function<base::Result<void>(std::string_view)>;

// Host names of the service's authentication endpoints, former and current; both are kept off
// the proxy so that a login never depends on it.
inline constexpr std::string_view kFormerAuthHost = "auth.skyfarrow.com";
inline constexpr std::string_view kAuthHost = "login.skyfarrow.com";

inline constexpr std::string_view kFoxyProxyDownloadURL =
    "https://addons.mozilla.org/firefox/addon/foxyproxy-standard/";
inline constexpr std::string_view kFoxyProxyHelpURL = "https://skyfarrow.com/help/secure-web-gateway/firefox";
inline constexpr std::string_view kSwitchyOmegaDownloadURL =
    "https://chromewebstore.google.com/detail/proxy-switchyomega/padekgcemlokbadohgkifijomclgjgif";
inline constexpr std::string_view kSwitchyOmegaHelpURL = "https://skyfarrow.com/help/secure-web-gateway/chrome";
inline constexpr std::string_view kManualHelpURL = "https://skyfarrow.com/help/secure-web-gateway/manual";

class Extension {
 public:
  virtual ~Extension() = default;
  // The export file's name for a gateway: a single path element, as every byte of the gateway
  // name outside [A-Za-z0-9._-] becomes "_".
  virtual std::string DefaultConfigName(std::string_view gateway_name) const = 0;
  virtual std::string_view DownloadURL() const = 0;
  virtual base::Result<void> GenerateConfig(const Writer& w, const Config& config) const = 0;
  virtual std::string_view HelpURL() const = 0;
  virtual std::string_view Name() const = 0;
};

class FoxyProxy final : public Extension {
 public:
  std::string DefaultConfigName(std::string_view gateway_name) const override;
  std::string_view DownloadURL() const override { return kFoxyProxyDownloadURL; }
  base::Result<void> GenerateConfig(const Writer& w, const Config& config) const override;
  std::string_view HelpURL() const override { return kFoxyProxyHelpURL; }
  std::string_view Name() const override { return "FoxyProxy Standard"; }
};

class SwitchyOmega final : public Extension {
 public:
  std::string DefaultConfigName(std::string_view gateway_name) const override;
  std::string_view DownloadURL() const override { return kSwitchyOmegaDownloadURL; }
  base::Result<void> GenerateConfig(const Writer& w, const Config& config) const override;
  std::string_view HelpURL() const override { return kSwitchyOmegaHelpURL; }
  std::string_view Name() const override { return "Proxy SwitchyOmega"; }
};

// Writes s as the contents of a JSON string: a double quote, a backslash and the control
// characters are escaped, every other byte is kept unchanged.
std::string JSONStringContents(std::string_view s);

}  // namespace proxy
