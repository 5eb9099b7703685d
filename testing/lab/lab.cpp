/*
 * Drives a test lab through its command-line script. RunCommand runs a program to its end and
 * captures its output, while Background leaves one running with its output going to a file.
 * Lab::Up brings a lab up under an id; the other methods put the script and that id in front of
 * their commands, and the destructor takes the lab down. Waiting for a state is done by polling
 * command output or files until a deadline.
 */
#include "testing/lab/lab.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace testing::lab {
namespace {

// The bound on `lab up`, times LAB_WAIT_SCALE (1 to 10, as the lab's own waits take it) for a
// lab under an emulated CPU (scripts/kernel-test), where the gateway's key generation and each
// program's start take many times as long as on the host.
constexpr std::chrono::seconds kUpLimit(120);

// A scale of "3" gives 360 s. Unset, empty, "0", "11" or "3x" all fall back to the plain 120 s.
std::chrono::seconds UpLimit() {
  const char* v = std::getenv("LAB_WAIT_SCALE");
  if (v == nullptr || *v == '\0') return kUpLimit;
  char* end = nullptr;
  const long scale = std::strtol(v, &end, 10);
  if (*end != '\0' || scale < 1 || scale > 10) return kUpLimit;
  return kUpLimit * scale;
}

// Rewinds first, because the child wrote through the same open file and left its offset at the
// end.
std::string ReadAll(int fd) {
  std::string s;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  return s;
}

// A variable set to nothing counts as unset.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Starts argv with the three descriptors as its standard input, output and error.
base::Result<base::Child> Spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  // The program name is passed apart from its arguments, so argv needs at least one element.
  return base::Launch(argv[0], {.args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                                .search_path = true,
                                .fds = {{in, 0}, {out, 1}, {err, 2}}});
}

}  // namespace

// Memory files rather than pipes hold the input and output, so a command can write any amount
// without blocking on a reader. The status is the exit code, 128 plus the signal number for a
// killed command, or 127 when it could not be started or waited for.
Outcome RunCommand(const std::vector<std::string>& argv, const std::string& input, std::chrono::milliseconds limit) {
  Outcome o;
  int in = ::memfd_create("in", MFD_CLOEXEC), out = ::memfd_create("out", MFD_CLOEXEC),
      err = ::memfd_create("err", MFD_CLOEXEC);
  if (in < 0 || out < 0 || err < 0 || ::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    o.err = "memfd failed";
    return o;
  }
  ::lseek(in, 0, SEEK_SET);
  auto child = Spawn(argv, in, out, err);
  if (child) {
    auto ended = child->WaitFor(limit);
    // A result without a status inside means that the limit passed with the command still running.
    if (ended && !*ended) {
      o.timed_out = true;
      base::IgnoreError(child->Signal(SIGKILL), "it may have ended just now");
    }
    // After a kill the child still has to be reaped, hence the second wait. A command ended by
    // SIGKILL gives 128 + 9 = 137.
    auto ws = ended && *ended ? base::Result<base::ExitStatus>(**ended) : child->Wait();
    o.status = !ws ? 127 : ws->signal != 0 ? 128 + ws->signal : ws->code;
  } else {
    o.status = 127;
  }
  o.out = ReadAll(out);
  o.err = ReadAll(err);
  ::close(in);
  ::close(out);
  ::close(err);
  return o;
}

base::Result<std::unique_ptr<Background>> Background::Start(const std::vector<std::string>& argv,
                                                            const std::string& output) {
  // Truncating matters to WaitForOutput, which would otherwise match text left by an earlier
  // command.
  int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return base::Fail(base::ErrnoError(errno, "open " + output));
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Output and errors share one open file, so they append to each other instead of overwriting.
  // The parent's copies can be closed right after the start.
  auto child = Spawn(argv, null, out, out);
  ::close(null);
  ::close(out);
  if (!child) return base::Fail(child.error());
  std::unique_ptr<Background> b(new Background());
  b->child_ = std::move(*child);
  b->output_ = output;
  return b;
}

