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

namespace {

// How a folder on the way is judged: one above the folder asked for, the folder the program
// makes for itself, or the folder the user chose in the settings.
enum class Rule { parent, made, chosen };

struct OpenDir {
  UniqueFd fd;
  struct stat st {};
};

struct Walk {
  std::string context;  // "Could not create {path}"
  bool create = true;
  // Without create: a folder still missing ends the walk, as one the use would make; the
  // answer then holds no descriptor.
  bool missing_ok = false;
};

AppError refused(const Walk& walk, const fs::path& folder, std::string_view why) {
  return app_error_from_string(ErrorKind::io,
                               walk.context + ": " + folder.string() + " " + std::string(why));
}

// Opens `name` below `dir` (`shown` is its whole path), creating it 0700 when missing and
// asked to, and judges it by `rule`.
Result<OpenDir> step(const OpenDir& dir, const std::string& name, const fs::path& shown,
                     const Walk& walk, Rule rule) {
  const char* c_name = name.c_str();
  bool created = false;
  OpenDir next;
  next.fd.reset(::openat(dir.fd.get(), c_name, kDirFlags | O_NOFOLLOW));
  if (!next.fd && errno == ENOENT && walk.missing_ok && !walk.create) return next;
  if (!next.fd && errno == ENOENT && walk.create) {
    if (::mkdirat(dir.fd.get(), c_name, 0700) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return io_error_errno(walk.context, errno);
    }
    next.fd.reset(::openat(dir.fd.get(), c_name, kDirFlags | O_NOFOLLOW));
  }
  if (!next.fd) {
    const int err = errno;
    struct stat link {};
    const bool is_link = (err == ELOOP || err == ENOTDIR) &&
                         ::fstatat(dir.fd.get(), c_name, &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISLNK(link.st_mode);
    if (!is_link) return io_error_errno(walk.context, err);
    // A folder the program makes is never reached through a link: it decides where it lives.
    if (rule == Rule::made || !trusted_link(link, dir.st)) {
      return refused(walk, shown, "is a symbolic link");
    }
    next.fd.reset(::openat(dir.fd.get(), c_name, kDirFlags));
    if (!next.fd) return io_error_errno(walk.context, errno);
  }

  if (::fstat(next.fd.get(), &next.st) != 0) return io_error_errno(walk.context, errno);
  if (rule != Rule::parent || created) {
    if (next.st.st_uid != geteuid())
      return refused(walk, shown, "is not owned by the current user");
    if (writable_by_others(next.st)) return refused(walk, shown, "is writable by group or others");
  } else {
    if (next.st.st_uid != 0 && next.st.st_uid != geteuid()) {
      return refused(walk, shown, "is not owned by the current user");
    }
    if (writable_by_others(next.st) && (next.st.st_mode & S_ISVTX) == 0) {
      return refused(walk, shown, "is writable by group or others");
    }
  }
  return next;
}

// Walks `path` from the root folder (or the current one), one folder at a time by descriptor,
// so nothing on the way can be swapped between the check and the use.
Result<OpenDir> walk_path(const fs::path& path, const Walk& walk, Rule last) {
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    if (!part.empty() && part != ".") names.push_back(part.string());
  }
  if (names.empty()) return io_error_errno(walk.context, path.empty() ? ENOENT : EEXIST);

  OpenDir dir;
  dir.fd.reset(::open(path.is_absolute() ? "/" : ".", kDirFlags));
  if (!dir.fd) return io_error_errno(walk.context, errno);
  if (::fstat(dir.fd.get(), &dir.st) != 0) return io_error_errno(walk.context, errno);

  fs::path so_far = path.root_path();
  for (std::size_t i = 0; i < names.size(); ++i) {
    so_far /= names[i];
    const Rule rule = i + 1 == names.size() ? last : Rule::parent;
    TW_TRY(dir, step(dir, names[i], so_far, walk, rule));
    if (!dir.fd) break;
  }
  return dir;
}

Status restrict_to_owner(const OpenDir& dir) {
  if (::fchmod(dir.fd.get(), 0700) != 0) {
    return io_error_errno("Could not restrict directory permissions", errno);
  }
  return ok_status();
}

Walk creating(const fs::path& path) {
  return {"Could not create " + path.string(), true};
}

// The working root, judged as a folder the program makes. Under an export folder, that folder
// is judged as the user's choice first; the temporary root's parents may be shared sticky
// folders such as /tmp.
Result<OpenDir> walk_work_root(const std::optional<std::string>& export_dir, const Walk& walk) {
  const fs::path root = work_dir_path(export_dir);
  if (!export_dir) return walk_path(root, walk, Rule::made);
  TW_TRY(OpenDir chosen, walk_path(*export_dir, walk, Rule::chosen));
  if (!chosen.fd) return chosen;
  return step(chosen, root.filename().string(), root, walk, Rule::made);
}

// The working root, made when missing.
Result<OpenDir> open_work_root(const std::optional<std::string>& export_dir) {
  TW_TRY(OpenDir dir, walk_work_root(export_dir, creating(work_dir_path(export_dir))));
  TW_CHECK(restrict_to_owner(dir));
  return dir;
}

}  // namespace

