// Link, address and route changes of the OpenVPN tunnel device, made with the kernel's classic
// interface and route ioctls. OpenVPN asks for them through skyfarrow-ip and the daemon's
// IPRoute service, which answers with the error texts made here.
//
// An address text is "address/prefix" with a decimal prefix length; parts after a second "/"
// are ignored. The route deletions read a destination without "/" as a host route.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace openvpnsupport::iproute {

// Fixed errors; the others carry the system's own text for their errno.
extern const base::Error ErrNoDevice;      // "specified device does not exist"
extern const base::Error ErrPermission;    // "permission denied"
extern const base::Error ErrLimits;        // "system or process limits reached"
extern const base::Error ErrResources;     // "system resources exhausted"
extern const base::Error ErrInvalidFD;     // "invalid file descriptor used"
extern const base::Error ErrInvalidIoctl;  // "invalid ioctl request"
extern const base::Error ErrCIDRInvalid;   // "cidr invalid"
extern const base::Error ErrFileExists;    // "file exists"

// Brings the device up or down as asked, keeping its other flags, and applies mtu when it is
// greater than 0.
base::Result<void> LinkSet(std::string_view device, bool activated, int mtu);
// Sets the IPv4 address, its netmask (prefix not 0) and the broadcast (when not empty).
base::Result<void> AddrAdd(std::string_view device, std::string_view cidr, std::string_view broadcast);
base::Result<void> AddrAdd6(std::string_view device, std::string_view cidr, std::string_view broadcast);
// Removes the device's IPv4 address (by setting it to 0.0.0.0).
base::Result<void> AddrDel(std::string_view device);
base::Result<void> AddrDel6(std::string_view device, std::string_view cidr);
// A route to the destination network; an empty device or gateway is none; metric when > 0.
base::Result<void> TableAdd(std::string_view device, std::string_view cidr, std::string_view gateway, int metric);
base::Result<void> TableDel(std::string_view device, std::string_view cidr, int metric);
base::Result<void> TableAdd6(std::string_view device, std::string_view cidr, std::string_view gateway, int metric);
base::Result<void> TableDel6(std::string_view device, std::string_view cidr, int metric);

// The routes added through TableAdd and TableAdd6 and not deleted since are remembered for the
// life of the process: OpenVPN deletes its routes when it ends in order, but not when it is
// killed. RemoveAddedRoutes deletes those left (one already gone counts as deleted) and forgets
// them; the first other failure is returned after every route was tried.
base::Result<void> RemoveAddedRoutes();
// How many routes are remembered.
size_t AddedRoutes();
// From now on the remembered routes are also written to the file at path, so that a daemon
// started after a killed one can remove them: the routes the file lists now (a killed run's) are
// removed first, as RemoveAddedRoutes does.
base::Result<void> KeepRecordIn(const std::string& path);

// The result of one low-level operation: a code (0 success) and the system's text for the errno.
struct OpResult {
  int code = 0;
  std::string message;
};

// Result codes.
inline constexpr int kOK = 0;
inline constexpr int kNoDevice = 1;
inline constexpr int kPermission = 2;
inline constexpr int kLimits = 3;
inline constexpr int kResources = 4;
inline constexpr int kBadFD = 5;
inline constexpr int kOther = 6;
inline constexpr int kNotTTY = 7;
inline constexpr int kFault = 8;
inline constexpr int kCIDRInvalid = 9;
inline constexpr int kExists = 10;

// The code of an errno.
int CodeOf(int err);
// The error of a result; absent for code 0.
base::Error ReturnError(const OpResult& r);

// The IPv4 netmask of each prefix length 0 to 32, in network byte order.
extern const std::array<std::array<uint8_t, 4>, 33> mask_table;

}  // namespace openvpnsupport::iproute
