// Stand-ins for the request dispatch's tests: a real session whose access
// check passes or refuses as a test says (the rights checks come later), a
// session list, a server object that routes messages like the real one, and
// a connection whose families record what reached them and whose login
// (until the login request lands) attaches a session the test hands it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "../Support/FakeServer.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Security.h"
#include "Common.ServerMessage.h"
#include "Common.Utils.h"
#include "Server.Session.h"
#include "Server.Socket.ServerConnection.h"

namespace kz::testing {

// A TServerSession whose access check answers fAccess and counts itself.
class TTestSession final : public TServerSession {
 public:
  using TServerSession::TServerSession;
  void CheckAccessRight(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&) override {
    ++fAccessChecks;
    if (!fAccess) throw EAccessDenied("You do not have 'Access' right granted on Administration");
  }
  std::atomic<bool> fAccess{true};
  std::atomic<int> fAccessChecks{0};
};

// Fills the grantee fields as a login would, and switches security on.
inline void LogInAs(TServerSession& session, std::string id, std::string name,
                    std::vector<std::string> groups = {}) {
  TServerSession::TGranteeFields fields;
  fields.ID = std::move(id);
  fields.Name = std::move(name);
  fields.Computer = "PC-7";
  fields.MemberOfNames = std::move(groups);
  session.SetGranteeFields(std::move(fields));
  session.SetEnableSecurity(true);
}

// The live sessions, in the order appended.
class TSessionList final : public TInterfacedObject, public IServerSessions {
 public:
  void Lock(bool read) override { read ? fLock.lock_shared() : fLock.lock(); }
  void Unlock(bool read) override { read ? fLock.unlock_shared() : fLock.unlock(); }
  Ref<IServerSession> Add(int64_t) override { return nullptr; }
  void Delete(int64_t id) override {
    std::erase_if(fItems, [id](const Ref<IServerSession>& item) { return item->ID() == id; });
  }
  void DeleteSession(const Ref<IServerSession>& session) override {
    std::erase_if(fItems, [&session](const Ref<IServerSession>& item) { return item.get() == session.get(); });
  }
  void DeleteExpired() override {}
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  Ref<IServerSession> Get(int32_t index) override { return fItems.at(static_cast<std::size_t>(index)); }

  void Append(const Ref<IServerSession>& session) {
    std::unique_lock<std::shared_mutex> hold(fLock);
    fItems.push_back(session);
  }
  bool Listed(int64_t id) {
    std::shared_lock<std::shared_mutex> hold(fLock);
    return std::any_of(fItems.begin(), fItems.end(), [id](const Ref<IServerSession>& item) { return item->ID() == id; });
  }
  void Clear() {
    std::vector<Ref<IServerSession>> dropped;
    std::unique_lock<std::shared_mutex> hold(fLock);
    dropped.swap(fItems);
  }

 private:
  std::shared_mutex fLock;
  std::vector<Ref<IServerSession>> fItems;
};

// Routes as the server object does on a node without links: to every
// listed session that matches the id but the caller's, then 100001 ends the
// target. Records each routed message.
class TMessageServer final : public FakeServerBase {
 public:
  struct TPosted {
    int64_t sessionID;
    uint32_t type;
    std::string text;
    bool propagated;
  };

  Ref<IServerStorages> GetStorages() override { return nullptr; }
  Ref<IkzServerConfiguration> GetConfiguration() override { return fConfiguration; }
  Ref<IServerSession> GetSession() override { return nullptr; }
  Ref<IStorage> GetSystemStorage() override { return nullptr; }
  Ref<IServerDataClasses> GetDataClasses() override { return nullptr; }
  Ref<IServerSessions> GetSessions() override { return fSessions; }
  bool IsStarted() override { return true; }
  void ForceSchedulerCheck() override { ++fSchedulerChecks; }
  void ProcessServerMessage(const Ref<IServerSession>& caller, int64_t sessionID, const std::string&,
                            const std::string&, const Ref<IServerMessage>& message, bool propagated) override {
    {
      std::lock_guard<std::mutex> hold(fLock);
      fPosted.push_back({sessionID, message->Type(), message->Message(), propagated});
    }
    std::vector<Ref<IServerSession>> targets;
    fSessions->Lock(true);
    for (int32_t i = 0; i < fSessions->Count(); ++i) {
      const Ref<IServerSession> session = fSessions->Get(i);
      if (caller && session->ID() == caller->ID()) continue;
      if (sessionID == -1 || sessionID == session->ID()) targets.push_back(session);
    }
    fSessions->Unlock(true);
    for (const Ref<IServerSession>& target : targets) target->DispatchServerMessage(message);
    if (message->Type() == 100001 && sessionID != -1) {
      fSessions->Lock(false);
      fSessions->Delete(sessionID);
      fSessions->Unlock(false);
    }
  }

