/*
 * Takes a TKzServer through its life: start, restart, stop, a forced scheduler check and use from
 * two threads. The server gets its sessions, services and scheduler loop from a set of factories,
 * and the tests pass factories that record each step in one event list and sample the server's
 * state at that moment. A test writes the configuration file, calls Start, which reads it, and
 * then checks the order of the events and the samples. Most tests load the system storage through
 * a scripted driver; the last fixture uses an embedded Firebird database to check the stored
 * identity and the release of objects after a stop.
 */
#include "Server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../Support/BootstrapClassFiles.h"
#include "../Support/EmbeddedFirebird.h"
#include "../Support/FakeServer.h"
#include "../Support/PrivateTestRoots.h"
#include "../Support/ProcessLog.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Query.Interfaces.h"
#include "Common.Utils.h"
#include "Server.Scheduler.h"
#include "Server.Service.Lock.h"
#include "Server.Service.Settings.h"
#include "Server.Session.h"
#include "Server.Storage.h"

namespace kz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeServerSession;
using testing::NewRecordSet;

using testing::Occurrences;
using testing::TProcessLogTail;

// Exactly 32 characters, each a digit or a capital A to F, so an empty or lowercase identifier
// fails.
bool IsUpperHexId(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// What happened, in order, from any thread.
class TEvents {
 public:
  void Add(std::string event) {
    std::lock_guard<std::mutex> hold(fLock);
    fList.push_back(std::move(event));
    fChanged.notify_all();
  }
  // Gives a copy made under the lock, so the caller can search it while other threads go on
  // adding.
  std::vector<std::string> List() {
    std::lock_guard<std::mutex> hold(fLock);
    return fList;
  }
  // Waits (bounded) until the event has happened.
  bool WaitFor(const std::string& event) {
    std::unique_lock<std::mutex> hold(fLock);
    // The condition is tested before the first wait and looks through the whole list, so an event
    // recorded before the call counts at once. After 10 seconds without it the result is false.
    return fChanged.wait_for(hold, 10s, [&] { return std::find(fList.begin(), fList.end(), event) != fList.end(); });
  }
  // An event that never happened gives the length of the list. In a check that one event comes
  // before another, a missing first event therefore fails it, while a missing second one would let
  // it pass.
  std::ptrdiff_t IndexOf(const std::string& event) {
    const std::vector<std::string> list = List();
    return std::find(list.begin(), list.end(), event) - list.begin();
  }

 private:
  std::mutex fLock;
  std::condition_variable fChanged;
  std::vector<std::string> fList;
};

// Holds no session, so the root session goes with the stop although the
// settings service stays until the next start.
class FakeSettingsService final : public TInterfacedObject, public ISettingsService {
 public:
  Ref<IData> SettingsRead() override { return nullptr; }
  void SettingsUpdate(const std::string&, const std::string&) override {}
  void SettingsDelete(const std::string&) override {}
};

// Records its run as "check <n> begins" (with the thread's name) and
// "check <n> ends".
class FakeSchedulerLoop final : public TInterfacedObject, public ISchedulerLoop {
 public:
  FakeSchedulerLoop(TEvents& events, int number, std::function<void()> onTerminate)
      : fEvents(events), fNumber(number), fOnTerminate(std::move(onTerminate)) {}
  // Keeps the scheduler's thread here until TerminateCheck, so a test can tell whether the stop
  // waits for the loop to end.
  void Check() override {
    // Linux limits a thread name to 16 bytes with its closing zero, so this buffer fits any name.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    fEvents.Add(fmt::format("check {} begins on {}", fNumber, name));
    std::unique_lock<std::mutex> hold(fLock);
    // The wait tests a stored flag, so a TerminateCheck that comes before the wait is not lost.
    fEnded.wait(hold, [this] { return fEnd; });
    fEvents.Add(fmt::format("check {} ends", fNumber));
  }
  void ForceCheck() override {}
  void TerminateCheck() override {
    // Called before the loop is released and without holding fLock, so the hook sees the server
    // while the check is still running.
    if (fOnTerminate) fOnTerminate();
    std::lock_guard<std::mutex> hold(fLock);
    fEnd = true;
    fEnded.notify_all();
  }

 private:
  // A reference to the fixture's list, which has to outlive the thread that runs Check.
  TEvents& fEvents;
  const int fNumber;
  const std::function<void()> fOnTerminate;
  std::mutex fLock;
  std::condition_variable fEnded;
  bool fEnd = false;
};

// A server of an instance of its own whose system storage loads through the
// scripted driver, with stand-ins for the sessions, the services and the
// scheduler loop that record what the start does.
class ServerTestBase {
 protected:
  void Prepare(const std::string& base) {
    fInstance = base;
    testing::WriteBootstrapClassFiles();
  }

  std::string ConfigurationPath() const { return Environment().ApplicationDir() + fInstance + ".vl"; }
  // Each call replaces the whole file. The stream is a temporary that closes at the end of the
  // statement, so a start that follows reads the complete text.
  void WriteConfiguration(const std::string& lines) const {
    std::ofstream(ConfigurationPath()) << "[Server]\nName=" << fInstance << "\n" << lines;
  }

  // The lambdas keep a pointer to the fixture, so it must outlive each server made with them. They
  // read the rows, the errors and the failure flag when they run, so a test can still change those
  // up to the call of Start.
  TKzServer::TFactories Factories() {
    TKzServer::TFactories factories;
    factories.Sessions = [this](IkzServer& server) {
      fEvents.Add("sessions");
      OnSessions(server);
      return Ref<IServerSessions>(New<testing::FakeServerSessions>(&server));
    };
    factories.RootSession = [this](IkzServer& server) {
      fEvents.Add("root session");
      // The fixture keeps a reference of its own, to compare sessions with later. A test that
      // expects the root session to be freed has to clear it first.
      fRoot = New<FakeServerSession>(&server);
      fRoot->fStorageService->fRows = fStorageRows;
      fRoot->fStorageService->fError = fStorageError;
      fRoot->fStorageService->fOnRead = [this, &server] {
        fEvents.Add("storages");
        // Sampled while the storages are being read, because after the start it could no longer be
        // told whether the system storage was there before them.
        fSystemStorageBeforeStorages = server.GetSystemStorage() != nullptr;
      };
      fRoot->fDataClassService->fClassRows = fClassRows;
      fRoot->fDataClassService->fOnClassesRead = [this, &server] {
        fEvents.Add("classes");
        fIdBeforeClasses = server.GetSystemId();
        // Thrown after the event and the sample, so a failed start still shows how far it came.
        if (fClassesFail) throw EServerError("the classes cannot be read");
      };
      return Ref<IServerSession>(fRoot.get());
    };
    factories.SettingsService = [this](IkzServer& server, const Ref<IServerSession>& session) {
      fEvents.Add("settings");
      fIdBeforeSettings = server.GetSystemId();
      fDirectoryServicesBeforeSettings = server.GetDirectoryServicesStorage() != nullptr;
      EXPECT_EQ(session, Ref<IServerSession>(fRoot.get()));
      return Ref<ISettingsService>(New<FakeSettingsService>());
    };
    factories.LockService = [this](IkzServer& server, const Ref<IServerSession>& session) {
      fEvents.Add("lock");
      EXPECT_EQ(session, Ref<IServerSession>(fRoot.get()));
      // The real lock service, on top of the fake root session.
      return Ref<ILockService>(New<TLockService>(Ref<IkzServer>(&server), session));
    };
    factories.Scheduler = [this](IkzServer&) {
      // Counts on across restarts, so the events of the first and the second loop can be told
      // apart.
      const int number = ++fSchedulers;
      fEvents.Add(fmt::format("scheduler {} made", number));
      OnScheduler();
      return Ref<ISchedulerLoop>(New<FakeSchedulerLoop>(fEvents, number, [this] { OnTerminate(); }));
    };
    return factories;
  }
  // The sessions are the first thing a start asks for and the scheduler the last, so OnSessions
  // and OnScheduler enclose a start. OnTerminate runs in the thread that ends the loop.
  virtual void OnSessions(IkzServer&) {}
  virtual void OnScheduler() {}
  virtual void OnTerminate() {}
  virtual ~ServerTestBase() = default;

  // The level the starts remember and restore.
  testing::TLogLevelsScope fLevels{{TLogLevel::llError}};
  std::string fInstance;
  TEvents fEvents;
  Ref<FakeServerSession> fRoot;
  Ref<IData> fStorageRows = NewRecordSet({"ID", "NAME"}, {});
  // When set, reading the storages fails with this text.
  std::optional<std::string> fStorageError;
  Ref<IData> fClassRows;
  bool fClassesFail = false;
  std::atomic<int> fSchedulers{0};
  bool fSystemStorageBeforeStorages = false;
  bool fDirectoryServicesBeforeSettings = false;
  // Differs from the empty identifier that the test expects, so a settings factory that never ran
  // cannot pass for one that saw no identifier.
  std::string fIdBeforeSettings = "unset";
  std::string fIdBeforeClasses;
};

class ServerTest : public ::testing::Test, public ServerTestBase {
 protected:
  void SetUp() override {
    // Gives each test its own instance name, and with it its own configuration file, driver copy,
    // database name and archive directory.
    static std::atomic<int> counter{0};
    const std::string base = "server" + std::to_string(++counter);
    Prepare(base);
    fDriver = base + ".scripted";
    const std::string dir = Environment().StorageDriverDir();
    fs::create_directories(dir);
    fs::copy_file(KZ_SCRIPTED_DRIVER_FULL, dir + fDriver + ".so", fs::copy_options::overwrite_existing);
    WriteConfiguration("");
    fServer = std::make_unique<TKzServer>(fInstance, Factories());
  }
  // Destroys the server while the whole fixture still exists, so a late callback finds live
  // members and the hooks of a derived fixture.
  void TearDown() override { fServer.reset(); }
  // Hides the base version to add the driver, database and archive settings. As each call replaces
  // the file, a test that passes one extra line would otherwise lose them.
  void WriteConfiguration(const std::string& lines) const {
    ServerTestBase::WriteConfiguration("DataStorageDriver=" + fDriver + "\nDataStorageName=" + fInstance +
                                       "\nFileStorageHost=" + kz::testing::PrivateTestRoot() + fInstance +
                                       "-archive\n" + lines);
  }
  // Runs at the first factory call of a start, the earliest point at which the tests can look into
  // it.
  void OnSessions(IkzServer&) override {
    fCacheRootAtSessions = Environment().CacheRootDir();
    fStoragesAtSessions = fServer->GetStorages() != nullptr;
  }

  std::string fDriver;
  std::unique_ptr<TKzServer> fServer;
  std::string fCacheRootAtSessions;
  // Starts as true, so the check for false also fails when the hook never ran.
  bool fStoragesAtSessions = true;
};

TEST_F(ServerTest, StartRunsTheInitStepsInOrder) {
  WriteConfiguration("LoadBalancing=a:1;b;c:3\n");
  fServer->Start();

  // The loop runs on a thread of its own, so its event may come after Start has returned; the list
  // is complete only once it is there.
  ASSERT_TRUE(fEvents.WaitFor("check 1 begins on Scheduler"));
  EXPECT_EQ(fEvents.List(), (std::vector<std::string>{"sessions", "root session", "storages", "settings", "classes",
                                                      "lock", "scheduler 1 made", "check 1 begins on Scheduler"}));
  EXPECT_EQ(fCacheRootAtSessions, Environment().CacheRootDirDefault() + fInstance + "/") << "step 1 before 2";
  EXPECT_FALSE(fStoragesAtSessions) << "the registries come after the sessions";
  EXPECT_TRUE(fSystemStorageBeforeStorages) << "step 4 before 5";
  // No identifier yet when the settings service is made, but a full one when the classes are read,
  // so it is made between the two.
  EXPECT_EQ(fIdBeforeSettings, "") << "step 8 after 7";
  EXPECT_TRUE(IsUpperHexId(fIdBeforeClasses)) << "step 8 before 9: " << fIdBeforeClasses;

  EXPECT_TRUE(fServer->IsStarted());
  EXPECT_EQ(fServer->GetSystemName(), fInstance);
  EXPECT_EQ(fServer->GetSession(), Ref<IServerSession>(fRoot.get()));
  EXPECT_TRUE(fServer->GetSessions());
  EXPECT_TRUE(fServer->GetDataClasses());
  EXPECT_TRUE(fServer->GetLockService());
  EXPECT_TRUE(fServer->GetSettingsService());
  ASSERT_TRUE(fServer->GetSystemStorage());
  EXPECT_EQ(fServer->GetSystemStorage()->GetName(), "SYSTEM");
  EXPECT_TRUE(fServer->GetStorages());
  EXPECT_FALSE(fServer->GetDirectoryServicesStorage());
  const std::vector<Ref<TKzServer::TLoadBalancingNode>> nodes = fServer->LoadBalancingNodes();
  ASSERT_EQ(nodes.size(), 3u);
  // The setting is split at the semicolons and each part becomes a Host as written: "a:1" keeps
  // its port and "b" has none. The loads start at 0.
  const char* addresses[] = {"a:1", "b", "c:3"};
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i]->Host, addresses[i]);
    EXPECT_EQ(nodes[i]->Load, 0);
  }
}

