// How the daemon's start-up finds and opens its database: the connection string with the key
// derived from the machine identity, a file that nobody else can read from its first byte, and
// the removal of an unreadable database under the default name so the next start begins afresh.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "log/logger.h"
#include "store/store.h"
#include "util/util.h"

namespace store {

inline constexpr const char* kDefaultDBPath = "/var/lib/skyfarrow/skyfarrow.db";

// Where the machine identity is read from; tests point it at their own files.
struct MachineIdentity {
  std::vector<std::string> paths = util::DefaultMachineIDPaths();
  std::string uuid_path = util::kUUIDGenPath;
};

// The path alone when encryption is disabled, else "<path>?_key=<database key>". An empty path is
// the default one. Without a machine identity the daemon cannot reach its data: the error is
// logged and the process ends with status 1.
std::string GenConnectionString(const std::string& path, bool disable_encryption, const logging::Logger& logger,
                                const MachineIdentity& identity = {});

struct OpenOptions {
  // The configured path; empty means default_path.
  std::string path;
  bool disable_encryption = false;
  std::string default_path = kDefaultDBPath;
  MachineIdentity identity;
};

// Creates the missing directories (0700) and the file (0600) before SQLite sees them, opens the
// store with a logger whose component is "db", and, when the file under the default name is not
// a database or does not fit the key (SQLite code 26), deletes it and its journal. The SQLite
// error is returned unchanged.
[[nodiscard]] base::Result<std::unique_ptr<Local>> OpenDaemonStore(const OpenOptions& options,
                                                                   const logging::LoggerPtr& logger,
                                                                   const base::Clock& clock = base::SystemClock());

}  // namespace store
