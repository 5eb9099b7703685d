// A file system rooted at one directory that takes names relative to it. Services receive an
// FS instead of touching paths, so tests and other roots can stand in for "/".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <sys/types.h>

#include "base/error.h"
#include "base/time.h"

namespace fs {

struct FileInfo {
  std::string name;  // last element of the path
  int64_t size = 0;
  mode_t mode = 0;
  base::Time mod_time;
  bool is_dir = false;
};

// The error of a file operation: "<op> <path>: <cause>".
class PathError : public base::ErrorBase {
 public:
  PathError(std::string op, std::string path, base::Error cause)
      : op(std::move(op)), path(std::move(path)), cause(std::move(cause)) {}
  std::string Text() const override { return op + " " + path + ": " + cause.Text(); }
  std::vector<base::Error> Causes() const override { return {cause}; }

  std::string op;
  std::string path;
  base::Error cause;
};

// The cause of a refused name.
extern const base::Error ErrInvalid;  // "invalid argument"

// True when err says the file does not exist.
bool IsNotExist(const base::Error& err);

class File {
 public:
  virtual ~File() = default;
  virtual base::Result<void> Close() = 0;
  // Reads up to buf.size() bytes; 0 at the end of the file.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  virtual base::Result<FileInfo> Stat() = 0;
  virtual base::Result<size_t> Write(std::span<const char> data) = 0;
  // The descriptor, for callers that hand the file to the OS.
  virtual int Fd() const = 0;
};

class FS {
 public:
  virtual ~FS() = default;
  virtual base::Result<std::unique_ptr<File>> Create(const std::string& name) = 0;
  virtual base::Result<void> MkdirAll(const std::string& name, mode_t perm) = 0;
  virtual base::Result<std::unique_ptr<File>> Open(const std::string& name) = 0;
  virtual base::Result<std::unique_ptr<File>> OpenFile(const std::string& name, int flags, mode_t perm) = 0;
  virtual std::string Prefix() const = 0;
  virtual base::Result<FileInfo> Stat(const std::string& name) = 0;
};

// An FS whose names are resolved under root. Confinement is by name only: links inside the
// root are followed wherever they point.
std::shared_ptr<FS> DirFS(std::string root);

// Reads the whole file.
base::Result<std::string> ReadFile(FS& fsys, const std::string& name);

}  // namespace fs
