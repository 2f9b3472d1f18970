// The rules of the import safety policy, one per first keyword. Each gets the context and the
// normalised, tokenised statement and decides; check_statement (sql_guard/sql_guard) adds the line
// and excerpt to a refusal and fills in the text of an allowed statement.
#pragma once

#include "services/sql_guard/policy_context.h"
#include "services/sql_guard/rule_helpers.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwell::sql_guard {

// A name of the statement as the server's catalogue holds it: read in the client character set
// in force. The registry and the effects hold names in that form.
std::string catalogue_name(const PolicyContext& context, const std::string& name);
bool registry_contains(const PolicyContext& context, ObjectKind kind, const std::string& name);
std::optional<std::string> check_schema(const PolicyContext& context,
                                        const std::optional<std::string>& schema);

struct Reject {
  std::string message;
};
// An Allow with an empty text executes the normalised text unchanged.
using RuleVerdict = std::variant<Allow, Skip, Reject>;

RuleVerdict check_set(PolicyContext& context, const Statement& s);
RuleVerdict check_insert(PolicyContext& context, const Statement& s);
RuleVerdict check_drop(PolicyContext& context, const Statement& s);
RuleVerdict check_alter(PolicyContext& context, const Statement& s);
RuleVerdict check_create(PolicyContext& context, const Statement& s);
RuleVerdict check_create_index(PolicyContext& context, const Statement& s, size_t i,
                               std::vector<TextEdit> edits);
// Why a CREATE TABLE's engine or table options are refused; name_end: the token after its name.
std::optional<std::string> check_table_options(const Statement& s, size_t name_end);
constexpr std::string_view kOracleModeRefused = "sql_mode ORACLE is not permitted during import";
// Whether the comma-separated sql_mode text holds the mode item (ASCII case ignored).
bool sql_mode_has(std::string_view text, std::string_view item);

}  // namespace tarnwell::sql_guard