TEST_F(ServerTest, StartRaisesTheLogLevelAndRestoresIt) {
  // Made before the start, so that Added gives only the lines written from here on.
  const TProcessLogTail log;
  fServer->Start();
  EXPECT_EQ(TLog::LogLevel(), TLogLevels({TLogLevel::llError}));
  const std::string added = log.Added();
  // The level is set to Error, so this line and the system storage line below get into the log
  // only because the start raises the level for its duration.
  EXPECT_NE(added.find("Starting..."), std::string::npos) << added;
  const TKzEnvironment& environment = Environment();
  EXPECT_NE(added.find(fmt::format("Log level: Error ({}{}.log.cfg)", environment.LogDir(),
                                   environment.ApplicationName())),
            std::string::npos)
      << added;
  EXPECT_NE(added.find("Loading system storage..."), std::string::npos) << "operation lines while starting";

  // The server is still running, so this start stops it first and then fails while reading the
  // classes. The level has to be restored on that path too.
  fClassesFail = true;
  EXPECT_THROW(fServer->Start(), EServerError);
  EXPECT_FALSE(fServer->IsStarted());
  EXPECT_EQ(TLog::LogLevel(), TLogLevels({TLogLevel::llError})) << "restored after a failed start";
  fServer->Stop();
}

TEST_F(ServerTest, AFailingStorageInitIsLoggedOnceAndTheStartGoesOn) {
  fStorageError = "the storage rows cannot be read";
  const TProcessLogTail log;
  fServer->Start();
  EXPECT_TRUE(fServer->IsStarted());
  const std::string added = log.Added();
  EXPECT_EQ(Occurrences(added, "ERROR: KorvellaServer: Storages.Init\n"), 1) << added;
  EXPECT_EQ(Occurrences(added, "DESCRIPTION: the storage rows cannot be read\n"), 1) << added;
  // The test registry lacks the well-known classes, which the start reports too.
  EXPECT_EQ(Occurrences(added, "ERROR: ") - Occurrences(added, "ERROR: Security\n"), 1) << added;
}

