#include "services/clone/work_dir.h"

#include "util/log.h"

#include <fmt/format.h>

#include <system_error>

namespace tarnwell {

namespace {

constexpr std::string_view kTarget = "tarnwell_lib::services::temp_files";

}  // namespace

void remove_work_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) return;
  // remove_all unlinks links it meets instead of following them.
  std::filesystem::remove_all(dir, ec);
  if (ec) log::warn(kTarget, fmt::format("could not remove {}: {}", dir.string(), ec.message()));
}

}  // namespace tarnwell
