/*
 * Turns a request path into decompressed asset bytes and a content type. get looks in the cache
 * first, then scans the embedded assets and stores what it decompressed; mime_type judges by the
 * path's ending alone.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

namespace tarnwell::shell {

std::shared_ptr<const std::string> AssetServer::get(std::string_view path) {
  if (path == "/") path = "/index.html";
  if (auto it = cache_.find(path); it != cache_.end()) return it->second;
  for (const auto& asset : assets_) {
    if (asset.path != path) continue;
    auto bytes = std::make_shared<std::string>(asset.size, '\0');
    // In: the room in the buffer. Out: the bytes written, which must equal the declared size.
    std::size_t size = bytes->size();
    auto rc = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size,
                                      reinterpret_cast<std::uint8_t*>(bytes->data()));
    // A failure is not cached, so the next request tries again.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return nullptr;
    cache_.emplace(std::string(path), bytes);
    return bytes;
  }
  return nullptr;
}

std::string_view mime_type(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},      {".ico", "image/x-icon"},
      {".json", "application/json"}, {".woff2", "font/woff2"},
  };
  // Case counts, and /a.json does not end in .js.
  for (const auto& type : kTypes) {
    if (path.size() >= type.extension.size() &&
        path.substr(path.size() - type.extension.size()) == type.extension) {
      return type.mime;
    }
  }
  return "application/octet-stream";
}

}  // namespace tarnwell::shell
