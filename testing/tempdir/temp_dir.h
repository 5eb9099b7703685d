// A folder of the test's own, removed with everything in it when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace testing::tempdir {

class TempDir {
 public:
  // kMemory puts the folder in /dev/shm when the host has it, for tests that check contents
  // and not disk syncs.
  enum class Backing { kDisk, kMemory };

  explicit TempDir(Backing backing = Backing::kDisk) {
    std::error_code ec;
    std::filesystem::path root = std::filesystem::temp_directory_path(ec);
    if (ec) root = "/tmp";
    if (backing == Backing::kMemory && std::filesystem::is_directory("/dev/shm", ec)) root = "/dev/shm";
    std::string tmpl = (root / "sf-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }
  // The path of rel below the folder; nothing is created.
  std::string File(const std::string& rel) const { return (std::filesystem::path(path_) / rel).string(); }
  // Writes a file below the folder, making its parent folders; answers its path.
  std::string Write(const std::string& rel, const std::string& content) const {
    auto p = std::filesystem::path(path_) / rel;
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p.string();
  }

 private:
  std::string path_;
};

}  // namespace testing::tempdir
