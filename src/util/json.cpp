/*
 * Parses JSON under stricter rules than the library's own and offers small readers for the parsed
 * values. A parser callback watches nesting and repeated keys while the document is being read,
 * and library exceptions are caught there and turned into the shared error type. The readers check
 * the JSON type before they extract a value, so a wrong type gives an error result and not an
 * exception.
 */
#include "util/json.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

namespace tarnwell {

AppError json_read_error(std::string text) {
  return app_error_from_string(ErrorKind::internal, std::move(text));
}

namespace {

// Thrown from the parser callback to abandon the parse at once. It is not a library exception, so
// the two catch blocks can tell the cases apart.
struct TooDeep {};

// The parser's message without the text it last read: "parse error at line 1, column 5: syntax
// error while parsing object key - invalid literal; expected string literal".
std::string without_input(std::string_view message) {
  // Only these fixed phrases are copied from the end of a message; another text found there is
  // dropped, since it could be part of the input.
  static constexpr std::string_view kExpected[] = {"true literal",
                                                   "false literal",
                                                   "null literal",
                                                   "string literal",
                                                   "number literal",
                                                   "'['",
                                                   "'{'",
                                                   "']'",
                                                   "'}'",
                                                   "':'",
                                                   "','",
                                                   "<end of input>",
                                                   "'[', '{', or a literal"};
  if (message.starts_with("[json.exception.")) {
    if (auto close = message.find("] "); close != std::string_view::npos) {
      message.remove_prefix(close + 2);
    }
  }
  constexpr std::string_view kLastRead = "; last read: '";
  auto read_at = message.find(kLastRead);
  if (read_at == std::string_view::npos) return std::string(message);
  std::string out(message.substr(0, read_at));
  constexpr std::string_view kExpectedAt = "'; expected ";
  // The input may itself contain the marker, so the search takes the last one and everything
  // between "last read" and it is dropped. A message ending "invalid literal; last read: '{x';
  // expected string literal" becomes "invalid literal; expected string literal".
  if (auto at = message.rfind(kExpectedAt); at != std::string_view::npos && at >= read_at) {
    auto expected = message.substr(at + kExpectedAt.size());
    for (auto known : kExpected) {
      if (expected == known) out += "; expected " + std::string(known);
    }
  }
  return out;
}

}  // namespace

Result<nlohmann::json> parse_json_strict(std::string_view text) {
  // nlohmann keeps one value of a repeated key silently; the parser callback sees every key
  // before it is stored, so track the keys of each open object.
  std::vector<std::set<std::string>> open_objects;
  // A repeated key is only noted and parsing goes on, so a syntax error further along is reported
  // in its place.
  bool duplicate = false;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    switch (event) {
      // The outermost container has depth 0, so with a limit of 64 the 64th nested one has depth
      // 63 and passes, and the 65th is refused.
      case nlohmann::json::parse_event_t::object_start:
      case nlohmann::json::parse_event_t::array_start:
        // depth counts the containers already open around this one.
        if (depth >= kMaxJsonDepth) throw TooDeep{};
        if (event == nlohmann::json::parse_event_t::object_start) open_objects.emplace_back();
        break;
      case nlohmann::json::parse_event_t::object_end:
        // Dropping the set lets sibling objects use the same names: {"a":{"x":1},"b":{"x":2}} has
        // no duplicate.
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case nlohmann::json::parse_event_t::key:
        if (!open_objects.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second) {
          duplicate = true;
        }
        break;
      default:
        break;
    }
    // True keeps the value; false would make the parser discard it.
    return true;
  };
  try {
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), callback);
    // The key itself stays out of the message: it may be a secret sent in the wrong place.
    if (duplicate) return json_read_error("duplicate key in an object");
    return value;
  } catch (const TooDeep&) {
    return json_read_error(fmt::format("nested deeper than {} levels", kMaxJsonDepth));
  } catch (const nlohmann::json::exception& e) {
    return json_read_error(without_input(e.what()));
  }
}

namespace json_read {

using nlohmann::json;

// Numbers and booleans are given with their value, the other types by kind alone.
std::string unexpected(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "bytes";
    default:
      return "null";
  }
}

AppError invalid_type(const json& value, std::string_view expected) {
  return json_read_error(fmt::format("invalid type: {}, expected {}", unexpected(value), expected));
}

AppError missing_field(std::string_view key) {
  return json_read_error(fmt::format("missing field `{}`", key));
}

AppError unknown_variant(std::string_view text, std::span<const std::string_view> texts) {
  std::string expected;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", texts[i]);
  }
  return json_read_error(fmt::format("unknown variant `{}`, expected one of {}", text, expected));
}

// A value that is not an object is treated like an absent key. The pointer leads into the object
// and holds only while that member stays in place.
const json* find(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Result<std::string> read_text(const json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

Result<bool> read_bool(const json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

Result<std::uint64_t> read_unsigned(const json& value, std::uint64_t max, std::string_view width) {
  // True for signed and unsigned integers alike, but not for 1.0, which is stored as floating
  // point.
  if (!value.is_number_integer()) return invalid_type(value, width);
  // The sign is checked before the unsigned conversion, which would turn -1 into
  // 18446744073709551615.
  if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
    return json_read_error(
        fmt::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), width));
  }
  const auto number = value.get<std::uint64_t>();
  // With a max of 255, 255 is accepted and 300 is refused, not cut down to fit.
  if (number > max) {
    return json_read_error(fmt::format("invalid value: integer `{}`, expected {}", number, width));
  }
  return number;
}

// The result is a position, so the order of texts is part of the caller's contract. The match is
// case-sensitive, and if a text is listed twice the first position wins.
Result<std::size_t> read_variant(const json& value, std::span<const std::string_view> texts) {
  TW_TRY(const std::string text, read_text(value));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return i;
  }
  return unknown_variant(text, texts);
}

}  // namespace json_read

}  // namespace tarnwell
