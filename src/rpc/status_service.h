// The Status service: the daemon's scattered status as one IPC State message, once per call or
// as a stream that sends a fresh one after each relevant event.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "ipc/status.pb.h"
#include "rpc/dependencies.h"
#include "rpc/service.h"

namespace rpc {

class StatusService {
 public:
  struct Deps {
    base::Context Ctx;  // the daemon's root context
    std::shared_ptr<killswitch::Interface> KillSwitch;
    std::shared_ptr<dsp::Interface> DSP;
    std::shared_ptr<core::data::State> DataState;
    std::shared_ptr<event::Interface> Events;
    std::shared_ptr<core::SmartAccess> SmartAccess;
    logging::LoggerPtr Logger;
    base::Clock* Clock = nullptr;
  };
  explicit StatusService(Deps deps) : d_(std::move(deps)) {}

  // The event names after which a status stream sends a fresh state.
  static const std::vector<std::string>& ListenEvents();
  // Stream subscriptions hold this many events while a send is under way.
  static constexpr size_t kListenBuffer = 4;

  ::State PopulateState(const base::Context& ctx) const;

  static void Register(Registrar& r, std::shared_ptr<StatusService> s);

  base::Result<void> Get(const Call& call, const ::StatusGetRequest& req, ::StatusGetResponse& resp);
  base::Result<void> Listen(const Call& call, const ::StatusListenRequest& req, Writer<::StatusListenResponse>& w);

 private:
  Deps d_;
};

}  // namespace rpc
