// Names as the server reads them: a statement's bytes mean what its client character set says,
// and the server keeps every name in UTF-8. The dump writes each stored program in the
// character set it was made under, so the same name may stand in the dump in two encodings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::sql_guard {

// The name's bytes, read in the client character set, in UTF-8; unchanged for the UTF-8 sets,
// binary, and a set the policy does not accept (it refuses switching to one).
std::string name_in_utf8(std::string_view charset, std::string_view bytes);
// The other way: a UTF-8 name as the bytes that say it in the client character set; nothing
// when the set has no byte for one of its characters.
std::optional<std::string> name_in_charset(std::string_view charset, std::string_view utf8);

}  // namespace tarnwell::sql_guard
