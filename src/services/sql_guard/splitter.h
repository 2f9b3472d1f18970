// The statement splitter of the import safety policy: cuts a dump, read in blocks from a
// ByteSource, into statements.
#pragma once

#include "error.h"
#include "services/sql_guard/client_charsets.h"
#include "services/sql_guard/statement_text.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarnwell::sql_guard {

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
  StatementText text;
  uint64_t line = 0;
};

struct SplitError {
  enum class Kind { syntax, statement_too_large, io, cancelled };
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

  // The next statement into `out`, gathered in the block `out.text` holds (a caller that keeps
  // the text moves it away), the clean end of the dump, or an error (then error() tells which).
  // After end or error the caller stops. The sql_mode flags and the bytes of the client
  // character set are those in force where the statement starts: the policy context's after
  // the statements before it, since the dump changes them with statements of its own.
  SplitStatus next_statement(bool no_backslash_escapes, bool ansi_quotes, const LexBytes& lex,
                             DumpStatement& out);
  const SplitError& error() const;
  // Asked before every read, so that a pass stops inside a statement of any size; when it
  // answers true the split ends with a cancelled error.
  void set_cancel_check(std::function<bool()> cancelled);
  uint64_t bytes_consumed() const;
  bool completion_marker_seen() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

StatementSplitter new_statement_splitter(std::unique_ptr<ByteSource> reader, uint64_t limit);

}  // namespace tarnwell::sql_guard
