#include "services/sql_guard/policy_context.h"

#include "services/sql_guard/rules.h"
#include "services/sql_guard/scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tarnwell::sql_guard {

namespace {

bool is_space(unsigned char c) {
  return c == ' ' || (c >= 9 && c <= 13);
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

}  // namespace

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
  std::string gathered;  // bytes of the pending text before `seg`
  size_t seg = 0;        // start in buf of gathered bytes not yet copied out
  uint64_t line_number = 0;
  uint64_t statement_line = 1;
  bool at_line_start = true;
  bool in_exec = false;
  bool pending = false;
  bool marker_seen = false;
  Lex lex = Lex::normal;
  size_t scalar_until = 0;  // after a block that needed a closer look, bytes go one by one
  SplitError error;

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
  SplitStatus next(bool nbe, bool ansi, DumpStatement& out);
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
  pos += k + kKeyword.size();
  // Whitespace up to the new delimiter; the line feed ends the line.
  for (;;) {
    seg = pos;  // a directive line is never gathered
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
    if (value.size() > limit) return too_large();
  }
  if (value.find_first_of("\"'\\`") != std::string::npos) {
    return fail(SplitError::Kind::syntax, "unsupported DELIMITER value", line_number);
  }
  delimiter = std::move(value);
  // The rest of the line is ignored.
  for (;;) {
    seg = pos;  // a directive line is never gathered
    if (!ensure(1)) return SplitStatus::error;
    if (available() == 0) break;
    const char* lf = static_cast<const char*>(std::memchr(buf.data() + pos, '\n', available()));
    if (lf) {
      pos = static_cast<size_t>(lf - buf.data()) + 1;
      at_line_start = true;
      break;
    }
    pos = end;
  }
  gathered.clear();
  seg = pos;
  return std::nullopt;
}

