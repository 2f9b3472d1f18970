// The update manifest and the version order that decides whether it offers anything.
#pragma once

#include "error.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::updater {

// The manifest's platform key for this build.
#if defined(__x86_64__)
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatformKey = "linux-aarch64";
#elif defined(__i386__)
inline constexpr std::string_view kPlatformKey = "linux-i686";
#elif defined(__arm__)
inline constexpr std::string_view kPlatformKey = "linux-armv7";
#else
#error "no update platform key for this architecture"
#endif

struct Version {
  unsigned long long major = 0;
  unsigned long long minor = 0;
  unsigned long long patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};

// MAJOR.MINOR.PATCH[-pre][+build], no leading zeros, no leading "v".
std::optional<Version> parse_version(std::string_view text);
// Precedence order; build metadata does not count.
int compare_versions(const Version& a, const Version& b);

struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // the .minisig file's text
};

// The offer for this platform when the manifest's version is strictly greater than the running
// one; nothing otherwise (an older or equal package is never offered).
Result<std::optional<UpdateOffer>> parse_manifest(std::string_view body,
                                                  std::string_view running_version,
                                                  std::string_view platform = kPlatformKey);

}  // namespace tarnwell::updater
