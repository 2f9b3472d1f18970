/*
 * Loads the KEY=VALUE file of the test services once per process and answers lookups from that
 * map, so a change to the file or to TARNWELL_TEST_ENV after the first lookup goes unseen. An
 * empty value counts as missing, just like an absent key, for service_value and for the two
 * functions built on it. The two guard classes undo, at the end of their scope, what a test did to
 * TMPDIR and to the disk.
 */
#include "test_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace tarnwell::testing {

namespace {

const std::map<std::string, std::string, std::less<>>& env_values() {
  static std::map<std::string, std::string, std::less<>> values;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string path;
    if (const char* p = std::getenv("TARNWELL_TEST_ENV"); p && *p) {
      path = p;
    } else {
      path = std::string(TARNWELL_SOURCE_DIR) + "/.test-services/env";
    }
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      // The split is at the first '=', so "A=b=c" gives key "A" and value "b=c"; a repeated key
      // keeps its last value.
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  });
  return values;
}

}  // namespace

std::optional<std::string> service_value(std::string_view key) {
  const auto& values = env_values();
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string service(std::string_view key) {
  return service_value(key).value_or("");
}

bool have_services(std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (!service_value(key)) return false;
  }
  return true;
}

bool ci_requires_services() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

TmpdirGuard::TmpdirGuard() {
  if (const char* value = std::getenv("TMPDIR")) saved_ = value;
}

TmpdirGuard::~TmpdirGuard() {
  if (saved_) {
    ::setenv("TMPDIR", saved_->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnwell-test-XXXXXX").string();
  // mkdtemp fills in the X's in place. If it fails, path_ stays empty and the destructor removes
  // nothing.
  if (char* made = mkdtemp(pattern.data())) path_ = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace tarnwell::testing
