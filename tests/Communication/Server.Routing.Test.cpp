// Sessions, login redirection and server-message routing of the server
// object, and the node links between server objects: each node is a started
// TKzServer (its system storage on the scripted driver, stand-in sessions)
// with a socket server of its own on 127.0.0.1, TLS with the test CA.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../Support/BootstrapClassFiles.h"
#include "../Support/FakeServer.h"
#include "../Support/PrivateTestRoots.h"
#include "../Support/ProcessLog.h"
#include "../Support/TestCertificates.h"
#include "Common.Environment.h"
#include "Common.ServerMessage.h"
#include "Common.Utils.h"
#include "Server.h"
#include "Socket.Propagator.h"
#include "SocketServerFixture.h"

namespace kz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeServerSession;
using testing::FakeServerSessions;
using testing::Occurrences;
using testing::TProcessLogTail;

// Both texts are matched as substrings of the process log, so the tests can tell a failed link
// down to the workers from a failed link up to the main node.
constexpr const char* kToWorkers = "Error propagating server message to worker nodes.";
constexpr const char* kToMain = "Error propagating server message to the main server.";

// OpenSSL takes its default trusted certificates from SSL_CERT_FILE. The variable holds for the
// whole process and must be set before a node link verifies its first peer, so the fixture's
// constructor calls this ahead of any node.
void TrustTestCA() {
  static std::once_flag once;
  std::call_once(once, [] { ::setenv("SSL_CERT_FILE", testing::TTestCertificates::Get().caCert.c_str(), 1); });
}

// What the receiving connections of one node saw.
struct TReceived {
  // Guards the two fields below: the connections write them while a test may be reading.
  std::mutex lock;
  std::vector<std::vector<std::pair<std::string, std::string>>> logins;  // parameters in order
  int messageRequests = 0;
  // Returns a copy taken under the lock, so the caller can walk it while further logins arrive.
  std::vector<std::vector<std::pair<std::string, std::string>>> Logins() {
    std::lock_guard<std::mutex> hold(lock);
    return logins;
  }
};

// The node account a receiving node accepts.
struct TAccount {
  // An empty user accepts nobody, not even a login that sends an empty user name.
  std::string user = {}, password = {};
};

// Stands in for the request dispatch of a receiving node: the login (201)
// accepts the node account (password in its CryptPassword form) and
// acquires a session; the message request (10000) rebuilds the message
// from its text and routes it with the flag it carries.
class TNodeReceiver final : public TSocketServerConnection {
 public:
  // Server and record are held as plain pointers and must outlive the connection; ~TNode sees to
  // that by taking the socket server down first.
  TNodeReceiver(TSocketServerConnections* connections, TKzServer* server, TAccount account, TReceived* received)
      : TSocketServerConnection(connections), fServer(server), fAccount(std::move(account)), fReceived(received) {}
  // Gives back the one reference taken at login. After a refused login, or none, fSession is null,
  // which ReleaseSession has to accept.
  ~TNodeReceiver() override { fServer->ReleaseSession(fSession); }

  bool IsAuthenticated() override { return fSession != nullptr; }
  std::string AuthenticatedUserName() override { return fAccount.user; }
  std::string AuthenticatedPassword() override { return {}; }
  void ProcessRequest(IRequest& request, IResponse& response) override {
    TSocketServerConnection::ProcessRequest(request, response);
    TParameters& params = request.GetParams();
    if (request.GetRequestID() == 201) {
      std::vector<std::pair<std::string, std::string>> seen;
      // Records the login before the account is checked, so refused logins count too.
      for (int32_t i = 0; i < params.Count(); ++i) seen.emplace_back(params.Get(i)->GetName(), VarToStr(params.Value(i)));
      {
        std::lock_guard<std::mutex> hold(fReceived->lock);
        fReceived->logins.push_back(seen);
      }
      const std::string user = VarToStr(params.Value("username"));
      // The sender transmits the encrypted form, so the encrypted forms are compared. This needs
      // CryptPassword to give the same result for the same input each time.
      if (fAccount.user.empty() || user != fAccount.user ||
          VarToStr(params.Value("password")) != CryptPassword(fAccount.password))
        return Refuse(response, "Login failed: unknown user name or wrong password");
      const std::string computerUID = VarToStr(params.Value("COMPUTER_UID"));
      // The session is acquired with an empty computer name; LogIn fills it in right after. The
      // cast to a reference throws std::bad_cast if the server's session factory ever supplies
      // another session type.
      fSession = fServer->AcquireSession(GetServerConnectionID(), user, "", computerUID);
      dynamic_cast<FakeServerSession&>(*fSession).LogIn(user, VarToStr(params.Value("COMPUTER_NAME")), computerUID,
                                                        {"admin"});
      return;
    }
    if (request.GetRequestID() != 10000) return;
    if (!fSession) return Refuse(response, "In order to execute requests you must log in first!");
    {
      std::lock_guard<std::mutex> hold(fReceived->lock);
      ++fReceived->messageRequests;
    }
    // Only the text crosses the link, so the receiving node routes a new message object, equal to
    // the sent one in content but not in identity.
    const Ref<TServerMessage> message = New<TServerMessage>();
    message->FromString(VarToStr(params.Value("message")));
    // The session acquired at login acts as the poster on this node, so a message sent to everyone
    // skips the link's own session.
    fServer->ProcessServerMessage(fSession, params.Value("session").AsInt64(), VarToStr(params.Value("user")),
                                  VarToStr(params.Value("host")), Ref<IServerMessage>(message.get()),
                                  params.Value("propagated").AsBoolean());
  }

