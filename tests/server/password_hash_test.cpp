// Password hashes: salted per call, checked exactly, never accepting a
// damaged hash or a password cut short.
#include "password_hash.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

namespace dovetel::server {
namespace {

const std::string kHashedPassword = "plum-Tree-42";

TEST(PasswordHash, IsSaltedYescryptWithoutThePassword) {
  const std::string first = hash_password(kHashedPassword);
  const std::string second = hash_password(kHashedPassword);
  EXPECT_EQ(first.rfind("$y$", 0), 0u);
  EXPECT_NE(first, second);
  EXPECT_TRUE(first.find(kHashedPassword) == std::string::npos);
  EXPECT_TRUE(verify_password(kHashedPassword, first));
  EXPECT_TRUE(verify_password(kHashedPassword, second));
}

struct VerifyCase {
  const char* name;
  std::string password;
  bool accepted;
};

// Test output names the case, never the password.
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class PasswordVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(PasswordVerify, AcceptsOnlyTheExactPassword) {
  EXPECT_EQ(verify_password(GetParam().password, hash_password(kHashedPassword)), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Passwords, PasswordVerify,
    ::testing::Values(
        VerifyCase{"same", kHashedPassword, true}, VerifyCase{"other", "apple-Tree-42", false},
        VerifyCase{"other_case", "plum-tree-42", false}, VerifyCase{"prefix", "plum-Tree-4", false},
        VerifyCase{"longer", kHashedPassword + "2", false}, VerifyCase{"empty", "", false},
        // crypt(3) reads a C string: the bytes after a zero must
        // not be ignored.
        VerifyCase{"zero_byte_then_more", kHashedPassword + std::string(1, '\0') + "x", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PasswordHash, RefusesDamagedOrForeignHashes) {
  const std::string hash = hash_password(kHashedPassword);
  const std::string other = hash_password("something-else");
  EXPECT_FALSE(verify_password(kHashedPassword, ""));
  EXPECT_FALSE(verify_password(kHashedPassword, "garbage"));
  EXPECT_FALSE(verify_password(kHashedPassword, "*0"));
  EXPECT_FALSE(verify_password(kHashedPassword, "*"));
  EXPECT_FALSE(verify_password(kHashedPassword, other));
  EXPECT_FALSE(verify_password(kHashedPassword, hash.substr(0, hash.size() - 1)));
  EXPECT_FALSE(verify_password(kHashedPassword, hash + "A"));
  std::string flipped = hash;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verify_password(kHashedPassword, flipped));
  // Only the salt: crypt(3) would return a full hash, which must not be
  // taken as equal to the setting.
  EXPECT_FALSE(verify_password(kHashedPassword, hash.substr(0, hash.rfind('$'))));
}

TEST(PasswordHash, ChecksOlderMethodsToo) {
  // A SHA-512 crypt hash of "Hello world!" with salt "saltstring".
  const std::string sha512 =
      "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/"
      "O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1";
  EXPECT_TRUE(verify_password("Hello world!", sha512));
  EXPECT_FALSE(verify_password("Hello world?", sha512));
}

TEST(PasswordHash, KeepsEveryByteOfThePassword) {
  const std::string high = "\x80\xfe\xff-pass";
  const std::string hash = hash_password(high);
  EXPECT_TRUE(verify_password(high, hash));
  EXPECT_FALSE(verify_password("\x80\xfe\xfe-pass", hash));
  EXPECT_THROW(hash_password(std::string("ab\0cd", 5)), std::runtime_error);
}

}  // namespace
}  // namespace dovetel::server
