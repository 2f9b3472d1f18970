#include "util/paths.h"

#include "util/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tarnwell {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kFolderKindNames = {"exports", "backups", "data"};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

bool writable_by_others(const struct stat& st) {
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// A symbolic link among the existing parents is followed only when no one but root or this
// user could have placed it there.
bool trusted_link(const struct stat& link, const struct stat& parent) {
  return (link.st_uid == 0 || link.st_uid == geteuid()) && !writable_by_others(parent);
}

}  // namespace

std::string_view folder_kind_name(FolderKind kind) {
  return kFolderKindNames[static_cast<std::size_t>(kind)];
}

std::optional<FolderKind> parse_folder_kind(std::string_view text) {
  for (std::size_t i = 0; i < kFolderKindNames.size(); ++i) {
    if (text == kFolderKindNames[i]) return static_cast<FolderKind>(i);
  }
  return std::nullopt;
}

void to_json(nlohmann::json& json, FolderKind kind) {
  json = folder_kind_name(kind);
}

void from_json(const nlohmann::json& json, FolderKind& kind) {
  std::optional<FolderKind> parsed;
  if (json.is_string()) parsed = parse_folder_kind(json.get_ref<const std::string&>());
  if (!parsed) {
    throw nlohmann::json::type_error::create(
        302, "unknown variant " + json.dump() + ", expected one of exports, backups, data", &json);
  }
  kind = *parsed;
}

fs::path system_temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
}

fs::path work_dir_path(const std::optional<std::string>& export_dir) {
  if (export_dir) return fs::path(*export_dir) / "tarnwell-work";
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return fs::path(tmpdir) / "tarnwell";
  // A shared /tmp/tarnwell could be created first by another user.
  return fs::path("/tmp") / ("tarnwell-" + std::to_string(geteuid()));
}

fs::path backup_dir_path(const fs::path& data_dir, const std::optional<std::string>& backup_dir) {
  return backup_dir ? fs::path(*backup_dir) : data_dir / "backups";
}

Status create_private_dir(const fs::path& path) {
  const std::string shown = path.string();
  const std::string context = "Could not create " + shown;
  auto refused = [&](const fs::path& folder, std::string_view why) {
    return app_error_from_string(ErrorKind::io,
                                 context + ": " + folder.string() + " " + std::string(why));
  };

  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    if (!part.empty() && part != ".") names.push_back(part.string());
  }
  if (names.empty()) return io_error_errno(context, path.empty() ? ENOENT : EEXIST);

  UniqueFd dir(::open(path.is_absolute() ? "/" : ".", kDirFlags));
  if (!dir) return io_error_errno(context, errno);
  struct stat dir_st {};
  if (::fstat(dir.get(), &dir_st) != 0) return io_error_errno(context, errno);

  fs::path so_far = path.root_path();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const char* name = names[i].c_str();
    const bool leaf = i + 1 == names.size();
    so_far /= names[i];

    bool created = false;
    UniqueFd next(::openat(dir.get(), name, kDirFlags | O_NOFOLLOW));
    if (!next && errno == ENOENT) {
      if (::mkdirat(dir.get(), name, 0700) == 0) {
        created = true;
      } else if (errno != EEXIST) {
        return io_error_errno(context, errno);
      }
      next.reset(::openat(dir.get(), name, kDirFlags | O_NOFOLLOW));
    }
    if (!next) {
      int err = errno;
      struct stat link {};
      bool is_link = (err == ELOOP || err == ENOTDIR) &&
                     ::fstatat(dir.get(), name, &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISLNK(link.st_mode);
      if (!is_link) return io_error_errno(context, err);
      if (leaf || !trusted_link(link, dir_st)) return refused(so_far, "is a symbolic link");
      next.reset(::openat(dir.get(), name, kDirFlags));
      if (!next) return io_error_errno(context, errno);
    }

    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return io_error_errno(context, errno);
    if (leaf || created) {
      if (st.st_uid != geteuid()) return refused(so_far, "is not owned by the current user");
      if (writable_by_others(st)) return refused(so_far, "is writable by group or others");
    } else {
      if (st.st_uid != 0 && st.st_uid != geteuid()) {
        return refused(so_far, "is not owned by the current user");
      }
      if (writable_by_others(st) && (st.st_mode & S_ISVTX) == 0) {
        return refused(so_far, "is writable by group or others");
      }
    }
    dir = std::move(next);
    dir_st = st;
  }

  if (::fchmod(dir.get(), 0700) != 0) {
    return io_error_errno("Could not restrict directory permissions", errno);
  }
  return ok_status();
}

}  // namespace tarnwell
