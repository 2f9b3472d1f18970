#include "app/fatal_signals.h"

#include "util/log.h"

#include <fmt/format.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tarnwell {

namespace {

constexpr std::string_view kTarget = "tarnwell_lib";

struct FatalText {
  int signal = 0;
  std::string terminal;  // standard error
  log::PreparedRecord record;
};

// Made before the handler is installed and never changed after; the handler only reads them
// (and writes the time into the log's line).
std::array<FatalText, kFatalSignals.size()> g_texts;

// Room for the handler when the fault is a stack overflow of the main thread.
alignas(16) char g_alternate_stack[64 * 1024];

void write_all(int fd, const std::string& text) {
  const char* at = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool same_file(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

void on_fatal_signal(int signal) {
  const int saved = errno;
  for (FatalText& text : g_texts) {
    if (text.signal != signal) continue;
    const bool one_place = same_file(STDOUT_FILENO, STDERR_FILENO);
    if (text.record.text.empty() || !one_place) write_all(STDERR_FILENO, text.terminal);
    if (!text.record.text.empty()) {
      text.record.stamp();
      write_all(STDOUT_FILENO, text.record.text);
    }
  }
  errno = saved;
  // The default action, for a fault and for a signal sent by another process alike.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  sigset_t unblock;
  ::sigemptyset(&unblock);
  ::sigaddset(&unblock, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(signal);
}

}  // namespace

void report_fatal_signals() {
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    const int signal = kFatalSignals[i];
    const char* name = ::sigabbrev_np(signal);
    const char* description = ::sigdescr_np(signal);
    const std::string signal_name = fmt::format("SIG{}", name ? name : std::to_string(signal));
    g_texts[i].signal = signal;
    g_texts[i].terminal = fmt::format("Tarnwell stopped on a fatal signal: {} ({})\n", signal_name,
                                      description ? description : "unknown signal");
    g_texts[i].record =
        log::prepare(log::Level::error, kTarget, "Tarnwell stopped on a fatal signal",
                     {{"signal", signal_name}});
  }
  stack_t alternate{};
  alternate.ss_sp = g_alternate_stack;
  alternate.ss_size = sizeof g_alternate_stack;
  ::sigaltstack(&alternate, nullptr);
  for (int signal : kFatalSignals) {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace tarnwell
