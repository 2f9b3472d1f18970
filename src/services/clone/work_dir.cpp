/*
 * Creates, locks and removes the working folders of operations, and treats a path read from the
 * store more strictly than one given by the run itself. A new folder is returned as a locked
 * descriptor, and that lock is what a later clean-up runs into while the operation is alive. For a
 * stored path the name, type, owner and parent are checked first, and the removal then works
 * relative to open descriptors instead of resolving the path again. The removals return no error:
 * what could not be removed is logged and stays.
 */
#include "services/clone/work_dir.h"

#include "services/dump/database_exporter.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/paths.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace tarnwell {

namespace {

constexpr std::string_view kTarget = "tarnwell_lib::services::temp_files";

void warn_kept(const std::filesystem::path& dir, std::string_view reason) {
  log::warn(kTarget, fmt::format("could not remove {}: {}", dir.string(), reason));
}

// Lower-case hyphenated UUID text, as operation ids are written.
bool is_operation_id(std::string_view name) {
  // 32 hex digits and 4 hyphens, in groups of 8, 4, 4, 4 and 12, which puts the hyphens at 8, 13,
  // 18 and 23.
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The numbered form must carry this process's own user id: for user 1000 only "tarnwell-1000"
// matches, not "tarnwell-1001".
bool is_work_root(std::string_view name) {
  return name == "tarnwell-work" || name == "tarnwell" ||
         name == "tarnwell-" + std::to_string(::geteuid());
}

// "/work/abc/" has an empty filename, so its parent path "/work/abc" is taken and the last part
// becomes the name. The root "/" has no relative part and stays as it is.
std::filesystem::path without_trailing_slash(const std::filesystem::path& dir) {
  std::filesystem::path clean = dir.lexically_normal();
  if (clean.has_relative_path() && clean.filename().empty()) clean = clean.parent_path();
  return clean;
}

std::error_code last_error() {
  return {errno, std::system_category()};
}

// Empties the open folder entry by entry, relative to its descriptor: a link is unlinked like
// a file, and a sub-folder is opened with O_NOFOLLOW, so nothing outside is ever reached.
std::error_code remove_contents(int dir_fd) {
  // The names are collected before anything is removed, because readdir need not give a consistent
  // view of a folder that changes meanwhile. The listing is also closed before the recursion, so
  // each level keeps fewer descriptors open.
  std::vector<std::pair<std::string, bool>> entries;
  {
    // A second descriptor, because fdopendir takes over the one it gets and closedir closes it,
    // while dir_fd is still needed for the removals.
    const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return last_error();
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
      ::close(listing_fd);
      return last_error();
    }
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat info {};
      // An entry that cannot be examined is passed over; if it is still there at the end, removing
      // the folder fails because it is not empty.
      if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      entries.emplace_back(name, S_ISDIR(info.st_mode));
    }
    ::closedir(listing);
  }
  for (const auto& [name, is_dir] : entries) {
    if (is_dir) {
      UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return last_error();
      if (auto ec = remove_contents(sub.get())) return ec;
    }
    // AT_REMOVEDIR works only on an empty folder, hence the recursion first. An entry that is
    // already gone counts as removed.
    if (::unlinkat(dir_fd, name.c_str(), is_dir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      return last_error();
    }
  }
  return {};
}

}  // namespace

Result<UniqueFd> create_held_work_dir(const std::filesystem::path& dir,
                                      const std::optional<std::string>& export_dir) {
  TW_TRY(UniqueFd folder, create_operation_dir(dir, export_dir));
  // A start-up of another data folder may be looking into it for a moment; nothing is written
  // before it has let go.
  if (!hold_exclusive(folder.get())) return io_error_errno("Could not lock " + dir.string(), errno);
  return folder;
}

// Checks neither name nor owner, so it suits only a path the run made itself; a path from the
// store belongs in remove_stored_work_dir.
void remove_work_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // existing and is removed.
  if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) return;
  // remove_all unlinks links it meets instead of following them.
  std::filesystem::remove_all(dir, ec);
  if (ec) warn_kept(dir, ec.message());
}

void remove_stored_work_dir(const std::filesystem::path& dir,
                            std::optional<std::string_view> operation_id) {
  const std::filesystem::path clean = without_trailing_slash(dir);
  const std::string name = clean.filename().string();
  // A relative path would depend on the current directory, and the root leaves an empty name.
  if (!clean.is_absolute() || name.empty() || name == "." || name == "..") {
    warn_kept(dir, "it is not a working folder of an operation");
    return;
  }
  // The parent is resolved once, here. The checks, the opening and the final removal all go
  // through this descriptor, so they keep to the same parent even if the path above it is renamed
  // meanwhile.
  UniqueFd parent(::open(clean.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    if (errno != ENOENT) warn_kept(dir, last_error().message());
    return;
  }
  struct stat folder {};
  if (::fstatat(parent.get(), name.c_str(), &folder, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) warn_kept(dir, last_error().message());
    return;
  }
  struct stat above {};
  if (::fstat(parent.get(), &above) != 0) {
    warn_kept(dir, last_error().message());
    return;
  }
  const uid_t me = ::geteuid();
  // Stays null when every test passes; otherwise the first that fails gives the logged reason.
  const char* refusal = nullptr;
  if (!is_operation_id(name) || (operation_id && name != *operation_id)) {
    refusal = "its name is not the id of its operation";
  } else if (S_ISLNK(folder.st_mode)) {
    refusal = "it is a symbolic link, not a folder";
  } else if (!S_ISDIR(folder.st_mode)) {
    refusal = "it is not a folder";
  } else if (folder.st_uid != me) {
    refusal = "it belongs to another user";
  } else if (above.st_uid != me) {
    refusal = "the folder holding it belongs to another user";
  } else if ((above.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Whoever may write to the parent could swap the folder between the checks and the removal.
    // Mode 0755 passes, 0775 is refused.
    refusal = "other users may write to the folder holding it";
  }
  if (refusal) {
    warn_kept(dir, refusal);
    return;
  }
  UniqueFd target(
      ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The lock is tried without removing anything first, and it lasts until target is closed on
  // return, so no operation can take the folder during the removal.
  if (target && !try_hold_exclusive(target.get())) {
    warn_kept(dir, "a running operation holds it");
    return;
  }
  // If the open failed, the test above stopped at target, so errno still belongs to openat. The
  // emptied folder itself has to be removed by name through its parent.
  std::error_code ec = target ? remove_contents(target.get()) : last_error();
  if (!ec && ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) ec = last_error();
  if (ec) warn_kept(dir, ec.message());
}

// Judges by the path's text alone: an absolute ".../tarnwell/{id}" is swept when the id is
// operation_id, while the same folder under any other parent name is skipped.
void wipe_stored_option_files(const std::filesystem::path& dir, std::string_view operation_id) {
  const std::filesystem::path clean = without_trailing_slash(dir);
  const std::string name = clean.filename().string();
  if (!clean.is_absolute() || !is_operation_id(name) || name != operation_id ||
      !is_work_root(clean.parent_path().filename().string())) {
    log::warn(kTarget, "Skipped the sweep for stale credentials files",
              {{"path", dir.string()}, {"reason", "it is not a working folder of an operation"}});
    return;
  }
  remove_stale_option_files(clean.string(), false);
}

}  // namespace tarnwell
