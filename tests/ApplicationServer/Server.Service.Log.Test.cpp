// The change log's counting and clean-up gates and the cleaner threads, on
// stand-in transactions that record their statements (no database, so these
// run under ThreadSanitizer too); the logged-users list over stand-in
// sessions; and the change-tracking no-ops.
#include "Server.Service.Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../Support/FakeServer.h"
#include "../Support/FakeTransaction.h"
#include "../Support/ProcessLog.h"
#include "Common.Attributes.h"
#include "Common.Exception.h"
#include "Common.Query.h"
#include "Common.UserStatistics.h"
#include "Server.Service.SystemStatistics.h"
#include "Server.Service.TrackChangeService.h"

namespace kz {
namespace {

using testing::FakeServer;
using testing::FakeServerSessionBase;

// Ticks are milliseconds, so one hour is 60 * 60 * 1000 = 3600000. The gate tests write their tick
// values as multiples of it.
constexpr uint64_t kHour = 3600000;
// Upper limit for each wait on a cleaner. A cleaner that hangs fails the test after ten seconds
// instead of blocking the run.
constexpr auto kBound = std::chrono::seconds(10);

// The statements the stand-in transactions ran ("insert <table>", "delete
// <table>"), and what a delete does before it counts. Threads: any.
class TStatementLog {
 public:
  // The lock is needed because inserts are recorded on the test's thread and deletes on a
  // cleaner's, possibly at the same moment.
  void Add(const std::string& statement) {
    std::lock_guard<std::mutex> hold(fLock);
    fStatements.push_back(statement);
  }
  // Returns a copy made under the lock, so the caller can walk it while a cleaner still adds
  // statements.
  std::vector<std::string> Statements() {
    std::lock_guard<std::mutex> hold(fLock);
    return fStatements;
  }
  int Count(const std::string& statement) {
    std::lock_guard<std::mutex> hold(fLock);
    return static_cast<int>(std::count(fStatements.begin(), fStatements.end(), statement));
  }

  // Runs on the cleaner's thread inside the delete; set before it starts.
  std::function<void()> fOnDelete;

 private:
  std::mutex fLock;
  std::vector<std::string> fStatements;
};

// Replaces the two steps that would reach a database with entries in the statement log. The table
// name is copied into a string because the view passed in need not outlive the constructor call.
class TRecordingQuery final : public TQuery {
 public:
  TRecordingQuery(Ref<ISession> session, const Ref<IStorage>& storage, std::string_view table,
                  TStatementLog* statements)
      : TQuery(std::move(session), {storage}, table, "", true), fTable(table), fStatements(statements) {}

 protected:
  void DoInsertData() override { fStatements->Add("insert " + fTable); }
  // The hook runs before the entry is added, so a hook that throws leaves no "delete" entry and a
  // hook that blocks delays it. The tests tell a finished delete from a failed one by this order.
  void DoDeleteData() override {
    if (fStatements->fOnDelete) fStatements->fOnDelete();
    fStatements->Add("delete " + fTable);
  }

 private:
  std::string fTable;
  TStatementLog* fStatements;  // not counted: the test outlives every cleaner
};

// A transaction that only makes recording queries over a table name.
class TRecordingTransaction final : public testing::FakeTransactionBase {
 public:
  TRecordingTransaction(Ref<ISession> session, TStatementLog* statements)
      : fSession(std::move(session)), fStatements(statements) {}

  using FakeTransactionBase::Query;
  // Takes the first storage only and ignores the filter and the flag. An empty storage list raises
  // std::out_of_range from at().
  Ref<IQuery> Query(const std::vector<Ref<IStorage>>& storages, std::string_view table, std::string_view,
                    bool) override {
    return Ref<IQuery>(New<TRecordingQuery>(fSession, storages.at(0), table, fStatements).get());
  }

 private:
  Ref<ISession> fSession;
  TStatementLog* fStatements;
};

class TRecordingSession final : public FakeServerSessionBase {
 public:
  explicit TRecordingSession(TStatementLog* statements) : fStatements(statements) {}
  // Each call makes a new transaction that refers back to this session, and all of them write to
  // the one statement log. That is how rows from separate service objects and from a cleaner end
  // up in the same counts.
  Ref<ITransaction> AcquireTransaction() override {
    return Ref<ITransaction>(New<TRecordingTransaction>(Ref<ISession>(this), fStatements).get());
  }
  // The same fixed moment as the fixture's UtcNow, so no result depends on the real date.
  TDateTime ServerTime() override { return 46357.5; }

