#include "configs/configs.h"

namespace configs {
namespace {

Configuration& Loaded() {
  static Configuration config;
  return config;
}

}  // namespace

std::string Storage::Path() const { return CustomPath.empty() ? std::string(kDefaultDatabasePath) : CustomPath; }

const Configuration& Config() { return Loaded(); }

std::string NormalizeURL(std::string url) {
  if (url.ends_with('/')) url.pop_back();
  if (url.ends_with("/v1")) url.resize(url.size() - 3);
  return url;
}

}  // namespace configs
