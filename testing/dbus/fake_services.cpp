/*
 * Serves three fake system services from one bus connection, whose event loop runs the handlers on
 * its own thread. A method handler decodes the call, records it, answers with an error if the test
 * asked for one, and otherwise reads or changes the fake state and replies. Tests set and inspect
 * that state from their own thread, so the recorded calls, devices, DNS entries and failure
 * switches are all guarded by mu_. Start connects and registers everything before the loop begins,
 * and the destructor takes it down in reverse.
 */
#include "testing/dbus/fake_services.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dbus/bus/sdbus_access.h"

namespace testing_dbus {
namespace {

// Device objects are exported for this many slots up front, so only the first four devices in name
// order have an object behind their path.
constexpr int kDeviceSlots = 4;
constexpr char kFailed[] = "org.freedesktop.DBus.Error.Failed";

using Wire = std::map<std::string, std::map<std::string, sdbus::Variant>>;

// Bytes print in decimal, so {10, 0, 0, 1} becomes "[10 0 0 1]".
std::string BytesText(const std::vector<uint8_t>& b) { return fmt::format("[{}]", fmt::join(b, " ")); }

// Picks the format by the D-Bus type signature. A single "u" prints in decimal but the elements of
// "au" in hex, so 16 is "16" alone and "[0x10]" in an array. A type not handled here shows only
// its signature, such as "<aa{sv}>", and its content is not recorded.
std::string VariantText(const sdbus::Variant& v) {
  std::string t = v.peekValueType();
  if (t == "b") return v.get<bool>() ? "true" : "false";
  if (t == "s") return fmt::format("\"{}\"", v.get<std::string>());
  if (t == "u") return fmt::format("{}", v.get<uint32_t>());
  if (t == "t") return fmt::format("{}", v.get<uint64_t>());
  if (t == "au") {
    std::vector<std::string> parts;
    for (auto n : v.get<std::vector<uint32_t>>()) parts.push_back(fmt::format("{:#x}", n));
    return fmt::format("[{}]", fmt::join(parts, " "));
  }
  if (t == "aay") {
    std::vector<std::string> parts;
    for (const auto& b : v.get<std::vector<std::vector<uint8_t>>>()) parts.push_back(BytesText(b));
    return fmt::format("[{}]", fmt::join(parts, " "));
  }
  return "<" + t + ">";
}

// The kind alone decides which field is read; the other fields of the value are ignored.
sdbus::Variant ToWire(const FakeServices::Value& v) {
  using K = FakeServices::Value::Kind;
  switch (v.kind) {
    case K::kBool: return sdbus::Variant(v.b);
    case K::kString: return sdbus::Variant(v.s);
    case K::kUint32Array: return sdbus::Variant(v.u32s);
    case K::kByteArrays: return sdbus::Variant(v.bytes);
    case K::kUint32: return sdbus::Variant(v.u32);
    case K::kDicts: {
      std::vector<std::map<std::string, sdbus::Variant>> out;
      for (const auto& d : v.dicts) {
        auto& m = out.emplace_back();
        // Each string is wrapped in its own variant, which makes the wire type aa{sv} rather than
        // aa{ss}.
        for (const auto& [k, s] : d) m.emplace(k, sdbus::Variant(s));
      }
      return sdbus::Variant(out);
    }
  }
  return {};
}

// The inverse of ToWire for its six types; any other type gives nullopt, which Applied uses to
// leave the key out.
std::optional<FakeServices::Value> FromWire(const sdbus::Variant& v) {
  std::string t = v.peekValueType();
  if (t == "b") return FakeServices::Value::Bool(v.get<bool>());
  if (t == "s") return FakeServices::Value::String(v.get<std::string>());
  if (t == "au") return FakeServices::Value::U32s(v.get<std::vector<uint32_t>>());
  if (t == "aay") return FakeServices::Value::Bytes(v.get<std::vector<std::vector<uint8_t>>>());
  if (t == "u") return FakeServices::Value::U32(v.get<uint32_t>());
  if (t == "aa{sv}") {
    std::vector<std::map<std::string, std::string>> dicts;
    for (const auto& m : v.get<std::vector<std::map<std::string, sdbus::Variant>>>()) {
      auto& d = dicts.emplace_back();
      for (const auto& [k, s] : m) {
        // Non-string entries are dropped but their dictionary stays: one holding a string
        // "address" and a uint32 "prefix" comes back with "address" alone.
        if (s.peekValueType() == "s") d.emplace(k, s.get<std::string>());
      }
    }
    return FakeServices::Value::Dicts(std::move(dicts));
  }
  return std::nullopt;
}

// The maps iterate in sorted order, so the text does not depend on the order the client sent: for
// example ipv4{dns=[0x1] method="auto"}.
std::string SettingsText(const Wire& w) {
  std::vector<std::string> groups;
  for (const auto& [g, kv] : w) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : kv) keys.push_back(k + "=" + VariantText(v));
    groups.push_back(g + "{" + fmt::format("{}", fmt::join(keys, " ")) + "}");
  }
  return fmt::format("{}", fmt::join(groups, " "));
}

}  // namespace