Background::~Background() {
  // A command that is still running does not outlive its object; SIGKILL is used because it cannot
  // be caught or ignored.
  if (child_.Valid() && !child_.Reaped()) Stop(SIGKILL);
}

bool Background::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The text is looked for before the process state, so a command that printed it and then ended
    // still counts as a success.
    if (Output().find(text) != std::string::npos) return true;
    if (!child_.Valid() || child_.Reaped() || std::chrono::steady_clock::now() >= end) return false;
    // Wakes at once when the command ends; otherwise looks at the file again 20 ms later.
    pollfd p{.fd = child_.PidFd(), .events = POLLIN, .revents = 0};
    // When the command has ended, one more look catches what it wrote after the previous one.
    if (::poll(&p, 1, 20) == 1) return Output().find(text) != std::string::npos;
  }
}

// Returns -1 when there is nothing left to stop or the stop fails; a command ended by SIGINT gives
// 128 + 2 = 130.
int Background::Stop(int signal, std::chrono::milliseconds limit) {
  if (!child_.Valid() || child_.Reaped()) return -1;
  auto ws = child_.Stop(signal, limit);
  if (!ws) return -1;
  return ws->signal != 0 ? 128 + ws->signal : ws->code;
}

std::string Background::Output() const {
  std::ifstream in(output_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Result<std::unique_ptr<Lab>> Lab::Up(const Options& options) {
  std::unique_ptr<Lab> lab(new Lab());
  const std::string source = EnvOr("SF_SOURCE_DIR", SF_LAB_SOURCE_DIR);
  lab->script_ = source + "/scripts/lab/lab";
  lab->build_ = EnvOr("SF_BINARY_DIR", SF_LAB_BINARY_DIR);
  // With the default id, protocol "abcdefghij" in process 4321 gives "abcdefgh-4321". Test
  // processes running side by side thus get different labs, but two labs of one protocol in the
  // same process need ids of their own.
  lab->id_ = options.id.empty() ? fmt::format("{}-{}", options.protocol.substr(0, 8), ::getpid()) : options.id;
  for (char& c : lab->id_) {
    if (c == '_') c = '-';
  }
  // Built after the underscores are replaced, so the directory and the --id argument agree.
  lab->state_ = "/run/skyfarrow-lab/" + lab->id_;
  ::setenv("LAB_BUILD", lab->build_.c_str(), 1);
  ::setenv("LAB_OWNER_PID", std::to_string(::getpid()).c_str(), 1);
  ::setenv("LAB_LOG_LEVEL", std::to_string(options.log_level).c_str(), 1);
  // These variables stay in this process's environment, so a refill value from an earlier Up has
  // to be removed explicitly.
  if (options.backend_refill.empty()) ::unsetenv("LAB_BACKEND_REFILL");
  else ::setenv("LAB_BACKEND_REFILL", options.backend_refill.c_str(), 1);
  std::vector<std::string> up_args = {lab->script_, "--id", lab->id_, "up", "--protocol", options.protocol};
  if (!options.installed.empty()) up_args.insert(up_args.end(), {"--installed", options.installed});
  const auto up_limit = UpLimit();
  auto up = RunCommand(up_args, "", up_limit);
  if (up.status != 0) {
    // Up removes a half-made lab itself (unless it was killed: then the next lab command clears
    // it, its owner being gone); the object's destructor would not run. Its log names each step
    // with the time it took, and the step it was in.
    return base::Fail(base::Errorf("lab up {} (status {}{}): {}{}", options.protocol, up.status,
                                   up.timed_out ? fmt::format(", killed after {} s", up_limit.count()) : "", up.out,
                                   up.err));
  }
  // Where the time went, in the test's output: a slow machine shows here before a bound is hit.
  if (auto at = up.err.rfind("lab: lab "); at != std::string::npos) fmt::print("{}", up.err.substr(at));
  return lab;
}

// The outcome is dropped, as a destructor has no way to return it. This also runs when Up fails,
// since its local pointer goes out of scope.
Lab::~Lab() { RunCommand({script_, "--id", id_, "down"}, "", std::chrono::seconds(120)); }

std::vector<std::string> Lab::Base() const { return {script_, "--id", id_}; }

// Exec("exec-router", {"ip", "link"}) yields the script, --id, the lab's id, exec-router, ip,
// link.
std::vector<std::string> Lab::Exec(const char* where, const std::vector<std::string>& argv) const {
  auto args = Base();
  args.push_back(where);
  args.insert(args.end(), argv.begin(), argv.end());
  return args;
}

Outcome Lab::Client(const std::vector<std::string>& argv, const std::string& input,
                    std::chrono::milliseconds limit) const {
  return RunCommand(Exec("exec-client", argv), input, limit);
}

Outcome Lab::Gateway(const std::vector<std::string>& argv) const { return RunCommand(Exec("exec-gateway", argv)); }

Outcome Lab::Router(const std::vector<std::string>& argv) const { return RunCommand(Exec("exec-router", argv)); }

Outcome Lab::Login() const {
  // The password is read from the lab's state directory and passed on standard input, which keeps
  // it out of the argument list.
  std::string password = StateFile("password");
  return Client({"skyfarrow", "--silent", "login", "-o", kOrganization, "-e", kEmail}, "1\n" + password);
}

base::Result<std::unique_ptr<Background>> Lab::StartClient(const std::vector<std::string>& argv,
                                                           const std::string& output) const {
  return Background::Start(Exec("exec-client", argv), output);
}

base::Result<std::unique_ptr<Background>> Lab::StartRouter(const std::vector<std::string>& argv,
                                                           const std::string& output) const {
  return Background::Start(Exec("exec-router", argv), output);
}

Outcome Lab::DaemonStop(const std::string& signal) const {
  auto args = Base();
  args.insert(args.end(), {"daemon-stop", signal});
  return RunCommand(args);
}

Outcome Lab::DaemonStart() const {
  auto args = Base();
  args.push_back("daemon-start");
  return RunCommand(args);
}

// The status is asked for at least once, even with a limit of zero. On failure last holds the
// final output, for the test's message; a matching output is not copied there.
bool Lab::AwaitStatus(const std::string& line, std::chrono::milliseconds limit, std::string* last) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string out = Client({"skyfarrow", "--silent", "status"}).out;
    if (out.find(line) != std::string::npos) return true;
    if (last) *last = out;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(100'000);
  }
}

// Matches must start at byte from or later. Passing the file's size before an action therefore
// ignores older occurrences: with 500, text that begins at byte 480 does not count.
bool Lab::AwaitStateFile(const std::string& name, const std::string& text, size_t from,
                         std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string content = StateFile(name);
    if (content.size() > from && content.find(text, from) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(200'000);
  }
}

Outcome Lab::BackendFail(bool on) const {
  auto args = Base();
  args.insert(args.end(), {"backend-fail", on ? "on" : "off"});
  return RunCommand(args);
}

// Dropping lines with "x" from "a\nb x\nc" gives "a\nc\n": a kept last line gains a line break if
// it had none.
std::string WithoutLines(const std::string& text, const std::string& marker) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.find(marker) == std::string::npos) out += line + "\n";
  }
  return out;
}

// Switches interface r1 on the router, so no command runs on the client or the gateway.
Outcome Lab::GatewayLink(bool up) const { return Router({"ip", "link", "set", "r1", up ? "up" : "down"}); }

// A file that cannot be opened reads as empty, which lets AwaitStateFile poll for one that does
// not exist yet.
std::string Lab::StateFile(const std::string& name) const {
  std::ifstream in(state_ + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testing::lab
