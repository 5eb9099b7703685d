/*
 * Tells root by the passwd name of the real user ID, and sudo by an environment variable.
 */
#include "cli/root_check.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace cli {

base::Result<bool> RootCheck::IsRoot() const {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  // The look-up returns its error number directly; a missing entry is a zero return with a null
  // result, handled next.
  if (rc != 0) return base::Fail(base::ErrnoError(rc, "user: lookup userid"));
  if (!found) return base::Fail(base::Errorf("user: unknown userid {}", ::getuid()));
  return std::strcmp(found->pw_name, "root") == 0;
}

bool RootCheck::IsSudo() const {
  const char* user = std::getenv("SUDO_USER");
  return user && *user;
}

}  // namespace cli
