/*
 * Checks how the server keeps its list of client connections and how the opening exchange attaches
 * a socket to a new or a resumed one. Time comes from a clock the tests move by hand, so idle
 * limits are reached without waiting. The first tests cover the connection record, its reading
 * from a socket, and the ids and secrets; the next cover validity, lookup and the sweep of lapsed
 * connections. NativeExchange then joins these parts: a client record goes through a loopback
 * socket into THandshake, which picks the connection from the list and writes the answer back.
 */
#include "Socket.Server.Connections.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "FakeServerConnection.h"
#include "LoopbackPair.h"
#include "Socket.Handshake.h"

namespace kz {
namespace {

using namespace std::chrono_literals;
using testing::FakeServerConnection;
using testing::MakeLoopbackPair;
using TSteadyClock = std::chrono::steady_clock;

// Date values count days, so one second is 1/86400.
constexpr TDateTime kSecond = 1.0 / 86400.0;

// A list of stand-in connections whose clock the test moves.
struct TClockedConnections {
  // The factory makes the list create FakeServerConnection objects, which is what lets Fake() cast
  // its entries.
  TClockedConnections() : connections(&FakeServerConnection::Make) {
    // The clock function keeps a pointer to this object, so the object must stay in place while
    // the list is in use. now is declared before connections and is therefore destroyed after it.
    connections.SetClock({.UtcNow = [this] { return now.load(); }});
  }
  // Load and store are separate steps, so only one thread at a time may move the clock.
  void Advance(double seconds) { now = now.load() + seconds * kSecond; }

  std::atomic<TDateTime> now{46000.5};
  TSocketServerConnections connections;
};

FakeServerConnection& Fake(const Ref<TSocketServerConnection>& connection) {
  // The cast to a reference throws std::bad_cast for another class, so a test cannot go on with a
  // null pointer.
  return dynamic_cast<FakeServerConnection&>(*connection);
}

TEST(TConnectionInfo, WritesItsKeysInOrderAndLeavesDefaultsOut) {
  TConnectionInfo info;
  // A record with only default values writes no keys at all.
  EXPECT_EQ(info.ToString(), "{}");
  info.SetServerConnectionID(5);
  info.SetClientConnectionID(-7);
  info.SetApp("korv.ella.client");
  info.SetReason(TConnectionReason::crReconnect);
  info.SetConnectionSecret("00FF");
  const std::string text = info.ToString();
  // The server id was set first but stands second in the text: the order belongs to the record,
  // not to the calls.
  EXPECT_LT(text.find("\"clientConnectionID\""), text.find("\"serverConnectionID\""));
  EXPECT_LT(text.find("\"reason\""), text.find("\"connectionSecret\""));
  EXPECT_EQ(text.find("refused"), std::string::npos) << text;

  TConnectionInfo read;
  read.SetOS("kept");  // a text that does not name a key keeps it
  read.FromString(text);
  EXPECT_EQ(read.GetServerConnectionID(), 5);
  EXPECT_EQ(read.GetClientConnectionID(), -7);
  EXPECT_EQ(read.GetApp(), "korv.ella.client");
  EXPECT_EQ(read.GetReason(), TConnectionReason::crReconnect);
  EXPECT_EQ(read.GetConnectionSecret(), "00FF");

  TConnectionInfo copy;
  copy.Assign(info);
  EXPECT_EQ(copy.ToString(), text);
  copy.Assign(TObject());  // another class is ignored
  EXPECT_EQ(copy.ToString(), text);
  // The object is never closed, so reading it must throw.
  EXPECT_ANY_THROW(read.FromString("{\"reason\": 7"));
}

TEST(ReadConnectionInfoText, ReadsOneWholeObjectAndLeavesTheRest) {
  auto pair = MakeLoopbackPair();
  // The strings hold braces, a bracket and an escaped quote. A reader that counted braces without
  // following strings would stop at the first closing brace, inside "a}{".
  const std::string object = R"( {"app":"a}{\"b","os":"{[x"})";
  std::thread writer([&] {
    // The first 12 characters end inside the value of "app", right after its opening brace. The
    // reader must therefore remember between two reads that it is within a string.
    pair.client->Write(object.substr(0, 12));
    std::this_thread::sleep_for(50ms);  // the text arrives in two parts
    pair.client->Write(object.substr(12) + "NEXT");
  });
  const std::string text = ReadConnectionInfoText(*pair.server, TSteadyClock::now() + 10s);
  writer.join();
  // The leading space is skipped and is not part of the returned text.
  EXPECT_EQ(text, object.substr(1));
  EXPECT_EQ(pair.server->ReadString(4), "NEXT") << "the bytes after the object stay unread";
  EXPECT_EQ(pair.server->ReadTimeout(), 10000) << "the connection's time-out comes back";
}

