// sys::Interface answering from fields the test sets.
#pragma once

#include <chrono>

#include "base/error.h"
#include "system/system.h"
#include "testing/journal/journal.h"

namespace testing::fakesystem {

class System final : public sys::Interface {
 public:
  base::Result<bool> interactive = true;
  base::Result<bool> server = false;
  base::Result<base::Duration> uptime = base::Duration(std::chrono::hours(1));
  // When set, each Uptime call is recorded as "gates".
  journal::Journal* journal = nullptr;

  base::Result<bool> HasInteractiveUser(const base::Context&) override { return interactive; }
  base::Result<bool> IsServer(const base::Context&) override { return server; }
  base::Result<base::Duration> Uptime(const base::Context&) override {
    if (journal) journal->Add("gates");
    return uptime;
  }
};

}  // namespace testing::fakesystem
