/*
 * Reads whole files and unpacks gzip data in memory; a file that can't be opened gives an empty
 * string, not an error.
 */
#include "file_bytes.h"

#include <zlib.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace tarnwell::testing {

std::string read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::optional<std::string> gunzip(std::string_view data) {
  z_stream zs{};
  // 15 asks for the largest window, 32 KiB, and the added 16 for a gzip wrapper, so plain zlib
  // data fails.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::vector<char> buffer(1 << 16);
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
    zs.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  // Bytes left after the first gzip member, even a second member, make the result nullopt.
  bool complete = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!complete) return std::nullopt;
  return out;
}

}  // namespace tarnwell::testing
