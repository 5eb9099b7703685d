// The member of the backend budget test, started by rpc_budget_system_test as another uid:
//   rpc_budget_member SOCKET COUNT
// Makes COUNT /TwoFactor/Status calls at once, each with a pre-login two-factor token (so each
// asks the backend), writes one byte to descriptor 3 once all are under way, and cancels them
// and ends when descriptor 4 reads its end.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <grpcpp/client_context.h>

#include "ipc/2fa.grpc.pb.h"
#include "rpc/client.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int count = std::atoi(argv[2]);
  if (count <= 0 || count > 128) return 2;
  auto client = rpc::NewClient(std::string("unix://") + argv[1]);
  if (!client) return 10;
  auto stub = ::TwoFactor::NewStub(client->conn());
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::thread> calls;
  for (int i = 0; i < count; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    // Far beyond the test's length: the daemon's budget, not the caller, must decide.
    contexts.back()->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  }
  for (int i = 0; i < count; ++i) {
    calls.emplace_back([&stub, ctx = contexts[static_cast<size_t>(i)].get()] {
      ::TwoFactorStatusRequest req;
      req.set_token("2fa-token");
      ::TwoFactorStatusResponse resp;
      (void)stub->Status(ctx, req, &resp);
    });
  }
  char c = 1;
  if (::write(3, &c, 1) != 1) return 11;
  (void)!::read(4, &c, 1);
  for (auto& ctx : contexts) ctx->TryCancel();
  for (auto& t : calls) t.join();
  return 0;
}
