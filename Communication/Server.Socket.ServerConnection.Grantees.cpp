// The grantee family of TKzSocketServerConnection (200 to 249): the login,
// through which a connection gets its session, the logout, the list of the
// other open logins, the keep-alive, and the administration of users and
// groups through the session's grantee operations.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <memory>
#include <string>
#include <string_view>

#include "Common.Data.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.PasswordHash.h"
#include "Common.RequestConsts.h"
#include "Common.Streams.h"
#include "Common.Text.h"
#include "Common.Utils.h"
#include "Common.Variant.h"
#include "Server.Socket.ServerConnection.Parameters.h"
#include "Server.Socket.ServerConnection.h"
#include "Socket.HTTP.h"
#include "Socket.Request.h"

namespace kz {

namespace {

using Grantee = TRequests::Grantee;

constexpr const char* kLoginPage = "login.html";
// Replaced in the page by the HTML-escaped redirect path, or by nothing when the request brings no
// acceptable path.
constexpr std::string_view kUrlPlaceholder = "{URL}";
// HTTP logins that send no computer name or UID share this pair of defaults. Native clients must
// send both themselves.
constexpr const char* kWebComputer = "Web";
constexpr const char* kWebComputerUID = "00000000000000000000000000000000";

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there, count
// as below 0x20, and every accented name would be refused. Tab, CR, LF, NUL and DEL are caught.
bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// These texts reach log lines and the session log's file name: a CR LF
// would forge log lines.
void RefuseControlCharacters(std::string_view name, std::string_view text) {
  if (HasControlCharacter(text)) throw EServerError(fmt::format("Parameter {} contains control characters", name));
}

// The only redirect a login follows: a path of this server. It starts with
// "/" but not with "//" or "/\" (which browsers read as another host), and
// holds no control character.
bool IsLocalPath(std::string_view url) {
  // The emptiness test must come first, as front() on an empty string is undefined. "/" alone and
  // "/docs?id=1" pass; "docs" and "//host" do not.
  if (url.empty() || url.front() != '/') return false;
  if (url.size() > 1 && (url[1] == '/' || url[1] == '\\')) return false;
  return !HasControlCharacter(url);
}

// Works in one pass over the input, so the ampersands it writes are not escaped a second time.
// Both kinds of quotes are replaced, which lets the result stand inside an attribute value
// whichever quote encloses it.
std::string HtmlEscaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

uint16_t GranteeType(const Variant& value) {
  const int64_t type = value.AsInt64();
  // Checked on the 64-bit value, before narrowing: the cast alone would turn 65536 into 0 and -1
  // into 65535, and so silently pick another type.
  if (type < 0 || type > 0xFFFF)
    throw Exception(fmt::format("Could not convert {} into a grantee type: it lies outside 0 to 65535", type));
  return static_cast<uint16_t>(type);
}

// The grantee fields that add and edit read, in their order.
struct TGranteeArguments {
  std::string ID, Name, Label, DistinguishedName;
  bool Enabled = false;
  uint16_t Type = 0;
  std::string Description, Occupation, Title, Email;
  int32_t LockingPeriod = 0;
};

// Used by add and edit alike. A value that cannot be converted raises here, before the session's
// operation is called, so no grantee is changed by half-read arguments.
TGranteeArguments ReadGranteeArguments(TParameters& params) {
  TGranteeArguments arguments;
  arguments.ID = VarToStr(params.Value("ID"));
  arguments.Name = VarToStr(params.Value("NAME"));
  arguments.Label = VarToStr(params.Value("LABEL"));
  arguments.DistinguishedName = VarToStr(params.Value("DSDN"));
  arguments.Enabled = V2Bool(params.Value("ENABLED"), false);
  // Only fetched here. TYP and LOCKPER are converted at the end, so a bad number in either is
  // reported only after the other fields have been read.
  const Variant type = params.Value("TYP");
  arguments.Description = VarToStr(params.Value("DESCRIPTION"));
  arguments.Occupation = VarToStr(params.Value("OCCUPATION"));
  arguments.Title = VarToStr(params.Value("TITLE"));
  arguments.Email = VarToStr(params.Value("EMAIL"));
  const Variant lockingPeriod = params.Value("LOCKPER");
  arguments.Type = GranteeType(type);
  arguments.LockingPeriod = lockingPeriod.AsInteger();
  return arguments;
}

}  // namespace

void TKzSocketServerConnection::AddRecordSet(IResponse& response, const Ref<IData>& data) {
  auto stream = std::make_unique<TMemoryStream>();
  // Without data the stream stays empty but is still added, so the payloads that follow keep their
  // positions in the response.
  if (data) data->SaveToStream(*stream, GetDataSerializationFormat());
  // Saving leaves the position at the end of what was written; the payload has to be read from its
  // start.
  stream->SetPosition(0);
  // Ownership passes to the response item with release(); the stream must not be touched or freed
  // here afterwards.
  response.GetData().Add(stream.release(), !GetIsHTTP(), true, "", "", "", false, "");
}

// Passwords typed over HTTP are plain text; native clients send the
// CryptPassword form, which is what the grantee service takes from both.
std::string TKzSocketServerConnection::ClientPassword(const Variant& value) {
  const std::string text = VarToStr(value);
  return GetIsHTTP() ? CryptPassword(text) : text;
}

// Compares with the digest that a successful Login stored through SetAuthenticated. The argument
// is the password as typed, not its CryptPassword form. With no stored digest the answer is false,
// even for an empty password.
bool TKzSocketServerConnection::AuthenticatedPasswordMatches(std::string_view password) {
  const std::string stored = AuthenticatedPassword();
  return !stored.empty() && SameDigest(PasswordDigest(password), stored);
}

// Login, logout and keep-alive run without asking for a logged-in session. The other handlers take
// LoggedInSession first, before they read a parameter. A number without a handler leaves the
// response as it is.
void TKzSocketServerConnection::ProcessGranteeRequests(IRequest& request, IResponse& response) {
  TParameters& params = request.GetParams();
  switch (request.GetRequestID()) {
    case Grantee::Login:
      return Login(request, response);
    case Grantee::Logout:
      return Logout();
    case Grantee::SessionsRead: {
      const Ref<IServerSession> session = LoggedInSession();
      // A plain user learns only where he himself is logged in as well.
      const Ref<IGrantee> grantee = session->Grantee();
      // A session without a grantee counts as a plain user, not as an administrator.
      const bool everyone = grantee && grantee->IsAdministrator();
      const std::string user = AuthenticatedUserName();
      std::string names;
      // The administrator's call passes an empty user name to get the logins of everyone. A plain
      // user whose own name is empty would make that very same call, hence the check; he gets an
      // empty list instead.
      if (GetConnections() && (everyone || !user.empty()))
        names = GetConnections()->OtherComputerNames(this, everyone ? std::string() : user);
      response.GetResults().Add("openedSessions", Variant(names));
      return;
    }
    case Grantee::KeepAlive:
      return;
    case Grantee::Read: {
      const Ref<IServerSession> session = LoggedInSession();
      // A missing TYP and a TYP of 0 differ: the first reads all grantees, the second asks for
      // type 0. A value outside 0 to 65535 raises before anything is read.
      AddRecordSet(response, params.Exists("TYP") ? session->GranteesRead(GranteeType(params.Value("TYP")))
                                                  : session->GranteesRead());
      return;
    }
    case Grantee::Add:
    case Grantee::Edit: {
      const Ref<IServerSession> session = LoggedInSession();
      // Edit hands over the full set of fields just as add does, not merely those the client
      // changed.
      const TGranteeArguments a = ReadGranteeArguments(params);
      if (request.GetRequestID() == Grantee::Add)
        session->GranteeAdd(a.ID, a.Name, a.Label, a.DistinguishedName, a.Enabled, a.Type, a.Description,
                            a.Occupation, a.Title, a.Email, a.LockingPeriod);
      else
        session->GranteeEdit(a.ID, a.Name, a.Label, a.DistinguishedName, a.Enabled, a.Type, a.Description,
                             a.Occupation, a.Title, a.Email, a.LockingPeriod);
      return;
    }
    case Grantee::Delete: {
      const Ref<IServerSession> session = LoggedInSession();
      session->GranteeDelete(VarToStr(params.Value("ID")));
      return;
    }
    case Grantee::Members:
    case Grantee::MemberOf: {
      const Ref<IServerSession> session = LoggedInSession();
      const std::string id = VarToStr(params.Value("ID"));
      const std::string distinguishedName = VarToStr(params.Value("DSDN"));
      // Both keys go to the session as sent; which of them identifies the grantee is decided
      // there.
      AddRecordSet(response, request.GetRequestID() == Grantee::Members
                                 ? session->GranteeMembersRead(id, distinguishedName)
                                 : session->GranteeMemberOfRead(id, distinguishedName));
      return;
    }
    case Grantee::PasswordChange: {
      const Ref<IServerSession> session = LoggedInSession();
      const std::string id = VarToStr(params.Value("ID"));
      const Variant password = params.Value("PWD");
      const Variant oldPassword = params.Value("OLD_PWD");
      // The new password comes before the old one. Both pass through ClientPassword, so the
      // session gets them in the same form whichever protocol is used.
      session->GranteeChangePassword(id, ClientPassword(password), ClientPassword(oldPassword));
      return;
    }
    case Grantee::PasswordReset: {
      const Ref<IServerSession> session = LoggedInSession();
      const std::string id = VarToStr(params.Value("ID"));
      const Variant password = params.Value("PWD");
      // Unlike the change above, no old password is read or passed on.
      session->GranteeResetPassword(id, ClientPassword(password));
      return;
    }
    case Grantee::RelationAdd:
    case Grantee::RelationDelete: {
      const Ref<IServerSession> session = LoggedInSession();
      // The order is member, then parent, in both calls; swapping them would put the group into
      // its own member.
      const std::string member = VarToStr(params.Value("GRANTEE"));
      const std::string parent = VarToStr(params.Value("GRANTEE_PARENT"));
      if (request.GetRequestID() == Grantee::RelationAdd)
        session->GranteeRelationAdd(member, parent);
      else
        session->GranteeRelationDelete(member, parent);
      return;
    }
    case Grantee::LanguageChange: {
      const Ref<IServerSession> session = LoggedInSession();
      const std::string id = VarToStr(params.Value("ID"));
      const std::string language = VarToStr(params.Value("LANG"));
      session->GranteeChangeLanguage(id, language);
      return;
    }
    default:
      return;
  }
}

// Redirecting to another node and serving the login page both return before a session is acquired.
// From then on, a login that fails or raises marks the connection as not valid. A refused login is
// an ordinary answer with loginSuccess false, not an exception.
void TKzSocketServerConnection::Login(IRequest& request, IResponse& response) {
  // 1. A server that did not start serves nobody.
  const Ref<IkzServer> server = GetServer();
  if (!server || !server->IsStarted())
    throw EServerError(
        "TKzSocketServerConnection", "ServerSession.GranteeLogin", 0, TErrorSeverity::esCritical,
        "The Korvella server has failed to initialize.\nPlease, check the server logs for more details.");
  TParameters& params = request.GetParams();
  const bool http = GetIsHTTP();
  // Both stay null for a native client, so the page, the response headers and the final redirect
  // are skipped through these pointers.
  auto* httpRequest = http ? dynamic_cast<THTTPRequest*>(&request) : nullptr;
  auto* httpResponse = http ? dynamic_cast<THTTPResponse*>(&response) : nullptr;

  // 2. Another node may be asked to take the login.
  if (DefaultedLenientBoolean(params, "loginRedirect", true)) {
    // A client that sends loginRedirect as false is kept on this node. An empty node name also
    // means that the login goes on here; otherwise the answer names the node and no credentials
    // are read.
    const std::string node = server->LoadBalancingRedirect();
    if (!node.empty()) {
      response.GetResults().Add("loginSuccess", Variant(false));
      response.GetResults().Add("loginRedirect", Variant(node));
      return;
    }
  }

  // Only a path of this server is followed or put into the page.
  std::string redirect = http ? DefaultedText(params, "redirectURL", "") : std::string();
  // An unacceptable path is dropped rather than reported: the login goes on as if none had been
  // sent.
  if (!IsLocalPath(redirect)) redirect.clear();
  const bool redirects = !redirect.empty();

  // 3. The login page.
  if (httpRequest && httpResponse && httpRequest->GetCommandType() == THTTPCommandType::hcGET) {
    // The name is appended without a separator, so the directory has to end with one.
    const std::string page = Environment().ApplicationDir() + kLoginPage;
    std::error_code missing;
    // The error_code form returns false instead of throwing when the file cannot be examined. The
    // request then goes on as a login and needs its parameters.
    if (std::filesystem::is_regular_file(page, missing)) {
      std::string text = TFileHelper::ReadAllTextEx(page);
      ReplaceAll(text, kUrlPlaceholder, HtmlEscaped(redirect));
      auto stream = std::make_unique<TMemoryStream>();
      stream->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
      stream->SetPosition(0);
      response.GetData().Add(stream.release(), false, true, "", ".html", "", true, "memory");
      // The text varies with the redirect path, so a browser must not reuse a stored page without
      // asking again.
      httpResponse->SetCacheControl("no-cache");
      httpResponse->SetCharSet("utf-8");
      return;
    }
  }

  // 4. The parameters, all before the session is taken.
  const std::string userName = MandatoryText(params, "username");
  const std::string typed = MandatoryText(params, "password");
  const std::string applicationType = DefaultedText(params, "APP_TYP", http ? "web" : "");
  const std::string computer =
      http ? DefaultedText(params, "COMPUTER_NAME", kWebComputer) : MandatoryText(params, "COMPUTER_NAME");
  const std::string computerUID =
      http ? DefaultedText(params, "COMPUTER_UID", kWebComputerUID) : MandatoryText(params, "COMPUTER_UID");
  const bool noData = DefaultedLenientBoolean(params, "loginNoData", false);
  // The pairs hold references to the strings above, so nothing is copied. The check runs before a
  // session is acquired, and a refused text leaves the connection's present session in place.
  for (const auto& [name, text] : {std::pair<const char*, const std::string&>{"username", userName},
                                   {"COMPUTER_NAME", computer},
                                   {"COMPUTER_UID", computerUID},
                                   {"APP_TYP", applicationType}})
    RefuseControlCharacters(name, text);
  const std::string password = http ? CryptPassword(typed) : typed;

  // 5 to 8. The session of this connection's own ID: only the same client
  // finds it again.
  const Ref<IServerSession> session = server->AcquireSession(GetServerConnectionID(), userName, computer, computerUID);
  // A connection holds one session: the one a new login replaces is
  // released, or it would stay in the session list until it expired.
  if (const Ref<IServerSession> replaced = AttachSession(session); replaced)
    server->ReleaseSession(replaced);
  // Set before GranteeLogin, so the login itself already runs with security enabled and the
  // client's address known.
  session->SetEnableSecurity(true);
  session->SetIPAddress(GetIPAddress());

  // 9 to 12.
  std::vector<Ref<IData>> data;
  try {
    data = session->GranteeLogin("localhost", userName, password, computer, computerUID, applicationType);
  } catch (...) {
    // The new session is attached by now, so a raising login must not leave the connection valid.
    // The exception then goes on unchanged.
    SetNotValid();
    throw;
  }
  // The order guards each step: front() needs a non-empty list, and the count needs a record set.
  // A list whose first set has 0 records is a refused login.
  const bool success = !data.empty() && data.front() && data.front()->GetRecordsCount() > 0;
  response.GetResults().Add("loginSuccess", Variant(success));
  if (success) {
    response.GetResults().Add("sid", Variant(session->ID()));
    if (!noData) {
      AddRecordSet(response, data[0]);
      // The first set is known to exist here, the second may be null; AddRecordSet then sends an
      // empty payload for it.
      if (data.size() > 1) AddRecordSet(response, data[1]);
    }
    // The connection keeps a digest of the password the user typed, which
    // the CryptPassword form holds on both protocols.
    SetAuthenticated(userName, CryptedPasswordDigest(password));
  } else {
    SetNotValid();
  }

  // 13.
  if (httpResponse && redirects) httpResponse->Redirect(redirect);
}

void TKzSocketServerConnection::Logout() {
  // Takes GetSession, not LoggedInSession, so a connection without a session can log out too and
  // is merely marked. The local references keep session and server at hand after SetLoggedOut, for
  // the release at the end.
  const Ref<IServerSession> session = GetSession();
  const Ref<IkzServer> server = GetServer();
  if (session) session->GranteeLogOut();
  SetLoggedOut();
  if (session && server) server->ReleaseSession(session);
}

}  // namespace kz
