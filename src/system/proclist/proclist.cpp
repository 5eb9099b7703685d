#include "system/proclist/proclist.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace sys::proclist {

std::string Process::Basename() const {
  std::string first = Cmd.substr(0, Cmd.find(' '));
  while (first.size() > 1 && first.back() == '/') first.pop_back();
  if (first.empty()) return ".";
  if (first == "/") return "/";
  auto slash = first.rfind('/');
  return slash == std::string::npos ? first : first.substr(slash + 1);
}

namespace {

class ProcFs : public Platform {
 public:
  explicit ProcFs(std::string root) : root_(std::move(root)) {}

  base::Result<std::vector<int32_t>> Pids() override {
    DIR* d = ::opendir(root_.c_str());
    if (!d) return base::Fail(base::ErrnoError(errno, "open " + root_));
    std::vector<int32_t> out;
    while (struct dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long v = std::strtol(e->d_name, &end, 10);
      if (*e->d_name && *end == '\0' && v > 0) out.push_back(static_cast<int32_t>(v));
    }
    ::closedir(d);
    return out;
  }

  base::Result<std::string> Cmdline(int32_t pid) override {
    std::string path = root_ + "/" + std::to_string(pid) + "/cmdline";
    auto read = base::ReadFile(path);
    if (!read) return base::Fail(read.error());
    std::string raw = std::move(*read);
    // Arguments are NUL-terminated; join them with single blanks.
    if (!raw.empty() && raw.back() == '\0') raw.pop_back();
    for (auto& c : raw) {
      if (c == '\0') c = ' ';
    }
    return raw;
  }

 private:
  std::string root_;
};

}  // namespace

std::shared_ptr<Platform> ProcPlatform(std::string proc_root) { return std::make_shared<ProcFs>(std::move(proc_root)); }

ProcList::ProcList(std::shared_ptr<Platform> platform) : platform_(std::move(platform)) {}

base::Result<std::map<int32_t, Process>> ProcList::Processes(const base::Context&, const logging::Logger& l) {
  auto pids = platform_->Pids();
  if (!pids) return base::Fail(pids.error());
  std::lock_guard lk(mu_);
  std::map<int32_t, Process> next;
  for (int32_t pid : *pids) {
    Process p{pid, ""};
    if (auto it = m_.find(pid); it != m_.end()) {
      p.Cmd = it->second.Cmd;
    } else if (auto cmd = platform_->Cmdline(pid)) {
      p.Cmd = *cmd;
    } else {
      l.Info(logging::kTrace, cmd.error().Text());
    }
    next.emplace(pid, std::move(p));
  }
  m_ = next;
  return next;
}

}  // namespace sys::proclist