// A device's settings and the version a client must quote to replace them. The version starts at 1
// and rises by one with each accepted Reapply. Devices are held by shared_ptr, so a handler can
// keep using one after AddDevice has replaced it in the map.
struct FakeServices::Device {
  std::string iface;
  Wire applied;
  uint64_t version = 1;
};

base::Result<std::unique_ptr<FakeServices>> FakeServices::Start(const std::string& address, Options opts) {
  std::unique_ptr<FakeServices> f(new FakeServices());
  // Connecting, claiming names and registering objects report failure by throwing; the catch turns
  // that into a Result, and the half-built instance is destroyed on return.
  try {
    f->conn_ = sdbus::createSessionBusConnectionWithAddress(address);
    f->Serve(opts);
  } catch (const sdbus::Error& e) {
    return base::Fail(dbus::bus::FromSdbus(e));
  }
  return f;
}

FakeServices::~FakeServices() {
  // The order matters: the loop stops first so that no handler runs while members go away, then
  // the objects are unregistered while their connection still exists.
  if (conn_) conn_->leaveEventLoop();
  objects_.clear();
  conn_.reset();
}

// Takes the message as a void pointer, which keeps sd-bus types out of the header. The flag 1 asks
// for the signature of the whole body, so it does not matter how much the handler has already
// read. Handlers call this before they check for a forced failure, so failed calls are recorded
// too.
void FakeServices::Record(const std::string& path, const std::string& member, const void* raw_msg, std::string args) {
  const char* sig =
      sd_bus_message_get_signature(const_cast<sd_bus_message*>(static_cast<const sd_bus_message*>(raw_msg)), 1);
  std::lock_guard lk(mu_);
  calls_.push_back(RecordedCall{path, member, sig ? sig : "", std::move(args)});
}

