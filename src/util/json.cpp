#include "util/json.h"

#include <set>
#include <string>
#include <vector>

namespace tarnwell {

AppError json_read_error(std::string text) {
  return app_error_from_string(ErrorKind::internal, std::move(text));
}

Result<nlohmann::json> parse_json_strict(std::string_view text) {
  // nlohmann keeps one value of a repeated key silently; the parser callback sees every key
  // before it is stored, so track the keys of each open object.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    switch (event) {
      case nlohmann::json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case nlohmann::json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case nlohmann::json::parse_event_t::key:
        if (!open_objects.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), callback);
    if (duplicate) return json_read_error("duplicate key \"" + *duplicate + "\"");
    return value;
  } catch (const nlohmann::json::exception& e) {
    return json_read_error(e.what());
  }
}

}  // namespace tarnwell