TEST(ReadConnectionInfoText, RefusesWhatIsNoObject) {
  const struct {
    std::string sent;
    // The first two texts are far below their limit of 100 and fail because they do not begin with
    // an object. The third begins correctly but is 210 characters long against a limit of 64.
    std::size_t maxLength;
  } cases[] = {{"[1]", 100}, {"KORvELLa", 100}, {"{\"app\":\"" + std::string(200, 'x') + "\"}", 64}};
  for (const auto& c : cases) {
    auto pair = MakeLoopbackPair();
    pair.client->Write(c.sent);
    EXPECT_THROW(ReadConnectionInfoText(*pair.server, TSteadyClock::now() + 10s, c.maxLength), EHandshakeError) << c.sent;
  }
}

// A set drops duplicates, so 200 entries after 200 rounds mean that no id and no secret came
// twice. The secret is 32 upper-case hex digits, which is 16 bytes.
TEST(ServerConnectionIDs, AreRandomPositiveAndCarryAHexSecret) {
  std::set<int64_t> ids;
  std::set<std::string> secrets;
  for (int i = 0; i < 200; ++i) {
    const int64_t id = NewServerConnectionID();
    EXPECT_GT(id, 0);
    ids.insert(id);
    const std::string secret = NewConnectionSecret();
    ASSERT_EQ(secret.size(), 32u);
    EXPECT_EQ(secret.find_first_not_of("0123456789ABCDEF"), std::string::npos) << secret;
    secrets.insert(secret);
  }
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(secrets.size(), 200u);
}

// A connection is valid while its idle time is below the limit less 5 seconds. For 15 minutes that
// is 900 - 5 = 895 seconds: 894 is valid, exactly 895 is not. For 30 minutes the edge is 1795, and
// 1794.999 is still valid.
TEST(TSocketServerConnection, ValidityEndsFiveSecondsBeforeTheIdleTimeOut) {
  const struct {
    int64_t minutes;
    double idleSeconds;
    bool valid;
  } cases[] = {
      {15, 14 * 60 + 54, true}, {15, 14 * 60 + 55, false}, {30, 29 * 60 + 54.999, true}, {30, 29 * 60 + 55, false}};
  for (const auto& c : cases) {
    TClockedConnections list;
    // The limit is set before Add, and the connection's idle time counts from the Add because the
    // clock stands still until Advance.
    list.connections.SetIdleConnectionTimeout(c.minutes);
    const Ref<TSocketServerConnection> connection = list.connections.Add("app");
    list.Advance(c.idleSeconds);
    EXPECT_EQ(connection->IsValid(), c.valid) << c.minutes << " min, idle " << c.idleSeconds << " s";
  }
}

TEST(TSocketServerConnection, ALapseStaysUntilSetValid) {
  TClockedConnections list;
  const Ref<TSocketServerConnection> connection = list.connections.Add("app");
  list.Advance(15 * 60);
  EXPECT_FALSE(connection->IsValid());
  // The idle time is now zero again, so only the remembered lapse can keep the connection invalid.
  // SetValid is the call that clears it.
  connection->SetLastRequestAt(list.now);
  EXPECT_FALSE(connection->IsValid()) << "a refreshed time does not revive it";
  connection->SetValid();
  EXPECT_TRUE(connection->IsValid());
  connection->SetIsHTTP(true);
  // The HTTP flag alone decides the format: JSON when set, binary when not.
  EXPECT_EQ(connection->GetDataSerializationFormat(), TDataSerializationFormat::dsfJson);
  connection->SetIsHTTP(false);
  EXPECT_EQ(connection->GetDataSerializationFormat(), TDataSerializationFormat::dsfBinary);
}