Status create_private_dir(const fs::path& path) {
  TW_TRY(const OpenDir dir, walk_path(path, creating(path), Rule::made));
  return restrict_to_owner(dir);
}

Status prepare_work_root(const std::optional<std::string>& export_dir) {
  TW_CHECK(open_work_root(export_dir));
  return ok_status();
}

Result<UniqueFd> create_operation_dir(const fs::path& dir,
                                      const std::optional<std::string>& export_dir) {
  const fs::path clean = dir.lexically_normal();
  const fs::path root_path = clean.parent_path();
  OpenDir root;
  if (export_dir && root_path == work_dir_path(export_dir).lexically_normal()) {
    TW_TRY(root, open_work_root(export_dir));
  } else {
    TW_TRY(root, walk_path(root_path, creating(root_path), Rule::made));
    TW_CHECK(restrict_to_owner(root));
  }
  const Walk walk = creating(clean);
  const std::string name = clean.filename().string();
  if (name.empty() || name == "..") return io_error_errno(walk.context, EINVAL);
  TW_TRY(OpenDir folder, step(root, name, clean, walk, Rule::made));
  TW_CHECK(restrict_to_owner(folder));
  return std::move(folder.fd);
}

Status prepare_backup_dir(const fs::path& data_dir, const std::optional<std::string>& backup_dir) {
  if (!backup_dir) return create_private_dir(backup_dir_path(data_dir, backup_dir));
  // Backups are readable by their owner only, whichever folder holds them: the chosen folder is
  // judged as the user's, then restricted like the program's own.
  TW_TRY(const OpenDir dir, walk_path(*backup_dir, creating(*backup_dir), Rule::chosen));
  return restrict_to_owner(dir);
}

Status check_export_dir(const std::string& export_dir) {
  const fs::path root = work_dir_path(export_dir);
  const Walk walk{"Could not create " + root.string(), false};
  TW_TRY(const OpenDir chosen, walk_path(export_dir, walk, Rule::chosen));
  // The working root is made only when something is written there; one that exists already
  // must be usable as it is.
  const std::string name = root.filename().string();
  struct stat entry {};
  if (::fstatat(chosen.fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? ok_status() : Status(io_error_errno(walk.context, errno));
  }
  TW_CHECK(step(chosen, name, root, walk, Rule::made));
  return ok_status();
}

Status check_work_root(const std::optional<std::string>& export_dir) {
  Walk walk = creating(work_dir_path(export_dir));
  walk.create = false;
  walk.missing_ok = true;
  TW_CHECK(walk_work_root(export_dir, walk));
  return ok_status();
}

Status check_backup_dir(const std::string& backup_dir) {
  const Walk walk{"Could not create " + backup_dir, false};
  TW_CHECK(walk_path(backup_dir, walk, Rule::chosen));
  return ok_status();
}

}  // namespace tarnwell
