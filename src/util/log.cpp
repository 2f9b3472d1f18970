/*
 * Filters log records by level and target, formats each kept one as a single line and hands it to
 * a process-wide sink. Filter, colour flag and sink form one immutable Output that install()
 * replaces whole; a record takes a shared_ptr to it, so it finishes with the settings it began
 * with. libssh records come in through a callback and are redacted before they join the same path.
 * prepare() does the filtering and formatting early, so that stamp() later only overwrites the
 * time digits.
 */
#include "util/log.h"

#include "util/redact.h"
#include "util/utf8.h"

#include <date/date.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace tarnwell::log {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Only `a` is folded to lower case, so `b` must be lower case already: "WARN" against "warn"
// matches, "warn" against "WARN" does not.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// A level word in any letter case, "off", or a verbosity digit 0 (off) to 5 (trace), as the
// lowest level let through (kOff lets nothing through).
constexpr int kOff = 5;

// The index in kNames is the threshold, so the names must keep the order of Level: "warn" gives 3,
// and "off" gives 5, one above Level::error. Digits count the other way: "2" gives 5 - 2 = 3, the
// same as "warn".
std::optional<int> parse_threshold(std::string_view word) {
  static constexpr std::array<std::string_view, 6> kNames = {"trace", "debug", "info",
                                                             "warn",  "error", "off"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (iequals(word, kNames[i])) return static_cast<int>(i);
  }
  if (word.size() == 1 && word[0] >= '0' && word[0] <= '5') return kOff - (word[0] - '0');
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// "a::b" covers "a::b" and "a::b::c" but not "a::bc", whose remainder does not start with "::".
bool target_covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) {
    return false;
  }
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

struct Output {
  Filter filter;
  bool colour;
  Sink sink;
};

void write_stdout(std::string_view line) {
  // write(2) may take only part of the line, so the loop goes on with the rest. An interrupted
  // call is repeated; any other error gives up on what remains.
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool stdout_colour() {
  return colour_from_env_value(std::getenv("NO_COLOR"), ::isatty(STDOUT_FILENO) == 1);
}

std::shared_ptr<const Output> from_env() {
  return std::make_shared<const Output>(
      Output{Filter::from_env_value(std::getenv("TARNWELL_LOG")), stdout_colour(), write_stdout});
}

// `mutex` guards only the pointer and is held just long enough to copy or replace it, so a slow
// sink holding write_mutex does not block filter checks. The initial output comes from the
// environment, so records can be written before install() is called.
struct Global {
  std::shared_mutex mutex;
  std::shared_ptr<const Output> output = from_env();
  // Serialises whole lines so that lines of different threads never interleave.
  std::mutex write_mutex;
};

Global& global() {
  static Global g;
  return g;
}

// The returned copy keeps the Output alive after the lock is released, even if install() replaces
// it meanwhile.
std::shared_ptr<const Output> current() {
  auto& g = global();
  std::shared_lock lock(g.mutex);
  return g.output;
}

Level from_ssh_priority(int priority) {
  switch (priority) {
    case SSH_LOG_WARN:
      return Level::warn;
    case SSH_LOG_INFO:
      return Level::info;
    case SSH_LOG_DEBUG:
      return Level::debug;
    default:
      return Level::trace;
  }
}

void forward_ssh_record(int priority, const char*, const char* buffer, void*) {
  write_library_record(from_ssh_priority(priority), kSshLibraryTarget,
                       buffer != nullptr ? buffer : "");
}

// The most verbose libssh priority whose records the filter would keep.
int ssh_verbosity(const Filter& filter) {
  if (filter.enabled(Level::trace, kSshLibraryTarget)) return SSH_LOG_TRACE;
  if (filter.enabled(Level::debug, kSshLibraryTarget)) return SSH_LOG_DEBUG;
  if (filter.enabled(Level::info, kSshLibraryTarget)) return SSH_LOG_INFO;
  if (filter.enabled(Level::warn, kSshLibraryTarget)) return SSH_LOG_WARN;
  // Reached with "libssh=error" too: from_ssh_priority() never yields Level::error, so no libssh
  // record could pass that filter.
  return SSH_LOG_NONE;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  if (!is_valid_utf8(directives)) return std::nullopt;
  Filter filter;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    auto piece = trim(directives.substr(0, comma));
    directives =
        comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    // Stray commas are harmless, as in "info,,libssh=warn". A text without directives parses to an
    // empty filter, for which enabled() is false at every level.
    if (piece.empty()) continue;
    auto equals = piece.find('=');
    if (equals == std::string_view::npos) {
      // A word without "=" can only be a level, so a lone target name fails, and one bad directive
      // rejects the whole text.
      auto threshold = parse_threshold(piece);
      if (!threshold) return std::nullopt;
      filter.directives_.push_back({"", *threshold});
      continue;
    }
    auto target = trim(piece.substr(0, equals));
    auto threshold = parse_threshold(trim(piece.substr(equals + 1)));
    if (!valid_target(target) || !threshold) return std::nullopt;
    filter.directives_.push_back({std::string(target), *threshold});
  }
  return filter;
}

Filter Filter::defaults() {
  Filter filter;
  filter.directives_.push_back({"", static_cast<int>(Level::info)});
  filter.directives_.push_back({std::string(kSshLibraryTarget), static_cast<int>(Level::warn)});
  return filter;
}

Filter Filter::from_env_value(const char* value) {
  // Must come before parse(), since a string_view cannot be built from a null pointer.
  if (value == nullptr) return defaults();
  auto parsed = parse(value);
  return parsed ? std::move(*parsed) : defaults();
}