void FakeServices::Serve(Options opts) {
  auto& conn = *conn_;
  // The names are claimed before Start returns, so a client that connects afterwards finds them.
  // Calls are not dispatched until the loop starts at the end of this function.
  conn.requestName("org.freedesktop.PolicyKit1");
  conn.requestName("org.freedesktop.NetworkManager");
  conn.requestName("org.freedesktop.resolve1");

  // Returns true once it has sent the error reply, and the handler must then return without
  // replying again. The member is the bare name, such as "Reapply", without its interface.
  // Handlers capture this lambda by value because they outlive Serve.
  auto fail_if = [this](const std::string& member, sdbus::MethodCall& call) {
    std::lock_guard lk(mu_);
    if (!failing_.count(member)) return false;
    call.createErrorReply(sdbus::Error(kFailed, member + " failed")).send();
    return true;
  };

  // PolicyKit.
  {
    const std::string path = "/org/freedesktop/PolicyKit1/Authority";
    const std::string iface = "org.freedesktop.PolicyKit1.Authority";
    auto obj = sdbus::createObject(conn, path);
    // The result is one struct: authorized, challenge, and a string map of details. Challenge is
    // always false here, so a client is never told that authentication could help.
    obj->registerMethod(
        iface, "CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})", [this, path, iface](sdbus::MethodCall call) {
          sdbus::Struct<std::string, std::map<std::string, sdbus::Variant>> subject;
          std::string action;
          std::map<std::string, std::string> details;
          uint32_t flags = 0;
          std::string cancel;
          call >> subject >> action >> details >> flags >> cancel;
          std::vector<std::string> sd;
          // Each subject detail carries its wire type, as in "pid=u:42", so a test can tell a
          // uint32 from a uint64 of the same value.
          for (const auto& [k, v] : std::get<1>(subject))
            sd.push_back(k + "=" + v.peekValueType() + ":" + VariantText(v));
          Record(path, iface + ".CheckAuthorization", dbus::bus::RawMessage(call),
                 fmt::format("kind={} details=[{}] action={} details={} flags={} cancel=\"{}\"", std::get<0>(subject),
                             fmt::join(sd, " "), action, details.size(), flags, cancel));
          bool authorized, fails;
          {
            // Both switches are copied under one lock and the reply is sent after it is released.
            // A failing authority wins over authorized_.
            std::lock_guard lk(mu_);
            authorized = authorized_;
            fails = authority_fails_;
          }
          if (fails) {
            call.createErrorReply(sdbus::Error(kFailed, "authority unavailable")).send();
            return;
          }
          auto reply = call.createReply();
          reply << sdbus::Struct<bool, bool, std::map<std::string, std::string>>(authorized, false, {});
          reply.send();
        });
    obj->finishRegistration();
    objects_.push_back(std::move(obj));
  }

  // NetworkManager and its device slots.
  {
    const std::string path = "/org/freedesktop/NetworkManager";
    const std::string iface = "org.freedesktop.NetworkManager";
    auto obj = sdbus::createObject(conn, path);
    obj->registerMethod(iface, "GetDeviceByIpIface", "s", "o", [this, path, iface](sdbus::MethodCall call) {
      std::string name;
      call >> name;
      Record(path, iface + ".GetDeviceByIpIface", dbus::bus::RawMessage(call), name);
      // Slots count from 1 in interface name order, so 0 can mean not found. With "eth0" and
      // "wlan0" present, "wlan0" gets slot 2. device_at must count the same way, or the returned
      // path would lead to another device.
      int slot = 0;
      {
        std::lock_guard lk(mu_);
        int i = 1;
        for (const auto& [n, d] : devices_) {
          if (n == name) slot = i;
          ++i;
        }
      }
      if (slot == 0) {
        call.createErrorReply(sdbus::Error("org.freedesktop.NetworkManager.UnknownDevice",
                                           "No device found for the requested iface."))
            .send();
        return;
      }
      auto reply = call.createReply();
      reply << sdbus::ObjectPath(fmt::format("/org/freedesktop/NetworkManager/Devices/{}", slot));
      reply.send();
    });
    obj->finishRegistration();
    objects_.push_back(std::move(obj));

    const std::string dev_iface = "org.freedesktop.NetworkManager.Device";
    // The slot objects exist whether or not a device fills them, so AddDevice can work while the
    // loop runs without registering anything.
    for (int slot = 1; slot <= kDeviceSlots; ++slot) {
      std::string dev_path = fmt::format("/org/freedesktop/NetworkManager/Devices/{}", slot);
      auto dev = sdbus::createObject(conn, dev_path);
      // Looks the slot up at call time, not at registration. Adding a name that sorts earlier
      // shifts the later ones: "br0" moves "eth0" from slot 1 to slot 2.
      auto device_at = [this, slot]() -> std::shared_ptr<Device> {
        std::lock_guard lk(mu_);
        int i = 1;
        for (const auto& [n, d] : devices_) {
          if (i++ == slot) return d;
        }
        return nullptr;
      };
      dev->registerMethod(dev_iface, "GetAppliedConnection", "u", "a{sa{sv}}t",
                          [this, dev_path, dev_iface, device_at, fail_if](sdbus::MethodCall call) {
                            uint32_t flags = 0;
                            call >> flags;
                            Record(dev_path, dev_iface + ".GetAppliedConnection", dbus::bus::RawMessage(call),
                                   fmt::format("flags={}", flags));
                            if (fail_if("GetAppliedConnection", call)) return;
                            auto d = device_at();
                            Wire applied;
                            uint64_t version = 0;
                            {
                              // Copying both under one lock keeps the version paired with the
                              // settings it describes; the client hands it back to Reapply.
                              std::lock_guard lk(mu_);
                              applied = d->applied;
                              version = d->version;
                            }
                            auto reply = call.createReply();
                            reply << applied << version;
                            reply.send();
                          });
      dev->registerMethod(
          dev_iface, "Reapply", "a{sa{sv}}tu", "",
          [this, dev_path, dev_iface, device_at, fail_if](sdbus::MethodCall call) {
            Wire settings;
            uint64_t version = 0;
            uint32_t flags = 0;
            call >> settings >> version >> flags;
            Record(dev_path, dev_iface + ".Reapply", dbus::bus::RawMessage(call),
                   fmt::format("{} version={} flags={}", SettingsText(settings), version, flags));
            if (fail_if("Reapply", call)) return;
            auto d = device_at();
            {
              std::lock_guard lk(mu_);
              // Comparison, replacement and increment share one lock, so two calls with the same
              // version cannot both succeed. A new device accepts version 1 and moves to 2;
              // repeating the call with 1 then gets the mismatch error and changes nothing.
              if (version != d->version) {
                call.createErrorReply(sdbus::Error("org.freedesktop.NetworkManager.Device.VersionIdMismatch",
                                                   "Reapply failed: version id mismatch"))
                    .send();
                return;
              }
              // The settings are replaced whole, not merged: a group or key absent from the call
              // is gone afterwards.
              d->applied = settings;
              ++d->version;
            }
            call.createReply().send();
          });
      dev->finishRegistration();
      objects_.push_back(std::move(dev));
    }
  }

  // systemd-resolved.
  {
    const std::string path = "/org/freedesktop/resolve1";
    const std::string iface = "org.freedesktop.resolve1.Manager";
    auto obj = sdbus::createObject(conn, path);
    using WireIP = sdbus::Struct<int32_t, std::vector<uint8_t>>;
    using WireDomain = sdbus::Struct<std::string, bool>;
    obj->registerMethod(iface, "SetLinkDNS", "ia(iay)", "", [this, path, iface, fail_if](sdbus::MethodCall call) {
      int32_t index = 0;
      std::vector<WireIP> addrs;
      call >> index >> addrs;
      std::vector<std::string> parts;
      for (const auto& a : addrs) parts.push_back(fmt::format("({},{})", std::get<0>(a), BytesText(std::get<1>(a))));
      Record(path, iface + ".SetLinkDNS", dbus::bus::RawMessage(call),
             fmt::format("{} [{}]", index, fmt::join(parts, " ")));
      if (fail_if("SetLinkDNS", call)) return;
      {
        std::lock_guard lk(mu_);
        // The call replaces the servers of this link only. Other links keep their entries and
        // order, the new ones go to the end, and an empty list just clears the link.
        std::erase_if(dns_, [&](const DnsEntry& e) { return e.link == index; });
        for (const auto& a : addrs) dns_.push_back(DnsEntry{index, std::get<0>(a), std::get<1>(a)});
      }
      call.createReply().send();
    });
    // Domains are only recorded, for example as (".",true); they are not stored and do not affect
    // the "DNS" property.
    obj->registerMethod(iface, "SetLinkDomains", "ia(sb)", "", [this, path, iface, fail_if](sdbus::MethodCall call) {
      int32_t index = 0;
      std::vector<WireDomain> domains;
      call >> index >> domains;
      std::vector<std::string> parts;
      for (const auto& d : domains) parts.push_back(fmt::format("(\"{}\",{})", std::get<0>(d), std::get<1>(d)));
      Record(path, iface + ".SetLinkDomains", dbus::bus::RawMessage(call),
             fmt::format("{} [{}]", index, fmt::join(parts, " ")));
      if (fail_if("SetLinkDomains", call)) return;
      call.createReply().send();
    });
    obj->registerMethod(iface, "RevertLink", "i", "", [this, path, iface, fail_if](sdbus::MethodCall call) {
      int32_t index = 0;
      call >> index;
      Record(path, iface + ".RevertLink", dbus::bus::RawMessage(call), fmt::format("{}", index));
      if (fail_if("RevertLink", call)) return;
      {
        std::lock_guard lk(mu_);
        // A link without entries is no error: nothing is erased and the call still succeeds.
        std::erase_if(dns_, [&](const DnsEntry& e) { return e.link == index; });
      }
      call.createReply().send();
    });
    // sd-bus answers property reads itself; the call being answered is the bus's current message.
    auto record_get = [this, path](sdbus::PropertyGetReply& reply) {
      sd_bus* b = sd_bus_message_get_bus(dbus::bus::RawMessage(reply));
      sd_bus_message* m = b ? sd_bus_get_current_message(b) : nullptr;
      if (!m) return;
      const char* iface = nullptr;
      const char* prop = nullptr;
      std::string args = "?";
      // The names may already have been read from the message, so it is rewound to the start. They
      // point into the message and are copied into args before it goes. If they cannot be read,
      // the call is still recorded, with "?" as its arguments.
      sd_bus_message_rewind(m, 1);
      if (sd_bus_message_read(m, "ss", &iface, &prop) >= 0) args = fmt::format("{} {}", iface, prop);
      Record(path, "org.freedesktop.DBus.Properties.Get", m, args);
    };
    // The property's type is fixed at registration, so the shape holds for the life of this
    // instance. The string form always answers with the same single address and ignores dns_,
    // which lets a test see how a client handles an unexpected type.
    if (opts.dns_shape == DnsShape::kEntries) {
      using Entry = sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>;
      obj->registerProperty(iface, "DNS", "a(iiay)", [this, record_get](sdbus::PropertyGetReply& reply) {
        record_get(reply);
        std::vector<Entry> entries;
        {
          std::lock_guard lk(mu_);
          for (const auto& e : dns_) entries.emplace_back(e.link, e.family, e.bytes);
        }
        reply << entries;
      });
    } else {
      obj->registerProperty(iface, "DNS", "as", [record_get](sdbus::PropertyGetReply& reply) {
        record_get(reply);
        reply << std::vector<std::string>{"10.0.0.1"};
      });
    }
    obj->finishRegistration();
    objects_.push_back(std::move(obj));
  }

  // Starting the loop last means every object is complete before the first handler can run. From
  // here on, handlers run beside the test's thread.
  conn.enterEventLoopAsync();
}

