/*
 * Keeps one entry per window label in a single JSON object. Loading and saving both start from
 * read_document, which treats a missing or malformed file as no document: loading then yields
 * nothing, and saving starts afresh with just its own label. A save reads, changes and rewrites
 * the whole file through one fixed temporary name, so saves to the same file must not overlap.
 */
#include "shell/window_state.h"

#include "platform/user_folders.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace tarnwell::shell {

namespace {

std::optional<nlohmann::json> read_document(const std::string& file) {
  auto text = read_whole_file(file);
  if (!text) return std::nullopt;
  auto doc = parse_json_strict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// The range is checked on the 64-bit value, before the cast to int could cut it. A number written
// as 800.0 is not an integer here and counts as missing.
std::optional<int> int_field(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  auto value = it->get<std::int64_t>();
  if (value < -100000 || value > 100000) return std::nullopt;
  return static_cast<int>(value);
}

// Only a JSON true counts; a missing field, 1 or "true" reads as false.
bool flag_field(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::optional<std::string> window_state_file(const std::string& identifier) {
  auto config = config_home();
  if (!config) return std::nullopt;
  return *config + "/" + identifier + "/.window-state.json";
}

std::optional<WindowState> load_window_state(const std::string& file, const std::string& label) {
  auto doc = read_document(file);
  if (!doc) return std::nullopt;
  auto it = doc->find(label);
  if (it == doc->end() || !it->is_object()) return std::nullopt;
  WindowState state;
  auto width = int_field(*it, "width");
  auto height = int_field(*it, "height");
  // A size is required, so an entry without a positive width and height is dropped whole, its
  // flags included.
  if (!width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  state.width = *width;
  state.height = *height;
  state.x = int_field(*it, "x");
  state.y = int_field(*it, "y");
  // Half a position is no position: x of 40 without a usable y leaves both empty.
  if (!state.x || !state.y) state.x = state.y = std::nullopt;
  state.maximized = flag_field(*it, "maximized");
  state.fullscreen = flag_field(*it, "fullscreen");
  return state;
}

Status save_window_state(const std::string& file, const std::string& label,
                         const WindowState& state) {
  std::filesystem::path path(file);
  TW_CHECK(create_private_dir(path.parent_path()));

  nlohmann::json doc = read_document(file).value_or(nlohmann::json::object());
  nlohmann::json entry = {{"width", state.width},
                          {"height", state.height},
                          {"maximized", state.maximized},
                          {"fullscreen", state.fullscreen}};
  // The entry is built anew, so saving without a position also removes one stored earlier.
  if (state.x && state.y) {
    entry["x"] = *state.x;
    entry["y"] = *state.y;
  }
  doc[label] = std::move(entry);
  std::string text = doc.dump(2) + "\n";

  std::string temp = file + ".tmp";
  // Truncating clears what an interrupted save left behind. O_NOFOLLOW makes the open fail if the
  // temporary name is a symbolic link, and a newly created file is readable by its owner alone.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return io_error_errno("Could not write " + temp, errno);
  const char* data = text.data();
  std::size_t left = text.size();
  // write may take less than it was given: if 60 of 100 bytes go out, the next round sends the
  // remaining 40. A signal before any byte was written just repeats the round.
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close can overwrite errno.
      int err = errno;
      ::close(fd);
      return io_error_errno("Could not write " + temp, err);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Both names are in the same folder, so the rename swaps the file in one step: a reader finds
  // the old text or the new, and an earlier failure leaves the old one in place.
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    return io_error_errno("Could not replace " + file, errno);
  }
  return ok_status();
}

}  // namespace tarnwell::shell