 private:
  // A refusal travels back as ordinary results, not as an exception. The sending node writes the
  // error text to its log, where RefusedLoginsAreLoggedWithoutTheNodePassword counts "Login
  // failed".
  static void Refuse(IResponse& response, const std::string& text) {
    response.GetResults().Add("success", Variant(false));
    response.GetResults().Add("error", Variant(text));
  }

  TKzServer* const fServer;
  const TAccount fAccount;
  TReceived* const fReceived;
  // Null until a login succeeds; IsAuthenticated and the check before message requests both rest
  // on it.
  Ref<IServerSession> fSession;
};

// user and password are what this node sends to its peers, accepts is what it takes from them.
// Start writes the fields up to allowPlain into the configuration file, while tls and accepts
// shape only the socket server. The tests use designated initializers, which must follow the order
// of declaration here.
struct TNodeSettings {
  std::string loadBalancing = {}, mainServer = {}, user = {}, password = {};
  bool allowPlain = false;
  bool tls = true;
  TAccount accepts = {};
};

// One started server object with its socket server. The loopback check of
// its node links answers `remote` false for every address.
class TNode {
 public:
  // Only fixes the port. Starting is a separate step because two nodes of a cluster need each
  // other's Address() in their settings before either of them runs.
  explicit TNode(uint16_t port) : port(port) {}
  // The order matters: connections hold a plain pointer to the server and release their session in
  // their destructor, so they must be gone before the server is. The null check covers a node that
  // was never started.
  ~TNode() {
    if (sockets) sockets->Stop();
    sockets.reset();
    server.reset();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }

