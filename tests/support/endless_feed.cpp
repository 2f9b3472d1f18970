/*
 * One helper feeds a named pipe from a writer thread, the other cancels a token from its own; the
 * destructors join those threads.
 */
#include "endless_feed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

namespace tarnwell::testing {

EndlessStatementFeed::EndlessStatementFeed(std::string path, std::string head)
    : path_(std::move(path)) {
  // With the signal ignored, write fails once the reader has closed, which ends the loop below.
  std::signal(SIGPIPE, SIG_IGN);
  made_ = ::mkfifo(path_.c_str(), 0600) == 0;
  if (!made_) return;
  writer_ = std::thread([this, head = std::move(head)] {
    int fd = ::open(path_.c_str(), O_WRONLY);
    if (fd < 0) return;
    (void)::write(fd, head.data(), head.size());
    // 1 MiB every 20 ms is at most about 52 MB/s.
    const std::string chunk(1u << 20, 'x');
    while (!stop_ && ::write(fd, chunk.data(), chunk.size()) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
  });
}

EndlessStatementFeed::~EndlessStatementFeed() {
  // Without a pipe no thread was started, and join would throw.
  if (!made_) return;
  stop_ = true;
  // A reader end, opened and closed at once, frees a writer still waiting for a reader.
  int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
  writer_.join();
}

DelayedCancel::DelayedCancel(const CancellationToken& token, std::chrono::milliseconds delay)
    : thread_([this, token, delay] {
        std::this_thread::sleep_for(delay);
        at_ = std::chrono::steady_clock::now();
        token.cancel();
      }) {}

DelayedCancel::~DelayedCancel() {
  if (thread_.joinable()) thread_.join();
}

std::chrono::steady_clock::time_point DelayedCancel::cancelled_at() {
  // Joining first makes at_ free to read without a race; a second call finds nothing to join.
  if (thread_.joinable()) thread_.join();
  return at_;
}

}  // namespace tarnwell::testing
