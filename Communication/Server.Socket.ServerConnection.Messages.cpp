// The message (2250 to 10049) and scheduler (13010 to 14009) families of
// TKzSocketServerConnection. Both run after the dispatcher's login check,
// with a session attached; the session's PostServerMessage decides who may
// post what.
#include "Server.Socket.ServerConnection.h"

#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.ServerMessage.h"
#include "Common.Variant.h"
#include "Server.Session.h"

namespace kz {

namespace {

// HTTP clients post plain text, which becomes a message of this type.
constexpr uint32_t kTextMessage = 100002;
constexpr int64_t kAnySession = -1;

bool IsBlank(const Variant& value) { return value.IsEmpty() || value.IsNull() || VarToStr(value).empty(); }

}  // namespace

void TKzSocketServerConnection::ProcessMessageRequests(IRequest& request, IResponse&) {
  if (request.GetRequestID() != TRequests::Message::ServerMessage) return;
  const Ref<IServerSession> session = LoggedInSession();
  TParameters& params = request.GetParams();
  const int64_t sessionID = params.Value("session", Variant(kAnySession)).AsInt64();
  const std::string user = VarToStr(params.Value("user", Variant(std::string())));
  const std::string host = VarToStr(params.Value("host", Variant(std::string())));
  // Raises "Mandatory parameter message is missing" without one.
  const Variant text = params.Value("message");
  Ref<TServerMessage> message;
  if (GetIsHTTP()) {
    message = New<TServerMessage>(kTextMessage, VarToStr(text));
  } else {
    message = New<TServerMessage>();
    if (!IsBlank(text)) message->FromString(VarToStr(text));
  }
  const bool propagated = params.Value("propagated", Variant(false)).AsBoolean();
  session->PostServerMessage(sessionID, user, host, Ref<IServerMessage>(message.get()), propagated);
}

void TKzSocketServerConnection::ProcessSchedulerRequests(IRequest& request, IResponse&) {
  if (request.GetRequestID() != TRequests::Scheduler::Check) return;
  const Ref<IServerSession> session = LoggedInSession();
  const Ref<IkzServer> server = GetServer();
  CheckBasicAccess(*session, server.get());
  if (server) server->ForceSchedulerCheck();
}

}  // namespace kz
