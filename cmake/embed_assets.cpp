// Build step: compresses every file of the built interface with Brotli into a C++ source that
// defines tarnwell::embedded_assets(). Usage: embed_assets <output.cpp> <dist folder>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool safe_key(const std::string& key) {
  return std::all_of(key.begin(), key.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '-' || c == '_' || c == '@';
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <output.cpp> <dist folder>\n", argv[0]);
    return 2;
  }
  fs::path dist = argv[2];
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "embed_assets: %s holds no files\n", argv[2]);
    return 1;
  }

  std::ostringstream out;
  out << "// Generated from the built interface; do not edit.\n"
         "#include \"app_context.h\"\n\nnamespace tarnwell {\n\nnamespace {\n\n";
  std::ostringstream table;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::ifstream in(files[i], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
    std::size_t packed_size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                               &packed_size, packed.data())) {
      std::fprintf(stderr, "embed_assets: could not compress %s\n", files[i].c_str());
      return 1;
    }
    std::string key = "/" + fs::relative(files[i], dist).generic_string();
    if (!safe_key(key)) {
      std::fprintf(stderr, "embed_assets: unexpected file name %s\n", key.c_str());
      return 1;
    }
    out << "const std::uint8_t kAsset" << i << "[] = {";
    for (std::size_t b = 0; b < packed_size; ++b) {
      if (b % 24 == 0) out << "\n   ";
      out << ' ' << static_cast<unsigned>(packed[b]) << ',';
    }
    out << "\n};\n\n";
    table << "    {\"" << key << "\", kAsset" << i << ", " << bytes.size() << "},\n";
  }
  out << "const EmbeddedAsset kAssets[] = {\n"
      << table.str() << "};\n\n}  // namespace\n\n"
      << "std::span<const EmbeddedAsset> embedded_assets() {\n  return kAssets;\n}\n\n"
      << "}  // namespace tarnwell\n";

  std::ofstream write(argv[1], std::ios::binary | std::ios::trunc);
  write << out.str();
  return write ? 0 : 1;
}
