// TWebAttackHandler: the per-address count of not-found answers, the log
// entry of each one, and the two delayed answers.
#include <fmt/format.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Streams.h"
#include "Common.Text.h"
#include "Common.Utils.h"
#include "Server.Socket.ServerConnection.h"
#include "Socket.HTTP.h"
#include "Socket.Request.h"

namespace kz {

namespace {

// The mask has one fixed length, so a log entry does not show how long the hidden value was.
constexpr const char* kMasked = "******";

// The words of the garbage, by index; the trailing blanks belong to them.
constexpr const char* kGarbageWords[13] = {"auth",    "Authorization", "Authentication", "token",    "Realm ",
                                           "Basic ",  "Bearer ",       "Digest",         "Negotiate", "Access ",
                                           "Integrity ", "Privilege",  "OAuth2"};

// One address's entry. Time is the tick of the latest count, not of the first, so expiry runs from
// the address's last not-found answer.
struct TInfo {
  std::string IP;
  uint64_t Time = 0;
  uint64_t Count = 0;
};

// The class-wide data. The list runs from the least recently counted entry
// to the most recent one, so the oldest is the first to go at the cap.
struct TState {
  std::mutex Lock;  // guards every member but the two counters
  TClock Clock = SystemClock();
  std::list<TInfo> Entries;
  // Holds iterators into Entries. They survive a splice and the removal of other entries, but not
  // of their own, so both containers must change together under Lock.
  std::unordered_map<std::string, std::list<TInfo>::iterator> Index;
  // Must stay declared after Clock: members are initialized in declaration order, and this
  // initializer reads Clock.
  uint64_t CheckTime = Clock.TickCount();
  std::size_t MaxAddresses = 100000;
  std::atomic<int32_t> MaxSleepers{64};
  std::atomic<int32_t> Sleepers{0};
};

TState& State() {
  static TState state;
  return state;
}

// Hands out a copy, so callers can read ticks and sleep after Lock is released. Sleeping under
// Lock would stall every Register call.
TClock CurrentClock() {
  TState& state = State();
  std::lock_guard<std::mutex> hold(state.Lock);
  return state.Clock;
}

// Sleeps unless too many answers sleep already.
void CappedSleep(const TClock& clock, uint32_t milliseconds) {
  TState& state = State();
  // The slot is taken before the test, so two threads cannot both get the last one. With a limit
  // of 64, the caller that finds 63 sleepers sleeps and the next, finding 64, goes on at once.
  if (state.Sleepers.fetch_add(1) < state.MaxSleepers.load()) {
    try {
      clock.Sleep(milliseconds);
    } catch (...) {
      // Without this the slot would stay taken after a failed sleep and lower the cap for good.
      --state.Sleepers;
      throw;
    }
  }
  // Also runs for a caller that did not sleep, since it raised the counter too.
  --state.Sleepers;
}

// Control characters written as escapes, so a value never starts a log line.
std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // As a signed char, a UTF-8 byte above 0x7F would be negative and pass the test for values
    // below 0x20. The cast lets such bytes through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02X}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// Matches parts of names in any ASCII case, so "UserPwd" and "access_token" both count as secret.
bool IsSecretName(std::string_view name) {
  const std::string lower = AsciiLowerCase(name);
  return lower.find("password") != std::string::npos || lower.find("pwd") != std::string::npos ||
         lower.find("token") != std::string::npos;
}

bool IsSecretHeader(std::string_view name) {
  return SameText(name, "Authorization") || SameText(name, "Proxy-Authorization") || SameText(name, "Cookie") ||
         SameText(name, "Set-Cookie");
}

// A query or form text with the values of secret names masked.
std::string MaskedPairs(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    // The minimum turns "not found" into the text's length, so the last pair needs no special case
    // and an empty text gives one empty pair.
    const std::size_t end = std::min(text.find('&', start), text.size());
    const std::string_view pair = text.substr(start, end - start);
    const std::size_t equals = pair.find('=');
    // The name is decoded only for the test and written out as it was sent: "p%77d=1&a=2" becomes
    // "p%77d=******&a=2". A pair without an equals sign is copied whole.
    if (equals != std::string_view::npos && IsSecretName(DecodeURLText(pair.substr(0, equals), true))) {
      out += pair.substr(0, equals + 1);
      out += kMasked;
    } else {
      out += pair;
    }
    if (end >= text.size()) break;
    out += '&';
    start = end + 1;
  }
  return out;
}

std::string MaskedHeaders(const THTTPRequest& request) {
  std::string out;
  for (const THTTPHeader& header : request.RawHeaders()) {
    if (!out.empty()) out += '\n';
    // Names and values are escaped here one by one, because the line breaks between headers must
    // stay real; the caller therefore does not escape the result again.
    out += Escaped(header.Name) + ": " + (IsSecretHeader(header.Name) ? std::string(kMasked) : Escaped(header.Value));
  }
  return out;
}

std::string MaskedParams(THTTPRequest& request) {
  // Masking works on a copy, since the request's own parameters must keep their values.
  const Ref<TParameters> copy = New<TParameters>();
  TParameters& params = request.GetParams();
  for (int32_t i = 0; i < params.Count(); ++i) {
    const Ref<IParameter> parameter = params.Get(i);
    const std::string name = parameter->GetName();
    copy->Add(name, IsSecretName(name) ? Variant(kMasked) : parameter->GetValue());
  }
  return copy->ToString();
}

// The request's mapped path pattern; empty for a request without a row.
std::string PatternOf(const THTTPRequest& request) {
  try {
    return request.GetRequest();
  } catch (const Exception&) {
    return {};
  }
}

}  // namespace

