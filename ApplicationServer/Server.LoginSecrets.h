// One-time login secrets: the app runner is handed a secret in place of the
// user's password, and logs back in with it. A secret belongs to one user
// name, is valid for a number of seconds and counts once; only its keyed
// digest is kept, and a candidate is compared in constant time. A secret
// is accepted only from a loopback peer, where the runner lives.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kz {

class TLoginSecrets final {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  // A new secret of the user (64 hexadecimal digits of 32 random bytes).
  std::string Issue(std::string_view userName, std::chrono::seconds lifetime);
  // Whether `secret` is a live secret of the user name (compared ignoring
  // ASCII case, as grantee names are); a match is used up. Expired entries
  // go on the way.
  bool Consume(std::string_view userName, std::string_view secret);
  // The number of live secrets.
  std::size_t Count();

  // Tests move time on.
  void SetClock(TClock clock);

 private:
  struct TEntry {
    std::string Name;    // lower case
    std::string Digest;  // PasswordDigest of the secret
    std::chrono::steady_clock::time_point ExpiresAt;
  };
  std::chrono::steady_clock::time_point Now() const;
  void DropExpired(std::chrono::steady_clock::time_point now);

  std::mutex fLock;
  std::vector<TEntry> fEntries;
  TClock fClock;
};

// The server's one registry.
TLoginSecrets& LoginSecrets();

// 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool IsLoopbackAddress(std::string_view address);

}  // namespace kz
