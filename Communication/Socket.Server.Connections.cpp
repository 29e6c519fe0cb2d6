/*
 * Keeps the server's logical connections, each of which can outlive the socket that carries it. A
 * connection gets a random number and secret at creation. A client presents them later to find it
 * again, and a successful lookup restarts its idle window. The socket context holds a counted
 * reference to its connection, while the connection holds only a plain pointer back, which has to
 * be cleared before the context dies. One reader/writer lock guards the list, and smaller locks
 * guard each connection's text fields and its use of the context. Connections read the clock and
 * the idle time-out through their list, so the list must outlive any use of them.
 */
#include "Socket.Server.Connections.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cmath>
#include <cstring>

#include "Common.Text.h"
#include "Common.Utils.h"

namespace kz {

namespace {

void RandomBytes(unsigned char* bytes, int count) {
  // RAND_bytes fills the buffer only when it returns 1. Throwing otherwise keeps an id or secret
  // from being built out of unfilled memory.
  if (RAND_bytes(bytes, count) != 1) throw Exception("No random bytes for a server connection");
}

// Day counts as whole milliseconds, so the validity window's edge does not
// depend on floating-point noise.
int64_t ToMilliseconds(TDateTime time) noexcept { return std::llround(time * 86400000.0); }

}  // namespace

// The result lies between 1 and INT64_MAX. The sign is folded away, so a draw of -5 and a draw of
// 5 both give 5. The two values that cannot be used cause another draw.
int64_t NewServerConnectionID() {
  for (;;) {
    unsigned char bytes[8];
    RandomBytes(bytes, sizeof bytes);
    int64_t value;
    std::memcpy(&value, bytes, sizeof value);
    // INT64_MIN has no absolute value; 0 means "no id" on the wire.
    if (value != 0 && value != INT64_MIN) return value < 0 ? -value : value;
  }
}

// Sixteen random bytes become 32 upper-case hex digits, high half first: 0xA7 gives "A7".
// SecretMatches relies on the upper case.
std::string NewConnectionSecret() {
  unsigned char bytes[16];
  RandomBytes(bytes, sizeof bytes);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string secret;
  secret.reserve(32);
  for (const unsigned char byte : bytes) {
    secret += kDigits[byte >> 4];
    secret += kDigits[byte & 15];
  }
  return secret;
}

// ---------------------------------------------------------------------------
// TSocketContext

TSocketContext::~TSocketContext() { Detach(); }

// The reference is copied under the lock, so the connection stays alive for the caller even if
// another thread detaches it right afterwards.
Ref<TSocketServerConnection> TSocketContext::GetServerConnection() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fServerConnection;
}

// Sets only the context's side of the link. Attaching the connection already held also clears its
// pointer back to this context, so SetScktContext has to come after Attach.
void TSocketContext::Attach(Ref<TSocketServerConnection> connection) {
  Ref<TSocketServerConnection> previous;
  {
    std::lock_guard<std::mutex> guard(fLock);
    previous = std::exchange(fServerConnection, std::move(connection));
  }
  // Done after fLock is released, because ClearScktContext may wait for a socket write to finish
  // and GetServerConnection would otherwise be blocked for as long.
  if (previous) previous->ClearScktContext(this);
}

// Returns only once a write running through the attached connection has ended, which lets the
// destructor rely on it. A second call finds nothing and returns null.
Ref<TSocketServerConnection> TSocketContext::Detach() {
  Ref<TSocketServerConnection> previous;
  {
    std::lock_guard<std::mutex> guard(fLock);
    previous = std::exchange(fServerConnection, nullptr);
  }
  if (previous) previous->ClearScktContext(this);
  return previous;
}

// ---------------------------------------------------------------------------
// TSocketServerConnection

TSocketServerConnection::TSocketServerConnection(TSocketServerConnections* connections)
    : fConnections(connections),
      fLastRequestAt(connections->Now()),
      fServerConnectionID(NewServerConnectionID()),
      fConnectionSecret(NewConnectionSecret()) {}

TSocketServerConnection::~TSocketServerConnection() = default;

std::string TSocketServerConnection::GetComputer() const { return ReadField(fComputer); }

void TSocketServerConnection::ProcessRequest(IRequest&, IResponse&) { fLastRequestAt = fConnections->Now(); }

// The stored value must already be in CryptPassword form. Lengths are compared first because
// CRYPTO_memcmp reads the same number of bytes from both sides; its running time does not reveal
// where they differ.
bool TSocketServerConnection::AuthenticatedPasswordMatches(std::string_view password) {
  const std::string presented = CryptPassword(password);
  const std::string stored = AuthenticatedPassword();
  return presented.size() == stored.size() && CRYPTO_memcmp(presented.data(), stored.data(), stored.size()) == 0;
}

