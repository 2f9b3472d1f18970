#include "updater/install.h"

#include "platform/process_spawn.h"
#include "services/dump/cli_tools.h"
#include "util/errno_text.h"
#include "util/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <span>

namespace tarnwell::updater {
namespace {

AppError install_error(std::string text) {
  return app_error_from_string(ErrorKind::io, std::move(text));
}

AppError errno_error(std::string_view what, const std::string& path, int error) {
  return install_error(std::string(what) + " " + path + ": " + errno_text(error));
}

Status write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("couldn't write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
}

Status sync_folder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno_error("couldn't open", folder, errno);
  if (::fsync(fd.get()) != 0) return errno_error("couldn't sync", folder, errno);
  return ok_status();
}

// The signed comment names the version as one of its tab- or space-separated "version:" items.
bool names_version(std::string_view trusted_comment, std::string_view version) {
  while (!trusted_comment.empty()) {
    auto end = trusted_comment.find_first_of("\t ");
    std::string_view item = trusted_comment.substr(0, end);
    if (item.starts_with("version:") && item.substr(8) == version) return true;
    if (end == std::string_view::npos) break;
    trusted_comment.remove_prefix(end + 1);
  }
  return false;
}

// Whether the system's package manager lists the file as its own (dpkg-query -S finds it). No
// dpkg-query on PATH means no such package manager.
bool package_manager_owns(const std::string& path) {
  const char* search = std::getenv("PATH");
  auto dpkg_query = find_on_path("dpkg-query", search ? search : "");
  if (!dpkg_query) return false;
  auto spawned = spawn_process({*dpkg_query, {"-S", "--", path}, {}, false});
  if (!spawned.child) return false;
  // Read its answer to the end so that it never blocks on a full pipe.
  UniqueFd out = spawned.child->take_stdout();
  char chunk[4096];
  while (::read(out.get(), chunk, sizeof chunk) > 0) {
  }
  auto waited = spawned.child->wait(nullptr, std::chrono::seconds(30));
  return waited.end == WaitResult::End::exited && waited.status.success();
}

AppError not_replaceable(const std::string& folder) {
  return install_error("Tarnwell is installed in " + folder +
                       ", which this user cannot change; update it the way it was installed "
                       "(for example with the system's package manager)");
}

}  // namespace

Status install_update(const UpdateOffer& offer, const PublicKey& key,
                      const std::string& executable_path, const FetchOptions& options) {
  struct stat current {};
  if (::stat(executable_path.c_str(), &current) != 0) {
    return errno_error("couldn't find the installed program", executable_path, errno);
  }
  const std::string folder = std::filesystem::path(executable_path).parent_path().string();
  // Root may write anywhere: a program in /usr/bin or one of another user is still not ours.
  struct stat folder_st {};
  if (::access(folder.c_str(), W_OK) != 0 || ::stat(folder.c_str(), &folder_st) != 0 ||
      current.st_uid != ::geteuid() || folder_st.st_uid != ::geteuid() ||
      package_manager_owns(executable_path)) {
    return not_replaceable(folder);
  }

  TW_TRY(auto package, fetch(offer.url, options));
  std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(package.data()),
                                       package.size());
  TW_TRY(auto trusted_comment, verify_signature(key, bytes, offer.signature));
  // The manifest itself is not signed: without this an older signed package could be served
  // under a newer version number and installed as a downgrade.
  if (!names_version(trusted_comment, offer.version)) {
    return app_error_from_string(ErrorKind::validation,
                                 "the package is not signed as version " + offer.version);
  }

  std::string temp =
      folder + "/." + std::filesystem::path(executable_path).filename().string() + ".update-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno_error("couldn't create", temp, errno);
  UniqueFd file(fd);
  auto discard = [&](AppError error) {
    ::unlink(temp.c_str());
    return error;
  };
  if (auto written = write_all(file.get(), package, temp); !written) {
    return discard(std::move(written).error());
  }
  if (::fchmod(file.get(), current.st_mode & 07777) != 0) {
    return discard(errno_error("couldn't set the permissions of", temp, errno));
  }
  if (::fsync(file.get()) != 0) return discard(errno_error("couldn't sync", temp, errno));
  file.reset();
  if (::rename(temp.c_str(), executable_path.c_str()) != 0) {
    return discard(errno_error("couldn't replace", executable_path, errno));
  }
  return sync_folder(folder);
}

}  // namespace tarnwell::updater