 private:
  TStatementLog* fStatements;
};

// A class that logs into `logClass`, and a log class with a storage.
class TLoggingClass final : public testing::FakeDataClassBase {
 public:
  // Leaving out the storage gives a log class with nowhere to write, which
  // NoClassOrNoLogTargetWritesAndCountsNothing uses.
  TLoggingClass(std::string name, Ref<IDataClass> logClass, Ref<IStorage> primary = nullptr)
      : FakeDataClassBase(std::move(name)), fLogClass(std::move(logClass)), fPrimary(std::move(primary)) {}
  Ref<IDataClass> GetLogClass() override { return fLogClass; }
  Ref<IStorage> GetPrimaryStorage() override { return fPrimary; }

 private:
  Ref<IDataClass> fLogClass;
  Ref<IStorage> fPrimary;
};

// The row count, the last clean-up tick, the clock and the stop state belong to TLogService as a
// whole, not to one service object. Each test therefore has to set them up and put them back, or
// it would change the outcome of the next one.
class LogServiceGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TLogService::ResumeCleaners();
    TLogService::ResetProcessState();
    TClock clock;
    // The clock reads fTicks through this fixture, so it must be replaced before the fixture is
    // destroyed. TearDown does that with SetClock({}).
    clock.TickCount = [this] { return fTicks.load(); };
    clock.UtcNow = [] { return TDateTime(46357.5); };
    TLogService::SetClock(clock);
    fServer->fConfiguration->fMaxLogAgeInDays = 30;
  }
  void TearDown() override {
    // The stop comes first because it joins the cleaners, which still use fStatements. Only then
    // may the clock and the counters be reset. The resume after it lifts the stop, which would
    // otherwise keep later tests from starting a cleaner.
    TLogService::StopCleaners();
    TLogService::ResumeCleaners();
    TLogService::SetClock({});
    TLogService::ResetProcessState();
  }

  // Makes a new service for each row, so a count that grows from call to call shows that it is
  // shared by all service objects.
  void LogOne() {
    const Ref<TLogService> service =
        New<TLogService>(Ref<IkzServer>(fServer.get()), Ref<IServerSession>(fSession.get()));
    service->LogChanges(fChanged, "R1", "M", Ref<ILogAttributes>(New<TLogAttributes>().get()));
  }

  // Declared before fSession, which stores its address. Members are destroyed in reverse order, so
  // the log outlives the fixture's reference to the session.
  TStatementLog fStatements;
  // Starts at two hours so that a last clean-up of 0 is already more than an hour ago and only the
  // row count decides. It is atomic because the clock may be read on more than one thread.
  std::atomic<uint64_t> fTicks{2 * kHour};
  Ref<FakeServer> fServer = New<FakeServer>();
  Ref<TRecordingSession> fSession = New<TRecordingSession>(&fStatements);
  Ref<IDataClass> fLogClass =
      Ref<IDataClass>(New<TLoggingClass>("LOG$DEFAULT", nullptr, Ref<IStorage>(New<testing::FakeStorage>("log").get()))
                          .get());
  Ref<IDataClass> fChanged = Ref<IDataClass>(New<TLoggingClass>("ORDERS", fLogClass).get());
};

// The gate looks at the count before the new row is added: rows 1 to 1000 find 0 to 999 and only
// raise it, while row 1001 finds 1000, starts the cleaner and puts the count back to 0. The row
// that trips the gate is still written, hence 1001 inserts.
TEST_F(LogServiceGateTest, TheThousandAndFirstRowStartsOneCleanerOfItsLogTable) {
  // Starts are compared with a value taken beforehand, so the test does not depend on the total
  // beginning at zero.
  const uint64_t started = TLogService::CleanersStarted();
  for (int i = 0; i < 1000; ++i) LogOne();
  EXPECT_EQ(TLogService::RowCount(), 1000);
  EXPECT_EQ(TLogService::CleanersStarted(), started);

  LogOne();
  EXPECT_EQ(TLogService::CleanersStarted(), started + 1);
  EXPECT_EQ(TLogService::RowCount(), 0);
  EXPECT_EQ(TLogService::LastCleanUp(), 2 * kHour);
  // The delete runs on the cleaner's own thread. Without this wait the count of deletes could be
  // read too early.
  ASSERT_TRUE(TLogService::WaitForCleaners(kBound));
  EXPECT_EQ(fStatements.Count("insert LOG$DEFAULT"), 1001);
  EXPECT_EQ(fStatements.Count("delete LOG$DEFAULT"), 1);
}