TEST(TSocketServerConnections, NotValidHidesFromLookupsAndTheNextAddSweepsIt) {
  TClockedConnections list;
  const Ref<TSocketServerConnection> kept = list.connections.Add("a");
  const Ref<TSocketServerConnection> dropped = list.connections.Add("b");
  EXPECT_EQ(dropped->GetApplicationType(), "b");
  EXPECT_NE(kept->GetServerConnectionID(), dropped->GetServerConnectionID());
  EXPECT_EQ(list.connections.GetByServerConnectionID(dropped->GetServerConnectionID()), dropped);

  dropped->SetNotValid();
  // With a fresh request time the idle limit cannot be what hides the connection, which leaves
  // SetNotValid as the cause.
  dropped->SetLastRequestAt(list.now);
  EXPECT_FALSE(list.connections.GetByServerConnectionID(dropped->GetServerConnectionID()));
  // The lookup hides the connection but does not remove it, so both are still counted. The next
  // Add takes it out and appends "c", which gives 2 again.
  EXPECT_EQ(list.connections.Count(), 2);
  list.connections.Add("c");
  const auto items = list.connections.ToArray();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], kept);
  EXPECT_EQ(items[1]->GetApplicationType(), "c");
  // The list has given up its reference, so the test's own is the one left.
  EXPECT_EQ(dropped->GetRefCount(), 1) << "leaving the list frees nothing a holder still uses";
}

// The two steps make 20 minutes, more than the 15 after which a connection lapses elsewhere in
// these tests. The lookup between them restarts the idle time, so only 10 minutes count.
TEST(TSocketServerConnections, ALookupCountsAsActivity) {
  TClockedConnections list;
  const Ref<TSocketServerConnection> connection = list.connections.Add("a");
  list.Advance(10 * 60);
  ASSERT_TRUE(list.connections.GetByServerConnectionID(connection->GetServerConnectionID()));
  list.Advance(10 * 60);
  EXPECT_TRUE(connection->IsValid());
  // An id that no connection has gives an empty reference.
  EXPECT_FALSE(list.connections.GetByServerConnectionID(connection->GetServerConnectionID() + 1));
}

// A name is left out when the text gathered so far already contains it, even as part of a longer
// name. After "PC10" the name "PC1" is skipped; in the other order "PC10" is not contained in
// "PC1", so both appear.
TEST(TSocketServerConnections, OtherComputerNamesSkipsNamesAlreadyContained) {
  const struct {
    std::vector<std::string> others;
    const char* want;
  } cases[] = {{{"PC10", "PC1", "PC2"}, "PC10, PC2"}, {{"PC1", "PC10", "PC2"}, "PC1, PC10, PC2"}, {{}, ""}};
  for (const auto& c : cases) {
    TClockedConnections list;
    const Ref<TSocketServerConnection> self = list.connections.Add("a");
    self->SetComputer("SELF");
    for (const std::string& name : c.others) list.connections.Add("a")->SetComputer(name);
    EXPECT_EQ(list.connections.OtherComputerNames(self.get()), c.want);
  }
}

// The user name is compared without regard to case, so "anna" finds both "Anna" and "ANNA". A
// connection without a login matches no user filter, but it is listed when no filter is given.
TEST(TSocketServerConnections, AUserFilterNamesOnlyThatUsersMachines) {
  TClockedConnections list;
  const Ref<TSocketServerConnection> self = list.connections.Add("a");
  const struct {
    const char* computer;
    const char* user;  // nullptr: not logged in
  } others[] = {{"OWN1", "Anna"}, {"FOREIGN", "bert"}, {"ANON", nullptr}, {"OWN2", "ANNA"}};
  int session = 1;
  for (const auto& other : others) {
    const Ref<TSocketServerConnection> connection = list.connections.Add("a");
    connection->SetComputer(other.computer);
    // The session number moves on only for a login: OWN1 gets 1, FOREIGN 2 and OWN2 3.
    if (other.user) Fake(connection).LogIn(other.user, session++);
  }
  EXPECT_EQ(list.connections.OtherComputerNames(self.get(), "anna"), "OWN1, OWN2");
  EXPECT_EQ(list.connections.OtherComputerNames(self.get()), "OWN1, FOREIGN, ANON, OWN2");
}

// The native exchange against the stand-in list: the client's record goes
// out, the server half runs, and the answer comes back.
class NativeExchange : public ::testing::Test {
 protected:
  // The reference keeps the connection usable after its socket context has ended. The answer sits
  // behind a pointer, so returning this struct moves the pointer and not the record.
  struct TOpened {
    std::unique_ptr<TConnectionInfo> answer = std::make_unique<TConnectionInfo>();
    Ref<TSocketServerConnection> connection;
  };

