// The Events service: a client may put a permitted event on the daemon's bus and follow
// permitted bus events. As configured, only "reconnect_requested" may be emitted and nothing
// may be followed.
#pragma once

#include <string>
#include <vector>

#include "event/event.h"
#include "ipc/events.pb.h"
#include "rpc/service.h"

namespace rpc {

class EventsService {
 public:
  struct Deps {
    std::vector<std::string> EmitWhitelist;
    event::EmitFn EmitFn;
    std::vector<std::string> SubscribeWhitelist;
    event::SubscribeFn SubscribeFn;
  };
  explicit EventsService(Deps deps) : d_(std::move(deps)) {}

  static constexpr size_t kSubscribeBuffer = 10;

  // A bus event as an IPC Event: its EventType, and for "vpn_connecting" and "vpn_connected"
  // the connection's details.
  static ::Event ConvertIpc(const event::Event& e);

  static void Register(Registrar& r, std::shared_ptr<EventsService> s);

 private:
  base::Result<void> Emit(const Call& call, const ::EmitRequest& req, ::EmitResponse& resp);
  base::Result<void> Subscribe(const Call& call, const ::SubscribeRequest& req, Writer<::SubscribeResponse>& w);

  Deps d_;
};

}  // namespace rpc
