/*
 * Provides what commands share: argument decoding, the table that maps names to functions, and the
 * standard refusals. A command reads its arguments through CommandArgs, which remembers the first
 * failure and turns later reads into no-ops, so the command can read them all and check ok() once.
 * Reader messages lose their quoted values before they are stored as the failure.
 */
#include "commands/command.h"

#include "util/json.h"
#include "util/log.h"

#include <fmt/format.h>

#include <limits>

namespace tarnwell {

Result<std::string> decode_string(const nlohmann::json& value) {
  return json_read::read_text(value);
}

Result<bool> decode_bool(const nlohmann::json& value) {
  return json_read::read_bool(value);
}

// The reader is given the largest 32-bit value as its limit, 4294967295, so the cast below loses
// nothing.
Result<std::uint32_t> decode_u32(const nlohmann::json& value) {
  TW_TRY(auto number,
         json_read::read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32"));
  return static_cast<std::uint32_t>(number);
}

// Scans from the left and, where a quoting form starts, keeps its word but drops the space and the
// quoted part: "integer `42`, expected a string" becomes "integer, expected a string". The 2
// subtracted below is that space and the backtick. Other quoted names, such as a missing field's,
// are copied unchanged, as is a form with no closing backtick.
std::string without_values(std::string_view message) {
  // The forms in which a reader quotes what it found.
  static constexpr std::string_view kQuoting[] = {"integer `", "floating point `", "boolean `",
                                                  "variant `"};
  std::string out;
  std::size_t i = 0;
  while (i < message.size()) {
    bool skipped = false;
    for (auto form : kQuoting) {
      if (message.substr(i, form.size()) != form) continue;
      std::size_t close = message.find('`', i + form.size());
      if (close == std::string_view::npos) continue;
      out.append(form.substr(0, form.size() - 2));
      i = close + 1;
      skipped = true;
      break;
    }
    if (!skipped) out.push_back(message[i++]);
  }
  return out;
}

// Keeps a reference to the call, so the call must outlive this object.
CommandArgs::CommandArgs(const CommandContext& context) : call_(context.call) {}

// A null result means either a failure or an absent optional key; failure_ tells them apart.
// Arguments that are not a JSON object count as having no keys.
const nlohmann::json* CommandArgs::find(std::string_view key, bool required) {
  if (failure_) return nullptr;
  if (call_.bytes_payload) {
    failure_ =
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    call_.command, key);
    return nullptr;
  }
  const nlohmann::json* found = nullptr;
  if (call_.args.is_object()) {
    auto it = call_.args.find(key);
    if (it != call_.args.end()) found = &*it;
  }
  if (!found && required) {
    failure_ = fmt::format("command {} missing required key {}", call_.command, key);
  }
  return found;
}

void CommandArgs::fail_invalid(std::string_view key, std::string_view reader_message) {
  failure_ = fmt::format("invalid args `{}` for command `{}`: {}", key, call_.command,
                         without_values(reader_message));
}

// Adding a name again replaces the earlier function.
void CommandTable::add(std::string name, CommandFn fn) {
  commands_.insert_or_assign(std::move(name), std::move(fn));
}

// The pointer refers into the map, whose entries do not move when others are added.
const CommandFn* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

Reply not_available(CommandContext&) {
  return Reply::failure(app_error_from_str(ErrorKind::internal, "not available yet"));
}

Reply state_missing(const CommandContext& context) {
  return Reply::rejection("state not managed for field `state` on command `" +
                          context.call.command + "`");
}

}  // namespace tarnwell
