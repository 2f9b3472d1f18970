#include "services/sql_guard/splitter.h"

#include "services/sql_guard/scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tarnwell::sql_guard {

// ---------------------------------------------------------------------------------------------
// Byte sources

MemorySource::MemorySource(std::string data, size_t max_read)
    : data_(std::move(data)), max_read_(max_read == 0 ? 1 : max_read) {}

Result<size_t> MemorySource::read(char* buffer, size_t capacity) {
  size_t n = std::min({capacity, max_read_, data_.size() - offset_});
  std::memcpy(buffer, data_.data() + offset_, n);
  offset_ += n;
  return n;
}

// ---------------------------------------------------------------------------------------------
// Statement splitter
//
// The dump is scanned in blocks rather than lines, so that a line without a line feed never
// has to be held whole: the bytes gathered for the pending statement are checked against the
// limit at every line end, at every block end and before every result. Line-based rules (line
// numbers, the checks at a statement boundary, dropping what lies between statements) are
// applied at the line feeds as the scan passes them.

std::string SplitError::display() const {
  switch (kind) {
    case Kind::syntax:
      return fmt::format("line {}: {}", line, message);
    case Kind::statement_too_large:
      return fmt::format(
          "statement starting at line {} exceeds the maximum statement size of {} bytes", line,
          limit);
    case Kind::io:
      return fmt::format("I/O error while reading the dump: {}", message);
    case Kind::cancelled:
      return "the pass over the dump was cancelled";
  }
  return message;
}

namespace {

enum class Lex { normal, single_quote, double_quote, backtick, line_comment, block_comment };

constexpr size_t kBlockBytes = 256 * 1024;
constexpr std::string_view kCompletionMarker = "-- Dump completed";

}  // namespace

struct StatementSplitter::State {
  std::unique_ptr<ByteSource> reader;
  uint64_t limit;

  std::vector<char> buf = std::vector<char>(kBlockBytes);
  size_t pos = 0;
  size_t end = 0;
  uint64_t base = 0;  // offset in the dump of buf[0]
  bool eof = false;

  std::string delimiter = ";";
  StatementText gathered;  // bytes of the pending text before `seg`
  size_t seg = 0;          // start in buf of gathered bytes not yet copied out
  uint64_t line_number = 0;
  uint64_t statement_line = 1;
  bool at_line_start = true;
  bool in_exec = false;
  bool pending = false;
  bool marker_seen = false;
  Lex lex = Lex::normal;
  size_t scalar_until = 0;  // after a block that needed a closer look, bytes go one by one
  SplitError error;
  std::function<bool()> cancelled;

  State(std::unique_ptr<ByteSource> r, uint64_t l) : reader(std::move(r)), limit(l) {}

  uint64_t gathered_size() const { return gathered.size() + (pos - seg); }

  SplitStatus fail(SplitError::Kind kind, std::string message, uint64_t line) {
    error = SplitError{kind, std::move(message), line, limit};
    return SplitStatus::error;
  }
  SplitStatus too_large() {
    return fail(SplitError::Kind::statement_too_large, {}, pending ? statement_line : line_number);
  }
  // A syntax error found at `pos`; a limit crossed before it comes first.
  SplitStatus syntax(std::string_view message) {
    if (gathered_size() > limit) return too_large();
    return fail(SplitError::Kind::syntax, std::string(message), line_number);
  }

  // Makes at least `n` bytes from `pos` available, unless the dump ends first. Returns false
  // only on a read error.
  bool ensure(size_t n) {
    if (end - pos >= n) return true;
    gathered.append(buf.data() + seg, pos - seg);
    std::memmove(buf.data(), buf.data() + pos, end - pos);
    base += pos;
    end -= pos;
    scalar_until = scalar_until > pos ? scalar_until - pos : 0;
    pos = seg = 0;
    if (buf.size() < n) buf.resize(n);
    while (end < n && !eof) {
      if (cancelled && cancelled()) {
        fail(SplitError::Kind::cancelled, {}, line_number);
        return false;
      }
      auto got = reader->read(buf.data() + end, buf.size() - end);
      if (!got) {
        fail(SplitError::Kind::io, got.error().message, line_number);
        return false;
      }
      if (*got == 0) eof = true;
      end += *got;
    }
    return true;
  }
  size_t available() const { return end - pos; }

