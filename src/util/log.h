// Structured logging: one line per event on standard output. The target (a module path under
// tarnwell_lib) only feeds the filter; it is not written. Callers redact their own texts; the
// records of outside libraries are redacted here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::log {

enum class Level { trace, debug, info, warn, error };

struct Field {
  std::string_view name;
  std::string value;
};

// The target under which the SSH library's own records are filtered (default: warn).
inline constexpr std::string_view kSshLibraryTarget = "libssh";

// Comma-separated directives, each a level or target=level. A target covers itself and the
// module paths below it (at "::" boundaries); the longest matching target wins.
class Filter {
 public:
  // nullopt when a directive does not parse or the text is not valid UTF-8.
  static std::optional<Filter> parse(std::string_view directives);
  // info for everything, warn for the SSH library.
  static Filter defaults();
  // The filter for a TARNWELL_LOG value (nullptr when unset): unusable values give defaults().
  static Filter from_env_value(const char* value);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty for a bare level
    int threshold;       // the lowest Level let through; above error for "off"
  };
  std::vector<Directive> directives_;
};

// Colours only on a terminal, and there unless NO_COLOR holds a non-empty value (nullptr when
// unset): a file or a pipe gets plain text.
bool colour_from_env_value(const char* no_color, bool terminal);

// One output line without its newline: time with microseconds, the level in five columns,
// the message, then name=value fields.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view message, std::initializer_list<Field> fields, bool colour);

// One record made ready ahead of time for a place where nothing may allocate or lock (a
// signal handler): stamp() writes the time into the text in place, with no allocation, and the
// text can then go out with write(2). The text is empty when the filter drops the record.
struct PreparedRecord {
  std::string text;  // the whole line, newline included
  std::size_t stamp_at = 0;

  // Async-signal-safe. The current time, or one given in microseconds since the epoch.
  void stamp();
  void stamp(std::int64_t unix_micros);
};
PreparedRecord prepare(Level level, std::string_view target, std::string_view message,
                       std::initializer_list<Field> fields = {});

// Receives whole lines (newline included). The default writes them to standard output.
using Sink = std::function<void(std::string_view line)>;

// Installs the process-wide output; the last call wins.
void install(Filter filter, bool colour, Sink sink = {});
// Reads TARNWELL_LOG and NO_COLOR and installs the output on standard output.
void init_from_env();

// libssh keeps its log callback and level per thread: call this on every thread that uses it
// (the runtime's task threads do so themselves) to forward its records into this filter.
void attach_ssh_library_logging();

// A record of an outside library (libssh, the GLib-based ones): redacted, since nothing of ours
// built its text, then filtered and written like our own.
void write_library_record(Level level, std::string_view target, std::string_view message);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::error, target, message, fields);
}

}  // namespace tarnwell::log
