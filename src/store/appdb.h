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

// Creates the missing directories (0700) and the file (0600) before SQLite sees them, then
// derives the key (which may write the fallback machine identity into the new data folder), and
// opens the store with a logger whose component is "db". Failures keep the SQLite error in the
// chain (SQLiteCode finds it):
// - the file is not a database or does not fit the key (SQLite code 26) and its name ends with
//   the default's file name: it and its journal are deleted, so the next start begins afresh,
//   and the error reads "wrong database format (replace old database): <cause>" (a failed
//   delete is returned instead);
// - the same under any other name: nothing is deleted, "unexpected database name: <path>";
// - any other failure: "error opening <path>: <cause>".
base::Result<std::unique_ptr<Local>> OpenDaemonStore(const OpenOptions& options, const logging::LoggerPtr& logger,
                                                     const base::Clock& clock = base::SystemClock());

}  // namespace store
