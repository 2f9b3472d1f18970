#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace tarnwell {

Result<std::optional<UniqueFd>> acquire_instance_lock(const std::filesystem::path& data_dir) {
  std::string path = (data_dir / "tarnwell.lock").string();
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return io_error_errno("Could not open " + path, errno);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<UniqueFd>();
    return io_error_errno("Could not lock " + path, errno);
  }
  return std::optional<UniqueFd>(std::move(fd));
}

}  // namespace tarnwell
