/*
 * Builds variants from C++ values and reads them back by exact type. The factories go through
 * Make, which wraps a library value in a shared Impl, and the typed getters go through Get, which
 * answers nullopt where the type does not fit. Copies of a variant share one Impl; it is const, so
 * no holder can change it under another.
 */
#include "dbus/bus/variant.h"

#include "dbus/bus/sdbus_access.h"

namespace dbus::bus {
namespace {

template <typename T>
std::optional<T> Get(const std::shared_ptr<const Variant::Impl>& impl) {
  // The null test has to come first, since the type test reads through impl. Nothing is converted:
  // a uint64 7 asked for as uint32 gives nullopt.
  if (!impl || !impl->value.containsValueOfType<T>()) return std::nullopt;
  try {
    return impl->value.get<T>();
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

template <typename T>
Variant Make(const T& v) {
  return WrapVariant(sdbus::Variant(v));
}

}  // namespace

Variant::Variant() = default;
Variant::Variant(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

Variant Variant::Bool(bool v) { return Make(v); }
Variant Variant::String(const std::string& v) { return Make(v); }
Variant Variant::Int32(int32_t v) { return Make(v); }
Variant Variant::Uint32(uint32_t v) { return Make(v); }
Variant Variant::Uint64(uint64_t v) { return Make(v); }
Variant Variant::Uint32Array(const std::vector<uint32_t>& v) { return Make(v); }
Variant Variant::ByteArrays(const std::vector<std::vector<uint8_t>>& v) { return Make(v); }

bool Variant::IsEmpty() const { return !impl_ || impl_->value.isEmpty(); }

std::string Variant::Signature() const { return IsEmpty() ? std::string() : impl_->value.peekValueType(); }

std::optional<bool> Variant::GetBool() const { return Get<bool>(impl_); }
std::optional<std::string> Variant::GetString() const { return Get<std::string>(impl_); }
std::optional<uint32_t> Variant::GetUint32() const { return Get<uint32_t>(impl_); }
std::optional<uint64_t> Variant::GetUint64() const { return Get<uint64_t>(impl_); }
std::optional<std::vector<uint32_t>> Variant::GetUint32Array() const { return Get<std::vector<uint32_t>>(impl_); }
std::optional<std::vector<std::vector<uint8_t>>> Variant::GetByteArrays() const {
  return Get<std::vector<std::vector<uint8_t>>>(impl_);
}

const sdbus::Variant& SdbusVariant(const Variant& v) {
  // Callers get a reference, so this value is allocated once and never destroyed, which keeps it
  // valid even during static destruction.
  static const sdbus::Variant* empty = new sdbus::Variant();
  return v.IsEmpty() ? *empty : v.impl().value;
}

}  // namespace dbus::bus
