// Texts made of whole sentences, as the user reads them in summaries and error messages.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell {

// `text` followed by `sentence`, the two parted by a full stop and a space: a text that already
// ends its sentence (with ".", "!" or "?") gets no second stop. An empty side adds nothing.
std::string join_sentences(std::string_view text, std::string_view sentence);

}  // namespace tarnwell
