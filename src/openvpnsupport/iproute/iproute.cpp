/*
 * Changes links, addresses and routes with ioctls on short-lived datagram sockets. A public call
 * splits its address text, hands the parts to a low-level operation that checks them and issues
 * the ioctls, and turns the OpResult into a Result through Done. Route adds that succeed also
 * enter a process-wide list guarded by a mutex, and deletes take them out again; each such change
 * updates the record file when a path is set. RemoveAddedRoutes and KeepRecordIn pick their routes
 * under that lock and delete them after releasing it.
 */
#include "openvpnsupport/iproute/iproute.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "base/unique_fd.h"

namespace openvpnsupport::iproute {

const base::Error ErrNoDevice = base::NewError("specified device does not exist");
const base::Error ErrPermission = base::NewError("permission denied");
const base::Error ErrLimits = base::NewError("system or process limits reached");
const base::Error ErrResources = base::NewError("system resources exhausted");
const base::Error ErrInvalidFD = base::NewError("invalid file descriptor used");
const base::Error ErrInvalidIoctl = base::NewError("invalid ioctl request");
const base::Error ErrCIDRInvalid = base::NewError("cidr invalid");
const base::Error ErrFileExists = base::NewError("file exists");

namespace {

// Entry n has its top n bits set, stored most significant byte first, so the four bytes can be
// copied straight into an in_addr. For n = 27 the shift is by 5, which gives 0xFFFFFFE0, that is
// 255.255.255.224.
constexpr std::array<std::array<uint8_t, 4>, 33> MakeMasks() {
  std::array<std::array<uint8_t, 4>, 33> t{};
  for (int n = 0; n <= 32; ++n) {
    // Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined.
    uint32_t m = n == 0 ? 0 : ~uint32_t{0} << (32 - n);
    t[n] = {uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)};
  }
  return t;
}

}  // namespace

// The initializer is a constant expression, so the table is filled before any dynamic
// initialization runs.
const std::array<std::array<uint8_t, 4>, 33> mask_table = MakeMasks();

// An errno without a case becomes kOther and is then told apart only by its message, which is why
// AlreadyGone compares texts.
int CodeOf(int err) {
  switch (err) {
    case 0: return kOK;
    case ENODEV: return kNoDevice;
    case EPERM:
    case EACCES: return kPermission;
    case EBADF: return kBadFD;
    case ENOTTY: return kNotTTY;
    case EFAULT: return kFault;
    case EEXIST: return kExists;
    default: return kOther;
  }
}

// The codes with a fixed error drop the system's text. A code without a case keeps it: EINVAL, for
// one, is kOther and reaches the caller as the system's message.
base::Error ReturnError(const OpResult& r) {
  switch (r.code) {
    case kOK: return base::Error();
    case kNoDevice: return ErrNoDevice;
    case kPermission: return ErrPermission;
    case kLimits: return ErrLimits;
    case kResources: return ErrResources;
    case kNotTTY: return ErrInvalidFD;
    case kFault: return ErrInvalidIoctl;
    case kCIDRInvalid: return ErrCIDRInvalid;
    case kExists: return ErrFileExists;
    default: return base::NewError(r.message);
  }
}

