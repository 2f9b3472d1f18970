/*
 * Checks signatures from the minisign tool against verify_signature, which returns the trusted
 * comment on success. The fixture makes two key pairs and one package; the tests then alter the
 * package, comment, key or signature file and expect the matching reason.
 */
#include "updater/signature.h"

#include "minisign_key.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <span>
#include <string>

namespace tarnwell::updater {
namespace {

// The span only points into the string, so the string must outlive the call that uses it.
std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The stream closes at the end of the statement, so minisign finds the whole file when it signs.
void write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Keys and signatures come from the real minisign tool.
class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(k1_.ok() && k2_.ok()) << "minisign could not make keys";
    package_ = "package contents \x01\x02\x03 version 1.2.3";
    write(dir_.file("pkg"), package_);
  }

  std::string sign(bool legacy = false) {
    return k1_.sign(dir_.file("pkg"), "file:pkg version:1.2.3", legacy);
  }

  // Gives an empty key after recording a failure, so the caller still gets a value.
  static PublicKey key(const testing::MinisignKey& k) {
    auto parsed = parse_public_key(k.public_key_file());
    EXPECT_TRUE(parsed.ok()) << parsed.error().message;
    return parsed.ok() ? *parsed : PublicKey{};
  }

  // Declared before the keys, because their initializers use its path.
  testing::TempDir dir_;
  testing::MinisignKey k1_{dir_.path(), "k1"};
  testing::MinisignKey k2_{dir_.path(), "k2"};
  std::string package_;
};

TEST_F(SignatureTest, GoodPrehashedAndLegacySignaturesVerify) {
  // By default minisign signs a hash of the file, in legacy mode the file itself. Both must
  // verify.
  for (bool legacy : {false, true}) {
    auto trusted = verify_signature(key(k1_), bytes(package_), sign(legacy));
    ASSERT_TRUE(trusted.ok()) << trusted.error().message;
    EXPECT_EQ(*trusted, "file:pkg version:1.2.3");
  }
}

TEST_F(SignatureTest, ConfiguredKeyIsBase64OfTheKeyFile) {
  auto configured = testing::base64_encode(k1_.public_key_file());
  auto parsed = decode_public_key(configured);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_TRUE(verify_signature(*parsed, bytes(package_), sign()).ok());
  EXPECT_FALSE(decode_public_key("not base64!").ok());
}

TEST_F(SignatureTest, TamperingIsRefusedWithItsReason) {
  auto sig = sign();
  auto changed = package_;
  // Flips the lowest bit of the g in package, which becomes f, so the length stays the same.
  changed[5] ^= 1;
  auto comment = sig;
  // The package signature still holds here. Only the second signature, which covers the comment,
  // can reveal the edit.
  comment.replace(comment.find("version:1.2.3"), 13, "version:9.9.9");

  struct Case {
    const char* name;
    PublicKey key;
    std::string package;
    std::string minisig;
    const char* error;
  } cases[] = {
      {"one changed byte", key(k1_), changed, sig, "file signature invalid"},
      {"edited trusted comment", key(k1_), package_, comment, "trusted comment signature invalid"},
      {"wrong key", key(k2_), package_, sig, "key id mismatch"},
      {"truncated file", key(k1_), package_, sig.substr(0, sig.size() / 2),
       "invalid signature file"},
  };
  for (const auto& c : cases) {
    auto result = verify_signature(c.key, bytes(c.package), c.minisig);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message, c.error) << c.name;
  }
}

// Legacy signatures take a separate path, so tampering is tried there too, this time with an added
// byte.
TEST_F(SignatureTest, LegacyTamperedPackageIsRefused) {
  auto sig = sign(true);
  auto changed = package_ + "x";
  auto result = verify_signature(key(k1_), bytes(changed), sig);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "file signature invalid");
}

}  // namespace
}  // namespace tarnwell::updater
