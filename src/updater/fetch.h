// HTTPS downloads for the updater: the system's CA store and the proxy variables, https only.
#pragma once

#include "error.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwell::updater {

struct FetchOptions {
  // A CA bundle to trust instead of the system store (empty: the system store).
  std::string ca_file;
  long timeout_secs = 300;
  std::size_t max_bytes = std::size_t{1} << 30;
};

// The body of a 200 answer. Plain http, redirects away from https and other answers are errors.
Result<std::string> fetch(std::string_view url, const FetchOptions& options = {});

}  // namespace tarnwell::updater