TEST_F(ServerTest, StartOnAStartedServerStopsItFirst) {
  WriteConfiguration("LoadBalancing=a:1;b;c:3\n");
  fServer->Start();
  ASSERT_TRUE(fEvents.WaitFor("check 1 begins on Scheduler"));
  // Held across the restart, so the old registry can still be looked at: the stop must empty it,
  // not merely let go of it.
  const Ref<IServerDataClasses> firstClasses = fServer->GetDataClasses();
  fServer->Start();
  ASSERT_TRUE(fEvents.WaitFor("check 2 begins on Scheduler"));

  // The second loop is made only after the first check has returned, so two loops never run side
  // by side here.
  EXPECT_LT(fEvents.IndexOf("check 1 ends"), fEvents.IndexOf("scheduler 2 made")) << "the old thread has ended";
  EXPECT_NE(fServer->GetDataClasses(), firstClasses);
  EXPECT_EQ(firstClasses->Count(), 0) << "the stop empties the old registry";
  EXPECT_TRUE(fServer->IsStarted());
  const std::vector<Ref<TKzServer::TLoadBalancingNode>> nodes = fServer->LoadBalancingNodes();
  // Three and not six: the second start replaces the nodes instead of adding to them.
  ASSERT_EQ(nodes.size(), 3u);
  for (const auto& node : nodes) EXPECT_EQ(node->Load, 0) << node->Host;

  fServer->Stop();
  EXPECT_TRUE(fEvents.WaitFor("check 2 ends"));
  EXPECT_FALSE(fServer->IsStarted());
  EXPECT_FALSE(fServer->GetStorages());
  EXPECT_FALSE(fServer->GetSession());
  EXPECT_FALSE(fServer->GetSessions());
  EXPECT_FALSE(fServer->GetDataClasses());
  EXPECT_FALSE(fServer->GetSystemStorage());
  EXPECT_FALSE(fServer->GetLockService());
  EXPECT_TRUE(fServer->GetSettingsService()) << "stays until the next start";
  EXPECT_EQ(fServer->LoadBalancingNodes().size(), 3u) << "stays until the next start";
}

