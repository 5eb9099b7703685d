// Reading and replacing small configuration files under a root directory.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cmd::resolvconf {

struct ReplaceOptions {
  bool must_exist = false;    // fail, creating nothing, when the file is missing
  mode_t create_mode = 0644;  // for a new file, before the umask
  // The mode the file gets whether or not it existed, owned by the writer: for copies that must
  // stay private whatever an older file allowed.
  std::optional<mode_t> mode;
};

// Paths are absolute ("/etc/resolv.conf") and taken below the root, which is "/" in the program
// and a scratch directory in tests. Messages name the path as given, not the rooted one. owner is
// the user trusted with the files' places (root in the program).
class Files {
 public:
  explicit Files(std::string root, uid_t owner = 0);

  // The whole content of the file.
  base::Result<std::string> Read(std::string_view path) const;

  // Replaces the content so that a reader sees either the old or the new file, never a truncated
  // one: the content goes to a temporary file beside the target, which is then renamed over it.
  // Mode and owner of an existing file are kept, and a symbolic link is followed, not replaced,
  // but only to a regular file of the owner in a directory that nobody else can write: else the
  // link could lead the write to any file. A file that is itself a mount point (a bind-mounted
  // resolv.conf in a container) cannot be renamed over and is rewritten in place.
  base::Result<void> Replace(std::string_view path, std::string_view content, ReplaceOptions opts) const;

 private:
  std::string Rooted(std::string_view path) const;

  std::string root_;
  uid_t owner_;
};

}  // namespace cmd::resolvconf