  std::vector<TPosted> Posted() {
    std::lock_guard<std::mutex> hold(fLock);
    return fPosted;
  }
  // A listed session of this server; the list holds it.
  Ref<TTestSession> NewSession(int64_t id, std::string granteeID, std::string name,
                               std::vector<std::string> groups = {}) {
    const Ref<TTestSession> session = New<TTestSession>(Ref<IkzServer>(this), id);
    LogInAs(*session, std::move(granteeID), std::move(name), std::move(groups));
    fSessions->Append(Ref<IServerSession>(session.get()));
    return session;
  }

  Ref<FakeServerConfiguration> fConfiguration = New<FakeServerConfiguration>();
  // Its sessions hold the server: clear it at the end of a test.
  Ref<TSessionList> fSessions = New<TSessionList>();
  std::atomic<int> fSchedulerChecks{0};

 private:
  std::mutex fLock;
  std::vector<TPosted> fPosted;
};

// Records the messages a session delivers to it.
class TMessageRecorder final : public TInterfacedObject, public IOnServerMessage {
 public:
  void OnServerMessage(const Ref<IServerSession>&, const Ref<IServerMessage>& message) override {
    std::lock_guard<std::mutex> hold(fLock);
    fTexts.push_back(message->ToString());
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> hold(fLock);
    return fTexts;
  }

 private:
  std::mutex fLock;
  std::vector<std::string> fTexts;
};

// The connection class with recording families: each family appends its
// name and the number to Calls(), and raises fFailure when set. The message
// and scheduler families are the real ones unless fRecordMessages is set.
// A login (201) attaches fLoginSession (answering loginSuccess), a logout
// (202) detaches; every other grantee request is only recorded.
class TTestConnection final : public TKzSocketServerConnection {
 public:
  using TKzSocketServerConnection::TKzSocketServerConnection;

  void LogIn(const Ref<IServerSession>& session, const std::string& user) {
    SetLoggedIn(session, user, CryptPassword("secret"));
  }
  void LogOut() { SetLoggedOut(); }

  std::vector<std::pair<std::string, int32_t>> Calls() {
    std::lock_guard<std::mutex> hold(fLock);
    return fCalls;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> hold(fLock);
    fCalls.clear();
  }

  std::function<void()> fFailure;
  std::function<void(IRequest&, IResponse&)> fRecordAnswer;  // the record family's work
  bool fRecordMessages = false;
  Ref<IServerSession> fLoginSession;

 protected:
  void ProcessRecordRequests(IRequest& request, IResponse& response) override {
    Note("Record", request);
    if (fRecordAnswer) fRecordAnswer(request, response);
  }
  void ProcessDocumentRequests(IRequest& request, IResponse&) override { Note("Document", request); }
  void ProcessGranteeRequests(IRequest& request, IResponse& response) override {
    Note("Grantee", request);
    if (request.GetRequestID() == TRequests::Grantee::Login && fLoginSession) {
      LogIn(fLoginSession, VarToStr(request.GetParams().Value("username", Variant(""))));
      response.GetResults().Add("loginSuccess", Variant(true));
    }
    if (request.GetRequestID() == TRequests::Grantee::Logout) LogOut();
  }
  void ProcessDataClassRequests(IRequest& request, IResponse&) override { Note("DataClass", request); }
  void ProcessSchemaRequests(IRequest& request, IResponse&) override { Note("Schema", request); }
  void ProcessSecuredObjectRequests(IRequest& request, IResponse&) override { Note("SecuredObject", request); }
  void ProcessStorageRequests(IRequest& request, IResponse&) override { Note("Storage", request); }
  void ProcessSearchRequests(IRequest& request, IResponse&) override { Note("Search", request); }
  void ProcessSystemGeneratorRequests(IRequest& request, IResponse&) override { Note("SystemGenerator", request); }
  void ProcessTransactionRequests(IRequest& request, IResponse&) override { Note("Transaction", request); }
  void ProcessStatisticRequests(IRequest& request, IResponse&) override { Note("Statistic", request); }
  void ProcessMessageRequests(IRequest& request, IResponse& response) override {
    if (!fRecordMessages) return TKzSocketServerConnection::ProcessMessageRequests(request, response);
    Note("Message", request);
  }
  void ProcessAppRequests(IRequest& request, IResponse&) override { Note("App", request); }
  void ProcessSystemRequests(IRequest& request, IResponse&) override { Note("System", request); }
  void ProcessWebRequests(IRequest& request, IResponse&) override { Note("Web", request); }
  void ProcessSettingsRequests(IRequest& request, IResponse&) override { Note("Settings", request); }
  void ProcessSchedulerRequests(IRequest& request, IResponse& response) override {
    if (!fRecordMessages) return TKzSocketServerConnection::ProcessSchedulerRequests(request, response);
    Note("Scheduler", request);
  }

 private:
  void Note(const char* family, IRequest& request) {
    {
      std::lock_guard<std::mutex> hold(fLock);
      fCalls.emplace_back(family, request.GetRequestID());
    }
    if (fFailure) fFailure();
  }

  std::mutex fLock;
  std::vector<std::pair<std::string, int32_t>> fCalls;
};

}  // namespace kz::testing
