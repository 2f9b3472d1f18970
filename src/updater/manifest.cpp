/*
 * Turns manifest JSON into an offer for one platform, or into nothing when its version is not
 * newer. parse_manifest reads both versions with parse_version and orders them with
 * compare_versions; only then does it look at the notes and the platform entry, so an older or
 * equal manifest is answered without checking those fields. The parsing helpers work on views into
 * the caller's text, and identifiers are copied only when stored in a Version.
 */
#include "updater/manifest.h"

#include "updater/signature.h"
#include "util/json.h"

#include <algorithm>
#include <charconv>

namespace tarnwell::updater {
namespace {

AppError manifest_error(std::string text) {
  return app_error_from_string(ErrorKind::validation, "invalid update manifest: " + text);
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives no value for a leading zero ("01", though "0" itself passes) or for a number too large for
// unsigned long long.
std::optional<unsigned long long> numeric(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool valid_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part.
// Stray separators are therefore rejected by the callers' checks on each part. The views are valid
// only as long as the text behind s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

Result<std::string> text_field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return manifest_error(std::string("\"") + key + "\" must be a text");
  }
  return it->get<std::string>();
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  // Build metadata is cut off before the dash is searched for, since it may hold a dash itself: in
  // "1.0.0+a-b" the "b" must not become a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.')) {
      if (!valid_identifier(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  Version v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      // An all-digit identifier must also pass numeric, so "1.0.0-01" is rejected while "1.0.0-0a"
      // is accepted.
      if (!valid_identifier(id) || (is_digits(id) && !numeric(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = numeric(core[0]);
  auto minor = numeric(core[1]);
  auto patch = numeric(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  auto three_way = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = three_way(a.major, b.major)) return c;
  if (int c = three_way(a.minor, b.minor)) return c;
  if (int c = three_way(a.patch, b.patch)) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool xn = is_digits(x);
    bool yn = is_digits(y);
    int c = 0;
    if (xn && yn) {
      // parse_version lets no leading zeros through, so the longer number is the larger: "9" ranks
      // below "10" by length alone, and numbers of equal length order correctly as text.
      c = three_way(x.size(), y.size());
      if (c == 0) c = three_way(x.compare(y), 0);
    } else if (xn != yn) {
      // An all-digit identifier ranks below any other: 1.0.0-1 comes before 1.0.0-alpha.
      c = xn ? -1 : 1;
    } else {
      c = three_way(x.compare(y), 0);
    }
    if (c) return c;
  }
  // The shared identifiers are all equal here, so the longer list ranks higher: 1.0.0-rc comes
  // before 1.0.0-rc.1.
  return three_way(a.pre.size(), b.pre.size());
}

Result<std::optional<UpdateOffer>> parse_manifest(std::string_view body,
                                                  std::string_view running_version,
                                                  std::string_view platform) {
  auto running = parse_version(running_version);
  if (!running) return manifest_error("the running version is not a semantic version");
  auto parsed = parse_json_strict(body);
  if (!parsed) return manifest_error(parsed.error().message);
  const auto& doc = *parsed;
  if (!doc.is_object()) return manifest_error("not a JSON object");

  TW_TRY(auto version_text, text_field(doc, "version"));
  auto version = parse_version(version_text);
  if (!version) return manifest_error("\"version\" is not a semantic version");
  if (compare_versions(*version, *running) <= 0) return std::optional<UpdateOffer>{};

  UpdateOffer offer;
  offer.version = version_text;
  // A null "notes" counts as absent, but any other value that is not text fails the whole
  // manifest.
  if (auto notes = doc.find("notes"); notes != doc.end() && !notes->is_null()) {
    if (!notes->is_string()) return manifest_error("\"notes\" must be a text");
    offer.notes = notes->get<std::string>();
  }
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    return manifest_error("\"platforms\" must be an object");
  }
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) {
    return manifest_error("no package for platform " + std::string(platform));
  }
  TW_TRY(offer.url, text_field(*entry, "url"));
  TW_TRY(auto signature, text_field(*entry, "signature"));
  // The signature is the .minisig file, Base64-encoded so it fits on one line.
  auto minisig = base64_decode(signature);
  // Only the encoding is checked here; install_update verifies the signature once it has the
  // package bytes.
  if (!minisig) return manifest_error("\"signature\" is not Base64");
  offer.signature = std::move(*minisig);
  return std::optional<UpdateOffer>{std::move(offer)};
}

}  // namespace tarnwell::updater
