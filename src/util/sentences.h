// Texts made of whole sentences, as the user reads them in summaries and error messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

// `text` followed by `sentence`, the two parted by a full stop and a space: a text that already
// ends its sentence (with ".", "!" or "?") gets no second stop. An empty side adds nothing.
std::string join_sentences(std::string_view text, std::string_view sentence);

// The first `named` items parted by `separator`, then " and N more" for the others: a message
// names a few and its details name them all. When all are named, `last` (if not empty) parts
// the last two: "a, b and c"; "a, b, c and 2 more".
std::string named_list(const std::vector<std::string>& items, std::size_t named,
                       std::string_view separator, std::string_view last = {});

}  // namespace tarnwell