// Expiry is recorded, not just reported: once the flag drops, a newer request time does not bring
// the connection back, but SetValid does.
bool TSocketServerConnection::IsValid() {
  if (!fIsValid) return false;
  // The time-out is in minutes and the window ends five seconds early. With 10 minutes it is (600
  // - 5) * 1000 = 595,000 ms: still valid after 594,999 ms, expired at 595,000.
  const int64_t windowMs = (fConnections->GetIdleConnectionTimeout() * 60 - 5) * 1000;
  if (ToMilliseconds(fLastRequestAt) + windowMs <= ToMilliseconds(fConnections->Now())) fIsValid = false;
  return fIsValid;
}

void TSocketServerConnection::SetValid() {
  // The time moves before the flag. The other way round, an IsValid call between the two lines
  // could see the old time and drop the flag again.
  fLastRequestAt = fConnections->Now();
  fIsValid = true;
}

void TSocketServerConnection::SyncLock() {
  fSync.lock();
  // The flag changes only while fSync is held: set after locking, cleared before unlocking.
  fSyncLocked = true;
}

void TSocketServerConnection::SyncUnLock() {
  fSyncLocked = false;
  fSync.unlock();
}

void TSocketServerConnection::SetIsHTTP(bool isHTTP) noexcept {
  fIsHTTP = isHTTP;
  fDataSerializationFormat = isHTTP ? TDataSerializationFormat::dsfJson : TDataSerializationFormat::dsfBinary;
}

void TSocketServerConnection::SetComputer(std::string computer) { WriteField(fComputer, std::move(computer)); }

std::string TSocketServerConnection::GetIPAddress() const { return ReadField(fIPAddress); }

void TSocketServerConnection::SetIPAddress(std::string address) { WriteField(fIPAddress, std::move(address)); }

std::string TSocketServerConnection::GetMACAddress() const { return ReadField(fMACAddress); }

void TSocketServerConnection::SetMACAddress(std::string address) { WriteField(fMACAddress, std::move(address)); }

std::string TSocketServerConnection::GetApplicationType() const { return ReadField(fApplicationType); }

void TSocketServerConnection::SetApplicationType(std::string type) { WriteField(fApplicationType, std::move(type)); }

std::string TSocketServerConnection::GetOS() const { return ReadField(fOS); }

void TSocketServerConnection::SetOS(std::string os) { WriteField(fOS, std::move(os)); }

std::string TSocketServerConnection::ReadField(const std::string& field) const {
  // A copy is returned because a reference would be read after the lock is gone, while WriteField
  // may be replacing the text.
  std::lock_guard<std::mutex> guard(fFieldsLock);
  return field;
}

void TSocketServerConnection::WriteField(std::string& field, std::string value) {
  std::lock_guard<std::mutex> guard(fFieldsLock);
  field = std::move(value);
}

// Letter case of the presented secret does not matter, since it is raised to the stored form
// before the constant-time comparison.
bool TSocketServerConnection::SecretMatches(std::string_view secret) const {
  if (secret.size() != fConnectionSecret.size()) return false;
  const std::string presented = AsciiUpperCase(secret);
  return CRYPTO_memcmp(presented.data(), fConnectionSecret.data(), presented.size()) == 0;
}

TSocketContext* TSocketServerConnection::GetScktContext() const {
  std::lock_guard<std::mutex> guard(fFieldsLock);
  return fScktContext;
}

void TSocketServerConnection::SetScktContext(TSocketContext* context) {
  // fScktContextUse is taken before fFieldsLock here, in ClearScktContext and in
  // WriteToScktContext. Keep that order, or two threads can block each other.
  std::lock_guard<std::mutex> use(fScktContextUse);
  std::lock_guard<std::mutex> guard(fFieldsLock);
  fScktContext = context;
}

void TSocketServerConnection::ClearScktContext(const TSocketContext* context) {
  std::lock_guard<std::mutex> use(fScktContextUse);
  std::lock_guard<std::mutex> guard(fFieldsLock);
  // After a reconnect the pointer may already name a newer context. The comparison keeps the old
  // context's late Detach from cutting off the new one.
  if (fScktContext == context) fScktContext = nullptr;
}

bool TSocketServerConnection::WriteToScktContext(std::string_view bytes) {
  // Held through the whole write, so a context being detached waits in ClearScktContext instead of
  // vanishing under it. fFieldsLock is held only to fetch the pointer, which leaves the text
  // fields readable during a slow write.
  std::lock_guard<std::mutex> use(fScktContextUse);
  TSocketContext* context = GetScktContext();
  if (!context) return false;
  context->Connection().Write(bytes);
  return true;
}

// ---------------------------------------------------------------------------
// TSocketServerConnections

TSocketServerConnections::TSocketServerConnections(TFactory factory)
    : fFactory(std::move(factory)), fClock(SystemClock()) {}

TSocketServerConnections::~TSocketServerConnections() { Clear(); }

void TSocketServerConnections::SetClock(TClock clock) { fClock = CompleteClock(std::move(clock)); }