  void Start(const TNodeSettings& settings) {
    // Process id and counter keep the names apart between parallel test processes and between the
    // nodes of one process. In process 4711 the second node is "node4711-2", its driver
    // "node4711-2.scripted", and its configuration and archive folder carry the same name.
    static std::atomic<int> counter{0};
    const std::string instance = "node" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    testing::WriteBootstrapClassFiles();
    const std::string driver = instance + ".scripted";
    const std::string dir = Environment().StorageDriverDir();
    fs::create_directories(dir);
    // Each node gets a driver file of its own. Overwriting matters when a process id comes round
    // again: a leftover file of the same name would otherwise make the copy fail.
    fs::copy_file(KZ_SCRIPTED_DRIVER_FULL, dir + driver + ".so", fs::copy_options::overwrite_existing);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server object is created. Settings left empty are written as keys without a
    // value.
    std::ofstream(Environment().ApplicationDir() + instance + ".vl")
        << "[Server]\nName=" << instance << "\nDataStorageDriver=" << driver << "\nDataStorageName=" << instance
        << "\nFileStorageHost=" << testing::PrivateTestRoot() << instance << "-archive\nBindAddress=127.0.0.1\n"
        << "LoadBalancing=" << settings.loadBalancing << "\nMainServer=" << settings.mainServer
        << "\nMainServerUser=" << settings.user << "\nMainServerPassword=" << settings.password
        << "\nAllowPlainNodeLinks=" << (settings.allowPlain ? "1" : "0") << "\n";

    TKzServer::TFactories factories;
    factories.Sessions = [](IkzServer& owner) { return Ref<IServerSessions>(New<FakeServerSessions>(&owner)); };
    factories.RootSession = [](IkzServer& owner) {
      const Ref<FakeServerSession> root = New<FakeServerSession>(&owner);
      // The root session's storage answers with the columns ID and NAME and no rows.
      root->fStorageService->fRows = testing::NewRecordSet({"ID", "NAME"}, {});
      return Ref<IServerSession>(root.get());
    };
    // The check reads `remote` at each call instead of fixing its value here, so a test can turn a
    // loopback peer into a remote one while the node is running.
    factories.NodeLink = ServerMessagePropagators([this](const std::string&) { return !remote; });
    server = std::make_unique<TKzServer>(instance, std::move(factories));
    server->Start();

    // The socket server comes up last, because its connection factory hands the already started
    // server to each receiver. The account is captured by value, as `settings` may be gone when a
    // peer connects.
    sockets = std::make_unique<testing::TRecordingServer>(
        [this, account = settings.accepts](TSocketServerConnections* list) -> Ref<TSocketServerConnection> {
          return New<TNodeReceiver>(list, server.get(), account, &received);
        });
    sockets->SetBindAddress("127.0.0.1");
    sockets->SetPort(port);
    sockets->SetTimings({.ReadTimeout = 3000ms, .ReceiveSlice = 200ms, .UnknownPeerDelay = 100ms});
    // Without certificate and key the socket server speaks plain TCP.
    if (settings.tls) {
      const testing::TTestCertificates& files = testing::TTestCertificates::Get();
      sockets->SetCert(files.serverCert);
      sockets->SetCertKey(files.serverKey);
    }
    sockets->Start();
  }

  // A logged-in client session of this node.
  Ref<FakeServerSession> Client(int64_t id, const std::string& user, const std::string& computer = "PC",
                                std::vector<std::string> groups = {}) {
    // The computer UID follows from the id, 5 giving "UID-5", so a test can reach the same session
    // again by passing that UID itself. The reference acquired here is not released when the
    // returned Ref goes away; the session stays listed until a test ends it or the server goes.
    const Ref<IServerSession> session = server->AcquireSession(id, user, computer, "UID-" + std::to_string(id));
    const Ref<FakeServerSession> fake(dynamic_cast<FakeServerSession*>(session.get()));
    fake->LogIn(user, computer, "UID-" + std::to_string(id), std::move(groups));
    return fake;
  }

  const uint16_t port;
  // Atomic because a test changes it while the node's links may be reading it from another thread.
  std::atomic<bool> remote{false};
  // Declared before server and sockets, which reach back to `remote` and `received`; members are
  // destroyed in reverse order, so these two go later.
  TReceived received;
  std::unique_ptr<TKzServer> server;
  std::unique_ptr<testing::TRecordingServer> sockets;
};

Ref<IServerMessage> Message(uint32_t type, const std::string& text) {
  const Ref<TServerMessage> message = New<TServerMessage>(type, text);
  // Gives the text form a parameter to carry, so that comparing ToString() after a trip between
  // nodes covers parameters as well as type and text.
  message->Params()->Add("order", Variant(int32_t(7)));
  return Ref<IServerMessage>(message.get());
}

// Nothing unlocks the list on leaving the scope, so no return may be placed between Lock and
// Unlock.
int Sessions(TKzServer& server) {
  const Ref<IServerSessions> sessions = server.GetSessions();
  sessions->Lock(true);
  const int count = sessions->Count();
  sessions->Unlock(true);
  return count;
}

// Compares object identity, not the id, since several sessions may share one id. The loop runs to
// the end without an early return so that Unlock is reached.
bool Listed(TKzServer& server, const Ref<IServerSession>& session) {
  const Ref<IServerSessions> sessions = server.GetSessions();
  sessions->Lock(true);
  bool found = false;
  for (int32_t i = 0; i < sessions->Count(); ++i) found = found || sessions->Get(i).get() == session.get();
  sessions->Unlock(true);
  return found;
}

class RoutingTest : public ::testing::Test {
 protected:
  // Runs before each test body, so the trusted certificate and the request mappings are in place
  // before the first node starts.
  RoutingTest() {
    TrustTestCA();
    InstallServerRequestMappings();
  }
  testing::TLogLevelsScope levels{TLogLevels{TLogLevel::llError, TLogLevel::llOperation, TLogLevel::llInfo}};
};

