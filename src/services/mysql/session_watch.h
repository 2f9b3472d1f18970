// Ends the sessions of one piece of work whatever their server does. A session blocked on a
// server that stopped answering (frozen, silent, trickling) returns only when its socket goes,
// so both watches end with a shutdown of the live sessions' sockets:
// - a cancel watch, on its token's cancel, sends KILL QUERY for each session waiting on its
//   statement, on a side connection with short deadlines, and shuts their sockets down after a
//   grace, or at once for a session whose KILL the server would not take; a session that is sending
//   a statement at once (the server acts on KILL only once it has read all of it); an idle session
//   is left alone;
// - a deadline watch shuts them down when its whole-command deadline passes.
// Once a watch has fired, its sessions fail with its error and no new one opens.
#pragma once

#include "error.h"
#include "runtime/cancellation.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tarnwell {

// One registered session: its socket and the server's id of it.
struct WatchedSocket {
  enum Phase : int { idle, sending, waiting };
  int fd = -1;
  std::uint64_t connection_id = 0;
  // Where its statement is; see begin.
  std::atomic<int> phase{idle};
};

class SessionWatch {
 public:
  // How long the KILL QUERY of a cancel may take before the sockets are shut down.
  static constexpr std::chrono::seconds kCancelGrace{5};

  // Sends KILL QUERY for the session with that server id, and returns when it is done or given
  // up: true when the server took it. A session whose KILL could not be sent has its socket
  // shut down at once rather than after the grace.
  using KillQuery = std::function<bool(std::uint64_t connection_id)>;

  // kill: run on a task of its own for each waiting session; empty sends none.
  static std::shared_ptr<SessionWatch> on_cancel(const CancellationToken& token, KillQuery kill,
                                                 std::chrono::milliseconds grace = kCancelGrace);
  // Fails its sessions with error once `limit` has passed from now.
  static std::shared_ptr<SessionWatch> with_deadline(std::chrono::milliseconds limit,
                                                     AppError error);

  ~SessionWatch();
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  bool fired() const;
  AppError error() const;
  // Readable once the watch has fired, for a wait that polls a socket beside it.
  int fd() const;

  // Registers a session's socket; null when the watch has already fired. The socket is only
  // ever shut down while registered, so leave it before closing the descriptor.
  std::shared_ptr<WatchedSocket> enter(int fd, std::uint64_t connection_id);
  void leave(const std::shared_ptr<WatchedSocket>& socket);

  // Marks a statement going out (sending) or sent (waiting); false when the watch has fired
  // (send nothing then). A watch that fires during the send shuts the socket down at once.
  bool begin(WatchedSocket& socket, WatchedSocket::Phase phase);
  // The statement sent, its answer awaited.
  static void sent(WatchedSocket& socket) { socket.phase.store(WatchedSocket::waiting); }
  // The statement is over.
  void end(WatchedSocket& socket);

  struct State;

 private:
  explicit SessionWatch(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tarnwell