Ref<TSocketServerConnection> TSocketServerConnections::Add(std::string applicationType) {
  TWriteLock hold(fLock);
  // Walking backwards means an erase shifts only entries already visited. The test precedes the
  // decrement, so three items give 2, 1, 0 and an empty list gives no pass, without the unsigned
  // index wrapping.
  for (std::size_t i = fItems.size(); i-- > 0;) {
    try {
      if (!fItems[i] || !fItems[i]->IsValid()) fItems.erase(fItems.begin() + static_cast<std::ptrdiff_t>(i));
    } catch (...) {
      // A connection that fails to go stays out of the way of the new one.
    }
  }
  Ref<TSocketServerConnection> connection = fFactory(this);
  connection->SetApplicationType(std::move(applicationType));
  // Appended last, so a factory that throws leaves no half-prepared entry.
  fItems.push_back(connection);
  return connection;
}

// Asks for no proof beyond the number, and counts as activity by restarting the idle window.
Ref<TSocketServerConnection> TSocketServerConnections::GetByServerConnectionID(int64_t id) {
  TReadLock hold(fLock);
  for (const Ref<TSocketServerConnection>& item : fItems) {
    if (item->GetServerConnectionID() == id && item->IsValid()) {
      item->SetLastRequestAt(Now());
      return item;
    }
  }
  return nullptr;
}

Ref<TSocketServerConnection> TSocketServerConnections::FindProven(
    int64_t serverConnectionID, const std::function<bool(TSocketServerConnection&)>& proof) {
  TReadLock hold(fLock);
  for (const Ref<TSocketServerConnection>& item : fItems) {
    if (item->GetServerConnectionID() != serverConnectionID || !item->IsValid()) continue;
    // A failed proof ends the search before the request time is touched, so wrong guesses cannot
    // keep an idle connection alive.
    if (!proof(*item)) return nullptr;
    item->SetLastRequestAt(Now());
    return item;
  }
  return nullptr;
}

Ref<TSocketServerConnection> TSocketServerConnections::FindForReconnect(int64_t serverConnectionID,
                                                                        int64_t clientConnectionID,
                                                                        std::string_view secret) {
  return FindProven(serverConnectionID, [&](TSocketServerConnection& item) {
    return item.GetClientConnectionID() == clientConnectionID && item.SecretMatches(secret);
  });
}

Ref<TSocketServerConnection> TSocketServerConnections::FindBySecret(int64_t serverConnectionID,
                                                                    std::string_view secret) {
  return FindProven(serverConnectionID, [&](TSocketServerConnection& item) { return item.SecretMatches(secret); });
}

bool TSocketServerConnections::Remove(const TSocketServerConnection* connection) {
  Ref<TSocketServerConnection> removed;  // dropped after the lock is released
  TWriteLock hold(fLock);
  for (auto it = fItems.begin(); it != fItems.end(); ++it) {
    if (it->get() == connection) {
      // Moving the reference out first leaves erase with an empty one, so a connection's
      // destructor cannot run under the list lock.
      removed = std::move(*it);
      fItems.erase(it);
      return true;
    }
  }
  return false;
}

void TSocketServerConnections::SetAllNotValid() {
  // A read lock is enough because the list itself does not change; the entries stay until the next
  // Add sweeps them out.
  TReadLock hold(fLock);
  for (const Ref<TSocketServerConnection>& item : fItems) item->SetNotValid();
}

void TSocketServerConnections::Clear() {
  // Declared before the lock and therefore destroyed after it, so connections are released with
  // the list already unlocked.
  std::vector<Ref<TSocketServerConnection>> dropped;
  TWriteLock hold(fLock);
  dropped.swap(fItems);
}

// Expired connections count too until they are swept out.
int32_t TSocketServerConnections::Count() const {
  TReadLock hold(fLock);
  return static_cast<int32_t>(fItems.size());
}

// The copy holds its own references, so callers can walk it without the lock while connections are
// added or removed.
std::vector<Ref<TSocketServerConnection>> TSocketServerConnections::ToArray() const {
  TReadLock hold(fLock);
  return fItems;
}

std::string TSocketServerConnections::OtherComputerNames(const TSocketServerConnection* connection,
                                                         std::string_view userFilter) const {
  TReadLock hold(fLock);
  std::string names;
  for (const Ref<TSocketServerConnection>& item : fItems) {
    if (item.get() == connection) continue;
    // An empty filter admits every other connection, logged in or not; a given one admits only
    // authenticated connections of that user.
    if (!userFilter.empty() && !(item->IsAuthenticated() && SameText(item->AuthenticatedUserName(), userFilter)))
      continue;
    const std::string computer = item->GetComputer();
    // A substring test: a name inside an earlier one is not repeated (an
    // empty name occurs nowhere).
    if (!computer.empty() && names.find(computer) != std::string::npos) continue;
    if (!names.empty()) names += ", ";
    names += computer;
  }
  return names;
}

}  // namespace kz
