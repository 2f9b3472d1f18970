#include "app/fatal_signals.h"

#include "util/log.h"
#include "util/time.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

namespace tarnwell {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Real faults, each raised by the processor or the C library as a crash would be.
void segmentation_fault() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

void bus_error(const std::string& scratch) {
  // A page of a mapping whose file has shrunk below it.
  const int fd = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::ftruncate(fd, 4096) != 0) std::exit(3);
  void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED || ::ftruncate(fd, 0) != 0) std::exit(3);
  volatile char seen = *static_cast<volatile char*>(page);
  (void)seen;
}

void division_by_zero() {
  volatile int dividend = 7;
  volatile int zero = 0;
  volatile int quotient = dividend / zero;
  (void)quotient;
}

struct Fault {
  int signal;
  const char* name;
  const char* description;
  std::function<void(const std::string& scratch)> raise;
};

using Clock = std::chrono::system_clock;

std::string fault_time_file(const std::string& log_path) {
  return log_path + ".fault-time";
}

// The child's log goes to a file; its standard error to the test (or to the same file).
void crash_with_the_report(const Fault& fault, const std::string& log_path, bool one_file,
                           const std::string& scratch) {
  // A core dump of each child would only fill the disk.
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(log, STDOUT_FILENO);
  if (one_file) ::dup2(log, STDERR_FILENO);
  log::install(log::Filter::defaults(), false);
  report_fatal_signals();
  // The fault comes a measurable moment after the handler was installed: once the clock, at the
  // log's resolution, has moved on from then. That moment is left for the test to read.
  const auto installed = std::chrono::floor<std::chrono::microseconds>(Clock::now());
  auto fault_time = installed;
  while (fault_time <= installed) {
    fault_time = std::chrono::floor<std::chrono::microseconds>(Clock::now());
  }
  std::ofstream(fault_time_file(log_path)) << fault_time.time_since_epoch().count();
  fault.raise(scratch);
  std::exit(0);
}

// The moment the child wrote before its fault (microseconds since the epoch).
Clock::time_point fault_time_of(const std::string& log_path) {
  const std::string text = read_text(fault_time_file(log_path));
  EXPECT_FALSE(text.empty()) << "the child wrote no time before its fault";
  if (text.empty()) return Clock::time_point::max();
  return Clock::time_point(std::chrono::microseconds(std::stoll(text)));
}

// The dying child runs the test anew in a process of its own, so its files lie where both know.
class FatalSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::filesystem::create_directories(dir_);
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  const std::string dir_ = std::string(TARNWELL_BINARY_DIR) + "/artifacts/fatal-signals";
};

const Fault kFaults[] = {
    {SIGSEGV, "SIGSEGV", "Segmentation fault", [](const std::string&) { segmentation_fault(); }},
    {SIGBUS, "SIGBUS", "Bus error", [](const std::string& scratch) { bus_error(scratch); }},
    {SIGABRT, "SIGABRT", "Aborted", [](const std::string&) { std::abort(); }},
    {SIGFPE, "SIGFPE", "Floating point exception", [](const std::string&) { division_by_zero(); }},
    {SIGILL, "SIGILL", "Illegal instruction", [](const std::string&) { __builtin_trap(); }},
};

std::string log_line_of(const char* name) {
  return std::string(
             R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR Tarnwell stopped on a fatal signal signal=)") +
         name + "\n";
}

// The line's time is the moment of the fault: not before the child's last moment ahead of it
// (which is after the handler was installed), and before the test saw the end.
void expect_stamped_between(const std::string& line, Clock::time_point before,
                            Clock::time_point after) {
  const std::string stamp = line.substr(0, line.find(' '));
  auto written = parse_timestamp(stamp);
  ASSERT_TRUE(written.ok()) << line;
  EXPECT_TRUE(*written >= before && *written <= after)
      << line << "is not between " << format_timestamp(before) << " and "
      << format_timestamp(after);
}

TEST_F(FatalSignalTest, EachFaultWritesOneLineToTheTerminalAndOneToTheLogThenEndsByItsSignal) {
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.name);
    const std::string log = file(std::string(fault.name) + ".log");
    std::filesystem::remove(log);
    std::filesystem::remove(fault_time_file(log));
    const std::string terminal = std::string("^Tarnwell stopped on a fatal signal: ") + fault.name +
                                 " \\(" + fault.description + "\\)\n$";
    EXPECT_EXIT(crash_with_the_report(fault, log, false, file("scratch")),
                ::testing::KilledBySignal(fault.signal), terminal);
    const auto after = Clock::now();
    EXPECT_TRUE(std::regex_match(read_text(log), std::regex(log_line_of(fault.name))))
        << read_text(log);
    expect_stamped_between(read_text(log), fault_time_of(log), after);
  }
}

// When the terminal shows the log, it shows the log's line alone, once.
TEST_F(FatalSignalTest, ATerminalThatShowsTheLogGetsOneLine) {
  const std::string both = file("both.log");
  std::filesystem::remove(both);
  std::filesystem::remove(fault_time_file(both));
  EXPECT_EXIT(crash_with_the_report(kFaults[0], both, true, file("scratch")),
              ::testing::KilledBySignal(SIGSEGV), "");
  const auto after = Clock::now();
  EXPECT_TRUE(std::regex_match(read_text(both), std::regex(log_line_of("SIGSEGV"))))
      << read_text(both);
  expect_stamped_between(read_text(both), fault_time_of(both), after);
}

}  // namespace
}  // namespace tarnwell
