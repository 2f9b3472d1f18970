/*
 * Runs named commands: the dispatcher looks up the handler for a call, gives it a thread of its
 * own and settles the call's responder with the reply. Handlers take their arguments through
 * CommandArgs, which stops looking once a failure is recorded, and the decode functions turn a
 * JSON value into a typed one or a validation error. The registry's state is fetched when a call
 * is dispatched, so a call that arrives before manage has stored one carries a null pointer.
 */
#include "lib/dispatch.h"

#include "util/log.h"

#include <fmt/format.h>

#include <limits>
#include <thread>

namespace tarnwell {

namespace {

constexpr std::string_view kTarget = "tarnwell_lib::lib::dispatch";

std::string_view json_type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// Names the JSON type and not the value: 5 where text is needed gives "invalid type: number,
// expected a string". A number out of range also reads as "number".
AppError wrong_type(const nlohmann::json& value, std::string_view expected) {
  return app_error_from_string(ErrorKind::validation, fmt::format("invalid type: {}, expected {}",
                                                                  json_type_name(value), expected));
}

}  // namespace

// The first state that is not null stays for good; a later one is dropped.
void StateRegistry::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lock(mutex_);
  if (!state_) state_ = std::move(state);
}

// Copies the pointer under the lock, so the caller shares ownership and can use the state after
// the lock is released.
std::shared_ptr<AppState> StateRegistry::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

Result<std::string> decode_string(const nlohmann::json& value) {
  if (!value.is_string()) return wrong_type(value, "a string");
  return value.get<std::string>();
}

Result<bool> decode_bool(const nlohmann::json& value) {
  if (!value.is_boolean()) return wrong_type(value, "a boolean");
  return value.get<bool>();
}

// The library's is_number_integer is also true for unsigned values, so the two storage forms are
// told apart first. 9223372036854775807 passes and 9223372036854775808 is refused, as is a float
// such as 1.0.
Result<std::int64_t> decode_i64(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  return wrong_type(value, "a 64-bit signed integer");
}

Result<std::uint32_t> decode_u32(const nlohmann::json& value) {
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  }
  // Accepts a non-negative value held in signed form; -1 falls through to the error, as does
  // 4294967296 in either form.
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= 0 &&
      value.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(value.get<std::int64_t>());
  }
  return wrong_type(value, "a 32-bit unsigned integer");
}

CommandArgs::CommandArgs(const CommandContext& context) : call_(context.call) {}

// Null means either an absent optional key or a failure, and failure_ tells which. A key whose
// value is JSON null counts as found.
const nlohmann::json* CommandArgs::find(std::string_view key, bool required) {
  if (failure_) return nullptr;
  // A bytes payload has no keys, so even an optional lookup fails here.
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

// Replaces whatever failure was recorded before.
void CommandArgs::fail_invalid(std::string_view key, std::string_view reader_message) {
  failure_ =
      fmt::format("invalid args `{}` for command `{}`: {}", key, call_.command, reader_message);
}

void CommandTable::add(std::string name, CommandFn fn) {
  commands_.insert_or_assign(std::move(name), std::move(fn));
}

// The pointer refers to the function inside the table, so the table must outlive its use.
const CommandFn* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

Reply not_available(CommandContext&) {
  return Reply::failure(app_error_from_str(ErrorKind::internal, "not available yet"));
}

Dispatcher::Dispatcher(CommandTable table, shell::Shell& shell, const StateRegistry& states)
    : table_(std::make_shared<const CommandTable>(std::move(table))),
      shell_(shell),
      states_(states) {}

// False means only that no command has this name, and the responder is then left unsettled here.
// True means the command was started, not that it succeeded. The shell is held by reference, so it
// must outlive the running threads.
bool Dispatcher::operator()(shell::Call call) const {
  const CommandFn* fn = table_->find(call.command);
  if (!fn) return false;
  // One thread per call: a command that waits on a slow server never delays another one. The
  // table is shared with the task so it outlives the dispatcher if the loop ends first.
  std::thread([table = table_, fn, &shell = shell_, state = states_.get(),
               call = std::move(call)]() mutable {
    CommandContext context{call, shell, std::move(state)};
    Reply reply;
    try {
      reply = (*fn)(context);
    } catch (const std::exception& e) {
      log::error(kTarget, "command failed unexpectedly", {{"command", call.command}});
      reply = Reply::failure(app_error_from_string(ErrorKind::internal, e.what()));
    }
    // Value and error both travel in reply.value; ok alone picks the way out.
    if (reply.ok) {
      call.responder.resolve(std::move(reply.value));
    } else {
      call.responder.reject(std::move(reply.value));
    }
  }).detach();
  return true;
}

}  // namespace tarnwell
