// How far one step of a clone has come, as the pipeline reports it and the page receives it.
#pragma once

#include <cstdint>
#include <optional>

namespace tarnwell {

// Every member may be absent.
struct ProgressAmounts {
  std::optional<double> fraction;  // 0 to 1
  std::optional<std::uint64_t> bytes_done;
  std::optional<std::uint64_t> bytes_total;
  std::optional<std::uint64_t> items_done;
  std::optional<std::uint64_t> items_total;
};

}  // namespace tarnwell
