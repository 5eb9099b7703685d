// One ordered record of calls that several fakes write to, so a test can check the order in
// which the code under test called different services (and from which thread).
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing::journal {

struct Journal {
  std::mutex mu;
  std::vector<std::pair<std::thread::id, std::string>> entries;
  void Add(std::string what) {
    std::lock_guard g(mu);
    entries.emplace_back(std::this_thread::get_id(), std::move(what));
  }
};

}  // namespace testing::journal
