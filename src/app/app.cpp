/*
 * Carries the process from start to exit. Logging is set up first, since the fatal-signal report
 * prepares its log line from that setup, and the context is built on a thread of its own before
 * the shell that takes it. The shell's hooks share one static runtime, through which setup hands
 * the state to later events and commands. Every way out ends in _exit or an exec, so statics are
 * never destroyed under running threads.
 */
#include "app/app.h"

#include "app/fatal_signals.h"
#include "app_context.h"
#include "commands/app_state.h"
#include "commands/quit.h"
#include "shell/gtk_shell.h"
#include "shell/library_log.h"
#include "storage/sqlite.h"
#include "util/errno_text.h"
#include "util/log.h"

#include <openssl/ssl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>

namespace tarnwell {

namespace {

// 8,388,608 bytes. The message for a failed thread start spells the size out, so change both
// together.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

void install_tls_provider() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr); });
}

// Carries the result out of the thread, whose entry point takes a bare pointer. It lives on the
// starter's stack, which stays valid because the starter joins before returning.
struct ContextJob {
  AppContext context;
};

void* build_context_thread(void* data) {
  try {
    static_cast<ContextJob*>(data)->context = build_app_context(embedded_assets());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "the generated application context failed during creation\n");
    std::fflush(stderr);
    _exit(101);
  }
  return nullptr;
}

AppContext build_context_on_large_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  // pthread_create returns its error number and does not set errno, hence rc in the message.
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", errno_text(rc));
    std::fflush(stderr);
    _exit(101);
  }
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

}  // namespace

std::string resolve_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

void end_process(int code, const std::string& executable, char** argv) {
  // _exit does not flush stdio buffers, and exec discards them, so buffered output is written
  // here.
  std::fflush(stdout);
  std::fflush(stderr);
  if (code == shell::kRestartCode) {
    // Libraries open descriptors without O_CLOEXEC; the new program must not inherit them.
    mark_close_on_exec_from(3);
    // execv returns only on failure, so the lines after it are the failure path.
    execv(executable.empty() ? "/proc/self/exe" : executable.c_str(), argv);
    std::fprintf(stderr, "could not relaunch Tarnwell: %s\n", errno_text(errno));
    _exit(1);
  }
  _exit(code);
}

int run_app(shell::Shell& shell, CommandTable table, updater::UpdaterConfig updates) {
  // Static because the hooks refer to it and it holds the instance lock until the process ends.
  static AppRuntime runtime;
  runtime.updates = std::move(updates);
  shell.set_setup_hook([](shell::Shell& s) { return setup_app(s, runtime); });
  shell.set_window_event_handler([&shell](const shell::WindowEvent& event) {
    // The state is fetched anew for each event and is null until setup has registered it.
    return on_window_event(shell, runtime.states.get().get(), event);
  });
  shell.set_command_handler(Dispatcher(std::move(table), shell, runtime.states));
  shell.set_signal_handler(
      [&shell](int signal) { on_exit_signal(shell, runtime.states.get(), signal); });
  const int code = shell.run([&shell](const shell::RunEvent& event) {
    return on_run_event(shell, runtime.states.get().get(), event);
  });
  // The loop has ended: whoever backs up tarnwell.db alone gets every commit. A task still
  // running finds the store closed.
  if (auto state = runtime.states.get(); state && state->db) (void)state->db->close();
  return code;
}

void run(int, char** argv) {
  static const std::string executable = resolve_executable();
  log::init_from_env();
  report_fatal_signals();
  shell::route_library_logs();
  install_tls_provider();
  static const AppContext context = build_context_on_large_stack();
  auto shell = shell::create_gtk_shell(context);
  if (!shell) {
    std::fprintf(stderr, "error while building Tarnwell: %s\n", shell.error().message.c_str());
    end_process(1, executable, argv);
  }
  int code =
      run_app(**shell, default_command_table(), updater::updater_config(context, executable));
  end_process(code, executable, argv);
}

}  // namespace tarnwell
