/*
 * Answers the commands for trusted host keys. Trusting and removing share one argument reader,
 * which wants host, port and fingerprint together. Trusting goes through the SSH manager, while
 * listing and removing work directly on the database.
 */
#include "commands/ssh_commands.h"

#include "commands/app_state.h"
#include "commands/command.h"
#include "services/ssh/ssh_manager.h"
#include "util/json.h"

namespace tarnwell {

namespace {

// The limit 0xffff makes the narrowing cast lossless: 65535 passes, 65536 is an error.
Result<std::uint16_t> decode_u16(const nlohmann::json& value) {
  TW_TRY(auto number, json_read::read_unsigned(value, 0xffff, "u16"));
  return static_cast<std::uint16_t>(number);
}

struct HostKeyArgs {
  std::string host;
  std::uint16_t port = 0;
  std::string fingerprint;
};

// Reads all three arguments before looking at ok(). An empty result means that args holds the
// rejection, which the caller must return; the fields read so far are not to be used.
std::optional<HostKeyArgs> read_host_key_args(CommandArgs& args) {
  HostKeyArgs read;
  read.host = args.required<std::string>("host", decode_string);
  read.port = args.required<std::uint16_t>("port", decode_u16);
  read.fingerprint = args.required<std::string>("fingerprint", decode_string);
  if (!args.ok()) return std::nullopt;
  return read;
}

}  // namespace

Reply trust_host_key_command(CommandContext& context) {
  CommandArgs args(context);
  auto key = read_host_key_args(args);
  if (!key) return args.rejection();
  if (!context.state) return state_missing(context);
  // The fingerprint goes along with host and port, so the caller states which key it means rather
  // than accepting whatever the host has.
  return reply_from(trust_host_key(*context.state->ssh, key->host, key->port, key->fingerprint),
                    presented_host_key_value);
}

Reply list_trusted_host_keys_command(CommandContext& context) {
  if (!context.state) return state_missing(context);
  return reply_from(list_trusted_host_keys(*context.state->db),
                    [](const std::vector<TrustedHostKey>& keys) {
                      nlohmann::ordered_json list = nlohmann::ordered_json::array();
                      for (const TrustedHostKey& key : keys) {
                        list.push_back(trusted_host_key_to_json(key));
                      }
                      return list;
                    });
}

Reply remove_trusted_host_key_command(CommandContext& context) {
  CommandArgs args(context);
  auto key = read_host_key_args(args);
  if (!key) return args.rejection();
  if (!context.state) return state_missing(context);
  auto removed =
      remove_trusted_host_key(*context.state->db, key->host, key->port, key->fingerprint);
  // The status has no value to convert, so success is answered as null.
  if (!removed) return Reply::failure(removed.error());
  return Reply::success(nullptr);
}

}  // namespace tarnwell