TEST_F(ServerTest, StopOnANeverStartedServerDoesNothing) {
  fServer->Stop();
  fServer->Stop();
  EXPECT_FALSE(fServer->IsStarted());
  EXPECT_TRUE(fEvents.List().empty());
  // Null because there was no start; after a real stop the settings service would still be there.
  EXPECT_FALSE(fServer->GetSettingsService());
}

TEST_F(ServerTest, StoragesByNamesKeepTheGivenOrderAndDSIsTheDirectoryStorage) {
  // The identifiers end in 1, 2 and 3, so none of them is the 32 zeros of the system storage. Each
  // row names a database of its own for the scripted driver.
  fStorageRows = NewRecordSet({"ID", "NAME", "DSNAME", "DSDRIVER"},
                              {{std::string(31, '0') + "1", "Alpha", fInstance + "-alpha", fDriver},
                               {std::string(31, '0') + "2", "Beta", fInstance + "-beta", fDriver},
                               {std::string(31, '0') + "3", "DS", fInstance + "-directory", fDriver}});
  fServer->Start();
  EXPECT_TRUE(fDirectoryServicesBeforeSettings) << "step 6 before 7";
  ASSERT_TRUE(fServer->GetDirectoryServicesStorage());
  EXPECT_EQ(fServer->GetDirectoryServicesStorage()->GetName(), "DS");

  // The order comes from the argument, not from the registry, where Alpha stands before Beta. Case
  // is ignored and the unknown name is left out, so three names give two storages.
  const Ref<IStorages> list = fServer->GetStoragesByNames({"beta", "unknown", "ALPHA"});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Count(), 2);
  EXPECT_EQ(list->Get(0), fServer->GetStorages()->GetByName("Beta"));
  EXPECT_EQ(list->Get(1), fServer->GetStorages()->GetByName("Alpha"));
}

