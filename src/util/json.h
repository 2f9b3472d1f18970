// Strict JSON reading for every argument and stored document.
#pragma once

#include "error.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace tarnwell {

// Parses one JSON document. Refuses a key given twice in one object (at any depth) and anything
// but whitespace after the document. On failure the error (kind internal) carries the reader's
// own text as its message, for the caller's template ("Serialization error: {}", the
// dispatcher's "invalid args" text).
Result<nlohmann::json> parse_json_strict(std::string_view text);

// The error every JSON reader of ours answers: kind internal, the reader's text as the message.
AppError json_read_error(std::string text);

}  // namespace tarnwell
