/*
 * Runs a dbus-daemon on a socket in a fresh directory and hands out the address it prints. Start
 * fills the object step by step, so the destructor, which also runs when Start fails midway,
 * undoes only what was set up.
 */
#include "testing/dbus/private_bus.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace testing_dbus {

base::Result<std::unique_ptr<PrivateBus>> PrivateBus::Start() {
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  char tmpl[] = "/tmp/sf-dbus-XXXXXX";
  if (!mkdtemp(tmpl)) return base::Fail(base::ErrnoError(errno, "mkdtemp"));
  // mkdtemp has replaced the Xs in place. Storing the path now lets any later failure remove the
  // directory.
  bus->dir_ = tmpl;
  std::string config = bus->dir_ + "/bus.conf";
  {
    // Leaving this block closes the file, so its text is written out before the daemon reads it.
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path="
        << bus->dir_
        << "/bus</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    if (!out) return base::Fail(base::NewError("write bus config"));
  }
  // With --nofork the daemon stays our direct child, so the destructor's signal and wait reach it.
  auto child =
      base::Launch("dbus-daemon", {.args = {"--config-file=" + config, "--nofork", "--nopidfile", "--print-address"},
                                   .search_path = true,
                                   .fds = {{STDERR_FILENO, STDERR_FILENO}},
                                   .stdout_pipe = true});
  if (!child) return base::Fail(base::ErrnoError(base::ErrnoOf(child.error()), "spawn dbus-daemon"));
  bus->daemon_ = std::move(*child);
  // The daemon prints its address once it listens; end of output means it failed.
  std::string line;
  char c;
  while (read(bus->daemon_.Stdout().Get(), &c, 1) == 1 && c != '\n') line += c;
  bus->daemon_.Stdout().Reset();
  if (line.empty()) return base::Fail(base::NewError("dbus-daemon printed no address"));
  bus->address_ = line;
  return bus;
}

PrivateBus::~PrivateBus() {
  // The daemon is stopped and waited for before the directory holding its socket is removed.
  if (daemon_.Valid()) {
    base::IgnoreError(daemon_.Signal(SIGTERM), "the daemon may have ended on its own");
    base::IgnoreError(daemon_.Wait(), "nothing is left to report to");
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace testing_dbus