namespace {

// The low-level operations. Each opens its own socket and closes it on every way out, so calls
// may run concurrently and keep no state.

OpResult Errno(int err) {
  char buf[128];
  // This is the GNU strerror_r, which may return a static string and leave buf untouched, so the
  // returned pointer is used and not buf. OpResult copies the text before buf goes out of scope.
  const char* text = strerror_r(err, buf, sizeof buf);
  return OpResult{CodeOf(err), text};
}
OpResult Invalid() { return OpResult{kCIDRInvalid, ""}; }

// The result is filled only when the socket could not be opened; callers test fd first and return
// result if it is empty.
struct Socket {
  base::UniqueFd fd;
  OpResult result;
};

Socket Open(int family) {
  Socket s;
  // The ioctls need a socket only as a handle to the kernel's network code; nothing is sent
  // through it. SOCK_CLOEXEC keeps it out of programs the process starts.
  s.fd.Reset(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.fd) s.result = Errno(errno);
  return s;
}

// A device name the kernel would have to truncate names another device: refuse it as missing.
bool FillName(char (&dst)[IFNAMSIZ], std::string_view name) {
  // Zeroing first supplies the terminator, since the copy below brings only the characters of the
  // name. IFNAMSIZ is 16 on Linux, so the longest accepted name has 15 characters.
  std::memset(dst, 0, IFNAMSIZ);
  if (name.size() >= IFNAMSIZ || name.find('\0') != std::string_view::npos) return false;
  std::memcpy(dst, name.data(), name.size());
  return true;
}

std::optional<in_addr> Parse4(std::string_view text) {
  // inet_pton needs a terminated string, and a string_view cut out of "address/prefix" is followed
  // by the slash instead.
  std::string s(text);
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return a;
}

std::optional<in6_addr> Parse6(std::string_view text) {
  std::string s(text);
  in6_addr a{};
  if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
  return a;
}

// The address is built in a sockaddr_in of its own and copied over as bytes, which avoids writing
// to a sockaddr through a pointer of another type. Both structures have the same size on Linux.
void SetSockaddr4(sockaddr& sa, const in_addr& a) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr = a;
  std::memcpy(&sa, &sin, sizeof sin);
}

// The prefix must lie in 0 to 32, as it indexes the table unchecked; the callers reject other
// values beforehand.
in_addr Mask(int prefix) {
  in_addr a{};
  std::memcpy(&a, mask_table[prefix].data(), 4);
  return a;
}

// errno is read straight after the failing call, before anything else can change it.
OpResult Ioctl(int fd, unsigned long req, void* arg) {
  if (::ioctl(fd, req, arg) != 0) return Errno(errno);
  return {};
}

// The Linux in6_ifreq: address, prefix length, interface index.
struct In6Ifreq {
  in6_addr addr;
  uint32_t prefixlen;
  int ifindex;
};

// The IPv6 requests name the device by index and not by name, so this lookup comes before them. A
// missing device therefore shows up here as ENODEV. On failure *index is left alone.
OpResult IfIndex(int fd, std::string_view name, int* index) {
  ifreq ifr{};
  if (!FillName(ifr.ifr_name, name)) return Errno(ENODEV);
  if (auto r = Ioctl(fd, SIOCGIFINDEX, &ifr); r.code) return r;
  *index = ifr.ifr_ifindex;
  return {};
}

OpResult link_set(std::string_view name, bool up, int mtu) {
  ifreq ifr{};
  if (!FillName(ifr.ifr_name, name)) return Errno(ENODEV);
  auto s = Open(AF_INET);
  if (!s.fd) return s.result;
  // The MTU goes first because ifr_mtu and ifr_flags share one union in ifreq: had the flags been
  // read before, storing the MTU would overwrite them. If this step fails, the up or down state is
  // not touched.
  if (mtu > 0) {
    ifr.ifr_mtu = mtu;
    if (auto r = Ioctl(s.fd.Get(), SIOCSIFMTU, &ifr); r.code) return r;
  }
  // The kernel takes the whole flag word, so the current flags are read and only IFF_UP is changed
  // in them.
  if (auto r = Ioctl(s.fd.Get(), SIOCGIFFLAGS, &ifr); r.code) return r;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
  }
  return Ioctl(s.fd.Get(), SIOCSIFFLAGS, &ifr);
}

OpResult SetBroadcast(int fd, std::string_view name, std::string_view broadcast) {
  auto b = Parse4(broadcast);
  if (!b) return Invalid();
  ifreq ifr{};
  if (!FillName(ifr.ifr_name, name)) return Errno(ENODEV);
  SetSockaddr4(ifr.ifr_broadaddr, *b);
  return Ioctl(fd, SIOCSIFBRDADDR, &ifr);
}

