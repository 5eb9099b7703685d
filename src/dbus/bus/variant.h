// A D-Bus variant value held opaquely, so settings read from a service go back to it unchanged,
// whatever their type.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dbus::bus {

class Variant {
 public:
  struct Impl;

  // An empty variant (no value).
  Variant();
  explicit Variant(std::shared_ptr<const Impl> impl);

  static Variant Bool(bool v);
  static Variant String(const std::string& v);
  static Variant Int32(int32_t v);
  static Variant Uint32(uint32_t v);
  static Variant Uint64(uint64_t v);
  static Variant Uint32Array(const std::vector<uint32_t>& v);
  static Variant ByteArrays(const std::vector<std::vector<uint8_t>>& v);

  bool IsEmpty() const;
  // The D-Bus signature of the value ("b", "au", "aa{sv}"), empty for an empty variant.
  std::string Signature() const;

  // The value when it has exactly that type.
  std::optional<bool> GetBool() const;
  std::optional<std::string> GetString() const;
  std::optional<uint32_t> GetUint32() const;
  std::optional<uint64_t> GetUint64() const;
  std::optional<std::vector<uint32_t>> GetUint32Array() const;
  std::optional<std::vector<std::vector<uint8_t>>> GetByteArrays() const;

  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace dbus::bus
