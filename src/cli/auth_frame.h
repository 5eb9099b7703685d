// A stage of the login chain: it receives the steps the daemon announced last, acts only when
// the first of them is one of its own (otherwise it returns no result and the same steps), and
// after acting returns its result and the steps of the daemon's answer.
#pragma once

#include <vector>

#include "cli/frame.h"
#include "ipc/authentication.pb.h"

namespace cli {

using Steps = std::vector<::Step>;

struct AuthFrameResult {
  FrameResult result;
  Steps steps;
};

class AuthFrame {
 public:
  virtual ~AuthFrame() = default;
  virtual base::Result<AuthFrameResult> Enter(const base::Context& ctx, const Steps& steps) = 0;
};

}  // namespace cli