TEST_F(ServerTest, ForceSchedulerCheckReachesTheRunningLoopAndTheStopJoinsIt) {
  std::mutex lock;
  std::condition_variable changed;
  int reads = 0;
  // Gives false after 10 seconds, well below the minute between regular checks, so the second read
  // can be in time only if it was forced.
  const auto waitForReads = [&](int count) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, 10s, [&] { return reads >= count; });
  };
  // Weak, so the test can see whether the loop is freed without keeping it alive itself.
  Weak<ISchedulerLoop> made;
  TKzServer::TFactories factories = Factories();
  factories.Scheduler = [&](IkzServer& server) {
    TSchedulerLoop::THooks hooks;
    hooks.ReadEntries = [&] {
      std::lock_guard<std::mutex> hold(lock);
      ++reads;
      changed.notify_all();
      // Null instead of rows: the loop has no entries to run, and the test counts just the reads.
      return Ref<IData>();
    };
    const Ref<ISchedulerLoop> loop(New<TSchedulerLoop>(server, hooks));
    made = Weak<ISchedulerLoop>(loop);
    return loop;
  };
  // Declared after the lock, the condition and the counter that its hooks refer to, so it is
  // destroyed before them.
  TKzServer server(fInstance, factories);
  server.ForceSchedulerCheck();  // nothing runs yet: no effect

  server.Start();
  ASSERT_TRUE(waitForReads(1)) << "the first check follows the start";
  server.ForceSchedulerCheck();
  EXPECT_TRUE(waitForReads(2)) << "forced, not a minute later";

  server.Stop();
  EXPECT_FALSE(made.Lock()) << "the loop has ended and its thread is joined";
  std::lock_guard<std::mutex> hold(lock);
  // One read for the start and one for the forced check; the stop must not cause a third.
  EXPECT_EQ(reads, 2);
}

