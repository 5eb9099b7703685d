// Runs the real program on scratch files and reads the result back with getcap.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"
#include "base/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

constexpr const char* kProgram = SF_SETCAP_PROGRAM;
// The setpriv arguments in the test spell this id out as 65534, so the two have to change
// together.
constexpr uid_t kNobody = 65534;

struct Result {
  // Stays -1 when the output files can't be opened or the child can't be launched or waited for.
  // No exit status is negative, so such a run can't pass for a real result.
  int status = -1;
  std::string out, err;
};

// An unreadable file reads as empty, the same as a program that printed nothing.
std::string Slurp(const fs::path& p) { return base::ReadFile(p).value_or(""); }

class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "setcap-system.XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and tmpl holds the real
    // directory name only afterwards.
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    // Others must reach the files for the unprivileged runs.
    fs::permissions(dir_, fs::perms(0755));
  }
  ~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path Path(const std::string& rel) const { return dir_ / rel; }

  // Runs argv[0] with the arguments, standard output and error going to scratch files.
  Result Run(Args argv) const {
    // Each run in a Scratch reuses these two names and truncates them, so the output must be
    // copied into the Result before the next run.
    std::string out = Path(".out").string(), err = Path(".err").string();
    Result r;
    base::UniqueFd out_fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    base::UniqueFd err_fd(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out_fd || !err_fd) return r;
    auto child = base::Launch(argv[0], {.args = {argv.begin() + 1, argv.end()},
                                        .env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                                        .fds = {{out_fd.Get(), STDOUT_FILENO}, {err_fd.Get(), STDERR_FILENO}}});
    if (!child) return r;
    auto status = child->Wait();
    if (!status) return r;
    // A death by signal is folded in the way a shell does it: signal 9 gives 137, apart from the
    // program's own 0 and 2.
    r.status = status->signal != 0 ? 128 + status->signal : status->code;
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }

 private:
  fs::path dir_;
};

TEST(SetcapProgram, SetsCapabilitiesOrSaysWhyNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set file capabilities";
  struct Case {
    std::string name;
    Args args;  // "FILE" stands for the scratch file, "MISSING" for a file that does not exist
    bool as_nobody = false;
    int status = 0;
    std::string err;
    std::string caps;  // what getcap reports afterwards, empty for none
  };
  // Errors are compared whole, without a newline, because the program prints none. The mixed list
  // comes back in lower case with net_admin first: getcap's spelling and order, not the input's.
  const Case cases[] = {
      {.name = "lower case", .args = {"cap_net_admin+ep", "FILE"}, .caps = "cap_net_admin=ep"},
      {.name = "upper case", .args = {"CAP_NET_ADMIN+EP", "FILE"}, .caps = "cap_net_admin=ep"},
      {.name = "mixed list",
       .args = {"Cap_Net_Raw,CAP_net_admin+eip", "FILE"},
       .caps = "cap_net_admin,cap_net_raw=eip"},
      {.name = "no argument", .args = {}, .status = 2, .err = "usage: skyfarrow-setcap <set> <filename>"},
      {.name = "one argument",
       .args = {"cap_net_admin+ep"},
       .status = 2,
       .err = "usage: skyfarrow-setcap <set> <filename>"},
      {.name = "three arguments",
       .args = {"cap_net_admin+ep", "FILE", "FILE"},
       .status = 2,
       .err = "usage: skyfarrow-setcap <set> <filename>"},
      {.name = "unknown capability", .args = {"cap_bogus+ep", "FILE"}, .status = 2, .err = "set: Invalid argument"},
      {.name = "bad operator", .args = {"cap_net_admin~ep", "FILE"}, .status = 2, .err = "set: Invalid argument"},
      {.name = "missing file",
       .args = {"cap_net_admin+ep", "MISSING"},
       .status = 2,
       .err = "apply: No such file or directory"},
      {.name = "without privilege",
       .args = {"cap_net_admin+ep", "FILE"},
       .as_nobody = true,
       .status = 2,
       .err = "apply: Operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    fs::path file = s.Path("tool");
    std::ofstream(file) << "#!/bin/sh\n";
    // With nobody as the owner, the unprivileged case is refused for lack of CAP_SETFCAP and not
    // over ownership. This has to come before the run, since chown strips file capabilities.
    ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);

    Args argv;
    if (c.as_nobody) {
      // setpriv drops the ids and then execs the program in its place, so the status and standard
      // error are still the program's own.
      argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    argv.push_back(kProgram);
    for (const auto& a : c.args) {
      argv.push_back(a == "FILE" ? file.string() : a == "MISSING" ? s.Path("missing").string() : a);
    }
    Result r = s.Run(argv);

    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // Read back as root even after an unprivileged run, and after failures too, to show that a
    // refused call left no capabilities behind.
    Result got = s.Run({"/usr/sbin/getcap", file.string()});
    ASSERT_EQ(got.status, 0) << got.err;
    // getcap prints nothing for a file without capabilities, otherwise one line such as
    // "<dir>/tool cap_net_admin=ep".
    EXPECT_EQ(got.out, c.caps.empty() ? "" : file.string() + " " + c.caps + "\n");
  }
}

}  // namespace
