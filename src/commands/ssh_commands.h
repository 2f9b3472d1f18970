// The trusted host-key commands: trust a key a server recently presented, list the trusted
// keys, remove one.
#pragma once

namespace tarnwell {

struct CommandContext;
struct Reply;

Reply trust_host_key_command(CommandContext& context);
Reply list_trusted_host_keys_command(CommandContext& context);
Reply remove_trusted_host_key_command(CommandContext& context);

}  // namespace tarnwell
