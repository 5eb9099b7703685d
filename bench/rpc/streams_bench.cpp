// Held Status/Listen streams and what they leave: ten rounds of 100 streams that a client opens,
// stops reading while events keep coming, and then drops. After each round prints the process's
// threads, the server's handler threads ("ipc-call") and its anonymous memory (RssAnon). Client
// and server share the process, so the memory is both sides'; what matters is whether it keeps
// growing from round to round.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include "bench/rpc/bench_server.h"
#include "ipc/status.grpc.pb.h"
#include "rpc/client.h"
#include "rpc/server.h"

namespace {

constexpr int kRounds = 10;
constexpr int kStreams = 100;
constexpr int kEvents = 50;

std::string StatusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) {
      auto v = line.substr(name.size() + 1);
      return v.substr(v.find_first_not_of(" \t"));
    }
  }
  return "?";
}

int HandlerThreads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name) && name == "ipc-call") ++n;
  }
  return n;
}

struct Held {
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReader<::StatusListenResponse>> reader;
};

}  // namespace

int main() {
  auto server = bench_rpc::BenchServer::Start("streams_bench");
  if (!server) return 1;
  auto client = rpc::NewClient(server->target());
  if (!client) return 1;
  auto get = [&] {
    auto stub = ::Status::NewStub(client->conn());
    grpc::ClientContext c;
    ::StatusGetResponse resp;
    return stub->Get(&c, ::StatusGetRequest(), &resp).ok();
  };
  get();
  fmt::print("before: threads={} handler_threads={} RssAnon={}\n", StatusField("Threads"), HandlerThreads(),
             StatusField("RssAnon"));
  // A connection carries 16 streams at once: each round's streams come on connections of their own.
  std::vector<rpc::Client> conns;
  std::vector<std::unique_ptr<::Status::Stub>> stubs;
  for (int i = 0; i < (kStreams + 15) / 16; ++i) {
    auto c = rpc::NewClient(server->target(), {.own_connection = true});
    if (!c) return 1;
    stubs.push_back(::Status::NewStub(c->conn()));
    conns.push_back(std::move(*c));
  }
  for (int round = 1; round <= kRounds; ++round) {
    std::vector<std::unique_ptr<Held>> held;
    for (int i = 0; i < kStreams; ++i) {
      auto h = std::make_unique<Held>();
      h->reader = stubs[static_cast<size_t>(i) % stubs.size()]->Listen(&h->ctx, ::StatusListenRequest());
      ::StatusListenResponse first;
      if (!h->reader->Read(&first)) return 1;
      held.push_back(std::move(h));
    }
    // The client reads no more while the events come: the streams stall.
    for (int e = 0; e < kEvents; ++e) server->events().Emit(event::kVpnConnected, {});
    const std::string held_threads = StatusField("Threads");
    const int held_handlers = HandlerThreads();
    for (auto& h : held) h->ctx.TryCancel();
    for (auto& h : held) (void)h->reader->Finish();
    held.clear();
    // Ended handler threads are joined when the next call is handed over.
    for (int i = 0; i < 1000 && HandlerThreads() > 16; ++i) get();
    fmt::print("round {}: held threads={} handler_threads={}; after threads={} handler_threads={} RssAnon={}\n", round,
               held_threads, held_handlers, StatusField("Threads"), HandlerThreads(), StatusField("RssAnon"));
  }
  base::IgnoreError(client->Close(), "the figures are printed");
  return 0;
}
