/*
 * Rewrites one statement in its own buffer in a single pass, turning comments into spaces and
 * keeping or dropping the body of each executable comment by server version. Quoted text is copied
 * whole, so comment marks inside it mean nothing. Long plain stretches go through in 64-byte
 * blocks; the rest is scanned from one special byte to the next. The read position i, the write
 * position w and the mode are shared by the small lambdas, which do the writing.
 */
#include "services/sql_guard/normalizer.h"

#include "services/sql_guard/scan.h"

#include <cstdint>
#include <cstring>

namespace tarnwell::sql_guard {

// An empty result means success. `size` is set only then, so after a failure it still holds the
// input length.
std::optional<std::string> normalize_statement(char* buffer, size_t& size,
                                               const PolicyOptions& options, bool nbe, bool ansi,
                                               const LexBytes& lex,
                                               const std::function<bool()>& cancelled) {
  // Normal is outside executable comments; included and excluded are inside one whose body is kept
  // or dropped.
  enum class Mode { normal, included, excluded } mode = Mode::normal;
  // The output is written over the input behind the read position: it never grows, since
  // every comment it drops becomes at most one space.
  const std::string_view text(buffer, size);
  const char* data = text.data();
  const char* end = data + text.size();
  const size_t n = text.size();
  size_t i = 0;
  size_t w = 0;
  // Source and target may overlap, hence memmove. It ignores the mode, so text that may be
  // excluded must go through emit.
  auto put = [&](size_t from, size_t count) {
    if (w != from) std::memmove(buffer + w, buffer + from, count);
    w += count;
  };
  auto emit = [&](size_t from, size_t count) {
    if (mode != Mode::excluded) put(from, count);
  };
  // A comment becomes a space. Right after two dashes that space would open a line comment
  // for the server where the text has none, and the server would skip what the rules checked.
  static constexpr std::string_view kDashesBeforeComment =
      "two dashes right before a comment are not supported";
  auto gap = [&] {
    if (mode == Mode::excluded) return true;
    if (w >= 2 && buffer[w - 1] == '-' && buffer[w - 2] == '-') return false;
    buffer[w++] = ' ';
    return true;
  };
  // Returns the position of the newline, not the one after it, so the newline stays in the output:
  // `a#b`, newline, `c` becomes `a `, newline, `c`.
  auto line_comment = [&](size_t from) {
    const void* lf = std::memchr(data + from, '\n', n - from);
    return lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) : n;
  };
  // Blocks are not tried again before this position, so a stretch full of special bytes is not
  // classified anew after each one.
  size_t scalar_until = 0;
  size_t next_cancel_check = kCancelCheckBytes;
  while (i < n) {
    if (i >= next_cancel_check) {
      if (cancelled && cancelled()) return std::string(kCancelledMessage);
      next_cancel_check = i + kCancelCheckBytes;
    }
    if (mode == Mode::normal && n - i >= 64 && i >= scalar_until) {
      const size_t from = i;
      bool in_string = false;
      while (n - i >= 64) {
        if (i >= next_cancel_check) {
          if (cancelled && cancelled()) return std::string(kCancelledMessage);
          next_cancel_check = i + kCancelCheckBytes;
        }
        QuotedBlock block = classify_block(data + i, in_string, !nbe, '"');
        if (!block.plain) break;
        i += 64;
        in_string = block.ends_in_string;
      }
      scalar_until = i + 64;
      // The run stopped inside a string. Its end must be found first, or the scan below would take
      // a `#` in the string for a comment.
      if (in_string) {
        size_t close = quoted_end_from(text, i, '\'', !nbe);
        if (close == std::string_view::npos) return "unterminated quoted string";
        i = close;
      }
      put(from, i - from);
      if (i == n) break;
    }
    const char* hit = find_any<7>(data + i, end, {'\'', '"', '`', '#', '-', '/', '*'});
    size_t j = static_cast<size_t>(hit - data);
    emit(i, j - i);
    i = j;
    if (i == n) break;
    const char c = text[i];
    switch (c) {
      case '\'':
      case '"':
      case '`': {
        // The position returned is one past the closing quote, so the scan resumes outside the
        // string.
        size_t close = quoted_end(text, i, quote_escapes(c, nbe, ansi));
        if (close == std::string_view::npos) return "unterminated quoted string";
        emit(i, close - i);
        i = close;
        break;
      }
      case '#':
        if (!gap()) return std::string(kDashesBeforeComment);
        i = line_comment(i + 1);
        break;
      case '-':
        // Two dashes alone are not enough: in `5--3` the byte after them opens no comment, so each
        // dash is copied as an operator. At the end of the text they do open one.
        if (i + 1 < n && text[i + 1] == '-' &&
            (i + 2 == n ||
             lex.opens_comment_after_dashes(static_cast<unsigned char>(text[i + 2])))) {
          if (!gap()) return std::string(kDashesBeforeComment);
          i = line_comment(i + 2);
        } else {
          emit(i, 1);
          ++i;
        }
        break;
      case '/': {
        if (i + 1 >= n || text[i + 1] != '*') {
          emit(i, 1);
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
            // Only the first seven digits add to the value, so a long run cannot overflow it,
            // while the count goes on and gets the run refused below.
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
        // Nested in an executable comment too, a plain comment ends at its first "*/", as the
        // server reads it; the executable comment goes on after it.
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
          emit(i, 1);
          ++i;
        }
        break;
    }
  }
  if (mode != Mode::normal) return "unterminated executable comment";
  size = w;
  return std::nullopt;
}

}  // namespace tarnwell::sql_guard