std::vector<RecordedCall> FakeServices::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<std::string> FakeServices::Members() const {
  std::vector<std::string> out;
  for (const auto& c : Calls()) {
    // "org.freedesktop.resolve1.Manager.RevertLink" becomes "RevertLink". Without a dot, npos + 1
    // wraps to 0 and the whole name is kept.
    auto dot = c.member.rfind('.');
    out.push_back(c.member.substr(dot + 1));
  }
  return out;
}

// Only the record is emptied; devices, DNS entries and failure switches stay as they are.
void FakeServices::Clear() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

void FakeServices::SetAuthorized(bool authorized) {
  std::lock_guard lk(mu_);
  authorized_ = authorized;
}

void FakeServices::SetAuthorityFails(bool fail) {
  std::lock_guard lk(mu_);
  authority_fails_ = fail;
}

void FakeServices::AddDevice(const std::string& iface, Settings applied) {
  auto d = std::make_shared<Device>();
  d->iface = iface;
  for (const auto& [g, kv] : applied) {
    // The group is created along with its first key, so a group without keys does not appear on
    // the device.
    for (const auto& [k, v] : kv) d->applied[g][k] = ToWire(v);
  }
  std::lock_guard lk(mu_);
  // Adding a known name replaces its device, which also puts the version back to 1.
  devices_[iface] = std::move(d);
}

