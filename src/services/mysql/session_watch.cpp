/*
 * Ends the statements of registered sessions from a thread of its own, when a token is cancelled
 * or a deadline passes. Sessions enter and leave the socket list under the mutex, while begin and
 * end only change an atomic phase, so an ordinary statement takes no lock. On cancellation,
 * sockets still sending are shut down at once, waiting ones get a kill and a grace period, and
 * those still busy afterwards are shut down. A deadline shuts down every busy socket immediately.
 */
#include "services/mysql/session_watch.h"

#include "runtime/tasks.h"

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace tarnwell {

namespace {

using Clock = std::chrono::steady_clock;

// Wakes a thread blocked on the socket but leaves the descriptor open, since closing it is up to
// the session.
void shut_down(const WatchedSocket& socket) {
  ::shutdown(socket.fd, SHUT_RDWR);
}

}  // namespace

struct SessionWatch::State {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::vector<std::shared_ptr<WatchedSocket>> sockets;
  // Cancelled once the watch has fired: the flag and the descriptor the sessions look at.
  CancellationToken fired;
  AppError error;
  KillQuery kill;
  std::chrono::milliseconds grace{0};
  bool triggered = false;
  std::optional<CancellationToken> token;
  // Weak, so that a kill still running does not keep the state alive, and the state does not own
  // itself.
  std::weak_ptr<State> self;
  CancellationToken::CallbackId callback = 0;
  std::jthread thread;

  // Under the mutex.
  void fire() {
    // The flag is raised before the phases are read, while begin stores its phase before it reads
    // the flag. With either order reversed, a statement could slip past both.
    fired.cancel();
    for (const auto& socket : sockets) {
      if (socket->phase.load() == WatchedSocket::sending) shut_down(*socket);
    }
  }

  bool any_busy() const {
    return std::any_of(sockets.begin(), sockets.end(), [](const auto& socket) {
      return socket->phase.load() != WatchedSocket::idle;
    });
  }

  void shut_down_busy() {
    for (const auto& socket : sockets) {
      if (socket->phase.load() != WatchedSocket::idle) shut_down(*socket);
    }
  }

  // Under the mutex.
  void send_kills() {
    if (!kill) return;
    for (const auto& socket : sockets) {
      if (socket->phase.load() != WatchedSocket::waiting) continue;
      (void)spawn_task([kill = kill, socket, weak = self] {
        if (kill(socket->connection_id)) return;
        // Refused (an account at its connection limit, a server that takes no login): the
        // grace would only wait for what can no longer come.
        auto state = weak.lock();
        if (!state) return;
        std::lock_guard lock(state->mutex);
        // The session may have left during the kill and its descriptor number may have been
        // reused, so only a socket still in the list may be shut down.
        const bool registered =
            std::find(state->sockets.begin(), state->sockets.end(), socket) != state->sockets.end();
        if (registered && socket->phase.load() != WatchedSocket::idle) shut_down(*socket);
      });
    }
  }

  void run_cancel(std::stop_token stop) {
    std::unique_lock lock(mutex);
    // The triggered flag keeps a cancellation that arrives before this wait begins. A false result
    // means the watch is being destroyed.
    if (!changed.wait(lock, stop, [&] { return triggered; })) return;
    fire();
    send_kills();
    const auto until = Clock::now() + grace;
    // end and leave wake this wait, so the grace period stops early once no socket is busy.
    if (changed.wait_until(lock, stop, until, [&] { return !any_busy(); })) return;
    if (stop.stop_requested()) return;
    shut_down_busy();
  }

  void run_deadline(std::stop_token stop, Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    // The constant false makes notifications from leave irrelevant: only the deadline or a stop
    // request ends the wait.
    if (changed.wait_until(lock, stop, deadline, [] { return false; })) return;
    if (stop.stop_requested()) return;
    fire();
    shut_down_busy();
  }
};

SessionWatch::SessionWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<SessionWatch> SessionWatch::on_cancel(const CancellationToken& token,
                                                      KillQuery kill,
                                                      std::chrono::milliseconds grace) {
  auto state = std::make_shared<State>();
  state->error = cancelled_error();
  state->grace = grace;
  state->kill = std::move(kill);
  state->token = token;
  state->self = state;
  State* raw = state.get();
  // Started after the fields above are set, because the thread reads them. It holds a raw pointer,
  // which the destructor covers by joining it.
  state->thread = std::jthread([raw](std::stop_token stop) { raw->run_cancel(stop); });
  state->callback = token.on_cancel([raw] {
    std::lock_guard lock(raw->mutex);
    raw->triggered = true;
    raw->changed.notify_all();
  });
  return std::shared_ptr<SessionWatch>(new SessionWatch(std::move(state)));
}

std::shared_ptr<SessionWatch> SessionWatch::with_deadline(std::chrono::milliseconds limit,
                                                          AppError error) {
  auto state = std::make_shared<State>();
  state->error = std::move(error);
  State* raw = state.get();
  const auto deadline = Clock::now() + limit;
  state->thread =
      std::jthread([raw, deadline](std::stop_token stop) { raw->run_deadline(stop, deadline); });
  return std::shared_ptr<SessionWatch>(new SessionWatch(std::move(state)));
}

SessionWatch::~SessionWatch() {
  // The callback goes first, so a late cancellation cannot reach the state through its raw
  // pointer; then the thread is stopped and joined before state_ is released.
  if (state_->token) state_->token->remove_callback(state_->callback);
  state_->thread.request_stop();
  if (state_->thread.joinable()) state_->thread.join();
}

bool SessionWatch::fired() const {
  return state_->fired.is_cancelled();
}

AppError SessionWatch::error() const {
  return state_->error;
}

int SessionWatch::fd() const {
  return state_->fired.fd();
}

std::shared_ptr<WatchedSocket> SessionWatch::enter(int fd, std::uint64_t connection_id) {
  std::lock_guard lock(state_->mutex);
  // Checked under the mutex that fire runs under, so a socket is either in the list when the watch
  // fires or refused here.
  if (fired()) return nullptr;
  auto socket = std::make_shared<WatchedSocket>();
  socket->fd = fd;
  socket->connection_id = connection_id;
  state_->sockets.push_back(socket);
  return socket;
}

void SessionWatch::leave(const std::shared_ptr<WatchedSocket>& socket) {
  // Every shutdown happens under this mutex, so once leave has returned the watch no longer
  // touches the descriptor and the session may close it.
  std::lock_guard lock(state_->mutex);
  std::erase(state_->sockets, socket);
  state_->changed.notify_all();
}

bool SessionWatch::begin(WatchedSocket& socket, WatchedSocket::Phase phase) {
  // Either this sees the watch fired, or the watch sees the statement and ends it.
  socket.phase.store(phase);
  if (!fired()) return true;
  socket.phase.store(WatchedSocket::idle);
  return false;
}

void SessionWatch::end(WatchedSocket& socket) {
  socket.phase.store(WatchedSocket::idle);
  if (!fired()) return;
  // Taking the mutex keeps the notification from falling between the grace wait's check of the
  // phases and its going to sleep.
  std::lock_guard lock(state_->mutex);
  state_->changed.notify_all();
}

}  // namespace tarnwell