  void mark_content() {
    if (!pending) {
      pending = true;
      statement_line = line_number;
    }
  }

  // After the line feed at pos - 1. Returns false when the limit is crossed.
  bool line_end() {
    at_line_start = true;
    if (!pending && lex == Lex::normal && !in_exec) {
      if (gathered_size() - 1 > limit) return false;
      gathered.clear();
      seg = pos;
      return true;
    }
    return gathered_size() <= limit;
  }

  SplitStatus at_end();
  // Checks at a statement boundary; true when the line was a directive and is consumed.
  std::optional<SplitStatus> boundary_line(bool& directive);
  SplitStatus next(bool nbe, bool ansi, const LexBytes& bytes, DumpStatement& out);
};

SplitStatus StatementSplitter::State::at_end() {
  if (gathered_size() > limit) return too_large();
  switch (lex) {
    case Lex::single_quote:
    case Lex::double_quote:
    case Lex::backtick:
    case Lex::block_comment:
      return syntax("unexpected end of dump inside a string or comment");
    default:
      break;
  }
  if (in_exec) return syntax("unexpected end of dump inside an executable comment");
  if (pending)
    return syntax("the dump ends with an unterminated statement (the export may be truncated)");
  return SplitStatus::end;
}

std::optional<SplitStatus> StatementSplitter::State::boundary_line(bool& directive) {
  directive = false;
  if (!ensure(kCompletionMarker.size())) return SplitStatus::error;
  if (available() >= kCompletionMarker.size() &&
      std::memcmp(buf.data() + pos, kCompletionMarker.data(), kCompletionMarker.size()) == 0) {
    marker_seen = true;
  }

  // Leading whitespace, then the keyword, then whitespace or the end of the line.
  size_t k = 0;
  for (;;) {
    if (!ensure(k + 1)) return SplitStatus::error;
    if (available() <= k || k > limit) return std::nullopt;
    char c = buf[pos + k];
    if (c == '\n' || !is_space(static_cast<unsigned char>(c))) break;
    ++k;
  }
  static constexpr std::string_view kKeyword = "delimiter";
  if (!ensure(k + kKeyword.size() + 1)) return SplitStatus::error;
  if (available() < k + kKeyword.size()) return std::nullopt;
  for (size_t i = 0; i < kKeyword.size(); ++i) {
    if (ascii_lower(buf[pos + k + i]) != kKeyword[i]) return std::nullopt;
  }
  if (available() > k + kKeyword.size() &&
      !is_space(static_cast<unsigned char>(buf[pos + k + kKeyword.size()]))) {
    return std::nullopt;
  }

  directive = true;
  // Every byte of the line counts against the limit, or a line that never ends would be read
  // forever.
  const uint64_t line_start = base + pos;
  auto over_limit = [&] { return base + pos - line_start > limit; };
  pos += k + kKeyword.size();
  // Whitespace up to the new delimiter; the line feed ends the line.
  for (;;) {
    seg = pos;  // a directive line is never gathered
    if (over_limit()) return too_large();
    if (!ensure(1)) return SplitStatus::error;
    if (available() == 0 || buf[pos] == '\n') {
      return fail(SplitError::Kind::syntax, "DELIMITER directive without a delimiter", line_number);
    }
    if (!is_space(static_cast<unsigned char>(buf[pos]))) break;
    ++pos;
  }
  std::string value;
  for (;;) {
    seg = pos;  // a directive line is never gathered
    if (!ensure(1)) return SplitStatus::error;
    if (available() == 0 || is_space(static_cast<unsigned char>(buf[pos]))) break;
    value.push_back(buf[pos++]);
    if (over_limit()) return too_large();
  }
  if (value.find_first_of("\"'\\`") != std::string::npos) {
    return fail(SplitError::Kind::syntax, "unsupported DELIMITER value", line_number);
  }
  delimiter = std::move(value);
  // The rest of the line is ignored.
  for (;;) {
    seg = pos;  // a directive line is never gathered
    if (over_limit()) return too_large();
    if (!ensure(1)) return SplitStatus::error;
    if (available() == 0) break;
    const char* lf = static_cast<const char*>(std::memchr(buf.data() + pos, '\n', available()));
    if (lf) {
      pos = static_cast<size_t>(lf - buf.data());
      if (over_limit()) return too_large();
      ++pos;
      at_line_start = true;
      break;
    }
    pos = end;
  }
  gathered.clear();
  seg = pos;
  return std::nullopt;
}

