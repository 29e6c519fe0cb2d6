// Stored grantee passwords: Argon2id texts ("$argon2id$v=19$m=...") made and
// checked by libsodium, and the random first password of an installation.
//
// Threads: every function may run at once from any thread; libsodium is
// initialised once, on the first call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kz {

// The Argon2id cost of new hashes: passes over a block of memory. The
// defaults hold until the server's configuration replaces them
// (PasswordHashIterations, PasswordHashMemory).
struct TPasswordHashCost {
  static constexpr uint64_t kDefaultIterations = 2;
  static constexpr std::size_t kDefaultMemoryBytes = std::size_t(19) << 20;  // 19 MiB
  uint64_t Iterations = kDefaultIterations;
  std::size_t MemoryBytes = kDefaultMemoryBytes;
};
// Replaces the cost of the hashes made and expected from now on. A cost
// below the library's least (1 pass, 8 KiB) or above its most raises
// kz::Exception and keeps the cost in force.
void SetPasswordHashCost(TPasswordHashCost cost);
TPasswordHashCost GetPasswordHashCost();

// The Argon2id text of the password at the current cost, with a fresh random
// salt (so two hashes of one password differ). Raises kz::Exception when the hash cannot
// be computed (out of memory).
std::string HashPassword(std::string_view password);
// Whether `stored` is an Argon2id text of `password`, compared in constant
// time. False for every text that is no Argon2id text, the empty one
// included, so a grantee without a stored hash matches no password.
bool VerifyPassword(std::string_view password, std::string_view stored);
// How many VerifyPassword calls this process has made: each costs a whole
// Argon2id run, so a login's answer time tells the count.
uint64_t VerifyPasswordCount() noexcept;
// Whether `stored` holds `password`: an Argon2id text through
// VerifyPassword, any other text as a legacy CryptPassword text, decrypted
// and compared in constant time. An empty text, one that does not
// decrypt, and a legacy text of the empty password match nothing. Stored passwords are checked with this; new ones
// are always stored through HashPassword.
bool VerifyStoredPassword(std::string_view password, std::string_view stored);
// Whether `stored` is no Argon2id text of the current cost settings, so a
// successful login should store a new hash.
bool NeedsRehash(std::string_view stored);
// A keyed digest (BLAKE2b) of a password, under a random key made once per
// process: a session keeps it to know the password of its next login again
// without keeping the password. Compare two digests with SameDigest (in
// constant time).
std::string PasswordDigest(std::string_view password);
// The digest of the password a CryptPassword text holds; empty for a text
// that does not decrypt, so that it never matches one.
std::string CryptedPasswordDigest(std::string_view crypted);
bool SameDigest(std::string_view a, std::string_view b);
// `length` characters of [A-Za-z0-9], each drawn uniformly from the
// system's cryptographic random source.
std::string RandomPassword(std::size_t length);

}  // namespace kz
