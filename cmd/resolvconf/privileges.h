// Who may run the helper, and the process state it runs with once it is root: nothing of the
// caller's groups, file-creation mask or file-size limit may shape the files it writes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace cmd::resolvconf {

// The group whose members, besides root, may use the helper.
inline constexpr std::string_view kGroup = "skyfarrow";

// True for root and for a caller whose group or one of whose supplementary groups is group
// (none when the host has no such group).
bool Admitted(uid_t uid, gid_t gid, std::span<const gid_t> groups, std::optional<gid_t> group);

// The caller's real ids and supplementary groups, checked against kGroup of the host.
base::Result<bool> CallerAdmitted();

// Run right after becoming root: drops the supplementary groups, makes root the group, sets the
// file-creation mask to 022 and lifts the file-size limit (as far as the hard limit when the
// process may not raise that); a write beyond a remaining limit fails instead of ending the process.
base::Result<void> ResetProcess();

}  // namespace cmd::resolvconf