// All the text is parsed before the socket is opened, so malformed input changes nothing. The
// ioctls that follow are separate steps without rollback: if the netmask is refused, the address
// just set stays.
OpResult addr_add(std::string_view name, bool ipv6, std::string_view address, int prefix,
                  std::optional<std::string_view> broadcast) {
  if (!ipv6) {
    auto a = Parse4(address);
    if (!a || prefix < 0 || prefix > 32) return Invalid();
    if (broadcast && !Parse4(*broadcast)) return Invalid();
    auto s = Open(AF_INET);
    if (!s.fd) return s.result;
    ifreq ifr{};
    if (!FillName(ifr.ifr_name, name)) return Errno(ENODEV);
    SetSockaddr4(ifr.ifr_addr, *a);
    // The address must come before the netmask, because setting an address makes the kernel choose
    // a mask of its own for it. The mask then replaces that choice.
    if (auto r = Ioctl(s.fd.Get(), SIOCSIFADDR, &ifr); r.code) return r;
    if (prefix != 0) {
      // ifr_netmask lies in the same union as ifr_addr, so this overwrites the address, which has
      // already been handed over; the device name stays valid for the second call.
      SetSockaddr4(ifr.ifr_netmask, Mask(prefix));
      if (auto r = Ioctl(s.fd.Get(), SIOCSIFNETMASK, &ifr); r.code) return r;
    }
    if (broadcast) return SetBroadcast(s.fd.Get(), name, *broadcast);
    return {};
  }
  auto a = Parse6(address);
  if (!a || prefix < 0 || prefix > 128) return Invalid();
  if (broadcast && !Parse4(*broadcast)) return Invalid();
  auto s = Open(AF_INET6);
  if (!s.fd) return s.result;
  In6Ifreq req{};
  req.addr = *a;
  req.prefixlen = static_cast<uint32_t>(prefix);
  if (auto r = IfIndex(s.fd.Get(), name, &req.ifindex); r.code) return r;
  if (auto r = Ioctl(s.fd.Get(), SIOCSIFADDR, &req); r.code) return r;
  if (broadcast) return SetBroadcast(s.fd.Get(), name, *broadcast);
  return {};
}

// The kernel finds the address to remove by value and prefix length together, so the prefix must
// be the one it was added with.
OpResult addr_del6(std::string_view name, std::string_view address, int prefix) {
  auto a = Parse6(address);
  if (!a || prefix < 0 || prefix > 128) return Invalid();
  auto s = Open(AF_INET6);
  if (!s.fd) return s.result;
  In6Ifreq req{};
  req.addr = *a;
  req.prefixlen = static_cast<uint32_t>(prefix);
  if (auto r = IfIndex(s.fd.Get(), name, &req.ifindex); r.code) return r;
  return Ioctl(s.fd.Get(), SIOCDIFADDR, &req);
}

// An IPv4 route entry. The gateway flag only goes with a gateway, and only a full-length prefix
// is a host route: 0.0.0.0/0 is the default network, not a host.
void BuildRoute(rtentry& rt, char (&dev)[IFNAMSIZ], std::optional<std::string_view> name, const in_addr& dst,
                int prefix, std::optional<in_addr> gateway, int metric) {
  // Clearing the entry matters because callers pass it uninitialized, and fields not set below
  // must reach the kernel as zero.
  rt = rtentry{};
  SetSockaddr4(rt.rt_dst, dst);
  SetSockaddr4(rt.rt_genmask, Mask(prefix));
  rt.rt_flags = RTF_UP;
  if (gateway) {
    SetSockaddr4(rt.rt_gateway, *gateway);
    rt.rt_flags |= RTF_GATEWAY;
  }
  if (prefix == 32) rt.rt_flags |= RTF_HOST;
  // rt_dev points into the caller's buffer and copies nothing, so dev must live until the ioctl
  // has returned. Without a name dev is uninitialized and must not be used; the kernel then picks
  // the device from the gateway.
  if (name) rt.rt_dev = dev;
  // The route ioctl stores one less than it is given (route(8) counts from 1).
  if (metric > 0) rt.rt_metric = static_cast<short>(metric + 1);
}

