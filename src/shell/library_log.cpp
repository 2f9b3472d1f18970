/*
 * Feeds GLib's structured log records into the program's log: the writer picks domain and message
 * out of a record's fields, level_of turns its flags into a level, and all three go on in one
 * call. Both texts are views into GLib's own fields, valid only while the writer runs.
 */
#include "shell/library_log.h"

#include "util/log.h"

#include <glib.h>

#include <mutex>
#include <string>

namespace tarnwell::shell {

namespace {

// Flags can carry other bits beside the level, such as the fatal one, so bits are masked, gravest
// first: a fatal warning still gives warn.
log::Level level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::info;
  return log::Level::debug;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count,
                              gpointer) {
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    std::string_view key(fields[i].key);
    // A length of -1 marks a NUL-terminated text.
    std::string_view value = fields[i].length < 0
                                 ? std::string_view(static_cast<const char*>(fields[i].value))
                                 : std::string_view(static_cast<const char*>(fields[i].value),
                                                    static_cast<std::size_t>(fields[i].length));
    if (key == "GLIB_DOMAIN") domain = value;
    if (key == "MESSAGE") message = value;
  }
  const std::string_view target = domain.empty() ? kGlibTarget : domain;
  log::write_library_record(level_of(flags), target, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_library_logs() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(write_record, nullptr, nullptr); });
}

}  // namespace tarnwell::shell
