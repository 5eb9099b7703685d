#include "store/appdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "store/sqlite.h"

namespace store {
namespace {

// Makes every missing directory above the file with mode 0700; existing ones are left alone.
base::Result<void> MakeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  if (auto r = MakeDirs(dir.parent_path()); !r) return r;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::ErrnoError(errno, "mkdir " + dir.string()));
  }
  return {};
}

// The file exists with mode 0600 before SQLite opens it, so neither a plaintext database nor its
// journal (which SQLite creates with the database's mode) is ever readable by others.
base::Result<void> PrepareFile(const std::string& path) {
  if (auto r = MakeDirs(std::filesystem::path(path).parent_path()); !r) return r;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "open " + path));
  const int rc = ::fchmod(fd, 0600);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(base::ErrnoError(err, "chmod " + path));
  return {};
}

}  // namespace

std::string GenConnectionString(const std::string& path, bool disable_encryption, const logging::Logger& logger,
                                const MachineIdentity& identity) {
  const std::string file = path.empty() ? kDefaultDBPath : path;
  logger.WithField("file", file)->Info(logging::kTrace, "generate db connection");
  if (disable_encryption) return file;
  auto id = util::MachineID(identity.paths, identity.uuid_path);
  if (!id) {
    logger.Error(id.error());
    // The daemon's services have threads by now: leave without running static destructors.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return file + std::string(kKeyParameter) + util::DeriveEncryptionKey(*id);
}

base::Result<std::unique_ptr<Local>> OpenDaemonStore(const OpenOptions& options, const logging::LoggerPtr& logger,
                                                     const base::Clock& clock) {
  const std::string file = options.path.empty() ? options.default_path : options.path;
  // Every failure to reach the file names it: "open: Read-only file system" alone does not say
  // which file system.
  auto opening = [&file](const base::Error& err) {
    return base::Fail(base::WrapWithText(err, "error opening " + file + ": " + err.Text()));
  };
  // The folder first: the fallback machine identity is kept beside the database by default, and
  // deriving the key writes it on a host that has no other identity.
  if (auto r = MakeDirs(std::filesystem::path(file).parent_path()); !r) return opening(r.error());
  const std::string conn = GenConnectionString(file, options.disable_encryption, *logger, options.identity);
  if (auto r = PrepareFile(file); !r) return opening(r.error());
  auto local = NewLocalStorage(conn, logger->WithField("component", "db"), clock);
  if (local) return local;
  const base::Error& err = local.error();
  if (SQLiteCode(err) != kSQLiteNotADB) return opening(err);
  const std::string own_name = std::filesystem::path(options.default_path).filename().string();
  if (!file.ends_with(own_name)) return base::Fail(base::WrapWithText(err, "unexpected database name: " + file));
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError(errno, "remove " + file));
  const std::string journal = file + "-journal";
  if (::unlink(journal.c_str()) != 0 && errno != ENOENT) logger->Error(base::ErrnoError(errno, "remove " + journal));
  return base::Fail(base::WrapWithText(err, "wrong database format (replace old database): " + err.Text()));
}

}  // namespace store