  // Plays both ends on one thread. The client's record is written first and waits in the socket
  // until the exchange reads it, and the answer waits there in the same way. Turning the order
  // round would make the exchange wait for a record that nobody can send.
  TOpened Open(TConnectionInfo& sent) {
    auto pair = MakeLoopbackPair();
    TSocketContext context(std::move(pair.server));
    pair.client->Write(sent.ToString());
    handshake.ExchangeConnectionInfo(context, TSteadyClock::now() + 10s);
    TOpened opened;
    opened.answer->FromString(ReadConnectionInfoText(*pair.client, TSteadyClock::now() + 10s));
    opened.connection = context.GetServerConnection();
    // The connection points to the context only while this function runs. The context is destroyed
    // on return, and the callers then see a connection without one.
    EXPECT_EQ(opened.connection->GetScktContext(), &context);
    return opened;
  }

  // A first opening of client 41 that then logs in (session 77).
  TOpened OpenLoggedIn() {
    TConnectionInfo sent;
    FillClientInfo(sent, 41);
    TOpened first = Open(sent);
    Fake(first.connection).LogIn("anna", 77);
    return first;
  }

  // The crReconnect that resumes `first`.
  static void FillReconnect(TConnectionInfo& info, const TOpened& first) {
    // The client id must equal the one OpenLoggedIn used, since a resume needs both ids and the
    // secret to match.
    FillClientInfo(info, 41);
    info.SetReason(TConnectionReason::crReconnect);
    info.SetServerConnectionID(first.answer->GetServerConnectionID());
    info.SetConnectionSecret(first.answer->GetConnectionSecret());
    // Far from the list's clock at 46000.5, so the answer shows whether the client's time was kept
    // or a new one was set.
    info.SetLastConnected(40000.25);
  }

  static void FillClientInfo(TConnectionInfo& info, int64_t clientID) {
    info.SetClientConnectionID(clientID);
    info.SetApp("korv.ella.client");
    info.SetMACAddress("00:11:22:33:44:55");
    info.SetComputer("DESK1");
    info.SetIPAddress("10.0.0.9");
    info.SetOS("Linux");
  }

  TClockedConnections list;
  // The handshake works on the list above it, so the list must be declared first. Each test gets
  // its own fixture and therefore starts with an empty list.
  THandshake handshake{list.connections, nullptr};
};

TEST_F(NativeExchange, AFirstOpeningGetsANewConnectionWithIdSecretAndTime) {
  TConnectionInfo sent;
  FillClientInfo(sent, 41);
  const TOpened opened = Open(sent);
  const TConnectionInfo& answer = *opened.answer;
  EXPECT_NE(answer.GetServerConnectionID(), 0);
  EXPECT_EQ(answer.GetServerConnectionID(), opened.connection->GetServerConnectionID());
  EXPECT_EQ(answer.GetConnectionSecret(), opened.connection->GetConnectionSecret());
  EXPECT_EQ(answer.GetConnectionSecret().size(), 32u);
  // The tolerance is a thousandth of a second, written in days like the times themselves.
  EXPECT_NEAR(answer.GetLastConnected(), list.now, 0.001 * kSecond);
  EXPECT_EQ(answer.GetClientConnectionID(), 41);
  EXPECT_EQ(answer.GetApp(), "korv.ella.client");
  EXPECT_EQ(answer.GetMACAddress(), "00:11:22:33:44:55");
  EXPECT_EQ(answer.GetComputer(), "DESK1");
  EXPECT_EQ(answer.GetIPAddress(), "10.0.0.9");
  EXPECT_EQ(answer.GetOS(), "Linux");
  EXPECT_FALSE(answer.GetRefused());

  const TSocketServerConnection& connection = *opened.connection;
  EXPECT_FALSE(connection.GetIsHTTP());
  EXPECT_EQ(connection.GetIPAddress(), "127.0.0.1") << "the socket's peer, not the client's claim";
  EXPECT_EQ(connection.GetComputer(), "DESK1");
  EXPECT_EQ(connection.GetMACAddress(), "00:11:22:33:44:55");
  EXPECT_EQ(connection.GetOS(), "Linux");
  EXPECT_EQ(connection.GetApplicationType(), "korv.ella.client");
  EXPECT_EQ(connection.GetClientConnectionID(), 41);
  EXPECT_EQ(opened.connection->GetScktContext(), nullptr) << "the ended context detached itself";
}

