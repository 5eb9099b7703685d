// A D-Bus connection handle for the clients of NetworkManager, systemd-resolved and PolicyKit.
// The D-Bus library stays behind this handle so its headers never reach the clients' users.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace dbus::bus {

// An error reply from a D-Bus service, or a failure of the bus itself. Its text is the reply's
// message, or the error name when the reply has no message.
class ErrorReply : public base::ErrorBase {
 public:
  ErrorReply(std::string name, std::string message) : name_(std::move(name)), message_(std::move(message)) {}
  std::string Text() const override { return message_.empty() ? name_ : message_; }
  const std::string& Name() const { return name_; }
  const std::string& Message() const { return message_; }

 private:
  std::string name_;
  std::string message_;
};

class Connection {
 public:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Closes the connection; later calls on it fail.
  base::Result<> Close();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// A new connection to the bus at a D-Bus address ("unix:path=/run/x/bus").
base::Result<ConnectionPtr> Open(const std::string& address);

// The process's shared connection to the system bus, opened on first use; later calls give the
// same connection. A failed opening is tried again at the next call.
base::Result<ConnectionPtr> SystemBus();

}  // namespace dbus::bus
