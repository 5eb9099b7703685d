// The daemon's configuration file: the backend's base URLs, the database options, the VPN
// options and the log level. Loaded once at start and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace configs {

inline constexpr std::string_view kDefaultDatabasePath = "/var/lib/skyfarrow/skyfarrow.db";

struct API {
  std::string BaseAuthURL;  // baseAuthURL
  std::string BaseAPIURL;   // baseAPIURL
};

struct Storage {
  std::string CustomPath;          // path
  bool DisableEncryption = false;  // disableEncryption

  // CustomPath, or the default database file when it is empty.
  std::string Path() const;
};

struct VPN {
  std::string User;            // user
  std::string Group;           // group
  std::string ConnectionName;  // connectionName
};

struct Configuration {
  configs::API API;          // api block
  configs::Storage Storage;  // db block
  configs::VPN VPN;          // vpn block
  uint64_t LogLevel = 0;     // logLevel; on the logger's severity scale, 0 meaning info
};

// The loaded configuration (all zero before LoadConfig succeeds).
const Configuration& Config();

// Reads the file (".hcl" native syntax or ".json", suffix compared without regard to case),
// checks it against the schema and normalises both base URLs. The error's text is the
// diagnostics: "<range>: <summary>; <detail>", then ", and N other diagnostic(s)" when there
// are more.
base::Result<Configuration> ReadConfig(const std::string& path);
// ReadConfig's work after the read: src as the contents of the file at path.
base::Result<Configuration> ParseConfig(std::string_view src, const std::string& path);

// ReadConfig into the package's Configuration; on failure the loaded configuration is unchanged.
base::Result<void> LoadConfig(const std::string& path);

// One trailing "/" removed, then one trailing "/v1".
std::string NormalizeURL(std::string url);

}  // namespace configs