SplitStatus StatementSplitter::State::next(bool nbe, bool ansi, const LexBytes& bytes,
                                           DumpStatement& out) {
  // Nothing is gathered between statements: the statement is gathered in the caller's block.
  gathered.swap(out.text);
  gathered.clear();
  const bool squote_escapes = !nbe;
  const bool dquote_escapes = !nbe && !ansi;
  for (;;) {
    if (pos == end) {
      if (gathered_size() > limit) return too_large();
      if (!ensure(1)) return SplitStatus::error;
      if (available() == 0) return at_end();
    }
    if (at_line_start) {
      at_line_start = false;
      ++line_number;
      if (lex == Lex::normal && !in_exec && !pending) {
        bool directive = false;
        if (auto status = boundary_line(directive)) return *status;
        if (directive) continue;
      }
      if (pos == end) continue;
    }

    const char* data = buf.data();
    if (end - pos >= 64 && pos >= scalar_until && !in_exec &&
        (lex == Lex::single_quote || (lex == Lex::normal && pending))) {
      bool in_string = lex == Lex::single_quote;
      while (end - pos >= 64) {
        QuotedBlock block = classify_block(data + pos, in_string, squote_escapes, delimiter[0]);
        if (!block.plain) {
          scalar_until = pos + 64;
          break;
        }
        pos += 64;
        in_string = block.ends_in_string;
        if (block.line_feeds) {
          // Few bits to count: one by one beats the library call that a population count
          // becomes on the baseline instruction set.
          for (uint64_t feeds = block.line_feeds << 1; feeds; feeds &= feeds - 1) ++line_number;
          if (gathered_size() > limit) return too_large();
          if (block.line_feeds >> 63) {
            at_line_start = true;
            break;
          }
        }
      }
      lex = in_string ? Lex::single_quote : Lex::normal;
      if (pos == end || at_line_start) continue;
    }
    switch (lex) {
      case Lex::single_quote:
      case Lex::double_quote:
      case Lex::backtick: {
        const char quote = lex == Lex::single_quote ? '\'' : lex == Lex::double_quote ? '"' : '`';
        const bool escapes = lex == Lex::single_quote   ? squote_escapes
                             : lex == Lex::double_quote ? dquote_escapes
                                                        : false;
        const char* hit = escapes ? find_any<3>(data + pos, data + end, {quote, '\\', '\n'})
                                  : find_any<2>(data + pos, data + end, {quote, '\n'});
        pos = static_cast<size_t>(hit - data);
        if (pos == end) continue;
        char c = data[pos];
        if (c == '\n') {
          ++pos;
          if (!line_end()) return too_large();
        } else if (c == '\\') {
          if (!ensure(2)) return SplitStatus::error;
          if (available() < 2) {
            ++pos;
            continue;
          }
          pos += 2;
          if (buf[pos - 1] == '\n' && !line_end()) return too_large();
        } else {
          if (!ensure(2)) return SplitStatus::error;
          if (available() >= 2 && buf[pos + 1] == quote) {
            pos += 2;
          } else {
            ++pos;
            lex = Lex::normal;
          }
        }
        continue;
      }
      case Lex::line_comment: {
        const char* lf = static_cast<const char*>(std::memchr(data + pos, '\n', end - pos));
        if (!lf) {
          pos = end;
          continue;
        }
        pos = static_cast<size_t>(lf - data) + 1;
        lex = Lex::normal;
        if (!line_end()) return too_large();
        continue;
      }
      case Lex::block_comment: {
        const char* hit = find_any<2>(data + pos, data + end, {'*', '\n'});
        pos = static_cast<size_t>(hit - data);
        if (pos == end) continue;
        if (*hit == '\n') {
          ++pos;
          if (!line_end()) return too_large();
          continue;
        }
        if (!ensure(2)) return SplitStatus::error;
        if (available() >= 2 && buf[pos + 1] == '/') {
          pos += 2;
          lex = Lex::normal;
        } else {
          ++pos;
        }
        continue;
      }
      case Lex::normal:
        break;
    }

    // Normal text: skip to the next byte that can matter.
    if (pending) {
      const char* hit = find_any<9>(data + pos, data + end,
                                    {'\n', '\'', '"', '`', '#', '-', '/', '*', delimiter[0]});
      pos = static_cast<size_t>(hit - data);
      if (pos == end) continue;
    }
    char c = data[pos];
    if (c == delimiter[0]) {
      if (!ensure(delimiter.size())) return SplitStatus::error;
      if (available() >= delimiter.size() &&
          std::memcmp(buf.data() + pos, delimiter.data(), delimiter.size()) == 0) {
        if (in_exec) {
          return syntax("statement delimiter inside an executable comment is not supported");
        }
        if (gathered_size() > limit) return too_large();
        gathered.append(buf.data() + seg, pos - seg);
        pos += delimiter.size();
        seg = pos;
        if (pending) {
          pending = false;
          out.line = statement_line;
          out.text.swap(gathered);
          return SplitStatus::statement;
        }
        gathered.clear();
        continue;
      }
    }
    switch (c) {
      case '\n':
        ++pos;
        if (!line_end()) return too_large();
        continue;
      case '#':
        lex = Lex::line_comment;
        ++pos;
        continue;
      case '-':
        if (!ensure(3)) return SplitStatus::error;
        if (available() >= 2 && buf[pos + 1] == '-' &&
            (available() == 2 ||
             bytes.opens_comment_after_dashes(static_cast<unsigned char>(buf[pos + 2])))) {
          lex = Lex::line_comment;
          pos += 2;
          continue;
        }
        break;
      case '/':
        if (!ensure(4)) return SplitStatus::error;
        if (available() >= 2 && buf[pos + 1] == '*') {
          bool exec = (available() >= 3 && buf[pos + 2] == '!') ||
                      (available() >= 4 && buf[pos + 2] == 'M' && buf[pos + 3] == '!');
          if (exec) {
            if (in_exec) return syntax("nested executable comment");
            in_exec = true;
            mark_content();
            pos += 2;
            continue;
          }
          // Inside an executable comment the server reads a plain comment up to its first
          // "*/", and the executable comment goes on after it.
          lex = Lex::block_comment;
          pos += 2;
          continue;
        }
        break;
      case '*':
        if (in_exec) {
          if (!ensure(2)) return SplitStatus::error;
          if (available() >= 2 && buf[pos + 1] == '/') {
            in_exec = false;
            pos += 2;
            continue;
          }
        }
        break;
      case '\'':
        lex = Lex::single_quote;
        break;
      case '"':
        lex = Lex::double_quote;
        break;
      case '`':
        lex = Lex::backtick;
        break;
      default:
        if (bytes.space(static_cast<unsigned char>(c))) {
          ++pos;
          continue;
        }
        break;
    }
    mark_content();
    ++pos;
  }
}

StatementSplitter::StatementSplitter(std::unique_ptr<ByteSource> reader, uint64_t limit)
    : state_(std::make_unique<State>(std::move(reader), limit)) {}
StatementSplitter::StatementSplitter(StatementSplitter&&) noexcept = default;
StatementSplitter& StatementSplitter::operator=(StatementSplitter&&) noexcept = default;
StatementSplitter::~StatementSplitter() = default;

SplitStatus StatementSplitter::next_statement(bool no_backslash_escapes, bool ansi_quotes,
                                              const LexBytes& lex, DumpStatement& out) {
  return state_->next(no_backslash_escapes, ansi_quotes, lex, out);
}
const SplitError& StatementSplitter::error() const {
  return state_->error;
}
void StatementSplitter::set_cancel_check(std::function<bool()> cancelled) {
  state_->cancelled = std::move(cancelled);
}
uint64_t StatementSplitter::bytes_consumed() const {
  return state_->base + state_->pos;
}
bool StatementSplitter::completion_marker_seen() const {
  return state_->marker_seen;
}

StatementSplitter new_statement_splitter(std::unique_ptr<ByteSource> reader, uint64_t limit) {
  return StatementSplitter(std::move(reader), limit);
}

}  // namespace tarnwell::sql_guard