OpResult table_add(std::optional<std::string_view> name, std::string_view destination, int prefix,
                   std::optional<std::string_view> gateway, int metric) {
  // BuildRoute stores metric + 1 in a short. With SHRT_MAX at 32767 the largest usable metric is
  // 32766; one more would overflow, so it is refused as EINVAL.
  if (metric >= SHRT_MAX) return Errno(EINVAL);
  auto dst = Parse4(destination);
  if (!dst || prefix < 0 || prefix > 32) return Invalid();
  std::optional<in_addr> gw;
  if (gateway) {
    gw = Parse4(*gateway);
    if (!gw) return Invalid();
  }
  char dev[IFNAMSIZ];
  if (name && !FillName(dev, *name)) return Errno(ENODEV);
  auto s = Open(AF_INET);
  if (!s.fd) return s.result;
  rtentry rt;
  BuildRoute(rt, dev, name, *dst, prefix, gw, metric);
  return Ioctl(s.fd.Get(), SIOCADDRT, &rt);
}

OpResult table_del(std::optional<std::string_view> name, std::string_view destination, int prefix, int metric) {
  if (metric >= SHRT_MAX) return Errno(EINVAL);
  auto dst = Parse4(destination);
  if (!dst || prefix < 0 || prefix > 32) return Invalid();
  char dev[IFNAMSIZ];
  if (name && !FillName(dev, *name)) return Errno(ENODEV);
  auto s = Open(AF_INET);
  if (!s.fd) return s.result;
  rtentry rt;
  // No gateway is given, so the route is matched by destination, prefix, metric and, when named,
  // device, whatever gateway it was added with.
  BuildRoute(rt, dev, name, *dst, prefix, std::nullopt, metric);
  return Ioctl(s.fd.Get(), SIOCDELRT, &rt);
}

// Serves both adding and deleting; req alone decides which. Unlike the IPv4 operations it needs a
// device name, since the index is looked up from it.
OpResult Route6(unsigned long req, std::string_view name, std::string_view destination, int prefix,
                std::optional<std::string_view> gateway, int metric) {
  auto dst = Parse6(destination);
  if (!dst || prefix < 0 || prefix > 128) return Invalid();
  in6_addr gw{};
  if (gateway) {
    auto g = Parse6(*gateway);
    if (!g) return Invalid();
    gw = *g;
  }
  auto s = Open(AF_INET6);
  if (!s.fd) return s.result;
  in6_rtmsg rt{};
  rt.rtmsg_dst = *dst;
  rt.rtmsg_gateway = gw;
  rt.rtmsg_dst_len = static_cast<uint16_t>(prefix);
  rt.rtmsg_flags = RTF_UP;
  // The address "::" counts as no gateway, just like an absent one, and gives a plain device
  // route.
  if (!IN6_IS_ADDR_UNSPECIFIED(&gw)) rt.rtmsg_flags |= RTF_GATEWAY;
  if (prefix == 128) rt.rtmsg_flags |= RTF_HOST;
  // The IPv6 request takes the metric as it is: 10 stays 10, where BuildRoute would hand over 11.
  if (metric > 0) rt.rtmsg_metric = static_cast<uint32_t>(metric);
  if (auto r = IfIndex(s.fd.Get(), name, &rt.rtmsg_ifindex); r.code) return r;
  return Ioctl(s.fd.Get(), req, &rt);
}

// "address/prefix": the prefix as a decimal number. Without "/" the prefix is absent.
struct Cidr {
  std::string_view address;
  std::optional<int> prefix;
};

base::Result<Cidr> SplitCidr(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return Cidr{text, std::nullopt};
  std::string_view rest = text.substr(slash + 1);
  rest = rest.substr(0, rest.find('/'));
  auto prefix = base::Atoi(rest);
  if (!prefix) return base::Fail(prefix.error());
  return Cidr{text.substr(0, slash), *prefix};
}

// Adds need a prefix length.
base::Result<Cidr> SplitCidrWithPrefix(std::string_view text) {
  auto c = SplitCidr(text);
  if (!c) return c;
  if (!c->prefix) return base::Fail(ErrCIDRInvalid);
  return c;
}

base::Result<void> Done(const OpResult& r) {
  if (auto err = ReturnError(r)) return base::Fail(err);
  return {};
}

// The public functions use an empty text for "not given", while the low-level operations expect an
// absent optional.
std::optional<std::string_view> NoneIfEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return s;
}

