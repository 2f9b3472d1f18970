#include "util/log.h"

#include <date/date.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace tarnwell::log {
namespace {

constexpr std::string_view kEngine = "tarnwell_lib::services::clone_engine";
constexpr std::string_view kRoot = "tarnwell_lib";

struct Probe {
  Level level;
  std::string_view target;
  bool written;
};

void expect_probes(const Filter& filter, std::initializer_list<Probe> probes, const char* what) {
  for (const auto& p : probes) {
    EXPECT_EQ(filter.enabled(p.level, p.target), p.written)
        << what << ": level " << static_cast<int>(p.level) << " target " << p.target;
  }
}

TEST(LogFilterTest, UnsetGivesInfoAndWarnForTheSshLibrary) {
  expect_probes(Filter::from_env_value(nullptr),
                {{Level::info, kRoot, true},
                 {Level::debug, kEngine, false},
                 {Level::error, kEngine, true},
                 {Level::info, kSshLibraryTarget, false},
                 {Level::warn, kSshLibraryTarget, true}},
                "unset");
}

TEST(LogFilterTest, OneTargetAtDebugWritesOnlyThatTarget) {
  auto filter = Filter::from_env_value("tarnwell_lib::services::clone_engine=debug");
  expect_probes(filter,
                {{Level::debug, kEngine, true},
                 {Level::trace, kEngine, false},
                 {Level::debug, "tarnwell_lib::services::clone_engine::run", true},
                 {Level::error, "tarnwell_lib::services::clone_engine_extra", false},
                 {Level::error, kRoot, false},
                 {Level::error, kSshLibraryTarget, false}},
                "one target");
}

TEST(LogFilterTest, MostSpecificTargetWins) {
  auto filter = Filter::from_env_value("warn,tarnwell_lib=debug,tarnwell_lib::services=off");
  expect_probes(filter,
                {{Level::info, "other", false},
                 {Level::warn, "other", true},
                 {Level::debug, "tarnwell_lib::commands", true},
                 {Level::error, kEngine, false}},
                "nested");
}

TEST(LogFilterTest, UnusableValuesFallBackToDefaults) {
  // Each of these must behave exactly as the default filter.
  for (const char* value :
       {"info,tarnwell_lib=loud", "tarnwell_lib", "=debug", "info,bad target=warn",
        "tarnwell_lib=", "debug\xff", "tarnwell_lib[span]=debug"}) {
    expect_probes(Filter::from_env_value(value),
                  {{Level::info, kRoot, true},
                   {Level::debug, kRoot, false},
                   {Level::info, kSshLibraryTarget, false},
                   {Level::warn, kSshLibraryTarget, true}},
                  value);
  }
}

TEST(LogFilterTest, EmptyValueWritesNothing) {
  for (const char* value : {"", ","}) {
    expect_probes(Filter::from_env_value(value),
                  {{Level::error, kRoot, false}, {Level::error, kSshLibraryTarget, false}}, value);
  }
}

TEST(LogFilterTest, LevelsInAnyCaseAndAsDigits) {
  expect_probes(Filter::from_env_value("TRACE"), {{Level::trace, kRoot, true}}, "TRACE");
  expect_probes(Filter::from_env_value(" Warn , libssh=2"),
                {{Level::info, kRoot, false}, {Level::warn, kSshLibraryTarget, true}}, "digits");
  expect_probes(Filter::from_env_value("5"), {{Level::trace, kRoot, true}}, "5");
  expect_probes(Filter::from_env_value("0"), {{Level::error, kRoot, false}}, "0");
}

TEST(LogLineTest, FormOfALine) {
  using namespace std::chrono;
  auto t = date::sys_days{date::year{2026} / 12 / 16} + 5h + 33min + 33s + 123456us + 789ns;
  EXPECT_EQ(format_line(t, Level::info, "clone started", {{"operation", "abc"}, {"n", "2"}}, false),
            "2026-12-16T05:33:33.123456Z  INFO clone started operation=abc n=2");
  EXPECT_EQ(format_line(t, Level::error, "failed", {}, false),
            "2026-12-16T05:33:33.123456Z ERROR failed");
  EXPECT_EQ(format_line(t, Level::warn, "w", {}, true),
            "\x1b[2m2026-12-16T05:33:33.123456Z\x1b[0m \x1b[33m WARN\x1b[0m w");
}

// The record a signal handler writes: stamped in place, it reads as the line written at that
// time would, across month, leap-day and year ends.
TEST(LogLineTest, APreparedRecordStampedInPlaceMatchesTheLineOfThatTime) {
  using namespace std::chrono;
  using date::sys_days;
  using date::year;
  const sys_time<microseconds> times[] = {
      sys_days{year{1970} / 1 / 1} + 0us,
      sys_days{year{2000} / 2 / 29} + 23h + 59min + 59s + 999999us,
      sys_days{year{2024} / 3 / 1} + 1us,
      sys_days{year{2026} / 12 / 31} + 12h + 7min + 5s + 400us,
      sys_days{year{2100} / 2 / 28} + 1h,
  };
  for (bool colour : {false, true}) {
    install(Filter::defaults(), colour, [](std::string_view) {});
    for (const auto& t : times) {
      SCOPED_TRACE(date::format("%FT%T", t));
      PreparedRecord record = prepare(Level::error, "tarnwell_lib", "stopped", {{"signal", "X"}});
      record.stamp(t.time_since_epoch().count());
      EXPECT_EQ(record.text,
                format_line(t, Level::error, "stopped", {{"signal", "X"}}, colour) + "\n");
    }
  }
  install(*Filter::parse("off"), false, [](std::string_view) {});
  EXPECT_EQ(prepare(Level::error, "tarnwell_lib", "stopped").text, "");
  init_from_env();
}

TEST(LogLineTest, ColoursOnlyOnATerminalAndNoColorMustBeNonEmptyToTurnThemOff) {
  EXPECT_TRUE(colour_from_env_value(nullptr, true));
  EXPECT_TRUE(colour_from_env_value("", true));
  EXPECT_FALSE(colour_from_env_value("1", true));
  EXPECT_FALSE(colour_from_env_value(nullptr, false));
  EXPECT_FALSE(colour_from_env_value("", false));
}

class LogOutputTest : public ::testing::Test {
 protected:
  void TearDown() override { init_from_env(); }
  std::vector<std::string> lines_;
  Sink capture() {
    return [this](std::string_view line) { lines_.emplace_back(line); };
  }
};

TEST_F(LogOutputTest, WritesFilteredWholeLines) {
  install(*Filter::parse("tarnwell_lib::services=debug"), false, capture());
  debug(kEngine, "kept", {{"stage", "exporting"}});
  info(kRoot, "dropped");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].substr(27), " DEBUG kept stage=exporting\n");
  EXPECT_TRUE(enabled(Level::debug, kEngine));
  EXPECT_FALSE(enabled(Level::info, kRoot));
}

