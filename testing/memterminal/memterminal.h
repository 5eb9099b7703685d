// A cli::Terminal over memory files: the input is given up front and the output read back, so a
// command's dialogue runs without a terminal or a pipe that could fill up.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "cli/terminal.h"

namespace testing::memterminal {

// A memory file holding content, read from its start; the caller closes it.
inline int MemFile(const std::string& content) {
  int fd = ::memfd_create("io", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Everything written to the memory file fd, from its start.
inline std::string Contents(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  return base::ReadAll(fd).value_or("");
}

struct Io {
  explicit Io(const std::string& input) : in(MemFile(input)), out(MemFile("")), term(in, out) {}
  ~Io() {
    ::close(in);
    ::close(out);
  }
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;
  std::string Out() const { return Contents(out); }

  int in, out;
  ::cli::Terminal term;
};

}  // namespace testing::memterminal
