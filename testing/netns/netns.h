// Network namespaces for system tests: each test makes its own, works inside it from a thread
// of its own, and leaves nothing behind. The test process itself never changes namespace.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace testing::netns {

struct CommandResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs a program (looked up in PATH) with no input, capturing its output.
base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv);

// Runs a program and answers its standard output; a non-zero exit is an error carrying the
// command line and its standard error.
base::Result<std::string> Run(const std::vector<std::string>& argv);

// A named network namespace (under /run/netns) with its loopback up, deleted with the object.
class Netns {
 public:
  // Makes a namespace named "sft-<tag>-<pid>-<n>". Namespaces left by test processes that
  // have died are swept first.
  static base::Result<Netns> Create(std::string_view tag);

  Netns(Netns&& other) noexcept : name_(std::exchange(other.name_, std::string())) {}
  Netns& operator=(Netns&& other) noexcept;
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  ~Netns();

  const std::string& name() const { return name_; }
  std::string path() const { return "/run/netns/" + name_; }

  // Runs fn on a new thread that has joined this namespace and waits for it; sockets fn opens
  // belong to the namespace. Fails only when the thread cannot join it.
  template <typename F>
  auto RunIn(F&& fn) const -> base::Result<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    base::Error join_error;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::thread t([&] {
      if (auto err = Enter(); err) {
        join_error = err;
        return;
      }
      if constexpr (std::is_void_v<R>) {
        fn();
        value = true;
      } else {
        value.emplace(fn());
      }
    });
    t.join();
    if (join_error) return base::Fail(join_error);
    if constexpr (std::is_void_v<R>) {
      return {};
    } else {
      return std::move(*value);
    }
  }

  // Runs a program inside the namespace ("ip netns exec").
  base::Result<std::string> Exec(std::vector<std::string> argv) const;
  base::Result<CommandResult> ExecCommand(std::vector<std::string> argv) const;

 private:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  // Moves the calling thread into the namespace.
  base::Error Enter() const;

  std::string name_;
};

// Joins a and b with a veth pair: name_a inside a, name_b inside b, both up.
base::Result<void> AddVethPair(const Netns& a, std::string_view name_a, const Netns& b, std::string_view name_b);

// Adds an address in prefix form ("192.168.1.2/24") to a link of the namespace.
base::Result<void> AddAddress(const Netns& ns, std::string_view link, std::string_view prefix);

// Adds a link, up, to the namespace: one end of a veth pair whose other end ("<link>p") stays
// in the namespace too, since not every kernel has the dummy driver. Names up to 14 bytes.
base::Result<void> AddLink(const Netns& ns, std::string_view link);

}  // namespace testing::netns