// Runs init_from_env with the given variables (nullptr unsets) and returns what one info
// event and one debug event of the clone engine write to the real standard output: a file, or
// with `terminal` a pseudo-terminal.
std::string stdout_after_init(const char* tarnwell_log, const char* no_color,
                              bool terminal = false) {
  auto set = [](const char* name, const char* value) {
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  };
  set("TARNWELL_LOG", tarnwell_log);
  set("NO_COLOR", no_color);
  std::string out;
  if (terminal) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    ::grantpt(master);
    ::unlockpt(master);
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    std::fflush(stdout);
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    init_from_env();
    info(kRoot, "root info");
    debug(kEngine, "engine debug");
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(slave);
    char chunk[4096];
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, 200) > 0) {
      ssize_t n = ::read(master, chunk, sizeof chunk);
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(master);
  } else {
    init_from_env();
    ::testing::internal::CaptureStdout();
    info(kRoot, "root info");
    debug(kEngine, "engine debug");
    out = ::testing::internal::GetCapturedStdout();
  }
  ::unsetenv("TARNWELL_LOG");
  ::unsetenv("NO_COLOR");
  return out;
}

TEST_F(LogOutputTest, InitFromEnvWritesToStandardOutput) {
  auto plain = stdout_after_init(nullptr, "1");
  EXPECT_NE(plain.find("Z  INFO root info\n"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("engine debug"), std::string::npos);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);

  // Colours on a terminal only: a file or pipe gets plain lines even without NO_COLOR.
  auto filed = stdout_after_init("tarnwell_lib::services::clone_engine=debug", "");
  EXPECT_EQ(filed.find("root info"), std::string::npos) << filed;
  EXPECT_NE(filed.find("Z DEBUG engine debug\n"), std::string::npos) << filed;
  EXPECT_EQ(filed.find('\x1b'), std::string::npos) << filed;
  auto coloured = stdout_after_init("tarnwell_lib::services::clone_engine=debug", "", true);
  EXPECT_NE(coloured.find("\x1b[34mDEBUG\x1b[0m engine debug\n"), std::string::npos) << coloured;
  auto asked_plain = stdout_after_init(nullptr, "1", true);
  EXPECT_NE(asked_plain.find("Z  INFO root info\n"), std::string::npos) << asked_plain;
  EXPECT_EQ(asked_plain.find('\x1b'), std::string::npos) << asked_plain;

  EXPECT_EQ(stdout_after_init("", "1"), "");
}

TEST_F(LogOutputTest, LinesFromManyThreadsStayWhole) {
  install(Filter::defaults(), false, capture());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i)
        info(kRoot, "message from a thread", {{"i", std::to_string(i)}});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines_.size(), 1600u);
  for (const auto& line : lines_) {
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

// A refused TCP connection makes libssh write a warning of its own.
void refused_ssh_connection() {
  ssh_session session = ssh_new();
  int port = 1;
  bool process_config = false;
  ssh_options_set(session, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(session, SSH_OPTIONS_PORT, &port);
  ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  EXPECT_NE(ssh_connect(session), SSH_OK);
  ssh_free(session);
}

TEST_F(LogOutputTest, SshLibraryRecordsGoThroughTheSameFilter) {
  install(Filter::defaults(), false, capture());
  attach_ssh_library_logging();
  refused_ssh_connection();
  std::string all;
  for (const auto& line : lines_) all += line;
  EXPECT_NE(all.find(" WARN socket_callback_connected: Connection refused\n"), std::string::npos)
      << all;

  lines_.clear();
  install(*Filter::parse("info,libssh=error"), false, capture());
  attach_ssh_library_logging();
  refused_ssh_connection();
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace tarnwell::log
