// The daemon's RPC server for the benchmarks: on a socket in a private folder, with the real bus
// and State and a logger that discards everything. Closes and removes the folder when it goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/data/state.h"
#include "event/event.h"
#include "rpc/server.h"

namespace bench_rpc {

class BenchServer {
 public:
  // nullptr (the reason on standard error) when the socket cannot be made.
  static std::unique_ptr<BenchServer> Start(const std::string& name) {
    std::unique_ptr<BenchServer> s(new BenchServer());
    std::string tmpl = (std::filesystem::temp_directory_path() / (name + ".XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return nullptr;
    s->dir_ = tmpl;
    s->socket_ = tmpl + "/skyfarrow.sock";
    auto [ctx, cancel] = base::WithCancel(base::Background());
    s->cancel_ = cancel;
    s->events_ = std::make_shared<event::Events>(ctx, logging::Nop());
    rpc::Dependencies deps;
    deps.State = std::make_shared<core::data::State>();
    deps.Events = s->events_;
    deps.Logger = logging::Nop();
    auto listener = rpc::Listen("unix", s->socket_);
    if (!listener) {
      fmt::print(stderr, "{}\n", listener.error().Text());
      return nullptr;
    }
    s->server_ = rpc::NewServer(ctx, std::move(*listener), deps);
    return s;
  }

  ~BenchServer() {
    if (server_) base::IgnoreError(server_->Close(), "the figures are printed");
    cancel_();  // a default one does nothing
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  std::string target() const { return "unix://" + socket_; }
  event::Events& events() { return *events_; }

 private:
  BenchServer() = default;
  std::string dir_, socket_;
  base::CancelFunc cancel_;
  std::shared_ptr<event::Events> events_;
  std::unique_ptr<rpc::Server> server_;
};

}  // namespace bench_rpc