TEST_F(NativeExchange, AReconnectWithBothIdsAndTheSecretResumesTheConnection) {
  const TOpened first = OpenLoggedIn();
  TConnectionInfo again;
  FillReconnect(again, first);
  // One changed field shows that a resumed connection takes over the new details of the client
  // while its id and session stay.
  again.SetComputer("DESK1-NEW");
  const TOpened resumed = Open(again);
  EXPECT_EQ(resumed.connection, first.connection);
  EXPECT_EQ(Fake(resumed.connection).Session(), 77);
  EXPECT_EQ(resumed.answer->GetServerConnectionID(), first.answer->GetServerConnectionID());
  EXPECT_EQ(resumed.answer->GetLastConnected(), 40000.25) << "a resumed opening keeps the client's time";
  EXPECT_EQ(resumed.connection->GetComputer(), "DESK1-NEW");
  // The count shows that no second connection was made beside the resumed one.
  EXPECT_EQ(list.connections.Count(), 1);
}

TEST_F(NativeExchange, AnyMismatchIsServedAsAFirstOpening) {
  // Each case starts from a reconnect that would succeed and changes one thing, so the result can
  // be put down to that change.
  enum TChange { chSecret, chLowerCaseSecret, chClientID, chUnknownID, chExpired, chConnectReason };
  const struct {
    TChange change;
    bool resumes;
    const char* name;
  } cases[] = {{chSecret, false, "wrong secret"},        {chLowerCaseSecret, true, "the secret in lower case"},
               {chClientID, false, "another client id"}, {chUnknownID, false, "unknown id"},
               {chExpired, false, "expired id"},         {chConnectReason, false, "crConnect with an id"}};
  for (const auto& c : cases) {
    const TOpened first = OpenLoggedIn();
    TConnectionInfo again;
    FillReconnect(again, first);
    std::string secret = first.answer->GetConnectionSecret();
    switch (c.change) {
      case chSecret:
        // The first digit is exchanged for another hex digit, so the secret is surely different
        // but keeps its form and length.
        secret[0] = secret[0] == 'A' ? 'B' : 'A';
        break;
      case chLowerCaseSecret:
        for (char& ch : secret) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        break;
      case chClientID:
        again.SetClientConnectionID(42);
        break;
      case chUnknownID:
        // Flipping fixed bits always gives a different number, so this cannot be the id of the
        // first connection.
        again.SetServerConnectionID(first.answer->GetServerConnectionID() ^ 0x5A5A);
        break;
      case chExpired:
        // Ids and secret still match here, but the connection has been idle for 900 seconds and no
        // longer counts as valid.
        list.Advance(15 * 60);
        break;
      case chConnectReason:
        again.SetReason(TConnectionReason::crConnect);
        break;
    }
    // Set after the switch because two cases edit the local copy. The others send the secret back
    // unchanged.
    again.SetConnectionSecret(secret);
    const TOpened opened = Open(again);
    if (c.resumes) {
      EXPECT_EQ(opened.connection, first.connection) << c.name;
      continue;
    }
    EXPECT_NE(opened.connection, first.connection) << c.name;
    EXPECT_EQ(Fake(opened.connection).Session(), 0) << c.name << ": no session";
    EXPECT_NE(opened.answer->GetServerConnectionID(), first.answer->GetServerConnectionID()) << c.name;
    // The server makes an id of its own and does not adopt the one the client sent, which matters
    // most for the unknown id.
    EXPECT_NE(opened.answer->GetServerConnectionID(), again.GetServerConnectionID()) << c.name;
    EXPECT_NE(opened.answer->GetConnectionSecret(), first.answer->GetConnectionSecret()) << c.name;
    EXPECT_NEAR(opened.answer->GetLastConnected(), list.now, 0.001 * kSecond) << c.name;
    EXPECT_FALSE(opened.answer->GetRefused()) << c.name;
    // The reference in first keeps the old connection alive even if the list has dropped it, so
    // its session can still be read.
    EXPECT_EQ(Fake(first.connection).Session(), 77) << c.name << ": the old connection keeps its session";
  }
}

TEST_F(NativeExchange, AnUnreadableRecordAttachesNothing) {
  auto pair = MakeLoopbackPair();
  TSocketContext context(std::move(pair.server));
  // The braces are balanced, so the end of the record can be found, but "tru" is not a JSON value.
  // The failure arrives as EHandshakeError, and the count of 0 shows that no connection was left
  // in the list.
  pair.client->Write("{\"app\": tru}");
  EXPECT_THROW(handshake.ExchangeConnectionInfo(context, TSteadyClock::now() + 10s), EHandshakeError);
  EXPECT_FALSE(context.GetServerConnection());
  EXPECT_EQ(list.connections.Count(), 0);
}

}  // namespace
}  // namespace kz