bool Filter::enabled(Level level, std::string_view target) const {
  // The longest matching target wins; among equals the later directive wins.
  const Directive* best = nullptr;
  // With "info,libssh=warn", an info record of libssh first meets the bare level (length 0,
  // threshold 2), then "libssh" (length 6, threshold 3), and is dropped because 2 < 3.
  for (const auto& d : directives_) {
    if (!d.target.empty() && !target_covers(d.target, target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && static_cast<int>(level) >= best->threshold;
}

bool colour_from_env_value(const char* no_color, bool terminal) {
  return terminal && (no_color == nullptr || *no_color == '\0');
}

namespace {

constexpr std::array<std::string_view, 5> kLevelNames = {"TRACE", "DEBUG", " INFO", " WARN",
                                                         "ERROR"};
constexpr std::array<std::string_view, 5> kColours = {"\x1b[35m", "\x1b[34m", "\x1b[32m",
                                                      "\x1b[33m", "\x1b[31m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";
// "2026-01-02T03:04:05.678901Z"
constexpr std::size_t kStampSize = 27;

// Fills exactly `width` places from the right with leading zeros: 7 at width 2 gives "07".
void put_digits(char* at, std::int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view message, std::initializer_list<Field> fields,
                        bool colour) {
  auto index = static_cast<std::size_t>(level);

  std::string line;
  line.reserve(48 + message.size());
  // Flooring to microseconds fixes the fraction at six digits; kStampSize and the offsets in
  // stamp() depend on that width.
  auto stamp = date::format("%FT%TZ", std::chrono::floor<std::chrono::microseconds>(time));
  if (colour) {
    line.append(kDim).append(stamp).append(kReset).append(" ");
    line.append(kColours[index]).append(kLevelNames[index]).append(kReset).append(" ");
  } else {
    line.append(stamp).append(" ").append(kLevelNames[index]).append(" ");
  }
  line.append(message);
  for (const auto& field : fields) {
    line.append(" ").append(field.name).append("=").append(field.value);
  }
  return line;
}

PreparedRecord prepare(Level level, std::string_view target, std::string_view message,
                       std::initializer_list<Field> fields) {
  auto output = current();
  PreparedRecord record;
  if (!output->filter.enabled(level, target)) return record;
  // The epoch serves as a placeholder time with the same layout as a real one, for stamp() to
  // overwrite.
  record.text = format_line({}, level, message, fields, output->colour) + "\n";
  // With colour, the line opens with kDim, so the time starts after its four bytes.
  record.stamp_at = output->colour ? kDim.size() : 0;
  return record;
}

void PreparedRecord::stamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  stamp(static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000);
}

void PreparedRecord::stamp(std::int64_t unix_micros) {
  // Leaves the empty text of a dropped record alone. Negative times are refused because division
  // and remainder would give negative digits.
  if (text.size() < stamp_at + kStampSize || unix_micros < 0) return;
  const std::int64_t seconds = unix_micros / 1'000'000;
  const std::int64_t day_seconds = seconds % 86'400;
  // Days since the epoch to a civil date (H. Hinnant's civil_from_days), without a library call
  // that might lock or allocate.
  const std::int64_t z = seconds / 86'400 + 719'468;
  // An era is 400 years, or 146,097 days. Years run from 1 March, which puts the leap day last; mp
  // 0 is March and 10 is January, so January and February add one to the year. Day 0 of the epoch
  // has z = 719,468, hence era 4, doe 135,080, yoe 369, doy 306, mp 10: 1 January 1970.
  const std::int64_t era = z / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char* at = text.data() + stamp_at;
  // Only digits are written; the separators between them are already in the text.
  put_digits(at, year, 4);
  put_digits(at + 5, month, 2);
  put_digits(at + 8, day, 2);
  put_digits(at + 11, day_seconds / 3600, 2);
  put_digits(at + 14, day_seconds / 60 % 60, 2);
  put_digits(at + 17, day_seconds % 60, 2);
  put_digits(at + 20, unix_micros % 1'000'000, 6);
}

void install(Filter filter, bool colour, Sink sink) {
  if (!sink) sink = write_stdout;
  // Built before the lock is taken, so readers wait only for the pointer to change.
  auto output = std::make_shared<const Output>(Output{std::move(filter), colour, std::move(sink)});
  auto& g = global();
  std::unique_lock lock(g.mutex);
  g.output = std::move(output);
}

void init_from_env() {
  install(Filter::from_env_value(std::getenv("TARNWELL_LOG")), stdout_colour());
  // Must follow install(), because the libssh level is worked out from the installed filter.
  attach_ssh_library_logging();
}

void attach_ssh_library_logging() {
  ssh_set_log_callback(forward_ssh_record);
  ssh_set_log_level(ssh_verbosity(current()->filter));
}

void write_library_record(Level level, std::string_view target, std::string_view message) {
  // Checking first spares dropped records the cost of redact().
  if (enabled(level, target)) write(level, target, redact(message));
}

bool enabled(Level level, std::string_view target) {
  return current()->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  auto output = current();
  if (!output->filter.enabled(level, target)) return;
  auto line = format_line(std::chrono::system_clock::now(), level, message, fields, output->colour);
  line += '\n';
  // Formatting is done by now, so the lock covers the sink alone. A sink must not call write()
  // itself: this mutex is not recursive.
  std::lock_guard lock(global().write_mutex);
  output->sink(line);
}

}  // namespace tarnwell::log
