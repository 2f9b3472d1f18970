/*
 * Decodes minisign public keys and signature texts and checks a package against them. Both formats
 * are cut into lines, their Base64 lines become binary records of fixed size, and fields are read
 * by offset, so each size check has to come before the copies and comparisons that follow it.
 * Verification uses one key twice: first on the package, then on the package signature joined with
 * the trusted comment. The comment is returned only after both have passed.
 */
#include "updater/signature.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace tarnwell::updater {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

AppError signature_error(std::string_view text) {
  return app_error_from_str(ErrorKind::validation, text);
}

// sodium_init may be called repeatedly: it answers 1 when the library is already set up, so only a
// negative value is a failure.
Status sodium_ready() {
  if (sodium_init() < 0) return signature_error("the signature library could not be initialised");
  return ok_status();
}

std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return line;
}

// The returned views point into text, which must outlive them. Blank lines at the end are dropped,
// but one in the middle keeps its place: "a\nb\n\n" gives two lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(trim_line_end(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  TW_CHECK(sodium_ready());
  // Four characters carry three bytes, and the spare three cover a length that is not a multiple
  // of four: 88 characters get 69 bytes of room for the 64 they hold.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at the first foreign character without failing, so the
  // comparison with the end of the text is what refuses trailing characters.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return signature_error("invalid base64 text");
  }
  out.resize(len);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view key_file) {
  auto lines = split_lines(key_file);
  if (!lines.empty() && lines.front().starts_with(kUntrustedPrefix)) lines.erase(lines.begin());
  if (lines.size() != 1) return signature_error("invalid public key: expected one key line");
  auto raw = base64_decode(lines.front());
  // The 42 bytes are a 2-byte algorithm tag, an 8-byte key id and the 32-byte key.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return signature_error("invalid public key");
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// Two layers of Base64: the outer one wraps the whole file, and the key line inside it is decoded
// again.
Result<PublicKey> decode_public_key(std::string_view base64_key_file) {
  auto file = base64_decode(base64_key_file);
  if (!file) return signature_error("invalid public key");
  return parse_public_key(*file);
}

Result<std::string> verify_signature(const PublicKey& key, std::span<const unsigned char> package,
                                     std::string_view minisig) {
  TW_CHECK(sodium_ready());
  auto lines = split_lines(minisig);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return signature_error("invalid signature file");
  }
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // The first record is tag 2 + key id 8 + signature 64 = 74 bytes; the second is a bare 64-byte
  // signature.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) {
    return signature_error("invalid signature file");
  }
  // With "ED" the signature covers the 64-byte BLAKE2b hash of the package, with "Ed" the package
  // bytes themselves.
  bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0) {
    return signature_error("unsupported signature algorithm");
  }
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return signature_error("key id mismatch");
  }
  const auto* sig64 = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  int verified;
  if (prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, package.data(), package.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(sig64, hash, sizeof hash, key.key.data());
  } else {
    verified = crypto_sign_verify_detached(sig64, package.data(), package.size(), key.key.data());
  }
  if (verified != 0) return signature_error("file signature invalid");

  std::string trusted(lines[2].substr(kTrustedPrefix.size()));
  // The second signature covers the 64 signature bytes followed by the comment without its prefix.
  // This ties the comment to this package, so one taken from another signature file fails.
  std::string signed_comment(sig->data() + 10, 64);
  signed_comment += trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    return signature_error("trusted comment signature invalid");
  }
  return trusted;
}

}  // namespace tarnwell::updater