base::Result<void> addrAdd(std::string_view device, bool ipv6, std::string_view cidr, std::string_view broadcast) {
  auto c = SplitCidrWithPrefix(cidr);
  if (!c) return base::Fail(c.error());
  return Done(addr_add(device, ipv6, c->address, *c->prefix, NoneIfEmpty(broadcast)));
}

}  // namespace

base::Result<void> LinkSet(std::string_view device, bool activated, int mtu) {
  return Done(link_set(device, activated, mtu));
}

base::Result<void> AddrAdd(std::string_view device, std::string_view cidr, std::string_view broadcast) {
  return addrAdd(device, false, cidr, broadcast);
}

base::Result<void> AddrAdd6(std::string_view device, std::string_view cidr, std::string_view broadcast) {
  return addrAdd(device, true, cidr, broadcast);
}

base::Result<void> AddrDel(std::string_view device) { return addrAdd(device, false, "0.0.0.0/0", ""); }

base::Result<void> AddrDel6(std::string_view device, std::string_view cidr) {
  auto c = SplitCidrWithPrefix(cidr);
  if (!c) return base::Fail(c.error());
  return Done(addr_del6(device, c->address, *c->prefix));
}

namespace {

// The routes added and not yet deleted, for RemoveAddedRoutes.
struct AddedRoute {
  bool ipv6;
  std::string device;
  std::string address;
  int prefix;
  int metric;
};
// Guards both g_added and g_record_path. It is not held during route ioctls, so the list may lag
// behind the kernel for a moment.
std::mutex g_added_mu;
std::vector<AddedRoute> g_added;
std::string g_record_path;  // empty: the routes are kept in memory only

// One line per route: family (4 or 6), device ("-" for none), address, prefix, metric.
std::string RecordText(const std::vector<AddedRoute>& routes) {
  std::string out;
  for (const auto& r : routes) {
    out += fmt::format("{} {} {} {} {}\n", r.ipv6 ? 6 : 4, r.device.empty() ? "-" : r.device, r.address, r.prefix,
                       r.metric);
  }
  return out;
}

// Lines that lack a field or have another family are skipped, so a damaged line does not hide the
// others. The "-" that RecordText writes for an empty device is needed because fields are split at
// blanks, where an empty one would vanish.
std::vector<AddedRoute> ParseRecord(const std::string& text) {
  std::vector<AddedRoute> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    int family = 0;
    AddedRoute r{};
    if (!(fields >> family >> r.device >> r.address >> r.prefix >> r.metric) || (family != 4 && family != 6)) continue;
    r.ipv6 = family == 6;
    if (r.device == "-") r.device.clear();
    out.push_back(std::move(r));
  }
  return out;
}

// Writes the record of the routes (under g_added_mu); an empty list removes the file.
void SaveLocked() {
  if (g_record_path.empty()) return;
  if (g_added.empty()) {
    ::unlink(g_record_path.c_str());
    return;
  }
  // The text goes to a second file that is renamed over the record once complete, so a reader
  // finds either the old list or the new one, not half of one. When writing or closing fails, the
  // old record stays and the caller is not told.
  const std::string tmp = g_record_path + ".new";
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd || !base::WriteAll(fd.Get(), RecordText(g_added)) || !fd.Close()) return;
  ::rename(tmp.c_str(), g_record_path.c_str());
}

void NoteAdded(bool ipv6, std::string_view device, std::string_view address, int prefix, int metric) {
  std::lock_guard lk(g_added_mu);
  g_added.push_back({ipv6, std::string(device), std::string(address), prefix, metric});
  SaveLocked();
}

// A delete names the route by destination and metric; the device, when given, must match too.
void NoteDeleted(bool ipv6, std::string_view device, std::string_view address, int prefix, int metric) {
  std::lock_guard lk(g_added_mu);
  // Erases every matching entry, not just the first. Addresses are compared as text, so they match
  // only when spelled alike. With an empty device, an entry added for "ovpn0" matches too.
  std::erase_if(g_added, [&](const AddedRoute& r) {
    return r.ipv6 == ipv6 && r.address == address && r.prefix == prefix && r.metric == metric &&
           (device.empty() || r.device == device);
  });
  SaveLocked();
}

// The route went with its device, or was deleted by someone else.
bool AlreadyGone(const OpResult& r) { return r.code == kNoDevice || r.message == std::strerror(ESRCH); }

}  // namespace

