// Small stand-ins for PolicyKit, NetworkManager and systemd-resolved on a private bus. Each
// records every call it is given, with the call's wire signature and its arguments as text, so
// tests check what a client sent exactly. Only the library's own headers are used here; tests
// may include the D-Bus library for the typed settings.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace sdbus {
class IConnection;
class IObject;
class Variant;
}  // namespace sdbus

namespace testing_dbus {

struct RecordedCall {
  std::string path;
  std::string member;     // "Interface.Member"
  std::string signature;  // the call's body signature
  std::string args;       // the arguments in a readable form
};

// Settings as NetworkManager keeps them (a{sa{sv}}), in the library's types.
struct WireSettings;

class FakeServices {
 public:
  // The shape of the "DNS" property of the fake resolver.
  enum class DnsShape { kEntries, kStrings };

  struct Options {
    DnsShape dns_shape = DnsShape::kEntries;
  };

  // Connects to the bus at address, owns the three well-known names and serves them.
  static base::Result<std::unique_ptr<FakeServices>> Start(const std::string& address, Options opts);
  static base::Result<std::unique_ptr<FakeServices>> Start(const std::string& address) {
    return Start(address, Options{});
  }
  ~FakeServices();

  // Every call in arrival order; Clear forgets them.
  std::vector<RecordedCall> Calls() const;
  std::vector<std::string> Members() const;
  void Clear();

  // PolicyKit's answer; fail makes it an error reply.
  void SetAuthorized(bool authorized);
  void SetAuthorityFails(bool fail);

  // NetworkManager: a device for an interface name with its applied settings, built from
  // simple values: group -> key -> value, where a value is one of the types below.
  struct Value {
    enum class Kind { kBool, kString, kUint32Array, kByteArrays, kUint32, kDicts } kind;
    bool b = false;
    std::string s;
    std::vector<uint32_t> u32s;
    std::vector<std::vector<uint8_t>> bytes;
    uint32_t u32 = 0;
    std::vector<std::map<std::string, std::string>> dicts;  // aa{sv} with string values
    static Value Bool(bool v) { return {Kind::kBool, v}; }
    static Value String(std::string v) { return {Kind::kString, false, std::move(v)}; }
    static Value U32s(std::vector<uint32_t> v) { return {Kind::kUint32Array, false, {}, std::move(v)}; }
    static Value Bytes(std::vector<std::vector<uint8_t>> v) { return {Kind::kByteArrays, false, {}, {}, std::move(v)}; }
    static Value U32(uint32_t v) { return {Kind::kUint32, false, {}, {}, {}, v}; }
    static Value Dicts(std::vector<std::map<std::string, std::string>> v) {
      return {Kind::kDicts, false, {}, {}, {}, 0, std::move(v)};
    }
    friend bool operator==(const Value&, const Value&) = default;
  };
  using Settings = std::map<std::string, std::map<std::string, Value>>;
  void AddDevice(const std::string& iface, Settings applied);
  // The device's applied settings now (after any Reapply); values of other types are left out.
  Settings Applied(const std::string& iface) const;
  uint64_t Version(const std::string& iface) const;

  // systemd-resolved: the entries of the "DNS" property (link index, family, bytes).
  struct DnsEntry {
    int32_t link;
    int32_t family;
    std::vector<uint8_t> bytes;
  };
  void SetDnsEntries(std::vector<DnsEntry> entries);
  std::vector<DnsEntry> DnsEntries() const;

  // Makes the named member ("SetLinkDNS", "Reapply", ...) answer with an error reply.
  void FailMember(const std::string& member);
  void HealMember(const std::string& member);

 private:
  struct Device;
  FakeServices() = default;
  void Record(const std::string& path, const std::string& member, const void* raw_msg, std::string args);
  void Serve(Options opts);

  mutable std::mutex mu_;
  std::vector<RecordedCall> calls_;
  bool authorized_ = true;
  bool authority_fails_ = false;
  std::map<std::string, std::shared_ptr<Device>> devices_;  // by interface name
  std::vector<DnsEntry> dns_;
  std::set<std::string> failing_;

  std::unique_ptr<sdbus::IConnection> conn_;
  std::vector<std::unique_ptr<sdbus::IObject>> objects_;
};

}  // namespace testing_dbus
