/*
 * Walks a process's descriptors in /proc and reads the flags of each from fdinfo, keeping those an
 * exec would leave open.
 */
#include "descriptors.h"

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tarnwell::testing {

std::vector<int> inheritable_descriptors(pid_t pid) {
  std::vector<int> found;
  const std::string base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base + "/fd", ec)) {
    const std::string name = entry.path().filename().string();
    int fd = std::stoi(name);
    if (fd <= 2) continue;
    std::ifstream info(base + "/fdinfo/" + name);
    std::string key, value;
    while (info >> key >> value) {
      if (key != "flags:") continue;
      // The kernel prints the flags in octal: with O_CLOEXEC at 02000000, 02100002 is skipped and
      // 0100002 is kept.
      if ((std::stoul(value, nullptr, 8) & O_CLOEXEC) == 0) found.push_back(fd);
      break;
    }
  }
  return found;
}

}  // namespace tarnwell::testing