TEST_F(ServerTest, TheStandardFactoriesMakeTheRealServicesAndLoop) {
  // The factories are called directly and the server is never started, so the types are checked
  // without running a scheduler.
  const TKzServer::TFactories factories = TKzServer::StandardFactories();
  const Ref<IServerSessions> sessions = factories.Sessions(*fServer);
  EXPECT_TRUE(dynamic_cast<TServerSessions*>(sessions->_obj()));
  EXPECT_EQ(sessions->Count(), 0);
  const Ref<IServerSession> made = factories.RootSession(*fServer);
  auto* rootSession = dynamic_cast<TServerRootSession*>(made->_obj());
  ASSERT_TRUE(rootSession);
  EXPECT_EQ(rootSession->ID(), 0);
  EXPECT_EQ(rootSession->GetName(), "server");
  EXPECT_FALSE(rootSession->GetEnableSecurity());
  // The services need a session to be made with; the fake one stands in for the root session made
  // above.
  const Ref<IServerSession> root(New<FakeServerSession>(fServer.get()));
  EXPECT_TRUE(dynamic_cast<TSettingsService*>(factories.SettingsService(*fServer, root)->_obj()));
  EXPECT_TRUE(dynamic_cast<TLockService*>(factories.LockService(*fServer, root)->_obj()));
  EXPECT_TRUE(dynamic_cast<TSchedulerLoop*>(factories.Scheduler(*fServer)->_obj()));
}

// Start and Stop from two threads: a start never runs while another start
// or a stop does (the scheduler's end comes from a stop or from the stop at
// the beginning of a start, never from inside a start).
class ServerConcurrencyTest : public ServerTest {
 protected:
  void OnSessions(IkzServer& server) override {
    ServerTest::OnSessions(server);
    // fetch_add gives the value from before, so anything but 0 means another start has passed this
    // point and not yet reached its scheduler.
    if (fInside.fetch_add(1) != 0) fOverlaps.fetch_add(1);
  }
  void OnScheduler() override { fInside.fetch_sub(1); }
  void OnTerminate() override {
    // A loop may be ended only while no start is between its sessions and its scheduler. The stop
    // at the beginning of a start passes this check, as it comes before OnSessions.
    if (fInside.load() != 0) fOverlaps.fetch_add(1);
  }
  std::atomic<int> fInside{0};
  std::atomic<int> fOverlaps{0};
};

TEST_F(ServerConcurrencyTest, StartAndStopFromTwoThreadsNeverOverlap) {
  // One thread only starts, the other stops and then starts, 15 rounds each. Start is also called
  // on a running server, so the stop inside it is tested against the other thread as well.
  const auto loop = [this](bool starting) {
    for (int i = 0; i < 15; ++i) {
      if (starting)
        fServer->Start();
      else
        fServer->Stop();
      if (!starting) fServer->Start();
    }
  };
  std::thread first(loop, true);
  std::thread second(loop, false);
  first.join();
  second.join();
  // Ends the last loop, so that its OnTerminate is counted before the checks.
  fServer->Stop();
  EXPECT_EQ(fOverlaps.load(), 0);
  // Anything above 0 would mean a start that made its sessions but never its scheduler.
  EXPECT_EQ(fInside.load(), 0);
  // 15 starts from each thread, and each makes one scheduler even when the server was already
  // running.
  EXPECT_EQ(fSchedulers.load(), 30);
}

// ---------------------------------------------------------------------------
// On an embedded Firebird system database, with the real registries

class ServerOnFirebirdTest : public testing::TEmbeddedFirebirdTest, public ServerTestBase {
 protected:
  void SetUp() override {
    TEmbeddedFirebirdTest::SetUp();
    static std::atomic<int> counter{0};
    Prepare("fbserver" + std::to_string(++counter));
    // The password goes into the file in encrypted form. No driver is named here, unlike in the
    // scripted fixture.
    ServerTestBase::WriteConfiguration("DataStorageHost=\nDataStorageName=" + PathOf("system.fdb") +
                                       "\nDataStoragePassword=" + CryptPassword("masterkey") +
                                       "\nDataStorageCharset=UTF8\nFileStorageHost=" + PathOf("archive") + "\n");
    // A single class without a base, so the real class registry holds exactly one entry after a
    // start.
    fClassRows = NewRecordSet({"ID", "BASE", "NAME", "LABEL", "FLAGS"},
                              {{std::string(31, '0') + "9", "", "Note", "Notes", int32_t(0)}});
  }

  // Reads the identifiers from the table itself and not from the server's memory, so a second
  // stored row would show up as a second element. The server has to be started, because its
  // session and system storage are null after a stop.
  std::vector<std::string> StoredIds(TKzServer& server) {
    const Ref<IData> rows = server.GetSession()
                                ->AcquireTransaction()
                                ->Query({server.GetSystemStorage()}, "SYS$META", "", false)
                                ->Select({"NAME", "VAL"})
                                .front();
    std::vector<std::string> ids;
    for (int32_t row = 0; row < rows->GetRecordsCount(); ++row)
      if (VarToStr(rows->GetValueByName(row, "NAME")) == "id") ids.push_back(VarToStr(rows->GetValueByName(row, "VAL")));
    return ids;
  }
};

