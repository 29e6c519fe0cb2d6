/*
 * Exercises one-way Argon2id password hashes, the check of stored passwords in either hashed or
 * older encrypted form, and random passwords. HashPassword writes the cost in force into its
 * result, and NeedsRehash compares a stored text with that cost. The cost is state shared by these
 * functions, so a test that changes it must put the defaults back.
 */
#include "Common.PasswordHash.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "Common.Exception.h"
#include "Common.Utils.h"

namespace kz {
namespace {

TEST(PasswordHash, AHashVerifiesItsPasswordOnlyAndDiffersEachTime) {
  const std::string first = HashPassword("correct horse");
  const std::string second = HashPassword("correct horse");
  EXPECT_TRUE(first.starts_with("$argon2id$")) << first;
  EXPECT_NE(first, second) << "a fresh salt per hash";
  EXPECT_TRUE(VerifyPassword("correct horse", first));
  EXPECT_TRUE(VerifyPassword("correct horse", second));
  // The near misses differ by a trailing space, by case and by one missing character, so trimming,
  // case folding or a prefix comparison would fail here.
  for (const char* wrong : {"", "correct horse ", "Correct horse", "correct hors"})
    EXPECT_FALSE(VerifyPassword(wrong, first)) << wrong;
  EXPECT_FALSE(NeedsRehash(first));
}

TEST(PasswordHash, TextsThatAreNoHashVerifyNoPasswordAndNeedARehash) {
  const std::string hash = HashPassword("");
  EXPECT_TRUE(VerifyPassword("", hash)) << "an empty password hashed on purpose still verifies";
  // An empty stored password (the shipped "server" and "anonymous" rows)
  // and reversible or cut texts match nothing, not even themselves.
  for (const std::string& stored : {std::string(), std::string("secret"), std::string("$argon2i$v=19$x"),
                                   hash.substr(0, hash.size() - 4), std::string("$argon2id$") + std::string(200, 'a'),
                                   hash + std::string(1, '\0')}) {
    // The empty password is the right one for the intact hash. A reader that stopped at the
    // appended NUL would see that hash unchanged and wrongly accept it.
    for (const std::string& password : {std::string(), stored, std::string("secret")})
      EXPECT_FALSE(VerifyPassword(password, stored)) << stored;
    EXPECT_TRUE(NeedsRehash(stored)) << stored;
  }
  // The cost fields name 8 KiB and one pass, below the defaults of 19 MiB and two passes.
  const std::string weaker = "$argon2id$v=19$m=8,t=1,p=1$c29tZXNhbHQ$aGFzaGhhc2hoYXNo";
  EXPECT_TRUE(NeedsRehash(weaker));
}

// Stored texts of either form: a hash, or a password an older installation
// kept as a CryptPassword text.
TEST(PasswordHash, StoredPasswordsAreHashesOrLegacyEncryptedTexts) {
  const std::string hash = HashPassword("old secret");
  const std::string legacy = CryptPassword("old secret");
  // An encrypted empty password matches nothing, not even the empty password, unlike a hash made
  // from an empty password.
  const struct {
    std::string stored;
    const char* password;
    bool matches;
  } cases[] = {
      {hash, "old secret", true},
      {hash, "old secreT", false},
      {legacy, "old secret", true},
      {legacy, "old secre", false},
      {legacy, "old secret ", false},
      {legacy, "", false},
      {CryptPassword(""), "", false},
      {"", "", false},
      {"$argon2id$v=19$broken", "old secret", false},
      {"not base64 at all!", "old secret", false},
      {legacy.substr(0, legacy.size() / 2), "old secret", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VerifyStoredPassword(c.password, c.stored), c.matches) << c.stored << " / " << c.password;
  EXPECT_FALSE(VerifyPassword("old secret", legacy)) << "the hash check alone never reads legacy texts";
}

// New hashes take the cost in force; hashes of another cost still verify
// and ask for a rehash.
TEST(PasswordHash, TheCostInForceShapesNewHashesAndRehashes) {
  const TPasswordHashCost defaults = GetPasswordHashCost();
  EXPECT_EQ(defaults.Iterations, 2u);
  // The cost is given in bytes, but the hash text counts KiB: 19 << 20 bytes is 19456 KiB, the m
  // value expected below, and 8 << 20 gives 8192.
  EXPECT_EQ(defaults.MemoryBytes, std::size_t(19) << 20);
  const std::string standard = HashPassword("pw");
  EXPECT_NE(standard.find("$m=19456,t=2,p=1$"), std::string::npos) << standard;

  SetPasswordHashCost({3, std::size_t(8) << 20});
  const std::string stronger = HashPassword("pw");
  EXPECT_NE(stronger.find("$m=8192,t=3,p=1$"), std::string::npos) << stronger;
  // The standard hash used more memory but fewer passes than the cost now in force, and it still
  // asks for a rehash.
  EXPECT_TRUE(NeedsRehash(standard));
  EXPECT_FALSE(NeedsRehash(stronger));
  EXPECT_TRUE(VerifyStoredPassword("pw", standard));

  for (const TPasswordHashCost refused : {TPasswordHashCost{0, std::size_t(8) << 20}, TPasswordHashCost{2, 1024}})
    EXPECT_THROW(SetPasswordHashCost(refused), Exception);
  EXPECT_EQ(GetPasswordHashCost().Iterations, 3u) << "a refused cost keeps the one in force";
  // A default-constructed cost restores the defaults, so the standard hash is current again and
  // later tests see the usual cost.
  SetPasswordHashCost({});
  EXPECT_FALSE(NeedsRehash(standard));
}

TEST(PasswordHash, RandomPasswordsUseTheAlphabetAtTheirLength) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string password = RandomPassword(24);
    ASSERT_EQ(password.size(), 24u);
    // The cast matters because isalnum is undefined for negative char values other than EOF.
    for (const char c : password) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << password;
    seen.insert(password);
  }
  // A set drops repeats, so 20 entries mean that all 20 passwords differed.
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace kz