// ---------------------------------------------------------------------------
// One node: sessions, redirects and local delivery

TEST_F(RoutingTest, LoginsOfOneUserShareASessionThatTheLastReleaseRemoves) {
  TNode node(testing::FreePort());
  node.Start({});
  const Ref<FakeServerSession> first = node.Client(5, "Anna");
  // User name and computer UID match regardless of case, and the differing computer name plays no
  // part in the lookup.
  const Ref<IServerSession> again = node.server->AcquireSession(5, "ANNA", "other name", "uid-5");
  EXPECT_EQ(again.get(), static_cast<IServerSession*>(first.get()));
  EXPECT_EQ(first->GetGranteesReferenceCount(), 2);
  // Another user or computer UID on the same id is another session.
  const Ref<IServerSession> bert = node.server->AcquireSession(5, "Bert", "", "UID-5");
  EXPECT_NE(bert.get(), again.get());
  // The returned reference is dropped at once, yet the session stays in the list: only
  // ReleaseSession removes it. Hence the count of three below.
  EXPECT_NE(node.server->AcquireSession(5, "Anna", "", "UID-55").get(), again.get());
  EXPECT_EQ(Sessions(*node.server), 3);

  node.server->ReleaseSession(again);
  EXPECT_TRUE(Listed(*node.server, again));
  EXPECT_EQ(first->GetGranteesReferenceCount(), 1);
  node.server->ReleaseSession(Ref<IServerSession>(first.get()));
  // `again` still keeps the removed object alive, so comparing its address with the list remains
  // valid.
  EXPECT_FALSE(Listed(*node.server, again));
  // The last release removes that session alone, not the others of its id.
  EXPECT_TRUE(Listed(*node.server, bert));
  EXPECT_EQ(Sessions(*node.server), 2);
  node.server->ReleaseSession(nullptr);

  // An expired session is dropped before the lookup: a new one is made.
  const Ref<FakeServerSession> stale = node.Client(6, "Anna");
  // Without this mark the same lookup would return the stale session with a reference count of 2.
  stale->fExpired = true;
  const Ref<IServerSession> fresh = node.server->AcquireSession(6, "Anna", "", "UID-6");
  EXPECT_NE(fresh.get(), static_cast<IServerSession*>(stale.get()));
  EXPECT_EQ(fresh->GetGranteesReferenceCount(), 1);
  EXPECT_FALSE(Listed(*node.server, Ref<IServerSession>(stale.get())));
  EXPECT_TRUE(Listed(*node.server, fresh));
}

TEST_F(RoutingTest, RedirectsGoToTheEarliestLeastUsedNodeAndRestartClearsTheCounts) {
  TNode node(testing::FreePort());
  node.Start({.loadBalancing = "a:1;b;c:3"});
  auto nodes = node.server->LoadBalancingNodes();
  ASSERT_EQ(nodes.size(), 3u);
  // The vector holds pointers to the server's own nodes, so these loads steer the redirects. With
  // 3, 1, 1 the lowest load is shared and the earlier "b" wins, rising to 2; with 3, 2, 1 it is
  // the turn of "c:3". The address comes back as configured, with or without a port.
  nodes[0]->Load = 3;
  nodes[1]->Load = 1;
  nodes[2]->Load = 1;
  EXPECT_EQ(node.server->LoadBalancingRedirect(), "b");
  EXPECT_EQ(nodes[1]->Load, 2);
  EXPECT_EQ(node.server->LoadBalancingRedirect(), "c:3");
  EXPECT_EQ(nodes[2]->Load, 2);

  node.server->Start();
  for (const auto& restarted : node.server->LoadBalancingNodes()) EXPECT_EQ(restarted->Load, 0) << restarted->Host;

  TNode alone(testing::FreePort());
  alone.Start({});
  // An empty text means there is nowhere to redirect to.
  EXPECT_EQ(alone.server->LoadBalancingRedirect(), "");
  EXPECT_TRUE(alone.server->LoadBalancingNodes().empty());
}