FakeServices::Settings FakeServices::Applied(const std::string& iface) const {
  std::lock_guard lk(mu_);
  Settings out;
  auto it = devices_.find(iface);
  if (it == devices_.end()) return out;
  for (const auto& [g, kv] : it->second->applied) {
    // The group is created before its values are converted, so it appears even if none of them can
    // be.
    auto& group = out[g];
    for (const auto& [k, v] : kv) {
      if (auto val = FromWire(v)) group.emplace(k, *val);
    }
  }
  return out;
}

uint64_t FakeServices::Version(const std::string& iface) const {
  std::lock_guard lk(mu_);
  auto it = devices_.find(iface);
  // Versions of real devices start at 1, so 0 stands for an unknown interface.
  return it == devices_.end() ? 0 : it->second->version;
}

void FakeServices::SetDnsEntries(std::vector<DnsEntry> entries) {
  std::lock_guard lk(mu_);
  // Replaces the entries of every link, unlike SetLinkDNS.
  dns_ = std::move(entries);
}

std::vector<FakeServices::DnsEntry> FakeServices::DnsEntries() const {
  std::lock_guard lk(mu_);
  return dns_;
}

// Works for the handlers that consult fail_if. CheckAuthorization has its own switch in
// SetAuthorityFails, while GetDeviceByIpIface and reads of "DNS" ignore this set.
void FakeServices::FailMember(const std::string& member) {
  std::lock_guard lk(mu_);
  failing_.insert(member);
}

void FakeServices::HealMember(const std::string& member) {
  std::lock_guard lk(mu_);
  failing_.erase(member);
}

}  // namespace testing_dbus
