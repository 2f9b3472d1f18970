// The lexical half of the import safety policy: the statement splitter that cuts a dump into
// statements, the normaliser and tokenizer that every statement goes through, the per-pass
// policy context with its bookkeeping, and the dispatch to the rules of sql_guard/policy.
//
// The policy is only as safe as the agreement between this lexer and the server's on where
// strings and comments end, so the splitter, the normaliser and the tokenizer share one set of
// quoting rules, driven by the two sql_mode flags the context tracks.
#pragma once

#include "error.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwell::sql_guard {

// ---------------------------------------------------------------------------------------------
// Statement splitter

// Where the dump's bytes come from: a plain file, a gzip stream, memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `capacity` bytes into `buffer`; 0 at the end of the input.
  virtual Result<size_t> read(char* buffer, size_t capacity) = 0;
};

// A dump held in memory, handed out at most `max_read` bytes per read.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string data, size_t max_read = SIZE_MAX);
  Result<size_t> read(char* buffer, size_t capacity) override;

 private:
  std::string data_;
  size_t offset_ = 0;
  size_t max_read_;
};

inline constexpr uint64_t MAX_STATEMENT_BYTES = 1073741824;

struct DumpStatement {
  std::string text;
  uint64_t line = 0;
};

struct SplitError {
  enum class Kind { syntax, statement_too_large, io };
  Kind kind = Kind::syntax;
  std::string message;  // syntax: the message; io: the read error's text
  uint64_t line = 0;    // syntax: the line being read; too large: the statement's line
  uint64_t limit = 0;

  std::string display() const;
};

enum class SplitStatus { statement, end, error };

class StatementSplitter {
 public:
  StatementSplitter(std::unique_ptr<ByteSource> reader, uint64_t limit);
  StatementSplitter(StatementSplitter&&) noexcept;
  StatementSplitter& operator=(StatementSplitter&&) noexcept;
  ~StatementSplitter();

  // The next statement into `out` (its buffer is reused), the clean end of the dump, or an
  // error (then error() tells which). After end or error the caller stops.
  SplitStatus next_statement(bool no_backslash_escapes, bool ansi_quotes, DumpStatement& out);
  const SplitError& error() const;
  uint64_t bytes_consumed() const;
  bool completion_marker_seen() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

StatementSplitter new_statement_splitter(std::unique_ptr<ByteSource> reader, uint64_t limit);

// ---------------------------------------------------------------------------------------------
// Policy context, verdicts and effects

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
};

enum class TokenKind { Word, QuotedIdent, String, Number, UserVar, SysVar, Operator };

struct Token {
  // Left unset, so that the tokenizer can grow its reused vector without writing it twice.
  Token() {}
  Token(TokenKind k, uint32_t s, uint32_t e) : kind(k), start(s), end(e) {}

  TokenKind kind;
  uint32_t start;
  uint32_t end;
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

  // User variables that hold a copy of @@character_set_client.
  std::set<std::string> saved_client_charsets;
  // For each table, the triggers this import created on it that still exist.
  std::map<std::string, std::vector<std::string>> triggers_by_table;

  // Reused between statements so that checking allocates little.
  std::vector<Token> tokens;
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

struct TextEdit {
  uint32_t start;
  uint32_t end;
  std::string replacement;
};

PolicyContext new_policy_context(PolicyOptions options);

struct SqlModeFlags {
  bool no_backslash_escapes = false;
  bool ansi_quotes = false;
};
SqlModeFlags parse_sql_mode_flags(std::string_view text);

Verdict check_statement(PolicyContext& context, std::string_view text, uint64_t line);
void apply_effect(PolicyContext& context, const StatementEffect& effect);
void count_skipped(PolicyContext& context, const std::string& reason);

// ---------------------------------------------------------------------------------------------
// The normaliser and tokenizer, and helpers shared by the rules

// The excerpt a rejection shows of a statement text.
std::string make_excerpt(std::string_view text);

// Writes the text with comments removed and executable comments resolved into `out`; on
// failure returns the rejection message.
std::optional<std::string> normalize_statement(std::string_view text, const PolicyOptions& options,
                                               bool no_backslash_escapes, bool ansi_quotes,
                                               std::string& out);

// Fills `tokens` from the normalised text; on failure returns the rejection message.
std::optional<std::string> tokenize(std::string_view text, bool no_backslash_escapes,
                                    bool ansi_quotes, std::vector<Token>& tokens);

// What the rules see of one statement.
struct Statement {
  std::string_view text;  // normalised
  const std::vector<Token>& tokens;

  size_t size() const { return tokens.size(); }
  std::string_view token_text(size_t i) const {
    return text.substr(tokens[i].start, tokens[i].end - tokens[i].start);
  }
  bool is(size_t i, TokenKind kind) const { return i < tokens.size() && tokens[i].kind == kind; }
  bool is_operator(size_t i, std::string_view op) const {
    return is(i, TokenKind::Operator) && token_text(i) == op;
  }
};

std::optional<std::string> keyword_at(const Statement& s, size_t i);
bool keyword_is(const Statement& s, size_t i, std::string_view word);
std::optional<std::string> identifier_text(const Statement& s, size_t i);

struct ObjectName {
  std::optional<std::string> schema;
  std::string name;
  size_t next = 0;   // index of the token after the name
  size_t first = 0;  // index of the name's first token
};
std::optional<ObjectName> parse_object_name(const Statement& s, size_t i);

std::string quote_identifier(std::string_view name);
bool registry_contains(const PolicyContext& context, ObjectKind kind, const std::string& name);
std::optional<std::string> check_schema(const PolicyContext& context,
                                        const std::optional<std::string>& schema);
std::string apply_edits(std::string_view text, std::vector<TextEdit> edits);

}  // namespace tarnwell::sql_guard
