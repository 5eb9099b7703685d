// The open connections of the IPC socket, kept so that one local user cannot take the
// descriptors (or the memory) the daemon and root need: a user other than root may hold only so
// many connections at once (more are closed as they are accepted), and a connection with no
// call in progress for the idle bound is closed. Each kind of closing is logged once per user
// and burst, so a flood of connections does not flood the log as well.
//
// The server hands each accepted connection to gRPC, which closes it when the peer goes or the
// server stops. To see that, and to close an idle connection under gRPC, the table keeps a
// duplicate of each connection's descriptor: its end (the peer's close, or gRPC's shutdown of the
// socket) shows on the table's epoll descriptor, and shutting the duplicate down ends gRPC's side
// as well. A connection is named by the descriptor gRPC serves it on ("fd:N", gRPC's peer text).
//
// Lock order: mu_ is taken alone; timers are armed and stopped under it (the clock's own lock
// comes after), and a timer's callback takes it only after the clock has released its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "log/logger.h"
#include "rpc/call.h"

namespace rpc {

struct ConnectionLimits {
  // Connections one user other than root may hold open.
  size_t per_user = 64;
  // How long a connection may go without a call in progress before it is closed.
  std::chrono::milliseconds idle{30000};
};

class Connections : public std::enable_shared_from_this<Connections> {
 public:
  // One call's hold on its connection: the connection counts as busy until it is dropped.
  class CallHold;
  struct Conn;

  static base::Result<std::shared_ptr<Connections>> New(ConnectionLimits limits, base::Clock& clock,
                                                        logging::LoggerPtr logger);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Takes the accepted connection fd, of the peer creds, into the table, or refuses it (false)
  // when its user already holds as many as allowed or it cannot be watched; the caller closes a
  // refused one.
  bool Admit(int fd, std::optional<PeerCredentials> creds);
  // The credentials of the peer of a connected socket; none when they cannot be read.
  static std::optional<PeerCredentials> PeerOfSocket(int fd);
  // Readable when a connection in the table has ended; Reap then takes the ended ones out.
  int fd() const { return epoll_.Get(); }
  void Reap();
  // Closes every connection still in the table (the server has stopped).
  void CloseAll();

  // The connection named peer counts as busy until the returned hold goes; none for a peer
  // that is not in the table.
  std::unique_ptr<CallHold> Hold(const std::string& peer);
  // Closes the connection named peer at once (it broke a limit); nothing for an unknown peer.
  void Drop(const std::string& peer);
  // A call has ended, whether or not it held its connection: counted toward the next trim.
  void CallEnded();
  std::optional<PeerCredentials> PeerOf(const std::string& peer) const;
  // Connections in the table.
  size_t Open() const;

 private:
  enum class Kind { kRefused, kIdle };
  Connections(ConnectionLimits limits, base::Clock& clock, logging::LoggerPtr logger, base::UniqueFd epoll);
  void Release(const std::shared_ptr<Conn>& conn);
  // The idle timer of conn fired.
  void OnIdle(const std::weak_ptr<Conn>& conn);
  void ArmIdleLocked(const std::shared_ptr<Conn>& conn, base::Duration after);
  void RemoveLocked(std::map<int, std::shared_ptr<Conn>>::iterator it);
  // Returns the allocator's free pages to the system once a burst of connections or calls has
  // ended.
  void Trim();
  // Counts an ended connection or call and puts the trim off until the burst is over; mu_ held.
  void NoteEndLocked(size_t weight);
  // Logs the first event of a burst of kind for user; mu_ held.
  void NoteLocked(Kind kind, int64_t user, size_t open);

  const ConnectionLimits limits_;
  base::Clock& clock_;
  const logging::LoggerPtr logger_;
  const base::UniqueFd epoll_;
  mutable std::mutex mu_;
  std::map<int, std::shared_ptr<Conn>> conns_;  // by gRPC's descriptor
  std::map<int64_t, size_t> by_user_;
  uint32_t next_id_ = 0;
  // What has ended since the last trim, a connection weighing as much as a burst of calls.
  size_t ended_ = 0;
  bool trim_armed_ = false;
  std::unique_ptr<base::Timer> trim_timer_;
  // The last refusal or idle close of each user: one soon after the last belongs to the same
  // burst.
  std::map<std::pair<Kind, int64_t>, base::Time> bursts_;
};

class Connections::CallHold {
 public:
  CallHold(std::weak_ptr<Connections> table, std::shared_ptr<Conn> conn)
      : table_(std::move(table)), conn_(std::move(conn)) {}
  ~CallHold() {
    if (auto t = table_.lock()) t->Release(conn_);
  }
  CallHold(const CallHold&) = delete;
  CallHold& operator=(const CallHold&) = delete;

 private:
  std::weak_ptr<Connections> table_;
  std::shared_ptr<Conn> conn_;
};

}  // namespace rpc
