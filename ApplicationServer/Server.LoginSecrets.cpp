/*
 * Hands out random login secrets, redeems them, and tests whether an address is loopback. Issue
 * stores a digest and an expiry under the lower-cased user name, and Consume erases the entry it
 * matches, so the secret cannot be used again. No timer runs: Issue, Consume and Count each drop
 * expired entries under the lock before they touch the list. Consume takes no address, so the
 * loopback test is a separate call.
 */
#include "Server.LoginSecrets.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <span>

#include "Common.Exception.h"
#include "Common.PasswordHash.h"
#include "Common.Text.h"
#include "Common.Utils.h"

namespace kz {

std::string TLoginSecrets::Issue(std::string_view userName, std::chrono::seconds lifetime) {
  if (sodium_init() < 0) throw EEncryptionError("The random source cannot be opened");
  std::array<uint8_t, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string secret = HashDigestAsString(std::span<const uint8_t>(bytes.data(), bytes.size()));
  sodium_memzero(bytes.data(), bytes.size());
  std::lock_guard<std::mutex> hold(fLock);
  const auto now = Now();
  DropExpired(now);
  // The caller gets the only plain copy of the secret; the list keeps its digest, so a lost secret
  // cannot be read back.
  fEntries.push_back({AsciiLowerCase(userName), PasswordDigest(secret), now + lifetime});
  return secret;
}

bool TLoginSecrets::Consume(std::string_view userName, std::string_view secret) {
  if (secret.empty()) return false;
  const std::string digest = PasswordDigest(secret);
  const std::string name = AsciiLowerCase(userName);
  std::lock_guard<std::mutex> hold(fLock);
  DropExpired(Now());
  // Every entry is compared, so the time taken tells nothing about which
  // one matched.
  auto match = fEntries.end();
  for (auto entry = fEntries.begin(); entry != fEntries.end(); ++entry)
    if (SameDigest(entry->Digest, digest) && entry->Name == name && match == fEntries.end()) match = entry;
  if (match == fEntries.end()) return false;
  fEntries.erase(match);
  return true;
}

std::size_t TLoginSecrets::Count() {
  std::lock_guard<std::mutex> hold(fLock);
  DropExpired(Now());
  return fEntries.size();
}

void TLoginSecrets::SetClock(TClock clock) {
  std::lock_guard<std::mutex> hold(fLock);
  fClock = std::move(clock);
}

// Reads fClock without locking, so callers hold fLock already; taking it here again would
// deadlock.
std::chrono::steady_clock::time_point TLoginSecrets::Now() const {
  return fClock ? fClock() : std::chrono::steady_clock::now();
}

void TLoginSecrets::DropExpired(std::chrono::steady_clock::time_point now) {
  // The expiry moment itself counts as expired, so a lifetime of 0 seconds yields a secret that
  // never matches.
  std::erase_if(fEntries, [now](const TEntry& entry) { return entry.ExpiresAt <= now; });
}

TLoginSecrets& LoginSecrets() {
  static TLoginSecrets secrets;
  return secrets;
}

bool IsLoopbackAddress(std::string_view address) {
  std::string text(address);
  // Brackets as in "[::1]" are stripped because inet_pton rejects them.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace kz
