/*
 * Hashes new passwords with Argon2id through libsodium and checks stored ones, both hashed and
 * legacy encrypted. A login check enters at VerifyStoredPassword, which sends a text by its prefix
 * to VerifyPassword or to the legacy decryption; NeedsRehash then tells whether HashPassword
 * should replace it. The cost is shared by the whole process and read afresh for each hash. A
 * separate path makes keyed digests for comparing passwords in memory, under a key that lasts as
 * long as the process.
 */
#include "Common.PasswordHash.h"

#include <sodium.h>

#include <array>
#include <atomic>
#include <mutex>

#include "Common.Exception.h"
#include "Common.Utils.h"

namespace kz {

namespace {

constexpr std::string_view kArgon2idPrefix = "$argon2id$";

void InitSodium() {
  static std::once_flag once;
  // When the lambda throws, call_once leaves the flag unset and the next caller tries again.
  // sodium_init gives 1 when it has already run, so only negative values are failures.
  std::call_once(once, [] {
    if (sodium_init() < 0) throw Exception("The password library cannot be initialised.");
  });
}

// libsodium reads stored texts as NUL-terminated strings of bounded size.
bool IsStoredHash(std::string_view stored) {
  // The size test is strict because crypto_pwhash_STRBYTES counts the closing NUL.
  return stored.starts_with(kArgon2idPrefix) && stored.size() < crypto_pwhash_STRBYTES &&
         stored.find('\0') == stored.npos;
}

// Whether the digest behind the last "$" has the length this unit writes
// (32 bytes as unpadded Base64). A cut text can still parse with its
// parameters intact, so the parameters alone do not tell.
bool HasFullDigest(std::string_view stored) {
  constexpr std::size_t kDigestBytes = 32;  // what crypto_pwhash_str writes
  // Six bits a character, rounded up: (32 * 8 + 5) / 6 = 261 / 6 = 43.
  constexpr std::size_t kDigestCharacters = (kDigestBytes * 8 + 5) / 6;
  const std::size_t dollar = stored.rfind('$');
  return dollar != stored.npos && stored.size() - dollar - 1 == kDigestCharacters;
}

std::atomic<uint64_t> gVerifyCount{0};

std::mutex gCostLock;
TPasswordHashCost gCost;  // guarded by gCostLock

}  // namespace

void SetPasswordHashCost(TPasswordHashCost cost) {
  if (cost.Iterations < crypto_pwhash_OPSLIMIT_MIN || cost.Iterations > crypto_pwhash_OPSLIMIT_MAX ||
      cost.MemoryBytes < crypto_pwhash_MEMLIMIT_MIN || cost.MemoryBytes > crypto_pwhash_MEMLIMIT_MAX)
    throw Exception("The password hash cost cannot be used: it needs at least 1 pass over 8 KiB of memory.");
  // Both fields change under one lock, so a reader never gets the passes of one setting with the
  // memory of another.
  std::lock_guard<std::mutex> hold(gCostLock);
  gCost = cost;
}

TPasswordHashCost GetPasswordHashCost() {
  std::lock_guard<std::mutex> hold(gCostLock);
  return gCost;
}

std::string HashPassword(std::string_view password) {
  InitSodium();
  // A copy, so the slow hash runs without holding gCostLock.
  const TPasswordHashCost cost = GetPasswordHashCost();
  char text[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(text, password.data(), password.size(), cost.Iterations, cost.MemoryBytes,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw Exception("The password cannot be hashed (out of memory).");
  return text;
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  gVerifyCount.fetch_add(1, std::memory_order_relaxed);
  if (!IsStoredHash(stored)) return false;
  InitSodium();
  const std::string text(stored);
  return crypto_pwhash_str_verify(text.c_str(), password.data(), password.size()) == 0;
}

uint64_t VerifyPasswordCount() noexcept { return gVerifyCount.load(std::memory_order_relaxed); }

bool VerifyStoredPassword(std::string_view password, std::string_view stored) {
  if (stored.empty()) return false;
  // Wider than kArgon2idPrefix: a text starting "$argon2i$" goes to VerifyPassword and fails
  // there, instead of being tried as a legacy text.
  if (stored.starts_with("$argon2")) return VerifyPassword(password, stored);
  std::string legacy;
  try {
    legacy = DecryptPassword(stored);
  } catch (const std::exception&) {
    return false;  // not a text this installation's key made
  }
  // A text that decodes to nothing gives the empty text too: an empty
  // legacy password matches nothing.
  const bool same = !legacy.empty() && legacy.size() == password.size() &&
                    sodium_memcmp(legacy.data(), password.data(), legacy.size()) == 0;
  // Wipes the decrypted password before its memory is released; unlike a plain memset, this call
  // is not optimised away.
  sodium_memzero(legacy.data(), legacy.size());
  return same;
}

bool NeedsRehash(std::string_view stored) {
  if (!IsStoredHash(stored) || !HasFullDigest(stored)) return true;
  InitSodium();
  const TPasswordHashCost cost = GetPasswordHashCost();
  const std::string text(stored);
  // The library gives 1 for other parameters and -1 for a text it cannot parse; both ask for a new
  // hash.
  return crypto_pwhash_str_needs_rehash(text.c_str(), cost.Iterations, cost.MemoryBytes) != 0;
}

std::string PasswordDigest(std::string_view password) {
  InitSodium();
  // A local static is initialised once even when threads race here. Digests from another run of
  // the process never compare usefully, as the key differs.
  static const auto key = [] {
    std::array<unsigned char, crypto_generichash_KEYBYTES> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
  }();
  std::string digest(crypto_generichash_BYTES, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                     reinterpret_cast<const unsigned char*>(password.data()), password.size(), key.data(),
                     key.size());
  return digest;
}

std::string CryptedPasswordDigest(std::string_view crypted) {
  std::string plain;
  try {
    plain = DecryptPassword(crypted);
  } catch (const std::exception&) {
    return {};
  }
  std::string digest = PasswordDigest(plain);
  sodium_memzero(plain.data(), plain.size());
  return digest;
}

bool SameDigest(std::string_view a, std::string_view b) {
  // Sizes go first because sodium_memcmp reads the same number of bytes from both sides.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string RandomPassword(std::size_t length) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  InitSodium();
  std::string password(length, ' ');
  // A plain remainder would favour the first characters, since 62 does not divide 2^32;
  // randombytes_uniform has no such bias.
  for (char& c : password) c = kAlphabet[randombytes_uniform(static_cast<uint32_t>(kAlphabet.size()))];
  return password;
}

}  // namespace kz
