// The embedded interface: asset lookup by request path, decompressed on first use.
#pragma once

#include "app_context.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwell::shell {

class AssetServer {
 public:
  explicit AssetServer(std::span<const EmbeddedAsset> assets) : assets_(assets) {}
  // The bytes of the asset at path ("/" is "/index.html"), or null when there is none or it
  // does not decompress. Main thread only.
  std::shared_ptr<const std::string> get(std::string_view path);

 private:
  std::span<const EmbeddedAsset> assets_;
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> cache_;
};

std::string_view mime_type(std::string_view path);

}  // namespace tarnwell::shell
