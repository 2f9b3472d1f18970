// What every command sees: its call, the shell and the shared state (CommandContext), its
// camelCase arguments (CommandArgs) and its answer (Reply).
//
// Adding a command: write `Reply my_command(CommandContext& ctx)` in src/commands/<area>.cpp and
// put it against its name in default_command_table() (src/app/command_table.cpp).
#pragma once

#include "error.h"
#include "shell/shell.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell {

struct AppState;

// A command's answer: the JSON result, or the rejection value (an error object, or the plain
// text of an argument error). The result keeps the key order its writer chose; a plain json
// value is accepted too (its keys sorted).
struct Reply {
  bool ok = true;
  nlohmann::ordered_json value;

  static Reply success(nlohmann::ordered_json value) { return Reply{true, std::move(value)}; }
  static Reply failure(const AppError& error) { return Reply{false, serialize_app_error(error)}; }
  static Reply rejection(std::string text) { return Reply{false, std::move(text)}; }
};

template <class T, class ToJson>
Reply reply_from(Result<T> result, ToJson&& to_json) {
  if (!result) return Reply::failure(result.error());
  return Reply::success(to_json(*result));
}

struct CommandContext {
  const shell::Call& call;
  shell::Shell& shell;
  std::shared_ptr<AppState> state;  // empty until setup has registered it
};

// Reads a JSON value as T; the error's message is the reader's message (the shared readers of
// util/json.h). Values quoted in it are left out of the answer: arguments carry passwords.
template <class T>
using Decoder = std::function<Result<T>(const nlohmann::json&)>;

Result<std::string> decode_string(const nlohmann::json& value);
Result<bool> decode_bool(const nlohmann::json& value);
Result<std::uint32_t> decode_u32(const nlohmann::json& value);

// The reader's message with every quoted rejected value left out ("invalid type: integer,
// expected a string"); key and type names stay.
std::string without_values(std::string_view reader_message);

// Argument extraction with the shell's texts. Reading stops at the first failure; after
// one, ok() is false and rejection() holds the text to answer.
class CommandArgs {
 public:
  explicit CommandArgs(const CommandContext& context);

  template <class T>
  T required(std::string_view key, const Decoder<T>& decode) {
    std::optional<T> value;
    if (const nlohmann::json* raw = find(key, true)) value = read(key, *raw, decode);
    return value ? std::move(*value) : T{};
  }
  // Absent and null both read as not given.
  template <class T>
  std::optional<T> optional(std::string_view key, const Decoder<T>& decode) {
    const nlohmann::json* raw = find(key, false);
    if (!raw || raw->is_null()) return std::nullopt;
    return read(key, *raw, decode);
  }

  bool ok() const { return !failure_; }
  Reply rejection() const { return Reply::rejection(failure_.value_or("")); }

 private:
  const nlohmann::json* find(std::string_view key, bool required);
  template <class T>
  std::optional<T> read(std::string_view key, const nlohmann::json& raw, const Decoder<T>& decode) {
    if (failure_) return std::nullopt;
    auto value = decode(raw);
    if (!value) {
      fail_invalid(key, value.error().message);
      return std::nullopt;
    }
    return std::move(*value);
  }
  void fail_invalid(std::string_view key, std::string_view reader_message);

  const shell::Call& call_;
  std::optional<std::string> failure_;
};

using CommandFn = std::function<Reply(CommandContext&)>;

class CommandTable {
 public:
  void add(std::string name, CommandFn fn);
  const CommandFn* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

 private:
  std::map<std::string, CommandFn, std::less<>> commands_;
};

// The answer of a command whose part of the application is not built yet.
Reply not_available(CommandContext& context);
// The answer of a command that needs AppState before setup registered it (the shell's text).
Reply state_missing(const CommandContext& context);

}  // namespace tarnwell
