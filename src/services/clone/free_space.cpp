/*
 * Finds a folder that can be examined and measures the space left to unprivileged users on its
 * file system.
 */
#include "services/clone/free_space.h"
#include "util/errno_text.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace tarnwell {

std::filesystem::path nearest_existing_folder(std::filesystem::path folder) {
  std::error_code ec;
  while (true) {
    auto status = std::filesystem::status(folder, ec);
    if (!ec && std::filesystem::exists(status)) return folder;
    // Stops at "/", which is its own parent, and at a relative path's first part: "a/b" goes to
    // "a", then gives up.
    if (!folder.has_parent_path() || folder.parent_path() == folder) break;
    folder = folder.parent_path();
  }
  return std::filesystem::temp_directory_path(ec);
}

Result<std::uint64_t> statvfs_free_space(const std::filesystem::path& folder) {
  const std::string& text = folder.native();
  // c_str() would end at the NUL, and another folder would be measured.
  if (text.find('\0') != std::string::npos) {
    return app_error_from_str(ErrorKind::io, "path contains a NUL byte");
  }
  struct statvfs facts {};
  if (statvfs(text.c_str(), &facts) != 0) {
    return app_error_from_string(ErrorKind::io, errno_text(errno));
  }
  const std::uint64_t blocks = facts.f_bavail;
  const std::uint64_t size = facts.f_frsize;
  // Tested by division because the product itself would wrap; a zero size must not reach it.
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * size;
}

}  // namespace tarnwell