TEST_F(RoutingTest, LocalDeliveryPicksTheTargetsAndEndsASessionOnRequest) {
  TNode node(testing::FreePort());
  node.Start({});
  const Ref<FakeServerSession> caller = node.Client(1, "poster", "DESK-1");
  const Ref<FakeServerSession> anna = node.Client(2, "anna", "DESK-2", {"sales"});
  const Ref<FakeServerSession> bert = node.Client(3, "bert", "DESK-3", {"stock"});
  bert->SetIPAddress("10.1.2.3");
  const std::vector<FakeServerSession*> all = {caller.get(), anna.get(), bert.get()};
  // The numbers are totals since the start and are never reset, in the order poster, anna, bert.
  const auto counts = [&] {
    std::vector<std::size_t> seen;
    for (FakeServerSession* session : all) seen.push_back(session->Dispatched().size());
    return seen;
  };
  const Ref<IServerSession> poster(caller.get());

  // Session -1 and empty texts mean no restriction. Since the totals build up, each row depends on
  // the ones before it: after {0, 1, 1} the message to "sales" reaches only anna and gives {0, 2,
  // 1}. A row that repeats the previous totals delivered nothing.
  const struct {
    int64_t session;
    const char* user;
    const char* host;
    std::vector<std::size_t> after;
  } cases[] = {
      {-1, "", "", {0, 1, 1}},            // everyone but the poster
      {-1, "sales", "", {0, 2, 1}},       // a group's members
      {-1, "BERT", "", {0, 2, 2}},        // a user, ignoring case
      {-1, "", "10.1.2.3", {0, 2, 3}},    // the IP address
      {-1, "", "desk-2", {0, 3, 3}},      // the computer, ignoring case
      {2, "", "", {0, 4, 3}},             // one session id
      {1, "", "", {0, 4, 3}},             // the poster's own id
      {-1, "Sales", "", {0, 4, 3}},       // group names are exact
  };
  for (const auto& c : cases) {
    node.server->ProcessServerMessage(poster, c.session, c.user, c.host, Message(100002, "hello"), false);
    EXPECT_EQ(counts(), c.after) << c.session << " " << c.user << " " << c.host;
  }

  // An end-of-session message to the poster's own id removes nothing; to
  // another id it is delivered first and then removes that session.
  node.server->ProcessServerMessage(poster, 1, "", "", Message(100001, "bye"), false);
  EXPECT_EQ(Sessions(*node.server), 3);
  node.server->ProcessServerMessage(poster, 3, "", "", Message(100001, "bye"), false);
  // Bert's three messages from the table plus this one; local delivery is finished when the call
  // returns, so no waiting is needed.
  ASSERT_EQ(bert->Dispatched().size(), 4u);
  EXPECT_EQ(bert->Dispatched().back()->Type(), 100001u);
  EXPECT_EQ(Sessions(*node.server), 2);
}

// ---------------------------------------------------------------------------
// Clusters

constexpr const char* kNodeUser = "node";
// Distinctive enough that finding it in the log can only mean the password was written there.
constexpr const char* kNodePassword = "Cluster-Secret-42";

// The message goes from the worker to the main node and from there back to the worker. Each node
// therefore logs in to the other, which is why both send and accept the same account and each
// records one login.
TEST_F(RoutingTest, AWorkerSendsUpAndGetsTheMessageBackFromTheMainNode) {
  TNode main(testing::FreePort()), worker(testing::FreePort());
  main.Start({.loadBalancing = worker.Address(), .user = kNodeUser, .password = kNodePassword,
              .accepts = {kNodeUser, kNodePassword}});
  worker.Start({.mainServer = main.Address(), .user = kNodeUser, .password = kNodePassword,
                .accepts = {kNodeUser, kNodePassword}});
  const Ref<FakeServerSession> poster = worker.Client(1, "poster");
  const Ref<FakeServerSession> colleague = worker.Client(2, "colleague");
  const Ref<FakeServerSession> onMain = main.Client(3, "boss");

  const Ref<IServerMessage> sent = Message(100002, "stock is low");
  worker.server->ProcessServerMessage(Ref<IServerSession>(poster.get()), -1, "", "", sent, false);
  // The main node delivered on the posting thread, before the post returned.
  ASSERT_EQ(onMain->Dispatched().size(), 1u);
  EXPECT_EQ(onMain->Dispatched()[0]->ToString(), sent->ToString());
  // The way back may still be under way when the post returns, so this has to wait, unlike the
  // check on the main node.
  ASSERT_TRUE(colleague->WaitForDispatched(1));
  const Ref<IServerMessage> back = colleague->Dispatched()[0];
  EXPECT_NE(back.get(), sent.get());
  EXPECT_EQ(back->ToString(), sent->ToString());  // type, text and parameters survive both trips
  EXPECT_TRUE(main.received.Logins().size() == 1u && worker.received.Logins().size() == 1u);
}

