// Reading and replacing small configuration files under a root directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace cmd::resolvconf {

struct ReplaceOptions {
  bool must_exist = false;  // fail, creating nothing, when the file is missing
  mode_t create_mode = 0644;  // for a new file, before the umask
};

// Paths are absolute ("/etc/resolv.conf") and taken below the root, which is "/" in the program
// and a scratch directory in tests. Messages name the path as given, not the rooted one.
class Files {
 public:
  explicit Files(std::string root);

  // The whole content of the file.
  [[nodiscard]] base::Result<std::string> Read(std::string_view path) const;

  // Replaces the content so that a reader sees either the old or the new file, never a truncated
  // one: the content goes to a temporary file beside the target, which is then renamed over it.
  // Mode and owner of an existing file are kept, and a symbolic link is followed, not replaced. A
  // file that is itself a mount point (a bind-mounted resolv.conf in a container) cannot be
  // renamed over and is rewritten in place.
  [[nodiscard]] base::Result<void> Replace(std::string_view path, std::string_view content,
                                           ReplaceOptions opts) const;

 private:
  std::string Rooted(std::string_view path) const;

  std::string root_;
};

}  // namespace cmd::resolvconf
