// The application's folders: where operations work, where backups go, and the one way any of
// them is created (owner-only, refusing folders that someone else could tamper with).
#pragma once

#include "error.h"
#include "util/fd.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell {

enum class FolderKind { exports, backups, data };

std::string_view folder_kind_name(FolderKind kind);
std::optional<FolderKind> parse_folder_kind(std::string_view text);
void to_json(nlohmann::json& json, FolderKind kind);
// Throws nlohmann::json::type_error for anything but "exports", "backups" or "data".
void from_json(const nlohmann::json& json, FolderKind& kind);

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_dir();
// exportDir/tarnwell-work when exportDir is set; else $TMPDIR/tarnwell, or /tmp/tarnwell-{uid}
// when TMPDIR is unset (Linux has no per-user temporary folder).
std::filesystem::path work_dir_path(const std::optional<std::string>& export_dir);
// backupDir when set, else data_dir/backups.
std::filesystem::path backup_dir_path(const std::filesystem::path& data_dir,
                                      const std::optional<std::string>& backup_dir);

// Creates the folder and its missing parents with mode 0700 and sets the folder's own mode to
// 0700. Refuses (io error naming the path) a symbolic link, a folder of another user, or one
// writable by group or others; existing parents may also belong to root, and may be writable
// by others only with the sticky bit (as /tmp is).
Status create_private_dir(const std::filesystem::path& path);

// A folder the user chose in the settings (the export or the backup folder) is used only when
// it belongs to this user and no one else may write to it, sticky bit or not; a link to it is
// followed only where no one but root or this user could have placed it, and it keeps the mode
// its owner gave it. The folders the program makes (the working root and each operation's
// folder) are made as create_private_dir makes them, never through a link. Refusals are io
// errors "Could not create {path}: {folder} {reason}".

// The working root (work_dir_path), created when missing.
Status prepare_work_root(const std::optional<std::string>& export_dir);
// An operation's folder `dir` directly in its working root, both created when missing; the
// export folder's rule applies when that root is export_dir's. Answers the folder's descriptor.
Result<UniqueFd> create_operation_dir(const std::filesystem::path& dir,
                                      const std::optional<std::string>& export_dir);
// The backup folder (backup_dir_path), created when missing and restricted to its owner.
Status prepare_backup_dir(const std::filesystem::path& data_dir,
                          const std::optional<std::string>& backup_dir);
// The refusal the uses above would give for an existing chosen folder, creating nothing.
Status check_export_dir(const std::string& export_dir);
Status check_backup_dir(const std::string& backup_dir);
// The refusal prepare_work_root would give for the working root as it stands (the same text),
// creating nothing; folders still missing on the way pass, as the run would make them.
Status check_work_root(const std::optional<std::string>& export_dir);

}  // namespace tarnwell