SplitStatus StatementSplitter::State::next(bool nbe, bool ansi, DumpStatement& out) {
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
          gathered.clear();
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
            (available() == 2 || static_cast<unsigned char>(buf[pos + 2]) <= 32)) {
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
          if (in_exec) return syntax("comment nested inside an executable comment");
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
        if (is_space(static_cast<unsigned char>(c))) {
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
                                              DumpStatement& out) {
  return state_->next(no_backslash_escapes, ansi_quotes, out);
}
const SplitError& StatementSplitter::error() const {
  return state_->error;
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

// ---------------------------------------------------------------------------------------------
// Normaliser and tokenizer

namespace {

// Index just past the closing `quote` of a quoted run whose text continues at `j`, or npos.
size_t quoted_end_from(std::string_view text, size_t j, char quote, bool escapes) {
  const char* data = text.data();
  const char* end = data + text.size();
  // 64 bytes at a time while they last: the quotes that no backslash escapes, of which a
  // doubled one stays inside.
  while (text.size() - j >= 64) {
    const Block64 block(data + j);
    const uint64_t backslashes = escapes ? block.eq('\\') : 0;
    bool overflow = false;
    const uint64_t escaped = backslashes ? escaped_bytes(backslashes, overflow) : 0;
    uint64_t quotes = block.eq(quote) & ~escaped;
    while (quotes) {
      const int k = __builtin_ctzll(quotes);
      if (k == 63) {
        if (j + 64 < text.size() && data[j + 64] == quote) break;
        return j + 64;
      }
      if (!((quotes >> (k + 1)) & 1)) return j + static_cast<size_t>(k) + 1;
      quotes &= ~(3ULL << k);
    }
    if (quotes) {
      j += 65;  // past a doubled quote that straddles the block's end
    } else if (overflow && ~backslashes) {
      j += 64 - static_cast<size_t>(__builtin_clzll(~backslashes));  // from the trailing run
    } else {
      j += 64;
    }
  }
  for (;;) {
    const char* hit =
        escapes ? find_any<2>(data + j, end, {quote, '\\'}) : find_any<1>(data + j, end, {quote});
    if (hit == end) return std::string_view::npos;
    j = static_cast<size_t>(hit - data);
    if (*hit == '\\') {
      j += 2;
      if (j > text.size()) return std::string_view::npos;
      continue;
    }
    if (j + 1 < text.size() && text[j + 1] == quote) {
      j += 2;
      continue;
    }
    return j + 1;
  }
}

// Index just past the closing quote of the quoted run opening at `i`, or npos.
size_t quoted_end(std::string_view text, size_t i, bool escapes) {
  return quoted_end_from(text, i + 1, text[i], escapes);
}

bool quote_escapes(char quote, bool nbe, bool ansi) {
  if (quote == '`' || nbe) return false;
  return quote == '\'' || !ansi;
}

// What the tokenizer asks of a byte, answered by one table lookup.
enum ByteClass : uint8_t {
  kNameByte = 1,   // letters, digits, '$', '_' and every byte from 128 up
  kNameOrDot = 2,  // a name byte or '.'
  kNumeric = 4,    // digits, '.', 'e' and 'E': a number made of these alone is plain
  kSpaceByte = 8,
};

constexpr std::array<uint8_t, 256> kByteClasses = [] {
  std::array<uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    bool name = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '$' || c == '_' || c >= 128;
    uint8_t bits = 0;
    if (name) bits |= kNameByte | kNameOrDot;
    if (c == '.') bits |= kNameOrDot | kNumeric;
    if ((c >= '0' && c <= '9') || c == 'e' || c == 'E') bits |= kNumeric;
    if (c == ' ' || (c >= 9 && c <= 13)) bits |= kSpaceByte;
    classes[static_cast<size_t>(c)] = bits;
  }
  return classes;
}();

// How a token that starts with a byte is read.
enum class TokenStart : uint8_t { other, space, quote, at, digit, dot, prefix, name };

constexpr std::array<TokenStart, 256> kTokenStarts = [] {
  std::array<TokenStart, 256> starts{};
  for (int c = 0; c < 256; ++c) {
    TokenStart start = TokenStart::other;
    if (kByteClasses[static_cast<size_t>(c)] & kNameByte) start = TokenStart::name;
    if (c >= '0' && c <= '9') start = TokenStart::digit;
    // B'..', N'..' and X'..' strings.
    if (c == 'B' || c == 'N' || c == 'X' || c == 'b' || c == 'n' || c == 'x') {
      start = TokenStart::prefix;
    }
    if (c == '\'' || c == '"' || c == '`') start = TokenStart::quote;
    if (c == '@') start = TokenStart::at;
    if (c == '.') start = TokenStart::dot;
    if (kByteClasses[static_cast<size_t>(c)] & kSpaceByte) start = TokenStart::space;
    starts[static_cast<size_t>(c)] = start;
  }
  return starts;
}();

bool has_class(unsigned char c, ByteClass bit) {
  return (kByteClasses[c] & bit) != 0;
}

bool is_name_byte(unsigned char c) {
  return has_class(c, kNameByte);
}

bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::optional<std::string> normalize_statement(std::string_view text, const PolicyOptions& options,
                                               bool nbe, bool ansi, std::string& out) {
  enum class Mode { normal, included, excluded } mode = Mode::normal;
  out.clear();
  out.reserve(text.size());
  const char* data = text.data();
  const char* end = data + text.size();
  const size_t n = text.size();
  size_t i = 0;
  auto emit = [&](std::string_view bytes) {
    if (mode != Mode::excluded) out.append(bytes);
  };
  // A comment becomes a space. Right after two dashes that space would open a line comment
  // for the server where the text has none, and the server would skip what the rules checked.
  static constexpr std::string_view kDashesBeforeComment =
      "two dashes right before a comment are not supported";
  auto gap = [&] {
    if (mode == Mode::excluded) return true;
    if (out.size() >= 2 && out[out.size() - 1] == '-' && out[out.size() - 2] == '-') return false;
    out.push_back(' ');
    return true;
  };
  auto line_comment = [&](size_t from) {
    const void* lf = std::memchr(data + from, '\n', n - from);
    return lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) : n;
  };
  size_t scalar_until = 0;
  while (i < n) {
    if (mode == Mode::normal && n - i >= 64 && i >= scalar_until) {
      const size_t from = i;
      bool in_string = false;
      while (n - i >= 64) {
        QuotedBlock block = classify_block(data + i, in_string, !nbe, '"');
        if (!block.plain) break;
        i += 64;
        in_string = block.ends_in_string;
      }
      scalar_until = i + 64;
      if (in_string) {
        size_t close = quoted_end_from(text, i, '\'', !nbe);
        if (close == std::string_view::npos) return "unterminated quoted string";
        i = close;
      }
      out.append(text.substr(from, i - from));
      if (i == n) break;
    }
    const char* hit = find_any<7>(data + i, end, {'\'', '"', '`', '#', '-', '/', '*'});
    size_t j = static_cast<size_t>(hit - data);
    emit(text.substr(i, j - i));
    i = j;
    if (i == n) break;
    const char c = text[i];
    switch (c) {
      case '\'':
      case '"':
      case '`': {
        size_t close = quoted_end(text, i, quote_escapes(c, nbe, ansi));
        if (close == std::string_view::npos) return "unterminated quoted string";
        emit(text.substr(i, close - i));
        i = close;
        break;
      }
      case '#':
        if (!gap()) return std::string(kDashesBeforeComment);
        i = line_comment(i + 1);
        break;
      case '-':
        if (i + 1 < n && text[i + 1] == '-' &&
            (i + 2 == n || static_cast<unsigned char>(text[i + 2]) <= 32)) {
          if (!gap()) return std::string(kDashesBeforeComment);
          i = line_comment(i + 2);
        } else {
          emit("-");
          ++i;
        }
        break;
      case '/': {
        if (i + 1 >= n || text[i + 1] != '*') {
          emit("/");
          ++i;
          break;
        }
        const bool maria = i + 3 < n && text[i + 2] == 'M' && text[i + 3] == '!';
        if (maria || (i + 2 < n && text[i + 2] == '!')) {
          if (mode != Mode::normal) return "nested executable comment";
          size_t k = i + (maria ? 4 : 3);
          size_t digits = 0;
          uint64_t version = 0;
          while (k + digits < n && is_digit(static_cast<unsigned char>(text[k + digits]))) {
            if (digits < 7) version = version * 10 + static_cast<uint64_t>(text[k + digits] - '0');
            ++digits;
          }
          if (digits != 0 && digits != 5 && digits != 6) {
            return "unsupported executable comment version";
          }
          bool included =
              (digits == 0 || version <= options.server_version) && (!maria || options.mariadb);
          if (!gap()) return std::string(kDashesBeforeComment);
          mode = included ? Mode::included : Mode::excluded;
          i = k + digits;
          break;
        }
        if (mode != Mode::normal) return "comment nested inside an executable comment";
        const char* close = nullptr;
        for (size_t k = i + 2; k + 1 < n; ++k) {
          const void* star = std::memchr(data + k, '*', n - 1 - k);
          if (!star) break;
          k = static_cast<size_t>(static_cast<const char*>(star) - data);
          if (text[k + 1] == '/') {
            close = data + k;
            break;
          }
        }
        if (!close) return "unterminated comment";
        if (!gap()) return std::string(kDashesBeforeComment);
        i = static_cast<size_t>(close - data) + 2;
        break;
      }
      case '*':
        if (mode != Mode::normal && i + 1 < n && text[i + 1] == '/') {
          mode = Mode::normal;
          if (!gap()) return std::string(kDashesBeforeComment);
          i += 2;
        } else {
          emit("*");
          ++i;
        }
        break;
    }
  }
  if (mode != Mode::normal) return "unterminated executable comment";
  return std::nullopt;
}

namespace {

// Appends tokens to a reused vector without a capacity check per token that the compiler keeps
// out of line: the vector only ever grows by doubling its size, and is cut to what was written
// at the end.
class TokenSink {
 public:
  explicit TokenSink(std::vector<Token>& tokens) : tokens_(tokens) { tokens_.clear(); }
  ~TokenSink() { tokens_.resize(count_); }
  TokenSink(const TokenSink&) = delete;
  TokenSink& operator=(const TokenSink&) = delete;

  void push(TokenKind kind, size_t start, size_t stop) {
    if (count_ == tokens_.size()) [[unlikely]]
      grow();
    tokens_[count_++] = Token{kind, static_cast<uint32_t>(start), static_cast<uint32_t>(stop)};
  }
  bool empty() const { return count_ == 0; }
  TokenKind last_kind() const { return tokens_[count_ - 1].kind; }

 private:
  [[gnu::noinline]] void grow() { tokens_.resize(std::max<size_t>(64, 2 * tokens_.size())); }

  std::vector<Token>& tokens_;
  size_t count_ = 0;
};

}  // namespace

std::optional<std::string> tokenize(std::string_view text, bool nbe, bool ansi,
                                    std::vector<Token>& tokens) {
  TokenSink sink(tokens);
  const size_t n = text.size();
  auto at = [&](size_t k) -> unsigned char {
    return k < n ? static_cast<unsigned char>(text[k]) : 0;
  };
  auto is_quote = [](unsigned char c) { return c == '\'' || c == '"' || c == '`'; };
  size_t i = 0;
  while (i < n) {
    const unsigned char c = at(i);
    switch (kTokenStarts[c]) {
      case TokenStart::space:
        ++i;
        continue;
      case TokenStart::quote: {
        size_t close = quoted_end(text, i, quote_escapes(static_cast<char>(c), nbe, ansi));
        if (close == std::string_view::npos) return "unterminated quoted token";
        TokenKind kind = c == '\''          ? TokenKind::String
                         : c == '`' || ansi ? TokenKind::QuotedIdent
                                            : TokenKind::String;
        sink.push(kind, i, close);
        i = close;
        continue;
      }
      case TokenStart::at: {
        size_t j = i + 1;
        if (is_quote(at(j))) {
          size_t close = quoted_end(text, j, quote_escapes(static_cast<char>(at(j)), nbe, ansi));
          if (close == std::string_view::npos) return "unterminated quoted token";
          sink.push(TokenKind::UserVar, i, close);
          i = close;
          continue;
        }
        TokenKind kind = TokenKind::UserVar;
        if (at(j) == '@' && has_class(at(j + 1), kNameOrDot)) {
          kind = TokenKind::SysVar;
          ++j;
        }
        while (j < n && has_class(at(j), kNameOrDot)) ++j;
        sink.push(kind, i, j);
        i = j;
        continue;
      }
      case TokenStart::digit: {
        size_t j = i + 1;
        bool plain = true;
        for (;;) {
          while (j < n && has_class(static_cast<unsigned char>(text[j]), kNameOrDot)) {
            plain &= has_class(static_cast<unsigned char>(text[j]), kNumeric);
            ++j;
          }
          // An exponent's sign: 1e+5, 2E-3.
          const unsigned char b = at(j);
          if ((b == '+' || b == '-') && (at(j - 1) | 0x20) == 'e' && is_digit(at(j + 1))) {
            ++j;
            continue;
          }
          break;
        }
        bool prefixed = j - i >= 2 && c == '0' && (at(i + 1) == 'x' || at(i + 1) == 'b');
        sink.push(plain || prefixed ? TokenKind::Number : TokenKind::Word, i, j);
        i = j;
        continue;
      }
      case TokenStart::dot:
        if (is_digit(at(i + 1)) && (sink.empty() || (sink.last_kind() != TokenKind::Word &&
                                                     sink.last_kind() != TokenKind::QuotedIdent))) {
          size_t j = i + 1;
          while (j < n && ((at(j) >= '0' && at(j) <= '9') ||
                           static_cast<unsigned>((at(j) | 0x20) - 'a') < 26u))
            ++j;
          sink.push(TokenKind::Number, i, j);
          i = j;
          continue;
        }
        break;
      case TokenStart::prefix:
        if (at(i + 1) == '\'') {
          size_t close = quoted_end(text, i + 1, !nbe);
          if (close == std::string_view::npos) return "unterminated quoted token";
          sink.push(TokenKind::String, i, close);
          i = close;
          continue;
        }
        [[fallthrough]];
      case TokenStart::name: {
        size_t j = i + 1;
        while (j < n && is_name_byte(static_cast<unsigned char>(text[j]))) ++j;
        sink.push(TokenKind::Word, i, j);
        i = j;
        continue;
      }
      case TokenStart::other:
        break;
    }
    const unsigned char next = at(i + 1);
    size_t len = 1;
    switch (c) {
      case '<':
        len = next == '=' ? (at(i + 2) == '>' ? 3 : 2) : (next == '>' || next == '<') ? 2 : 1;
        break;
      case '-':
        len = next == '>' ? (at(i + 2) == '>' ? 3 : 2) : 1;
        break;
      case ':':
      case '!':
      case '=':
      case '~':
        len = next == '=' ? 2 : 1;
        break;
      case '>':
        len = next == '=' || next == '>' ? 2 : 1;
        break;
      case '|':
      case '&':
        len = next == c ? 2 : 1;
        break;
      default:
        break;
    }
    sink.push(TokenKind::Operator, i, i + len);
    i += len;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Helpers shared by the rules

std::optional<std::string> keyword_at(const Statement& s, size_t i) {
  if (!s.is(i, TokenKind::Word)) return std::nullopt;
  std::string word(s.token_text(i));
  for (char& c : word) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return word;
}

bool keyword_is(const Statement& s, size_t i, std::string_view word) {
  if (!s.is(i, TokenKind::Word)) return false;
  std::string_view text = s.token_text(i);
  if (text.size() != word.size()) return false;
  for (size_t k = 0; k < text.size(); ++k) {
    if (ascii_lower(text[k]) != ascii_lower(word[k])) return false;
  }
  return true;
}

std::optional<std::string> identifier_text(const Statement& s, size_t i) {
  if (s.is(i, TokenKind::Word)) return std::string(s.token_text(i));
  if (!s.is(i, TokenKind::QuotedIdent)) return std::nullopt;
  std::string_view text = s.token_text(i);
  const char quote = text.front();
  std::string name;
  for (size_t k = 1; k + 1 < text.size(); ++k) {
    name.push_back(text[k]);
    if (text[k] == quote) ++k;
  }
  return name;
}

std::optional<ObjectName> parse_object_name(const Statement& s, size_t i) {
  auto first = identifier_text(s, i);
  if (!first) return std::nullopt;
  if (s.is_operator(i + 1, ".")) {
    auto second = identifier_text(s, i + 2);
    // No object has a three-part name; reading two of them would let the qualifier's removal
    // turn `target`.`other`.`t` into `other`.`t`.
    if (!second || s.is_operator(i + 3, ".")) return std::nullopt;
    return ObjectName{std::move(first), std::move(*second), i + 3, i};
  }
  return ObjectName{std::nullopt, std::move(*first), i + 1, i};
}

std::string quote_identifier(std::string_view name) {
  std::string quoted = "`";
  for (char c : name) {
    quoted.push_back(c);
    if (c == '`') quoted.push_back('`');
  }
  quoted.push_back('`');
  return quoted;
}

bool registry_contains(const PolicyContext& context, ObjectKind kind, const std::string& name) {
  return context.created_registry.count(ObjectRef{kind, name}) != 0;
}

std::optional<std::string> check_schema(const PolicyContext& context,
                                        const std::optional<std::string>& schema) {
  if (schema && *schema != context.options.target_schema) {
    return fmt::format("statement targets schema `{}`, but only `{}` may be modified", *schema,
                       context.options.target_schema);
  }
  return std::nullopt;
}

std::string apply_edits(std::string_view text, std::vector<TextEdit> edits) {
  std::stable_sort(edits.begin(), edits.end(),
                   [](const TextEdit& a, const TextEdit& b) { return a.start < b.start; });
  std::string out;
  out.reserve(text.size() + 32);
  size_t at = 0;
  for (const auto& edit : edits) {
    out.append(text.substr(at, edit.start - at));
    out.append(edit.replacement);
    at = edit.end;
  }
  out.append(text.substr(at));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Context, verdicts and dispatch

std::string_view object_kind_word(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::table:
      return "table";
    case ObjectKind::view:
      return "view";
    case ObjectKind::procedure:
      return "procedure";
    case ObjectKind::function:
      return "function";
    case ObjectKind::trigger:
      return "trigger";
    case ObjectKind::event:
      return "event";
  }
  return "table";
}

std::string make_excerpt(std::string_view text) {
  constexpr size_t kBytes = 160;
  std::string_view head = text.substr(0, kBytes);
  std::string out;
  bool space = false;
  auto put = [&](std::string_view bytes) {
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.append(bytes);
  };
  size_t i = 0;
  while (i < head.size()) {
    unsigned char c = static_cast<unsigned char>(head[i]);
    if (is_space(c)) {
      space = true;
      ++i;
    } else if (c < 0x80) {
      put(head.substr(i, 1));
      ++i;
    } else {
      // One replacement character for each maximal invalid subsequence.
      size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                   : c >= 0xE0 && c <= 0xEF ? 3
                   : c >= 0xF0 && c <= 0xF4 ? 4
                                            : 0;
      size_t k = 1;
      if (len) {
        unsigned char lo = 0x80, hi = 0xBF;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
        while (k < len && i + k < head.size()) {
          unsigned char b = static_cast<unsigned char>(head[i + k]);
          if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
          ++k;
        }
      }
      if (len && k == len) {
        put(head.substr(i, len));
      } else {
        put("\xEF\xBF\xBD");
      }
      i += k;
    }
  }
  if (text.size() > kBytes) out.append(" \xE2\x80\xA6");
  return out;
}

std::string Rejection::display() const {
  return fmt::format("line {}: {} \xE2\x80\x94 `{}`", line, message, excerpt);
}

SqlModeFlags parse_sql_mode_flags(std::string_view text) {
  SqlModeFlags flags;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(start, comma - start);
    while (!item.empty() && is_space(static_cast<unsigned char>(item.front())))
      item.remove_prefix(1);
    while (!item.empty() && is_space(static_cast<unsigned char>(item.back())))
      item.remove_suffix(1);
    std::string upper(item);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    if (upper == "NO_BACKSLASH_ESCAPES") flags.no_backslash_escapes = true;
    // The combination modes other than TRADITIONAL all switch ANSI_QUOTES on in MariaDB.
    if (upper == "ANSI_QUOTES" || upper == "ANSI" || upper == "ORACLE" || upper == "POSTGRESQL" ||
        upper == "MSSQL" || upper == "DB2" || upper == "MAXDB") {
      flags.ansi_quotes = true;
    }
    start = comma + 1;
  }
  return flags;
}

PolicyContext new_policy_context(PolicyOptions options) {
  PolicyContext context;
  context.options = std::move(options);
  context.current_sql_mode = context.options.sql_mode;
  auto flags = parse_sql_mode_flags(context.current_sql_mode);
  context.no_backslash_escapes = flags.no_backslash_escapes;
  context.ansi_quotes = flags.ansi_quotes;
  return context;
}

namespace {

RuleVerdict check_use(const PolicyContext& context, const Statement& s) {
  auto name = parse_object_name(s, 1);
  if (!name || name->schema || name->next != s.size()) return Reject{"malformed USE statement"};
  if (name->name != context.options.target_schema) {
    return Reject{fmt::format("USE `{}` would switch away from the target schema `{}`", name->name,
                              context.options.target_schema)};
  }
  return Skip{"USE of the target schema (already selected)"};
}

}  // namespace

Verdict check_statement(PolicyContext& context, std::string_view text, uint64_t line) {
  std::string normalized;
  if (auto message = normalize_statement(text, context.options, context.no_backslash_escapes,
                                         context.ansi_quotes, normalized)) {
    return Rejection{std::move(*message), make_excerpt(text), line};
  }
  auto reject = [&](std::string message) {
    return Rejection{std::move(message), make_excerpt(normalized), line};
  };
  if (auto message =
          tokenize(normalized, context.no_backslash_escapes, context.ansi_quotes, context.tokens)) {
    return reject(std::move(*message));
  }
  const Statement s{normalized, context.tokens};
  if (s.size() == 0) return Skip{"empty statement"};
  auto keyword = keyword_at(s, 0);
  if (!keyword) return reject("unexpected statement start");

  RuleVerdict verdict = Reject{};
  const std::string& k = *keyword;
  if (k == "SET") {
    verdict = check_set(context, s);
  } else if (k == "USE") {
    verdict = check_use(context, s);
  } else if (k == "CREATE") {
    verdict = check_create(context, s);
  } else if (k == "INSERT" || k == "REPLACE") {
    verdict = check_insert(context, s);
  } else if (k == "DROP") {
    verdict = check_drop(context, s);
  } else if (k == "ALTER") {
    verdict = check_alter(context, s);
  } else if (k == "LOCK" || k == "UNLOCK") {
    verdict = Skip{"table locks are not needed for import"};
  } else if ((k == "START" && s.size() == 2 && keyword_is(s, 1, "TRANSACTION")) ||
             ((k == "COMMIT" || k == "ROLLBACK") && s.size() == 1)) {
    verdict = Allow{};
  } else {
    verdict = Reject{fmt::format("{} statements are not permitted during import", k)};
  }

  if (auto* allow = std::get_if<Allow>(&verdict)) {
    if (allow->text.empty()) allow->text = std::move(normalized);
    return std::move(*allow);
  }
  if (auto* skip = std::get_if<Skip>(&verdict)) return std::move(*skip);
  return reject(std::move(std::get<Reject>(verdict).message));
}

void apply_effect(PolicyContext& context, const StatementEffect& effect) {
  ++context.statements_allowed;
  if (const auto* created = std::get_if<Created>(&effect)) {
    ObjectRef ref{created->kind, created->name};
    context.created_registry.insert(ref);
    context.created_objects.push_back(std::move(ref));
    if (created->kind == ObjectKind::trigger) {
      context.triggers_by_table[created->trigger_table].push_back(created->name);
    }
  } else if (const auto* dropped = std::get_if<Dropped>(&effect)) {
    for (const auto& ref : dropped->objects) {
      context.created_registry.erase(ref);
      if (ref.first == ObjectKind::table) {
        // The server drops a table's triggers with it.
        context.triggers_by_table.erase(ref.second);
      } else if (ref.first == ObjectKind::trigger) {
        for (auto it = context.triggers_by_table.begin(); it != context.triggers_by_table.end();) {
          std::erase(it->second, ref.second);
          it = it->second.empty() ? context.triggers_by_table.erase(it) : std::next(it);
        }
      }
    }
  } else if (const auto* inserted = std::get_if<Inserted>(&effect)) {
    context.rows_by_table[inserted->table] += inserted->rows;
  }
}

void count_skipped(PolicyContext& context, const std::string& reason) {
  ++context.statements_skipped;
  ++context.skipped_by_reason[reason];
}

}  // namespace tarnwell::sql_guard