// Each case sets the shared state, logs one row and checks all three results. Reaching 1000 resets
// the count even when the hour gate then refuses, so the next attempt needs another thousand rows.
// With a maximum age of 0 or less the row is not counted at all, and the count stays 0. The hour
// must be exceeded: 11 * kHour after 10 * kHour is refused, one millisecond more is accepted.
TEST_F(LogServiceGateTest, CountAndHourGatesDecideWhetherACleanerStarts) {
  const struct {
    const char* name;
    int32_t maxAge;
    int32_t countBefore;
    uint64_t lastCleanUp;
    uint64_t ticks;
    bool starts;
    int32_t countAfter;
  } cases[] = {
      {"below the count", 30, 999, 0, 2 * kHour, false, 1000},
      {"30 minutes after the last clean-up", 30, 1000, 10 * kHour, 10 * kHour + kHour / 2, false, 0},
      {"exactly an hour after", 30, 1000, 10 * kHour, 11 * kHour, false, 0},
      {"an hour and a millisecond after", 30, 1000, 10 * kHour, 11 * kHour + 1, true, 0},
      {"a last clean-up above the current tick", 30, 1000, 10 * kHour + 5, 10 * kHour, true, 0},
      {"MaxLogAge 0", 0, 0, 0, 2 * kHour, false, 0},
      {"MaxLogAge below 0", -1, 0, 0, 2 * kHour, false, 0},
  };
  for (const auto& c : cases) {
    TLogService::ResetProcessState(c.countBefore, c.lastCleanUp);
    fTicks = c.ticks;
    fServer->fConfiguration->fMaxLogAgeInDays = c.maxAge;
    const uint64_t started = TLogService::CleanersStarted();
    LogOne();
    EXPECT_EQ(TLogService::CleanersStarted() - started, c.starts ? 1u : 0u) << c.name;
    EXPECT_EQ(TLogService::RowCount(), c.countAfter) << c.name;
    // The last clean-up moves to the current tick only when a cleaner starts. A refused attempt
    // keeps the old value and so does not push the next clean-up back.
    EXPECT_EQ(TLogService::LastCleanUp(), c.starts ? c.ticks : c.lastCleanUp) << c.name;
    // The cleaner of this case must end before the next case resets the shared state.
    ASSERT_TRUE(TLogService::WaitForCleaners(kBound)) << c.name;
  }
}

// The exception is thrown on the cleaner's thread, where no caller could catch it; leaving the
// thread function would end the process. The test expects it to be caught there and written as an
// error with its message.
TEST_F(LogServiceGateTest, AFailingDeleteIsWrittenToTheProcessLog) {
  const testing::TLogLevelsScope levels({TLogLevel::llError});
  // Created before the row is logged, so that the cleaner's entry falls within what Added()
  // returns.
  const testing::TProcessLogTail tail;
  fStatements.fOnDelete = [] { throw EServerError("The log table is locked"); };
  // Count 1000 and last clean-up 0 arm both gates, so the single row that follows starts a
  // cleaner.
  TLogService::ResetProcessState(1000, 0);
  LogOne();
  ASSERT_TRUE(TLogService::WaitForCleaners(kBound));
  const std::string added = tail.Added();
  EXPECT_NE(added.find("ERROR: Log Cleaner"), std::string::npos) << added;
  EXPECT_NE(added.find("The log table is locked"), std::string::npos) << added;
  // The hook threw before the entry was added, so no delete is on record although one was
  // attempted.
  EXPECT_EQ(fStatements.Count("delete LOG$DEFAULT"), 0);
}

