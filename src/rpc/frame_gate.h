// A gate between the IPC socket's clients and the gRPC transport, for what that transport
// bounds only too late: it keeps a header block, sent in CONTINUATION frames, until the block
// ends and only then weighs it, copying all it has so far again for each frame, so one client
// can make the daemon spend memory and every transport thread's time without bound.
//
// Each connection's bytes pass through the gate on a socket pair: the client's frames are read
// as they pass, and a connection whose header block grows beyond its bound, whose request
// declares a message longer than any the daemon takes, that holds too many streams open, or whose frames are not HTTP/2, is closed before the transport sees more of it.
// What the transport sends is read only for the streams it ends. (gRPC also keeps the memory of
// every stream it has answered until the client ends it, and counts it against its own bound on
// streams only once the client has acknowledged the server's settings, which a hostile client
// never does; and it lets a message declared gigabytes long come in until its memory quota
// stops it.) One thread moves the bytes of every connection, each direction through a bounded
// buffer: a side that does not read stops the other from being read.
//
// Closing either end of a connection closes the other: the client's hang-up closes the
// transport's end, and the transport's close (its own, or one the connection table makes by
// shutting its end down) closes the client's.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/unique_fd.h"

namespace rpc {

struct FrameGateLimits {
  // The most bytes of one header block (a HEADERS frame and its CONTINUATION frames).
  size_t header_block = 16 << 10;
  // The most streams open at once that either side has not ended (or reset).
  size_t open_streams = 64;
  // The longest request message a stream may declare.
  size_t message = 64 << 10;
};

class FrameGate {
 public:
  static base::Result<std::unique_ptr<FrameGate>> New(FrameGateLimits limits = {});
  // Stops the thread; connections still open are closed.
  ~FrameGate();
  FrameGate(const FrameGate&) = delete;
  FrameGate& operator=(const FrameGate&) = delete;

  // Takes the client's connection and returns the end the transport is to serve.
  base::Result<base::UniqueFd> Add(base::UniqueFd client);

  class Impl;

 private:
  explicit FrameGate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rpc
