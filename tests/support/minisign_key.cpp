/*
 * Runs the minisign tool through the shell and reads back the files it writes. sign() needs the
 * secret key made by the constructor, so ok() has to hold first.
 */
#include "minisign_key.h"

#include "file_bytes.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace tarnwell::testing {

std::string base64_encode(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a closing NUL: three input bytes give 5, and the string is cut to 4
  // characters.
  out.resize(out.size() - 1);
  return out;
}

MinisignKey::MinisignKey(const std::string& folder, const std::string& name)
    : base_(folder + "/" + name) {
  std::string cmd = "minisign -G -W -p '" + base_ + ".pub' -s '" + base_ + ".key' >/dev/null 2>&1";
  ok_ = std::system(cmd.c_str()) == 0;
}

std::string MinisignKey::public_key_file() const {
  return read_file_bytes(base_ + ".pub");
}

std::string MinisignKey::sign(const std::string& path, const std::string& trusted_comment,
                              bool legacy) const {
  std::string sig = path + ".minisig";
  // An earlier signature is removed, so that what is read below can only come from this run.
  std::remove(sig.c_str());
  std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + base_ +
                    ".key' -m '" + path + "' -x '" + sig + "' -t '" + trusted_comment +
                    "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return read_file_bytes(sig);
}

}  // namespace tarnwell::testing
