// Strict JSON reading for every argument and stored document, and the small readers that
// decoders of records share.
#pragma once

#include "error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwell {

// The deepest nesting of objects and arrays a document may have: copying or writing a value is
// recursive, so a deeper one could exhaust the stack.
inline constexpr int kMaxJsonDepth = 64;

// Parses one JSON document. Refuses a key given twice in one object (at any depth), nesting
// deeper than kMaxJsonDepth (before any deeper value is built) and anything but whitespace
// after the document. On failure the error is json_read_error of a text that says where and what
// is wrong without quoting the input (it may hold a password).
Result<nlohmann::json> parse_json_strict(std::string_view text);

// The error every JSON reader of ours answers: kind internal, the reader's own text as the
// message, for the caller's template ("Serialization error: {}", the dispatcher's "invalid
// args" text).
AppError json_read_error(std::string text);

namespace json_read {

// What was found, in the reader's words. Texts are not quoted back: a secret sent in the wrong
// place must not come back in an error.
std::string unexpected(const nlohmann::json& value);
AppError invalid_type(const nlohmann::json& value, std::string_view expected);
AppError missing_field(std::string_view key);
AppError unknown_variant(std::string_view text, std::span<const std::string_view> texts);

// The member of an object, or null when the key is absent.
const nlohmann::json* find(const nlohmann::json& object, std::string_view key);
Result<std::string> read_text(const nlohmann::json& value);
Result<bool> read_bool(const nlohmann::json& value);
// A JSON integer from 0 to max; width names the type in errors ("u32").
Result<std::uint64_t> read_unsigned(const nlohmann::json& value, std::uint64_t max,
                                    std::string_view width);
// The index of the text in texts that the value equals exactly.
Result<std::size_t> read_variant(const nlohmann::json& value,
                                 std::span<const std::string_view> texts);

}  // namespace json_read

// An optional member of a record written with fixed key order: its value, or null.
template <class T>
nlohmann::ordered_json nullable(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace tarnwell