// Counts one not-found answer for the address and returns its total, this one included.
uint64_t TWebAttackHandler::Register(const std::string& ip) {
  TState& state = State();
  std::lock_guard<std::mutex> hold(state.Lock);
  const uint64_t now = state.Clock.TickCount();
  // Sweeps at most once per expiry period, so an entry can outlive its own expiry. With a period
  // of 10, an entry last counted at 5 survives a sweep at 11, and a hit at 17 still continues its
  // count.
  if (now - state.CheckTime > static_cast<uint64_t>(kLockExpiry)) {
    state.CheckTime = now;
    for (auto it = state.Entries.begin(); it != state.Entries.end();) {
      if (now - it->Time > static_cast<uint64_t>(kLockExpiry)) {
        // The index goes first, because its key is read from the entry that the next line
        // destroys.
        state.Index.erase(it->IP);
        it = state.Entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (const auto found = state.Index.find(ip); found != state.Index.end()) {
    TInfo& info = *found->second;
    ++info.Count;
    info.Time = now;
    // Moves the node to the recent end without copying it, so the iterator in Index and the
    // reference above stay valid.
    state.Entries.splice(state.Entries.end(), state.Entries, found->second);
    return info.Count;
  }
  // A loop, because SetMaxAddresses may have lowered the limit below the present size: with 5
  // entries and a limit of 3, three go and the new one makes 3. A limit of 0 works as 1.
  while (!state.Entries.empty() && state.Index.size() >= std::max<std::size_t>(state.MaxAddresses, 1)) {
    state.Index.erase(state.Entries.front().IP);
    state.Entries.pop_front();
  }
  state.Entries.push_back({ip, now, 1});
  state.Index.emplace(ip, std::prev(state.Entries.end()));
  return 1;
}

void TWebAttackHandler::SmartProcess404(IkzServer* server, THTTPRequest& request, THTTPResponse& response,
                                        const std::string& userName, bool send404Page) {
  const uint64_t count = Register(request.GetRemoteIP());
  // The count includes this request, so the one that reaches the threshold already gets the
  // garbage answer.
  const bool suspected = count >= static_cast<uint64_t>(kLockThreshold);
  const std::string head = fmt::format("{}HTTP 404 ERROR {} {} /{} ", suspected ? "SUSPECTED ATTACK " : "",
                                       Escaped(request.GetCommand()), Escaped(PatternOf(request)),
                                       Escaped(request.GetRequestQuery()));
  const std::string tail =
      fmt::format("\nUser: {}\nRemoteIP: {}\nHeaders: {}\nQueryParams: {} \nUnparsedParams: {}\nParams: {}",
                  Escaped(userName), Escaped(request.GetRemoteIP()), MaskedHeaders(request),
                  Escaped(MaskedPairs(request.GetQueryParams())), Escaped(MaskedPairs(request.GetUnparsedParams())),
                  Escaped(MaskedParams(request)));
  // Logged before either answer starts its delay, so the entry does not wait for the sleep.
  Log()->LogError(head + tail, "");
  if (suspected) {
    WaitAndSendGarbage(request, response);
  } else {
    WaitAndSend404(server, request, response, send404Page);
  }
}

void TWebAttackHandler::WaitAndSend404(IkzServer* server, THTTPRequest&, THTTPResponse& response, bool send404Page) {
  const TClock clock = CurrentClock();
  const auto t = static_cast<uint32_t>(clock.TickCount());
  // Waits 500, 1000 or 1500 ms by the tick; a tick of 7 gives 1000.
  CappedSleep(clock, 500 + 500 * (t % 3));
  if (send404Page) {
    const Ref<IkzServerConfiguration> configuration = server ? server->GetConfiguration() : nullptr;
    std::string page = configuration ? configuration->Web404() : std::string();
    // Reached with no server, no configuration or an empty setting.
    if (page.empty()) page = "404.html";
    response.GetData().Add(nullptr, false, false, std::move(page), ".html", "", true, "");
  }
  response.SetCacheControl("no-cache");
  response.SetCharSet("utf-8");
  response.SetResponseNo(404);
}

// Sets no response number, unlike WaitAndSend404, so the response keeps the one it has.
void TWebAttackHandler::WaitAndSendGarbage(THTTPRequest&, THTTPResponse& response) {
  const TClock clock = CurrentClock();
  const auto t = static_cast<uint32_t>(clock.TickCount());
  // One tick decides everything: 27 gives a wait of 8000 ms, 3 GUIDs, the word at index 1 and 8
  // more GUIDs.
  CappedSleep(clock, 1000 + 1000 * (t % 10));
  std::string text;
  for (uint32_t i = 0; i < t % 5 + 1; ++i) text += NewUnicodeGuid();
  text += kGarbageWords[t % 13];
  for (uint32_t i = 0; i < t % 10 + 1; ++i) text += NewUnicodeGuid();
  auto body = std::make_unique<TMemoryStream>();
  body->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  // Writing left the position at the end; reading has to start at the first byte.
  body->SetPosition(0);
  response.GetData().Add(body.release(), false, true, "", "", "", true, "memory");
  response.SetCacheControl("no-cache");
}

// Ticks of two clocks cannot be compared, so all counts go and the sweep time restarts. An answer
// already sleeping keeps its copy of the old clock.
void TWebAttackHandler::SetClock(TClock clock) {
  TState& state = State();
  std::lock_guard<std::mutex> hold(state.Lock);
  state.Clock = CompleteClock(std::move(clock));
  state.Entries.clear();
  state.Index.clear();
  state.CheckTime = state.Clock.TickCount();
}

// Removes nothing itself; a lower limit takes effect when Register next meets a new address.
void TWebAttackHandler::SetMaxAddresses(std::size_t count) {
  TState& state = State();
  std::lock_guard<std::mutex> hold(state.Lock);
  state.MaxAddresses = count;
}

// Needs no Lock, as the limit is atomic. With 0 or less no answer sleeps.
void TWebAttackHandler::SetMaxSleepers(int32_t count) { State().MaxSleepers = count; }

// Includes expired addresses that no sweep has removed yet.
std::size_t TWebAttackHandler::AddressCount() {
  TState& state = State();
  std::lock_guard<std::mutex> hold(state.Lock);
  return state.Index.size();
}

}  // namespace kz