TEST_F(RoutingTest, WithTheMainNodeDownTheWorkerPostSucceedsAndLogsOnce) {
  TNode worker(testing::FreePort());
  // A free port with no listener stands for the main node that is down.
  worker.Start({.mainServer = "127.0.0.1:" + std::to_string(testing::FreePort()), .user = kNodeUser,
                .password = kNodePassword});
  const Ref<FakeServerSession> poster = worker.Client(1, "poster");
  const Ref<FakeServerSession> colleague = worker.Client(2, "colleague");
  TProcessLogTail log;
  EXPECT_NO_THROW(worker.server->ProcessServerMessage(Ref<IServerSession>(poster.get()), -1, "", "",
                                                      Message(100002, "hello"), false));
  // A worker does not deliver by itself in place of the main node: its own sessions get the
  // message only by way of the main node.
  EXPECT_TRUE(colleague->Dispatched().empty());
  EXPECT_EQ(Occurrences(log.Added(), kToMain), 1);
  EXPECT_EQ(Occurrences(log.Added(), "is not accessable!"), 1);
}

TEST_F(RoutingTest, AnUnreachableWorkerDoesNotStopTheNextOne) {
  TNode main(testing::FreePort()), second(testing::FreePort());
  const std::string unreachable = "127.0.0.1:" + std::to_string(testing::FreePort());
  second.Start({.accepts = {kNodeUser, kNodePassword}});
  // The unreachable address comes first, so the failure happens before the reachable worker has
  // its turn.
  main.Start({.loadBalancing = unreachable + ";" + second.Address(), .user = kNodeUser, .password = kNodePassword});
  const Ref<FakeServerSession> poster = main.Client(1, "poster");
  const Ref<FakeServerSession> reader = second.Client(2, "reader");
  TProcessLogTail log;
  main.server->ProcessServerMessage(Ref<IServerSession>(poster.get()), -1, "", "", Message(100002, "hi"), false);
  ASSERT_TRUE(reader->WaitForDispatched(1));
  // Counted without waiting: the failed node precedes the second one in the list, so its error is
  // expected in the log once the reader has the message.
  EXPECT_EQ(Occurrences(log.Added(), kToWorkers), 1);

  // The login carried the seven parameters in order, the password in its
  // encrypted form.
  const auto logins = second.received.Logins();
  ASSERT_EQ(logins.size(), 1u);
  // Comparing vectors of pairs checks the order as well as the contents. The flag goes through
  // VarToStr because the receiver recorded its value that way.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"serverHost", second.Address()},
      {"username", kNodeUser},
      {"password", CryptPassword(kNodePassword)},
      {"COMPUTER_NAME", Environment().Computer()},
      {"COMPUTER_UID", Environment().ComputerUID()},
      {"APP_TYP", "korv.ella.server"},
      {"loginRedirect", VarToStr(Variant(false))},
  };
  EXPECT_EQ(logins[0], expected);
}

TEST_F(RoutingTest, RefusedLoginsAreLoggedWithoutTheNodePassword) {
  const std::string wrong = "Wrong-Secret-77";
  TNode main(testing::FreePort()), worker(testing::FreePort());
  main.Start({.accepts = {kNodeUser, kNodePassword}});
  const Ref<FakeServerSession> onMain = main.Client(3, "boss");
  TProcessLogTail log;
  // Empty credentials and a wrong password: both refused by the peer.
  for (const auto& [user, password] : {std::pair<std::string, std::string>{"", ""}, {kNodeUser, wrong}}) {
    // A new sender for each round means a new link, so both attempts reach the main node as logins
    // of their own.
    TNode sender(testing::FreePort());
    sender.Start({.mainServer = main.Address(), .user = user, .password = password});
    const Ref<FakeServerSession> poster = sender.Client(1, "poster");
    sender.server->ProcessServerMessage(Ref<IServerSession>(poster.get()), -1, "", "", Message(100002, "x"), false);
  }
  EXPECT_TRUE(onMain->Dispatched().empty());
  const std::string added = log.Added();
  // Counted at once, because a worker sends to its main node on the posting thread.
  EXPECT_EQ(Occurrences(added, kToMain), 2);
  EXPECT_EQ(Occurrences(added, "Login failed"), 2);
  EXPECT_EQ(main.received.Logins().size(), 2u);

  // Searches the whole log, not only the lines added since `log` was created, so what the main
  // node wrote while starting is covered too. Both the plain and the encrypted form must be
  // absent.
  const std::string whole = testing::ProcessLogText();
  EXPECT_EQ(whole.find(wrong), std::string::npos);
  EXPECT_EQ(whole.find(CryptPassword(wrong)), std::string::npos);
  EXPECT_EQ(whole.find(kNodePassword), std::string::npos);
  EXPECT_EQ(whole.find(CryptPassword(kNodePassword)), std::string::npos);
}

