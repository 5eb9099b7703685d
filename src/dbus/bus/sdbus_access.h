// Internal to the D-Bus client packages and their tests: the D-Bus library behind the handles.
// Never include this from a public header.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <sdbus-c++/sdbus-c++.h>
#include <string>

#include "base/error.h"
#include "dbus/bus/connection.h"
#include "dbus/bus/variant.h"

namespace dbus::bus {

struct Connection::Impl {
  std::unique_ptr<sdbus::IConnection> conn;
};

struct Variant::Impl {
  sdbus::Variant value;
};

// The library connection, or an error once the handle was closed.
base::Result<sdbus::IConnection*> Sdbus(Connection& conn);

inline Variant WrapVariant(sdbus::Variant v) {
  return Variant(std::make_shared<const Variant::Impl>(Variant::Impl{std::move(v)}));
}
// The library value of a variant; an empty variant gives an empty library value.
const sdbus::Variant& SdbusVariant(const Variant& v);

// An error of the library as an error value.
base::Error FromSdbus(const sdbus::Error& err);

// The sd-bus message under a library message, for walking values of any shape.
sd_bus_message* RawMessage(const sdbus::Message& msg);

// Runs fn, turning library exceptions into error values.
template <typename Fn>
auto Guard(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const sdbus::Error& e) {
    return base::Fail(FromSdbus(e));
  } catch (const std::exception& e) {
    return base::Fail(base::NewError(e.what()));
  }
}

}  // namespace dbus::bus
