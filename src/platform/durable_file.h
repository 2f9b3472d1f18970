// Files the pipeline hands on: created new, write-only, owner-only, and synced to the drive.
// Linux has no F_FULLFSYNC; fsync of the file, and of its folder after creating it, is the
// strongest durability it offers.
#pragma once

#include "error.h"
#include "util/fd.h"

#include <string>

namespace tarnwell {

// Creates path new (fails when it exists), write-only, mode 0600, close-on-exec, and syncs its
// folder so the entry survives a crash. Error: io "Could not create {path}: ...".
Result<UniqueFd> create_private_file(const std::string& path);
// create_private_file of stem + extension or, while that name is taken, of stem-2, stem-3, …
// + extension: a file that exists is never opened. The descriptor and the name it got.
struct CreatedFile {
  UniqueFd fd;
  std::string path;
};
Result<CreatedFile> create_numbered_private_file(const std::string& stem,
                                                 const std::string& extension);

// fsync, retried when interrupted; the errno of the failure otherwise, 0 on success.
int full_sync(int fd);

// fsync of the folder holding path's entry; 0 on success, else the errno.
int sync_parent_folder(const std::string& path);

// Writes all of data, retrying short and interrupted writes; 0 on success, else the errno.
int write_all(int fd, const void* data, std::size_t size);

}  // namespace tarnwell
