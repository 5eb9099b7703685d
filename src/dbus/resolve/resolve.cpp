/*
 * Reads and changes the DNS settings of one network link through the resolve service on D-Bus. The
 * changing methods build their wire values and hand them to Call, which sends one request.
 * CurrentDNS fetches a property and lets DecodeDNS walk the raw message by hand, so that an entry
 * of unexpected shape can be skipped without failing the whole list. BytesToIP and SetLinkDNS
 * share one byte layout, the address followed by the zone, and must change together.
 */
#include "dbus/resolve/resolve.h"

#include <cstring>

#include "dbus/bus/sdbus_access.h"
#include "log/stdlog/stdlog.h"

namespace dbus::resolve {
namespace {

using WireIP = sdbus::Struct<int32_t, std::vector<uint8_t>>;
using WireDomain = sdbus::Struct<std::string, bool>;

// sd-bus reports failure as a negative errno, so r must be negative here and its sign is turned:
// -22 becomes 22.
base::Error SdError(int r, std::string_view what) { return base::ErrnoError(-r, what); }

// The address an entry's bytes hold: 4 bytes IPv4, 16 bytes IPv6, more than 16 an IPv6 address
// whose zone is the rest, none no address. Other lengths are logged and give no address.
std::optional<base::IPAddr> BytesToIP(const uint8_t* data, size_t size) {
  if (size == 4) {
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), data, 4);
    return base::IPAddr::From4(b);
  }
  if (size >= 16) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), data, 16);
    // With 20 bytes the last 4 are the zone, such as eth0; with exactly 16 the zone is empty.
    return base::IPAddr::From16(b).WithZone(std::string(reinterpret_cast<const char*>(data) + 16, size - 16));
  }
  if (size != 0) {
    logging::stdlog::WithField("component", "dbus").Error(fmt::format("invalid ip address length: {}", size));
  }
  return std::nullopt;
}

// Reads the next complete value of the given type as a string of its signature.
std::string CompleteType(char type, const char* contents) {
  // Peeking gives a container's type and contents apart, while skipping needs one signature: a
  // with y becomes ay. A structure peeks as r, which is no signature by itself, so its contents go
  // in parentheses. A variant is just v, whatever it holds.
  switch (type) {
    case SD_BUS_TYPE_ARRAY: return std::string(1, type) + contents;
    case SD_BUS_TYPE_STRUCT: return std::string("(") + contents + ")";
    case SD_BUS_TYPE_DICT_ENTRY: return std::string("{") + contents + "}";
    default: return std::string(1, type);
  }
}

// Walks the reply of Properties.Get for "DNS": a variant holding entries
// (interface index, family, address bytes). Entries of other links, and entries of a shape
// that does not fit, are skipped; the family member is not consulted.
base::Result<std::vector<base::IPAddr>> DecodeDNS(sd_bus_message* m, int index) {
  char type = 0;
  const char* contents = nullptr;
  // Peeking returns 0 when nothing is left and a negative value on failure, so r <= 0 covers both.
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0 || type != SD_BUS_TYPE_VARIANT) return base::Fail(base::NewError("DNS property: reply holds no variant"));
  if ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents)) < 0)
    return base::Fail(SdError(r, "DNS property"));
  r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0 || type != SD_BUS_TYPE_ARRAY || contents == nullptr || contents[0] != '(') {
    return base::Fail(base::Errorf("DNS property: value of type {} is not a list of structures",
                                   r > 0 ? CompleteType(type, contents) : std::string("none")));
  }
  // Copied because the peeks inside the loop overwrite contents.
  std::string entry_sig = contents;
  if ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, entry_sig.c_str())) < 0) {
    return base::Fail(SdError(r, "DNS property"));
  }
  // Entering a structure takes its contents without the outer parentheses: (iiay) becomes iiay.
  std::string struct_contents = entry_sig.substr(1, entry_sig.size() - 2);
  std::vector<base::IPAddr> out;
  // Entering returns 0 at the end of the array, which ends the loop normally; a negative result
  // also ends it and is reported after the loop.
  while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, struct_contents.c_str())) > 0) {
    int member = 0;
    bool same_link = false;
    // The pointer leads into the message itself, so the bytes are usable only while m lives;
    // BytesToIP copies them.
    std::optional<std::pair<const uint8_t*, size_t>> bytes;
    // Every branch must consume exactly one value, or the next peek would see the same one again.
    // A first or third member of another type is skipped here, which leaves same_link false or
    // bytes unset, and so the entry is dropped below.
    while ((r = sd_bus_message_peek_type(m, &type, &contents)) > 0) {
      if (member == 0 && type == SD_BUS_TYPE_INT32) {
        int32_t link = 0;
        if ((r = sd_bus_message_read_basic(m, SD_BUS_TYPE_INT32, &link)) < 0)
          return base::Fail(SdError(r, "DNS property"));
        same_link = link == index;
      } else if (member == 2 && type == SD_BUS_TYPE_ARRAY && std::strcmp(contents, "y") == 0) {
        const void* p = nullptr;
        size_t size = 0;
        if ((r = sd_bus_message_read_array(m, SD_BUS_TYPE_BYTE, &p, &size)) < 0)
          return base::Fail(SdError(r, "DNS property"));
        bytes.emplace(static_cast<const uint8_t*>(p), size);
      } else {
        std::string t = CompleteType(type, contents);
        if ((r = sd_bus_message_skip(m, t.c_str())) < 0) return base::Fail(SdError(r, "DNS property"));
      }
      ++member;
    }
    if (r < 0) return base::Fail(SdError(r, "DNS property"));
    // The structure is left before the entry is judged, since a continue from inside it would make
    // the next enter start in the wrong place. Leaving works only after all members have been
    // consumed.
    if ((r = sd_bus_message_exit_container(m)) < 0) return base::Fail(SdError(r, "DNS property"));
    if (member < 3 || !same_link || !bytes) continue;
    if (auto ip = BytesToIP(bytes->first, bytes->second)) out.push_back(std::move(*ip));
  }
  if (r < 0) return base::Fail(SdError(r, "DNS property"));
  return out;
}

