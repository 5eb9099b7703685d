/*
 * Opens D-Bus connections and keeps the sdbus-c++ objects behind the Connection handle. Open gives
 * each caller a new connection, while SystemBus shares one across the process. After Close the
 * handle lives on without a connection: Sdbus then returns an error, and SystemBus opens a new
 * one.
 */
#include "dbus/bus/connection.h"

#include <mutex>

#include "dbus/bus/sdbus_access.h"

namespace dbus::bus {

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because destroying impl_ needs the complete Impl, which the header only declares.
Connection::~Connection() = default;

base::Result<> Connection::Close() {
  return Guard([&]() -> base::Result<> {
    impl_->conn.reset();
    return {};
  });
}

// The pointer is borrowed: it is valid only until Close or the end of the handle.
base::Result<sdbus::IConnection*> Sdbus(Connection& conn) {
  if (!conn.impl().conn) return base::Fail(base::NewError("dbus: connection closed"));
  return conn.impl().conn.get();
}

base::Error FromSdbus(const sdbus::Error& err) { return base::Make<ErrorReply>(err.getName(), err.getMessage()); }

namespace {
// The message pointer is protected in the library; a member pointer taken through a derived
// class reads it without touching anything else.
struct MessagePeek : sdbus::Message {
  static void* Raw(const sdbus::Message& m) { return m.*(&MessagePeek::msg_); }
};
}  // namespace

sd_bus_message* RawMessage(const sdbus::Message& msg) { return static_cast<sd_bus_message*>(MessagePeek::Raw(msg)); }

base::Result<ConnectionPtr> Open(const std::string& address) {
  return Guard([&]() -> base::Result<ConnectionPtr> {
    auto impl = std::make_unique<Connection::Impl>();
    impl->conn = sdbus::createSessionBusConnectionWithAddress(address);
    return std::make_shared<Connection>(std::move(impl));
  });
}

base::Result<ConnectionPtr> SystemBus() {
  static std::mutex mu;
  static ConnectionPtr* shared = new ConnectionPtr();  // lives as long as the process
  // Held during the opening too, so that simultaneous first calls do not each open a connection.
  std::lock_guard lk(mu);
  // A closed connection is replaced by a new handle; holders of the old one keep getting errors.
  if (*shared && (*shared)->impl().conn) return *shared;
  return Guard([&]() -> base::Result<ConnectionPtr> {
    auto impl = std::make_unique<Connection::Impl>();
    impl->conn = sdbus::createSystemBusConnection();
    *shared = std::make_shared<Connection>(std::move(impl));
    return *shared;
  });
}

}  // namespace dbus::bus