TEST_F(RoutingTest, PlainLinksCarryCredentialsOnlyToLoopbackPeers) {
  TNode main(testing::FreePort()), worker(testing::FreePort());
  worker.Start({.tls = false, .accepts = {kNodeUser, kNodePassword}});
  main.Start({.loadBalancing = worker.Address(), .user = kNodeUser, .password = kNodePassword, .allowPlain = true});
  const Ref<FakeServerSession> poster = main.Client(1, "poster");
  const Ref<FakeServerSession> reader = worker.Client(2, "reader");

  // `remote` is still false, so the peer counts as loopback and the allowed plain link may log in
  // and deliver.
  main.server->ProcessServerMessage(Ref<IServerSession>(poster.get()), -1, "", "", Message(100002, "one"), false);
  ASSERT_TRUE(reader->WaitForDispatched(1));
  EXPECT_EQ(worker.received.Logins().size(), 1u);

  // The link has already logged in once at this point; the next post must be refused all the same,
  // which leaves both the login count and the reader's count at 1.
  main.remote = true;
  TProcessLogTail log;
  main.server->ProcessServerMessage(Ref<IServerSession>(poster.get()), -1, "", "", Message(100002, "two"), false);
  // Errors on the way to workers may be logged after the post has returned, hence the wait.
  ASSERT_TRUE(testing::WaitFor([&] { return Occurrences(log.Added(), kToWorkers) == 1; }, 10s));
  EXPECT_EQ(worker.received.Logins().size(), 1u) << "no login was written";
  EXPECT_EQ(reader->Dispatched().size(), 1u);
  const std::string added = log.Added();
  EXPECT_NE(added.find("The node link to '" + worker.Address() + "' runs on plain TCP"), std::string::npos) << added;
}

// ---------------------------------------------------------------------------
// The link's address

TEST_F(RoutingTest, AnAddressWithoutAPortConnectsTo8090AndABadPortConnectsNowhere) {
  TNode node(testing::FreePort());
  node.Start({.user = kNodeUser, .password = kNodePassword});
  TServerMessagePropagator badPort(Ref<IkzServer>(node.server.get()), "127.0.0.1:x");
  try {
    // The port is converted only when the link is used: the constructor accepts the bad address
    // and the error surfaces here.
    badPort.PropagateMessage(-1, "", "", Message(100002, "x"), true);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "'x' is not a valid integer value");
  }
  // The conversion fails before any socket is created.
  EXPECT_EQ(badPort.SocketConnection(), nullptr);

  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(context);
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 8090);
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  // Each step runs only if the one before succeeded, and the error codes replace exceptions, so a
  // port in use ends in a skipped test, not a failed one. Address reuse lets the bind succeed
  // despite old connections still in TIME_WAIT.
  if (!error) acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(1, error);
  if (error) GTEST_SKIP() << "port 8090 of 127.0.0.1 is in use";
  std::atomic<bool> accepted{false};
  // The thread takes one connection and closes it at once, as `peer` goes out of scope. It uses
  // locals of the test by reference and has to be joined before they go.
  std::thread accepting([&] {
    boost::asio::ip::tcp::socket peer(context);
    boost::system::error_code ignored;
    acceptor.accept(peer, ignored);
    accepted = !ignored;
  });
  TServerMessagePropagator defaultPort(Ref<IkzServer>(node.server.get()), "127.0.0.1");
  // The peer hangs up without answering, so an error is certain; what the test is after is the
  // connection accepted on 8090.
  EXPECT_ANY_THROW(defaultPort.PropagateMessage(-1, "", "", Message(100002, "x"), true));
  // Joining first makes the value of `accepted` final.
  accepting.join();
  EXPECT_TRUE(accepted);
}

}  // namespace
}  // namespace kz