class ManagerImpl final : public Manager {
 public:
  explicit ManagerImpl(bus::ConnectionPtr conn) : conn_(std::move(conn)) {}

  base::Result<std::vector<base::IPAddr>> CurrentDNS(int index) override {
    auto sd = bus::Sdbus(*conn_);
    if (!sd) return base::Fail(sd.error());
    return bus::Guard([&]() -> base::Result<std::vector<base::IPAddr>> {
      auto proxy = sdbus::createProxy(**sd, kBusName, kObjectPath);
      // The property is fetched with a plain method call because DecodeDNS needs the reply message
      // itself. The two strings are the arguments of Get, interface first and then property name.
      auto call = proxy->createMethodCall("org.freedesktop.DBus.Properties", "Get");
      call << std::string(kInterface) << std::string("DNS");
      auto reply = proxy->callMethod(call);
      // reply owns the message, so decoding has to finish before it goes out of scope; the
      // returned addresses are copies.
      return DecodeDNS(bus::RawMessage(reply), index);
    });
  }

  base::Result<> RevertLink(int index) override {
    return Call("RevertLink", [&](sdbus::MethodCall& call) { call << static_cast<int32_t>(index); });
  }

  base::Result<> SetLinkDNS(int index, const std::vector<base::IPAddr>& addrs) override {
    std::vector<WireIP> wire;
    for (const auto& a : addrs) {
      // An IPv6 zone travels after the sixteen address bytes.
      std::vector<uint8_t> data;
      if (a.Is4()) {
        auto b = a.As4();
        data.assign(b.begin(), b.end());
      } else if (a.Is6()) {
        auto b = a.As16();
        data.assign(b.begin(), b.end());
        data.insert(data.end(), a.Zone().begin(), a.Zone().end());
      }
      wire.emplace_back(GetFamily(a), std::move(data));
    }
    return Call("SetLinkDNS", [&](sdbus::MethodCall& call) { call << static_cast<int32_t>(index) << wire; });
  }

  base::Result<> SetLinkDomains(int index, const std::vector<std::string>& domains, bool routing) override {
    std::vector<WireDomain> wire;
    // The one routing flag is sent with each domain; an empty list goes out as an empty array.
    for (const auto& d : domains) wire.emplace_back(d, routing);
    return Call("SetLinkDomains", [&](sdbus::MethodCall& call) { call << static_cast<int32_t>(index) << wire; });
  }

 private:
  // Sends one request to the manager object. fill appends the arguments in signature order and
  // runs before Call returns, so callers may capture their locals by reference.
  template <typename Fill>
  base::Result<> Call(const char* member, Fill fill) {
    auto sd = bus::Sdbus(*conn_);
    if (!sd) return base::Fail(sd.error());
    return bus::Guard([&]() -> base::Result<> {
      auto proxy = sdbus::createProxy(**sd, kBusName, kObjectPath);
      auto call = proxy->createMethodCall(kInterface, member);
      fill(call);
      // The reply's contents are not used, but the call waits for it, so a refusal throws here and
      // Guard returns it as an error.
      proxy->callMethod(call);
      return {};
    });
  }

  bus::ConnectionPtr conn_;
};

}  // namespace

// The family number sent beside the address bytes, as Linux numbers them; an address that is
// neither IPv4 nor IPv6 gives 0.
int GetFamily(const base::IPAddr& ip) {
  if (ip.Is4()) return 2;
  if (ip.Is6()) return 10;
  return 0;
}

std::unique_ptr<Manager> NewManager(bus::ConnectionPtr conn) { return std::make_unique<ManagerImpl>(std::move(conn)); }

std::unique_ptr<Manager> DefaultProvider(const bus::ConnectionPtr& conn) { return NewManager(conn); }

}  // namespace dbus::resolve