TEST_F(ServerOnFirebirdTest, TheSystemIdIsMadeOnceAndReadBack) {
  TKzServer server(fInstance, Factories());
  const TProcessLogTail log;
  server.Start();
  EXPECT_TRUE(server.IsStarted()) << "a missing SYS$META does not fail the start";
  EXPECT_EQ(server.GetSystemId(), "") << "and makes no id";
  EXPECT_NE(log.Added().find("ERROR: KorvellaServer: reading the system identity from SYS$META"),
            std::string::npos);

  // The database is still without the table. It must be in place before the insert below, so it is
  // created in a transaction of its own, held only by a temporary of this statement.
  Supports<IServerDataStorage>(server.GetSystemStorage()->GetDataStorage())
      ->AcquireTransaction(nullptr)
      ->ExecuteDDL("create table SYS$META (NAME varchar(40) not null primary key, VAL varchar(255))", nullptr);
  // The row gives a version but no identifier, so the next start finds the table and has to make
  // the identifier itself.
  server.GetSession()
      ->AcquireTransaction()
      ->Query({server.GetSystemStorage()}, "SYS$META", "", false)
      ->Insert(std::vector<TParameterRec>{{"NAME", Variant("version")}, {"VAL", Variant("1.3.18")}});

  // Stops the running server first and then reads SYS$META again.
  server.Start();
  const std::string id = server.GetSystemId();
  EXPECT_TRUE(IsUpperHexId(id)) << id;
  EXPECT_EQ(server.GetSystemVersion(), "1.3.18");
  EXPECT_EQ(StoredIds(server), std::vector<std::string>{id});

  // Clears the identifier in memory, so the value seen after the next start can only have come
  // from the table.
  server.SetSystemId("");
  server.Start();
  EXPECT_EQ(server.GetSystemId(), id) << "read back unchanged";
  EXPECT_EQ(StoredIds(server), std::vector<std::string>{id}) << "no second row";
  server.Stop();
}

TEST_F(ServerOnFirebirdTest, AStoppedServerFreesItsRegistriesAndClasses) {
  TKzServer server(fInstance, Factories());
  server.Start();
  ASSERT_TRUE(server.IsStarted());
  // A strong reference that is kept over the stop on purpose, to show that the registry lives on
  // for its holder and goes once this is cleared.
  Ref<IServerDataClasses> classes = server.GetDataClasses();
  ASSERT_EQ(classes->Count(), 1);
  // The weak references watch the objects without keeping them alive. They are taken before the
  // stop, since the getters give null afterwards.
  const Weak<IServerDataClasses> classesLeft(classes);
  const Weak<IDataClass> classLeft(classes->Get(0));
  // A class caches the dependency lists it has read; they must not keep it alive.
  ASSERT_TRUE(classes->Get(0)->GetIDependOnClasses());
  ASSERT_TRUE(classes->Get(0)->GetClassesDependOnMe());
  const Weak<IServerStorages> storagesLeft(server.GetStorages());
  const Weak<IStorage> systemLeft(server.GetSystemStorage());
  const Weak<IDataStorage> dataStorageLeft(server.GetSystemStorage()->GetDataStorage());
  const Weak<IServerSession> rootLeft(server.GetSession());

  // The server object itself lives to the end of the test, so what is freed below is freed by Stop
  // and not by the destructor.
  server.Stop();
  EXPECT_TRUE(classesLeft.Lock()) << "a holder keeps the registry alive";
  classes = nullptr;
  // The fixture's own reference from the factory; with it in place the root session could not go.
  fRoot = nullptr;

  // A reference that still locks here points to a cycle or a holder that the stop did not clear.
  EXPECT_FALSE(classesLeft.Lock());
  EXPECT_FALSE(classLeft.Lock());
  EXPECT_FALSE(storagesLeft.Lock());
  EXPECT_FALSE(systemLeft.Lock());
  EXPECT_FALSE(dataStorageLeft.Lock());
  EXPECT_FALSE(rootLeft.Lock());
}

}  // namespace
}  // namespace kz
