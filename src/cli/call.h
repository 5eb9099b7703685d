// Unary daemon calls under a base::Context (private to the package's .cpp files: it pulls in
// gRPC).
#pragma once

#include <chrono>
#include <memory>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "base/context.h"
#include "base/error.h"
#include "rpc/status_error.h"

namespace cli {

// Runs fn(client_context, &reply) with ctx's deadline; ctx ending cancels the call. A failed
// call is an rpc::StatusError.
template <typename Reply, typename Fn>
base::Result<Reply> Unary(const base::Context& ctx, Fn&& fn) {
  // Shared with the cancel hook, which may still be running on another thread when the call
  // has returned.
  auto gctx = std::make_shared<grpc::ClientContext>();
  if (auto deadline = ctx.Deadline()) {
    auto left = *deadline - std::chrono::steady_clock::now();
    gctx->set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  uint64_t hook = ctx.OnDone([gctx] { gctx->TryCancel(); });
  Reply reply;
  grpc::Status status = fn(gctx.get(), &reply);
  ctx.RemoveOnDone(hook);
  if (!status.ok()) return base::Fail(rpc::StatusErrorOf(status));
  return reply;
}

}  // namespace cli
