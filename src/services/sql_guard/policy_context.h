// The per-pass context of the import safety policy with its bookkeeping, and the verdicts and
// effects of a statement.
#pragma once

#include "services/sql_guard/client_charsets.h"
#include "services/sql_guard/tokenizer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwell::sql_guard {

enum class ObjectKind { table, view, procedure, function, trigger, event };
std::string_view object_kind_word(ObjectKind kind);

using ObjectRef = std::pair<ObjectKind, std::string>;

struct PolicyOptions {
  std::string target_schema;
  std::string source_schema;
  std::string sql_mode;
  uint32_t server_version = 0;
  bool mariadb = false;
  bool disable_events = false;
  // The source server compares database names without regard to letter case
  // (lower_case_table_names is not 0), so `SHOP`.t in a body meant the source `shop`.
  bool source_names_case_insensitive = false;
  // How that server folds a name (it lower-cases every letter, not only ASCII ones); ASCII
  // lower-casing when unset.
  std::function<std::string(std::string_view)> fold_name;
};

struct PolicyContext {
  PolicyOptions options;
  std::vector<ObjectRef> created_objects;
  std::set<ObjectRef> created_registry;
  std::string current_sql_mode;
  std::map<std::string, std::string> saved_sql_modes;
  bool no_backslash_escapes = false;
  bool ansi_quotes = false;
  uint64_t statements_allowed = 0;
  uint64_t statements_skipped = 0;
  std::map<std::string, uint64_t> rows_by_table;
  std::map<std::string, uint64_t> skipped_by_reason;
  uint64_t definers_rewritten = 0;
  uint64_t events_disabled = 0;
  // Names qualified with the source schema inside view, trigger, routine and event bodies that
  // were pointed at the target, and how many objects held them.
  uint64_t source_references_rewritten = 0;
  uint64_t objects_with_source_references = 0;
  // Objects whose body names the source schema inside a string literal (dynamic SQL), which
  // cannot be rewritten safely; the caller warns about each.
  std::vector<ObjectRef> source_names_in_strings;
  // Objects that name the source where the statement could not be read far enough to tell
  // whether it is a schema there; left as written, and the caller warns about each.
  std::vector<ObjectRef> source_names_undecided;

  // User variables that hold a copy of @@character_set_client.
  std::set<std::string> saved_client_charsets;
  // The session's character_set_client at this point of the dump (the importer's session
  // starts with utf8mb4), and the values the user variables above hold.
  std::string client_charset = "utf8mb4";
  // How the server's lexer reads each byte in that set; every reader of the text follows it.
  const LexBytes* lex = &lex_bytes("utf8mb4");
  std::map<std::string, std::string> saved_client_charset_values;
  // User variables that hold a copy of the session's @@system_versioning_insert_history.
  std::set<std::string> saved_insert_history;
  // For each table, the triggers this import created on it that still exist.
  std::map<std::string, std::vector<std::string>> triggers_by_table;

  // Asked while a long statement is normalised and tokenised; when it answers true the statement
  // is refused with kCancelledMessage and the caller stops.
  std::function<bool()> cancelled;

  // Reused between statements so that checking allocates little.
  std::vector<Token> tokens;
  std::string raw_head;  // the start of the statement as read, for a refusal's excerpt
};

struct Rejection {
  std::string message;
  std::string excerpt;
  uint64_t line = 0;

  std::string display() const;
};

struct NoEffect {};
struct Created {
  ObjectKind kind;
  std::string name;
  std::string trigger_table;  // for a trigger: the table it fires on
};
struct Dropped {
  std::vector<ObjectRef> objects;
};
struct Inserted {
  std::string table;
  uint64_t rows = 0;
};
using StatementEffect = std::variant<NoEffect, Created, Dropped, Inserted>;

struct Allow {
  std::string text;
  StatementEffect effect;
};
struct Skip {
  std::string reason;
};
using Verdict = std::variant<Allow, Skip, Rejection>;

PolicyContext new_policy_context(PolicyOptions options);

struct SqlModeFlags {
  bool no_backslash_escapes = false;
  bool ansi_quotes = false;
};
SqlModeFlags parse_sql_mode_flags(std::string_view text);

void apply_effect(PolicyContext& context, const StatementEffect& effect);
void count_skipped(PolicyContext& context, const std::string& reason);

// The log lines of a pass's source references: the summary of the rewrites (nothing when there
// were none), the warning for one object that names the source inside a string, the one for an
// object that names it where its meaning could not be told, and all the warnings of a pass.
std::optional<std::string> source_reference_summary(const PolicyContext& context);
std::string source_name_in_string_warning(const PolicyContext& context, const ObjectRef& object);
std::string source_name_undecided_warning(const PolicyContext& context, const ObjectRef& object);
std::vector<std::string> source_reference_warnings(const PolicyContext& context);

// The excerpt a rejection shows of a statement text, made from its first kExcerptBytes bytes.
inline constexpr size_t kExcerptBytes = 160;
std::string make_excerpt(std::string_view text);

}  // namespace tarnwell::sql_guard
