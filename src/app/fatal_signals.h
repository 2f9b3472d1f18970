// When the program dies by a fault or an abort, it says so before it goes: one line on
// standard error and one in the log (standard output), so that a user has something to report.
// A terminal that shows both gets the log's line alone.
#pragma once

#include <array>
#include <csignal>

namespace tarnwell {

inline constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};

// Installs the handler for kFatalSignals. It writes its prepared lines with write(2) alone and
// then lets the signal's default action end the process (a core dump where the system keeps
// one). Call after the log output is installed: the log's line takes its filter and colours.
void report_fatal_signals();

}  // namespace tarnwell
