// PolicyKit client: may this process perform an action?
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dbus/bus/connection.h"
#include "dbus/bus/variant.h"

namespace dbus::polkit {

inline constexpr char kBusName[] = "org.freedesktop.PolicyKit1";
inline constexpr char kObjectPath[] = "/org/freedesktop/PolicyKit1/Authority";
inline constexpr char kInterface[] = "org.freedesktop.PolicyKit1.Authority";

using Action = std::string;
using SubjectDetail = std::string;
using Details = std::map<std::string, std::string>;

// Who asks: goes on the wire as (sa{sv}) (subject_kind, subject_details).
struct Subject {
  std::string Kind;
  std::map<SubjectDetail, bus::Variant> Details;
};

// PolicyKit's answer: (bba{ss}) (is_authorized, is_challenge, details).
struct CheckResults {
  bool Authorized = false;
  bool Challenge = false;
  polkit::Details Details;
};

class Authority {
 public:
  virtual ~Authority() = default;
  // Asks without ever letting PolicyKit prompt the user: the answer reflects only what the
  // subject may already do.
  virtual base::Result<CheckResults> CheckAuthorization(const Subject& subject, const Action& action,
                                                        const polkit::Details& details) = 0;
};

// Gives an Authority on a connection, or null when it cannot make one.
using Provider = std::function<std::unique_ptr<Authority>(const bus::ConnectionPtr& conn)>;

// The Authority of PolicyKit's well-known name and object on conn.
std::unique_ptr<Authority> NewAuthority(bus::ConnectionPtr conn);
std::unique_ptr<Authority> DefaultProvider(const bus::ConnectionPtr& conn);

// The subject for the calling process: kind "unix-process", details "pid" (u) and
// "start-time" (t), read under proc_root ("/proc" on a real host).
base::Result<Subject> ThisUnixProcess(std::string_view proc_root = "/proc");

// The start time, in clock ticks after boot, of process pid, from "<proc_root>/<pid>/stat";
// 0 when that file cannot be read.
base::Result<uint64_t> ProcStartTime(std::string_view proc_root, int pid);

}  // namespace dbus::polkit