base::Result<void> TableAdd(std::string_view device, std::string_view cidr, std::string_view gateway, int metric) {
  auto c = SplitCidrWithPrefix(cidr);
  if (!c) return base::Fail(c.error());
  auto r = table_add(NoneIfEmpty(device), c->address, *c->prefix, NoneIfEmpty(gateway), metric);
  // Noted only after the kernel accepted the route. A refused add, such as one answered with "file
  // exists", must not be remembered, or the cleanup would delete a route that belongs to someone
  // else.
  if (r.code == kOK) NoteAdded(false, device, c->address, *c->prefix, metric);
  return Done(r);
}

base::Result<void> TableDel(std::string_view device, std::string_view cidr, int metric) {
  auto c = SplitCidr(cidr);
  if (!c) return base::Fail(c.error());
  auto r = table_del(NoneIfEmpty(device), c->address, c->prefix.value_or(32), metric);
  // A route already gone is forgotten as well, yet the caller still gets the error from Done. The
  // default prefix 32 must be the same here and in table_del, or the entry of a host route would
  // not be found.
  if (r.code == kOK || AlreadyGone(r)) NoteDeleted(false, device, c->address, c->prefix.value_or(32), metric);
  return Done(r);
}

base::Result<void> TableAdd6(std::string_view device, std::string_view cidr, std::string_view gateway, int metric) {
  auto c = SplitCidrWithPrefix(cidr);
  if (!c) return base::Fail(c.error());
  auto r = Route6(SIOCADDRT, device, c->address, *c->prefix, gateway, metric);
  if (r.code == kOK) NoteAdded(true, device, c->address, *c->prefix, metric);
  return Done(r);
}

base::Result<void> TableDel6(std::string_view device, std::string_view cidr, int metric) {
  auto c = SplitCidr(cidr);
  if (!c) return base::Fail(c.error());
  // Without a prefix the destination is a single host, which for IPv6 means 128 bits.
  auto r = Route6(SIOCDELRT, device, c->address, c->prefix.value_or(128), std::nullopt, metric);
  if (r.code == kOK || AlreadyGone(r)) NoteDeleted(true, device, c->address, c->prefix.value_or(128), metric);
  return Done(r);
}

namespace {

base::Result<void> RemoveRoutes(const std::vector<AddedRoute>& left) {
  base::Error first;
  // Newest first, the reverse of how they were built.
  for (auto it = left.rbegin(); it != left.rend(); ++it) {
    auto r = it->ipv6 ? Route6(SIOCDELRT, it->device, it->address, it->prefix, std::nullopt, it->metric)
                      : table_del(NoneIfEmpty(it->device), it->address, it->prefix, it->metric);
    // An error does not stop the loop; only the first is kept, and the remaining routes are still
    // tried.
    if (r.code != kOK && !AlreadyGone(r) && !first) first = ReturnError(r);
  }
  if (first) return base::Fail(first);
  return {};
}

}  // namespace

base::Result<void> RemoveAddedRoutes() {
  std::vector<AddedRoute> left;
  {
    std::lock_guard lk(g_added_mu);
    // The swap empties the shared list in one step, so two concurrent calls cannot both take the
    // same route. SaveLocked then sees an empty list and removes the record file.
    left.swap(g_added);
    SaveLocked();
  }
  return RemoveRoutes(left);
}

base::Result<void> KeepRecordIn(const std::string& path) {
  std::vector<AddedRoute> left;
  {
    std::lock_guard lk(g_added_mu);
    g_record_path = path;
    // The file must be read before SaveLocked runs, since that replaces or removes it. An
    // unreadable file counts as an empty list. With an empty path SaveLocked does nothing, so
    // recording is off from then on.
    if (auto text = base::ReadFile(path)) left = ParseRecord(*text);
    // Routes of this process's own (none at start) stay remembered; the file's are removed below.
    SaveLocked();
  }
  return RemoveRoutes(left);
}

size_t AddedRoutes() {
  std::lock_guard lk(g_added_mu);
  return g_added.size();
}

}  // namespace openvpnsupport::iproute