// Proves that StopCleaners waits for a running delete. The hook holds the cleaner inside its
// delete until the stop is requested, then notes whether StopCleaners had already returned.
TEST_F(LogServiceGateTest, StopJoinsACleanerBlockedInItsDeleteAndStartsNoneAfterwards) {
  // A promise can be set only once, so the hook may run only once. The row logged after the stop
  // must therefore not start a second cleaner.
  std::promise<void> entered;
  std::atomic<bool> stopReturned{false};
  // Begins as true, the failing answer, so the check cannot pass unless the hook reached its last
  // line.
  std::atomic<bool> stopReturnedDuringDelete{true};
  fStatements.fOnDelete = [&] {
    entered.set_value();
    // Blocked until the stop has been asked for.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    // The deadline ends the loop if the stop is never signalled, so the join in StopCleaners
    // cannot wait on this hook for ever.
    while (!TLogService::CleanersStopping() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    stopReturnedDuringDelete = stopReturned.load();
  };
  TLogService::ResetProcessState(1000, 0);
  LogOne();
  // Only when the cleaner is known to be inside its delete does the stop that follows test the
  // join.
  ASSERT_EQ(entered.get_future().wait_for(kBound), std::future_status::ready);

  TLogService::StopCleaners();
  stopReturned = true;
  EXPECT_FALSE(stopReturnedDuringDelete) << "the stop returned before the delete ended";
  EXPECT_EQ(fStatements.Count("delete LOG$DEFAULT"), 1);

  const uint64_t started = TLogService::CleanersStarted();
  // Arms both gates again, so that the earlier stop is the only thing that can keep a cleaner from
  // starting.
  TLogService::ResetProcessState(1000, 0);
  LogOne();
  EXPECT_EQ(TLogService::CleanersStarted(), started) << "nothing starts after the stop";
  EXPECT_EQ(fStatements.Count("delete LOG$DEFAULT"), 1);
}

// Covers the three ways to have no target: no class at all, a class without a log class, and a log
// class without a storage. None of them raises, and since no row is written the count stays 0 as
// well.
TEST_F(LogServiceGateTest, NoClassOrNoLogTargetWritesAndCountsNothing) {
  const Ref<IDataClass> withoutLogClass = Ref<IDataClass>(New<TLoggingClass>("PLAIN", nullptr).get());
  const Ref<IDataClass> storagelessLog = Ref<IDataClass>(New<TLoggingClass>("LOG$NOWHERE", nullptr).get());
  const Ref<IDataClass> logsNowhere = Ref<IDataClass>(New<TLoggingClass>("ORDERS", storagelessLog).get());
  const Ref<TLogService> service =
      New<TLogService>(Ref<IkzServer>(fServer.get()), Ref<IServerSession>(fSession.get()));
  for (const Ref<IDataClass>& dataClass : {Ref<IDataClass>(), withoutLogClass, logsNowhere}) {
    EXPECT_NO_THROW(service->LogChanges(dataClass, "R1", "C", Ref<ILogAttributes>(New<TLogAttributes>().get())));
  }
  EXPECT_TRUE(fStatements.Statements().empty());
  EXPECT_EQ(TLogService::RowCount(), 0);
}

// An error variant stands for a value that cannot be turned into text. The failure has to come
// before the insert and before the count, so that neither a partial row nor a wrong count remains.
TEST_F(LogServiceGateTest, AnEntryThatCannotBeSerialisedRaisesBeforeAnyRow) {
  // Held by the test beyond the call, so that its simple-list flag can be checked after the
  // exception.
  const Ref<TLogAttributes> entry = New<TLogAttributes>();
  entry->SetLogID("L1");
  entry->Add("BROKEN", Variant::Error(5));
  const Ref<TLogService> service =
      New<TLogService>(Ref<IkzServer>(fServer.get()), Ref<IServerSession>(fSession.get()));
  EXPECT_THROW(service->LogChanges(fChanged, "R1", "M", Ref<ILogAttributes>(entry.get())), Exception);
  EXPECT_FALSE(entry->_IsSimpleList()) << "the simple-list flag is back off after the failure";
  EXPECT_TRUE(fStatements.Statements().empty());
  EXPECT_EQ(TLogService::RowCount(), 0);
}

// ---------------------------------------------------------------------------
// Logged users

class StatisticsGrantee final : public testing::FakeGranteeBase, public virtual ISessionGrantee {
 public:
  StatisticsGrantee(std::string id, std::string name) : fID(std::move(id)), fName(std::move(name)) {}
  std::string GetID() override { return fID; }
  std::string GetName() override { return fName; }
  std::string GetLabel() override {
    // Lets a test fail the walk over the sessions from inside a getter, while the read lock is
    // held.
    if (fLabelRaises) throw EServerError("The grantee is gone");
    return fName + " label";
  }
  std::string GetGranteeComputer() override { return fName + "-pc"; }
  std::string GetGranteeComputerUID() override { return {}; }
  std::string GetGranteeApplicationType() override { return "desktop"; }
  TDateTime GetGranteeLastLoginAt() override { return 46000.25; }

  bool fLabelRaises = false;

 private:
  std::string fID, fName;
};

class StatisticsSession final : public FakeServerSessionBase {
 public:
  StatisticsSession(int64_t id, Ref<StatisticsGrantee> grantee, bool expired = false)
      : fGrantee(std::move(grantee)), fID(id), fExpired(expired) {}
  int64_t ID() override { return fID; }
  Ref<IGrantee> Grantee() override { return Ref<IGrantee>(fGrantee.get()); }
  bool Expired() override { return fExpired; }
  std::string GetIPAddress() override { return "10.0.0." + std::to_string(fID); }
  TDateTime GetLastRequestAt() override { return 46001.5 + static_cast<double>(fID); }
  int64_t GetBytesReceived() override { return fID * 100; }
  int64_t GetBytesSent() override { return fID * 1000; }

  Ref<StatisticsGrantee> fGrantee;

 private:
  int64_t fID;
  bool fExpired;
};

// A session list that checks that it is read under its read lock.
class StatisticsSessions final : public TInterfacedObject, public IServerSessions {
 public:
  void Lock(bool read) override {
    // A request for the write lock fails the test and returns at once, without taking any lock.
    ASSERT_TRUE(read) << "the walk needs the read lock only";
    fLock.lock_shared();
    // Raised after the lock is taken and lowered before it is released, so a count above zero
    // means that a reader really holds the lock.
    ++fReadersHolding;
  }
  void Unlock(bool read) override {
    ASSERT_TRUE(read);
    --fReadersHolding;
    fLock.unlock_shared();
  }
  Ref<IServerSession> Add(int64_t) override { return {}; }
  void Delete(int64_t) override {}
  void DeleteSession(const Ref<IServerSession>&) override {}
  void DeleteExpired() override {}
  int32_t Count() override {
    // Unlocked reads are counted here and checked by the test at its end. The counter tells that
    // some reader holds the lock, not that the calling thread does.
    if (fReadersHolding == 0) ++fUnlockedReads;
    return static_cast<int32_t>(fSessions.size());
  }
  Ref<IServerSession> Get(int32_t index) override {
    if (fReadersHolding == 0) ++fUnlockedReads;
    return fSessions.at(static_cast<std::size_t>(index));
  }
  // True when nobody holds the lock in any mode.
  bool Free() {
    // An exclusive try succeeds only when there is neither a reader nor a writer. The calling
    // thread must not hold the lock itself, as std::shared_mutex leaves that undefined.
    if (!fLock.try_lock()) return false;
    fLock.unlock();
    return true;
  }

  std::vector<Ref<IServerSession>> fSessions;
  std::atomic<int> fReadersHolding{0};
  int fUnlockedReads = 0;

 private:
  std::shared_mutex fLock;
};

// Only the session list is real; the other getters answer null, so the logged-users list has to be
// built from the sessions alone.
class StatisticsServer final : public testing::FakeServerBase {
 public:
  Ref<IServerStorages> GetStorages() override { return {}; }
  Ref<IkzServerConfiguration> GetConfiguration() override { return {}; }
  Ref<IServerSession> GetSession() override { return {}; }
  Ref<IStorage> GetSystemStorage() override { return {}; }
  Ref<IServerDataClasses> GetDataClasses() override { return {}; }
  Ref<IServerSessions> GetSessions() override { return Ref<IServerSessions>(fSessions.get()); }

  Ref<StatisticsSessions> fSessions = New<StatisticsSessions>();
};

class LoggedUsersTest : public ::testing::Test {
 protected:
  // Adds to the vector directly and without the lock, so call it only while no list is being
  // built.
  Ref<StatisticsSession> AddSession(int64_t id, const Ref<StatisticsGrantee>& grantee, bool expired = false) {
    const Ref<StatisticsSession> session = New<StatisticsSession>(id, grantee, expired);
    fServer->fSessions->fSessions.push_back(Ref<IServerSession>(session.get()));
    return session;
  }
  Ref<ILoggedUsers> LoggedUsers() {
    return New<TSystemStatisticsService>(Ref<IkzServer>(fServer.get()), Ref<IServerSession>(fCaller.get()))
        ->GetLoggedUsers();
  }

  Ref<StatisticsServer> fServer = New<StatisticsServer>();
  // The caller's own session is not put into the list, so it does not appear in the expected
  // counts.
  Ref<StatisticsSession> fCaller = New<StatisticsSession>(99, New<StatisticsGrantee>("C", "caller"));
};

// Of five sessions, number 2 is expired and number 3 has a grantee with an empty id and name; both
// are left out. Bob appears twice because the list has one entry for each session, not for each
// user. That leaves 1, 4 and 5, in the order they were added.
TEST_F(LoggedUsersTest, ListsLiveLoggedInSessionsInListOrder) {
  EXPECT_EQ(LoggedUsers()->Count(), 0) << "no session";
  const Ref<StatisticsGrantee> bob = New<StatisticsGrantee>("B0B", "bob");
  AddSession(1, bob);
  AddSession(2, New<StatisticsGrantee>("CA401", "carol"), /*expired=*/true);
  EXPECT_EQ(LoggedUsers()->Count(), 1) << "the expired session is left out";
  AddSession(3, New<StatisticsGrantee>("", ""));
  AddSession(4, bob);
  AddSession(5, New<StatisticsGrantee>("DA7E", "dave"));

  const Ref<ILoggedUsers> users = LoggedUsers();
  ASSERT_EQ(users->Count(), 3);
  const struct {
    int64_t sid;
    const char* id;
    const char* name;
  } want[] = {{1, "B0B", "bob"}, {4, "B0B", "bob"}, {5, "DA7E", "dave"}};
  for (int32_t i = 0; i < 3; ++i) {
    const ILoggedUserStatistics* user = users->Get(i);
    SCOPED_TRACE(want[i].sid);
    EXPECT_EQ(user->GetSID(), want[i].sid);
    EXPECT_EQ(user->GetID(), want[i].id);
    EXPECT_EQ(user->GetUserName(), want[i].name);
    EXPECT_EQ(user->GetLabel(), std::string(want[i].name) + " label");
    EXPECT_EQ(user->GetComputer(), std::string(want[i].name) + "-pc");
    EXPECT_EQ(user->GetIPAddress(), "10.0.0." + std::to_string(want[i].sid));
    EXPECT_EQ(user->GetApplicationType(), "desktop");
    EXPECT_DOUBLE_EQ(user->GetLastLoginAt(), 46000.25);
    EXPECT_DOUBLE_EQ(user->GetLastRequestAt(), 46001.5 + static_cast<double>(want[i].sid));
    EXPECT_EQ(user->GetBytesReceived(), static_cast<uint64_t>(want[i].sid * 100));
    EXPECT_EQ(user->GetBytesSent(), static_cast<uint64_t>(want[i].sid * 1000));
  }
  const std::string text = users->ToString();
  for (const char* key : {"sid", "id", "userName", "label", "computer", "ipAddress", "lastLoginAt", "lastRequestAt",
                          "bytesSent", "bytesReceived", "applicationType"})
    EXPECT_NE(text.find(std::string("\"") + key + "\":"), std::string::npos) << key << " in " << text;
  EXPECT_EQ(fServer->fSessions->fUnlockedReads, 0) << "the list was read outside its read lock";
  EXPECT_TRUE(fServer->fSessions->Free());
}

// The first session is read without trouble and the second raises, so the walk breaks off halfway
// with the lock held. The lock must be released while the exception passes through.
TEST_F(LoggedUsersTest, AGetterThatRaisesReleasesTheReadLock) {
  AddSession(1, New<StatisticsGrantee>("B0B", "bob"));
  const Ref<StatisticsGrantee> failing = New<StatisticsGrantee>("E", "eve");
  failing->fLabelRaises = true;
  AddSession(2, failing);
  EXPECT_THROW(LoggedUsers(), EServerError);
  EXPECT_EQ(fServer->fSessions->fReadersHolding, 0);
  EXPECT_TRUE(fServer->fSessions->Free()) << "the read lock is still held";
}

// Running is asked after a start and a stop, and the answer is still false. The calls are accepted
// without error in this order.
TEST(TrackChangeServiceTest, AnswersNotRunningAndChangesNothing) {
  const Ref<FakeServer> server = New<FakeServer>();
  const Ref<TTrackChangeService> service =
      New<TTrackChangeService>(Ref<IkzServer>(server.get()), Ref<IServerSession>(server->fSession.get()));
  EXPECT_NO_THROW(service->TrackGranteeStart("B0B"));
  EXPECT_NO_THROW(service->TrackChanges());
  EXPECT_NO_THROW(service->TrackGranteeStop("B0B"));
  EXPECT_FALSE(service->GetRunning());
}

}  // namespace
}  // namespace kz
