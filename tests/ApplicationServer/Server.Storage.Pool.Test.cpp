/*
 * Exercises the driver pool of TDataStorage with a scripted driver whose behaviour comes from an
 * ini file written by the test. Make() writes that file, configures a storage and loads it; tests
 * then take transactions, drop or commit them, and compare PoolState() snapshots of drivers, busy
 * slots, retired slots and waiters. Slots come back when a transaction ends or its last reference
 * goes, so the tests keep references in local variables to hold slots busy. A script must be on
 * disk before the load that is meant to read it. Lost connections are provoked by the statement
 * LOSE, and driver lifetimes are checked by counting lines in the driver's call log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Server.Storage.h"

namespace kz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test installs the scripted driver under a fresh name (the dynamic
// loader keeps a loaded path alive) as "<name>.scripted", so its
// configuration file is "<name>.ini" beside it.
class DataStoragePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is static, so it runs on across the fixture objects gtest creates for the tests:
    // the first gets "pool1", the next "pool2". It restarts with the process, which is why the
    // copy below has to overwrite a file left by an earlier run.
    static std::atomic<int> counter{0};
    fName = "pool" + std::to_string(++counter);
    fs::create_directories(Dir());
    fs::copy_file(KZ_SCRIPTED_DRIVER_FULL, Dir() + fName + ".scripted.so", fs::copy_options::overwrite_existing);
  }

  static std::string Dir() { return Environment().StorageDriverDir(); }

  // A loaded storage "h:n" over the driver with `script` as its
  // configuration file; short acquire time-out.
  Ref<TDataStorage> Make(uint32_t poolSize, const std::string& script = "[Driver]\n", const std::string& name = "n") {
    // Comes before LoadDrivers(), which loads slot 0's driver at once; a script written later
    // would reach only drivers loaded after it.
    WriteScript(script);
    const Ref<TDataStorage> storage = New<TDataStorage>(nullptr);
    storage->SetDriver(fName + ".scripted");
    storage->SetName(name);
    storage->SetHostName("h");
    storage->SetPoolSize(poolSize);
    storage->SetAcquireTimeout(200);
    storage->LoadDrivers();
    return storage;
  }

  // Drivers loaded from now on read `script`.
  void WriteScript(const std::string& script) const { std::ofstream(Dir() + fName + ".ini") << script; }

  // A script whose drivers write their calls to CallLogFile() and lose their
  // connection on the statement "LOSE".
  std::string LosableScript(const std::string& flags = "12") const {
    // The default flags give a driver that serves one transaction per slot; tests pass "13" for a
    // pooling driver, which shares slot 0 among transactions.
    return "[Driver]\nFlags=" + flags + "\nLogFile=" + CallLogFile() +
           "\n[StatementLose]\nText=LOSE\nLosesConnection=1\n";
  }
  std::string CallLogFile() const { return Dir() + fName + ".calls"; }
  // How many calls of that export the drivers made.
  std::size_t Calls(const std::string& call) const {
    std::ifstream file(CallLogFile());
    std::size_t count = 0;
    // rfind with position 0 is a prefix test, and the appended bracket makes the name match in
    // full: "FreeDriver(" does not count a longer name that starts the same way. If the log does
    // not exist, getline fails at once and the count is 0.
    for (std::string line; std::getline(file, line);) count += line.rfind(call + "(", 0) == 0 ? 1 : 0;
    return count;
  }

  // The load error of storage "h:<name>" for a driver that reported `error`.
  std::string LoadError(const std::string& name, const std::string& error) const {
    // Callers compare this with the raised description as a whole, so wording, spelling and line
    // breaks must equal the storage's own message character for character.
    return "Storage \"h:" + name + "\" filed to load driver \"" + fName +
           ".scripted\".\nPlease, check:\n- If your storage is accesable\n"
           "- If server.kz database configuration is good\n"
           "- If SYS$STORAGE config if good\n\n" +
           error;
  }

  // Bare name without directory or extension; the paths of the driver copy, its ini file and its
  // call log are all built from it.
  std::string fName;
};

// Returns a copy of the error, or nullopt if the call went through. Other exception types are not
// caught and fail the test. A transaction returned inside the call is discarded there, so an
// unexpected success does not keep a slot busy.
std::optional<EServerError> Raised(const std::function<void()>& call) {
  try {
    call();
  } catch (const EServerError& e) {
    return e;
  }
  return std::nullopt;
}

// Waits up to ten seconds for the condition.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    // The deadline is looked at only after the condition has failed, so a condition that already
    // holds returns true without sleeping.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::vector<bool> Busy(TDataStorage& storage) { return storage.PoolState().Busy; }

// Runs `round` `rounds` times on each of `workers` threads at once; how many
// rounds raised.
int RunConcurrently(int workers, int rounds, const std::function<void()>& round) {
  // An exception that leaves a thread function ends the process, so each round is caught on its
  // own and counted, and the worker goes on with its next round.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w)
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        try {
          round();
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  // The threads refer to locals of this function, so they must all be joined before it returns;
  // only then is the failure count final.
  for (auto& thread : threads) thread.join();
  return failures;
}

std::string LoggedText() {
  // Saved first, so that the file read below includes what was logged up to now. The text may also
  // hold entries from earlier storages, so callers should search for a name that is unique to
  // them.
  Log()->Save();
  std::ostringstream text;
  text << std::ifstream(Log()->FileName()).rdbuf();
  return text.str();
}

// Names the storage "h:n", so it fits only storages made with the default name. The text is the
// same for NextSequenceValue; only the error's Method() tells the two apart.
const std::string kTimedOut = "No free DataDriver to AcquireTransaction (timed out) in h:n!";
const std::string kConnectionLost = "connection to the database lost";

// Loses the connection of the driver the storage hands out next, on a
// transaction of its own that the failure ends.
void LoseConnection(TDataStorage& storage) {
  // Never started explicitly, so the failing statement ends it. A failed ASSERT below leaves only
  // this function and the calling test runs on.
  const Ref<IDataDriverTransaction> transaction = storage.AcquireTransaction(nullptr);
  const auto error = Raised([&] { transaction->ExecuteSQL("LOSE", nullptr); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Description(), "Error executing SQL: LOSE\r\n" + kConnectionLost);
}

// Fixes the pool's clock at the driver's load, so that no driver ages out.
void StopTheClock(TDataStorage& storage, const Ref<IDataDriver>& driver) {
  // The load time is copied into the closure as a plain number. Capturing the driver itself would
  // keep it alive and upset the tests that count FreeDriver calls.
  storage.SetClock({.TickCount = [now = driver->LoadedAt()] { return now; }});
}

TEST_F(DataStoragePoolTest, ConfigurationFileIsTheDriverNameWithItsLastExtensionReplaced) {
  // With the name "pool1", both "pool1.firebird" and "pool1.mysql" must read "pool1.ini". The
  // third case repeats the first extension without the file and must fall back to the driver's
  // default kind, which shows that the configuration is looked up afresh on each load.
  const struct {
    const char* extension;
    bool withIni;
    const char* kind;
  } cases[] = {{".firebird", true, "FromIni"}, {".mysql", true, "FromIni"}, {".firebird", false, "Scripted"}};
  for (const auto& c : cases) {
    fs::copy_file(KZ_SCRIPTED_DRIVER_FULL, Dir() + fName + c.extension + ".so", fs::copy_options::overwrite_existing);
    // Clears the file of the previous case, without which the last case would still find
    // "FromIni". Removing a file that does not exist is not an error.
    fs::remove(Dir() + fName + ".ini");
    if (c.withIni) std::ofstream(Dir() + fName + ".ini") << "[Driver]\nKind=FromIni\n";
    const Ref<TDataStorage> storage = New<TDataStorage>(nullptr);
    storage->SetDriver(fName + c.extension);
    storage->LoadDrivers();
    EXPECT_EQ(storage->Kind(), c.kind) << c.extension << c.withIni;
    EXPECT_TRUE(storage->Loaded());
  }
}

TEST_F(DataStoragePoolTest, NewStorageHasOneEmptySlotAndZeroPoolSizeMeansOne) {
  const Ref<TDataStorage> storage = New<TDataStorage>(nullptr);
  EXPECT_EQ(storage->GetPoolSize(), 1u);
  EXPECT_TRUE(storage->GetUTC());
  EXPECT_FALSE(storage->Loaded());
  EXPECT_EQ(storage->PoolState().Drivers.size(), 1u);
  EXPECT_FALSE(storage->PoolState().Drivers[0]);
  // Growing to 3 first shows that 0 really resizes the pool to one slot; starting from the default
  // of 1, an ignored call would look the same.
  storage->SetPoolSize(3);
  storage->SetPoolSize(0);
  EXPECT_EQ(storage->GetPoolSize(), 1u);
  EXPECT_EQ(storage->PoolState().Busy, std::vector<bool>{false});
}

TEST_F(DataStoragePoolTest, FullPoolTimesOutAndAReleaseDuringTheWaitHandsThatSlotOver) {
  const Ref<TDataStorage> storage = Make(3);
  std::vector<Ref<IDataDriverTransaction>> held;
  for (int i = 0; i < 3; ++i) held.push_back(storage->AcquireTransaction(nullptr));

  const auto error = Raised([&] { storage->AcquireTransaction(nullptr); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Description(), kTimedOut);
  EXPECT_EQ(error->Class_(), "TDataStorage");
  EXPECT_EQ(error->Method(), "DataStorage.AcquireTransaction");
  EXPECT_EQ(error->Severity(), TErrorSeverity::esCritical);

  const Ref<IDataDriver> secondDriver = storage->PoolState().Drivers[1];
  // Long enough that the waiter below is ended by the release and not by its time-out.
  storage->SetAcquireTimeout(10000);
  Ref<IDataDriverTransaction> waited;
  std::thread waiter([&] { waited = storage->AcquireTransaction(nullptr); });
  // Waits until the thread is really blocked in the pool. Without this, the release could come
  // first and the thread would find a free slot without ever waiting.
  ASSERT_TRUE(Eventually([&] { return storage->PoolState().Waiters == 1; }));
  EXPECT_EQ(Busy(*storage), (std::vector<bool>{true, true, true}));
  held[1].Reset();
  waiter.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(Busy(*storage), (std::vector<bool>{true, true, true}));
  // The freed slot 1 is the one handed over, together with the driver already loaded in it.
  EXPECT_EQ(storage->PoolState().Drivers[1], secondDriver);
}

TEST_F(DataStoragePoolTest, SlotsAreTakenInIndexOrder) {
  const Ref<TDataStorage> storage = Make(3);
  const Ref<IDataDriver> loaded = storage->PoolState().Drivers[0];
  ASSERT_TRUE(loaded);
  // LoadDrivers() fills slot 0 only; a further slot gets its driver when it is first chosen, as
  // slot 1 does below.
  EXPECT_FALSE(storage->PoolState().Drivers[1]);

  Ref<IDataDriverTransaction> first = storage->AcquireTransaction(nullptr);
  EXPECT_EQ(Busy(*storage), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(storage->PoolState().Drivers[0], loaded);
  const Ref<IDataDriverTransaction> second = storage->AcquireTransaction(nullptr);
  EXPECT_EQ(Busy(*storage), (std::vector<bool>{true, true, false}));
  EXPECT_TRUE(storage->PoolState().Drivers[1]);
  first.Reset();
  EXPECT_EQ(Busy(*storage), (std::vector<bool>{false, true, false}));
  // Slots 0 and 2 are free here, and the lower index wins. Slot 0's driver is reused and slot 2 is
  // never loaded.
  const Ref<IDataDriverTransaction> third = storage->AcquireTransaction(nullptr);
  EXPECT_EQ(Busy(*storage), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(storage->PoolState().Drivers[0], loaded);
  EXPECT_FALSE(storage->PoolState().Drivers[2]);
}

TEST_F(DataStoragePoolTest, FreeDriverIsReloadedOnceOlderThanFifteenMinutes) {
  const Ref<TDataStorage> storage = Make(1);
  const Ref<IDataDriver> original = storage->PoolState().Drivers[0];
  // 900000 ms is 15 * 60 * 1000. At exactly that age the driver is still kept; one millisecond
  // more, 900001, makes the next acquisition load a new one.
  uint64_t now = original->LoadedAt() + 900000;
  // Captured by reference, so raising `now` later moves the pool's clock without setting it again.
  storage->SetClock({.TickCount = [&] { return now; }});

  storage->AcquireTransaction(nullptr).Reset();
  EXPECT_EQ(storage->PoolState().Drivers[0], original);
  now += 1;
  const Ref<IDataDriverTransaction> transaction = storage->AcquireTransaction(nullptr);
  const Ref<IDataDriver> reloaded = storage->PoolState().Drivers[0];
  EXPECT_NE(reloaded, original);
  EXPECT_TRUE(reloaded->InTransaction());
  EXPECT_FALSE(original->InTransaction());
}

TEST_F(DataStoragePoolTest, PoolingDriverServesEveryAcquisitionFromSlotZeroWithoutWaiting) {
  const Ref<TDataStorage> storage = Make(2, "[Driver]\nFlags=13\n");
  const Ref<IDataDriver> slotZero = storage->PoolState().Drivers[0];
  std::vector<Ref<IDataDriverTransaction>> held;
  // All five are held together. If they took slots, the third would time out on a pool of two;
  // here no slot turns busy and slot 1 stays empty.
  for (int i = 0; i < 5; ++i) ASSERT_NO_THROW(held.push_back(storage->AcquireTransaction(nullptr))) << i;
  const TDataStorage::TPoolState state = storage->PoolState();
  EXPECT_EQ(state.Drivers[0], slotZero);
  EXPECT_FALSE(state.Drivers[1]);
  EXPECT_EQ(state.Busy, (std::vector<bool>{false, false}));
  EXPECT_TRUE(slotZero->InTransaction());
}

TEST_F(DataStoragePoolTest, InvalidDriverIsLoggedAndRaisesTheLoadErrorWhenUsed) {
  for (const char* flags : {"12", "13"}) {
    // The flags are part of the storage name so that the log search in the second round cannot be
    // satisfied by the first round's entry.
    const Ref<TDataStorage> storage =
        Make(2, std::string("[Driver]\nValid=0\nFlags=") + flags + "\nError=database is down\n", fName + "-" + flags);
    // A failed load in LoadDrivers() is logged, not raised: Make() returns normally and slot 0
    // stays empty. The error reaches a caller only when a driver is needed, as below.
    EXPECT_FALSE(storage->Loaded());
    EXPECT_EQ(storage->Kind(), "");
    EXPECT_FALSE(storage->PoolState().Drivers[0]);
    const std::string logged = LoggedText();
    EXPECT_NE(logged.find("Failed loading driver for " + fName + "-" + flags), std::string::npos) << logged;

    const std::string expected = LoadError(fName + "-" + flags, "database is down");
    for (const auto& use : {std::function<void()>([&] { storage->AcquireTransaction(nullptr); }),
                            std::function<void()>([&] { storage->NextSequenceValue("SEQ"); })}) {
      const auto error = Raised(use);
      ASSERT_TRUE(error) << flags;
      EXPECT_EQ(error->Description(), expected);
      EXPECT_EQ(error->Method(), "TDataStorage.DataDriver");
      EXPECT_EQ(error->Class_(), "TDataStorage");
      EXPECT_EQ(error->Severity(), TErrorSeverity::esCritical);
    }
    // The failed driver stays in its slot, free, so the pool still has room.
    EXPECT_EQ(storage->PoolState().Busy, (std::vector<bool>{false, false}));
  }
}

TEST_F(DataStoragePoolTest, NextSequenceValueUsesAFreeSlotAndNeverGivesBackACountItDidNotTake) {
  const Ref<TDataStorage> storage = Make(2, "[Sequence]\nStart=41\n");
  // Keeps slot 0 busy, so the sequence calls have to go to slot 1. The first loads a driver there
  // and gets the start value 41; the second finds that same driver and gets 42. The slot is free
  // again after each call.
  Ref<IDataDriverTransaction> first = storage->AcquireTransaction(nullptr);
  EXPECT_EQ(storage->NextSequenceValue("SEQ").AsInt64(), 41);  // slot 1's own driver
  EXPECT_EQ(storage->NextSequenceValue("SEQ").AsInt64(), 42);
  EXPECT_TRUE(storage->PoolState().Drivers[1]);
  EXPECT_EQ(Busy(*storage), (std::vector<bool>{true, false}));

  Ref<IDataDriverTransaction> second = storage->AcquireTransaction(nullptr);
  const auto error = Raised([&] { storage->NextSequenceValue("SEQ"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Description(), kTimedOut);
  EXPECT_EQ(error->Method(), "DataStorage.NextSequenceValue");

  first.Reset();
  second.Reset();
  std::vector<Ref<IDataDriverTransaction>> held;
  // Proves that the timed-out NextSequenceValue left the count alone. Had it released a slot it
  // never took, the pool of two would have room for a third transaction and the last acquisition
  // would succeed.
  for (int i = 0; i < 2; ++i) held.push_back(storage->AcquireTransaction(nullptr));
  EXPECT_TRUE(Raised([&] { storage->AcquireTransaction(nullptr); }));
}

TEST_F(DataStoragePoolTest, ShrinkingKeepsBusySlotsCountedUntilTheyAreReleased) {
  const Ref<TDataStorage> storage = Make(3);
  std::vector<Ref<IDataDriverTransaction>> held;
  for (int i = 0; i < 3; ++i) held.push_back(storage->AcquireTransaction(nullptr));
  held[2]->Start();

  // Slots 1 and 2 are cut off while busy, so they move to the retired count (2) and PoolState()
  // lists only slot 0.
  storage->SetPoolSize(1);
  EXPECT_EQ(storage->GetPoolSize(), 1u);
  EXPECT_EQ(storage->PoolState().Retired, 2u);
  EXPECT_EQ(Busy(*storage), std::vector<bool>{true});
  EXPECT_NO_THROW(held[2]->Commit());  // a dropped slot's transaction still works and ends
  EXPECT_EQ(storage->PoolState().Retired, 1u);

  held[0].Reset();
  // Slot 0 is free, but one retired slot still runs and counts against the size: 1 retired + 0
  // busy already fills a pool of 1.
  EXPECT_TRUE(Raised([&] { storage->AcquireTransaction(nullptr); }));  // the retired one is still busy
  held[1].Reset();
  EXPECT_EQ(storage->PoolState().Retired, 0u);
  const Ref<IDataDriverTransaction> again = storage->AcquireTransaction(nullptr);
  EXPECT_TRUE(Raised([&] { storage->AcquireTransaction(nullptr); }));

  storage->SetAcquireTimeout(10000);
  Ref<IDataDriverTransaction> waited;
  std::thread waiter([&] { waited = storage->AcquireTransaction(nullptr); });
  ASSERT_TRUE(Eventually([&] { return storage->PoolState().Waiters == 1; }));
  // Growing the pool must wake the waiter, since nothing is released here and the long time-out
  // would otherwise run its course.
  storage->SetPoolSize(2);
  waiter.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(Busy(*storage), (std::vector<bool>{true, true}));
}

TEST_F(DataStoragePoolTest, LoadDriversReplacesABusySlotOnlyOnceItIsReleased) {
  const Ref<TDataStorage> storage = Make(1);
  const Ref<IDataDriver> before = storage->PoolState().Drivers[0];
  Ref<IDataDriverTransaction> held = storage->AcquireTransaction(nullptr);

  // The new driver goes into slot 0 at once while the old one is retired with its open
  // transaction. With a pool size of 1, that retired one takes up the whole pool until Commit()
  // ends it.
  storage->LoadDrivers();
  const Ref<IDataDriver> after = storage->PoolState().Drivers[0];
  EXPECT_NE(after, before);
  EXPECT_EQ(storage->PoolState().Retired, 1u);
  EXPECT_TRUE(Raised([&] { storage->AcquireTransaction(nullptr); }));
  held->Start();
  EXPECT_NO_THROW(held->Commit());
  EXPECT_EQ(storage->PoolState().Retired, 0u);

  held = storage->AcquireTransaction(nullptr);
  EXPECT_EQ(storage->PoolState().Drivers[0], after);
  EXPECT_TRUE(after->InTransaction());
}

TEST_F(DataStoragePoolTest, TransactionMayOutliveItsStorage) {
  Ref<TDataStorage> storage = Make(2);
  Ref<IDataDriverTransaction> held = storage->AcquireTransaction(nullptr);
  // Gives up the test's only reference while the slot is busy, so the commit and the release that
  // follow must work with nobody but the transaction left to rely on.
  storage.Reset();
  held->Start();
  EXPECT_NO_THROW(held->Commit());
  held.Reset();
}

TEST_F(DataStoragePoolTest, ResizingUnderLoadNeverLetsMoreTransactionsRunThanSlots) {
  const Ref<TDataStorage> storage = Make(2);
  storage->SetAcquireTimeout(20000);
  // `live` counts the transactions the workers hold: raised under the pool's
  // lock as a slot is taken, lowered before the slot is given back, so it
  // never exceeds the truly busy slots.
  std::atomic<int> live{0}, mostLive{0}, overbooked{0}, acquisitions{0};
  storage->SetAcquiredHook([&](uint32_t busy, uint32_t poolSize) {
    // Runs once per successful acquisition, so the total must reach 6 * 50 = 300. Reading and then
    // storing mostLive are two separate steps, which is enough because hook calls are serialised
    // by the pool's lock.
    ++acquisitions;
    const int now = ++live;
    if (static_cast<uint32_t>(now) > busy || busy > poolSize) ++overbooked;
    if (now > mostLive) mostLive = now;
  });

  constexpr int kWorkers = 6, kRounds = 50;
  std::atomic<bool> working{true};
  std::thread resizer([&] {
    // Cycles through the sizes 1, 2, 3, 4 and back to 1, so 4 is the upper bound that mostLive is
    // checked against.
    for (uint32_t size = 1; working; size = size % 4 + 1) storage->SetPoolSize(size);
  });
  const int failures = RunConcurrently(kWorkers, kRounds, [&] {
    const Ref<IDataDriverTransaction> transaction = storage->AcquireTransaction(nullptr);
    transaction->Start();
    for (int i = 0; i < 20; ++i) std::this_thread::yield();  // hold it across some resizes
    // Commit() frees the slot, so the order matters: lowered afterwards, another worker could take
    // the slot first and its hook would see live at 2 with only 1 busy, a false alarm.
    --live;
    transaction->Commit();
  });
  working = false;
  resizer.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(acquisitions, kWorkers * kRounds);
  EXPECT_EQ(overbooked, 0);
  EXPECT_LE(mostLive, 4);
  const TDataStorage::TPoolState state = storage->PoolState();
  // Retired slots must drain to zero once the transactions have ended; a leftover would shrink the
  // pool's capacity for good.
  EXPECT_EQ(state.Retired, 0u);
  for (bool busy : state.Busy) EXPECT_FALSE(busy);
}

TEST_F(DataStoragePoolTest, LostFreeDriverIsReplacedByTheNextUseAndFreedOnceLetGo) {
  const struct {
    const char* use;
    std::function<void(TDataStorage&)> call;
  } cases[] = {
      {"AcquireTransaction",
       [](TDataStorage& storage) { storage.AcquireTransaction(nullptr)->ExecuteSQL("X", nullptr); }},
      {"NextSequenceValue", [](TDataStorage& storage) { storage.NextSequenceValue("SEQ"); }},
  };
  for (const auto& c : cases) {
    // Both cases use the same log path, so the file is removed to let the counts below start from
    // zero.
    fs::remove(CallLogFile());
    const Ref<TDataStorage> storage = Make(1, LosableScript());
    Ref<IDataDriver> lost = storage->PoolState().Drivers[0];
    // With age ruled out as a reason to reload, the lost connection is the only cause left for the
    // replacement.
    StopTheClock(*storage, lost);
    LoseConnection(*storage);
    ASSERT_TRUE(lost->ConnectionLost()) << c.use;

    ASSERT_NO_THROW(c.call(*storage)) << c.use;
    const Ref<IDataDriver> fresh = storage->PoolState().Drivers[0];
    EXPECT_NE(fresh, lost) << c.use;
    EXPECT_FALSE(fresh->ConnectionLost()) << c.use;
    // One call for the load in Make() and one for the replacement.
    EXPECT_EQ(Calls("CreateDriver"), 2u) << c.use;
    EXPECT_EQ(Calls("FreeDriver"), 0u) << c.use;  // still held here
    lost.Reset();
    EXPECT_EQ(Calls("FreeDriver"), 1u) << c.use;
  }
}

TEST_F(DataStoragePoolTest, LostBusyDriverIsLeftAloneUntilReleasedAndItsTransactionNeverCommits) {
  const Ref<TDataStorage> storage = Make(2, LosableScript());
  Ref<IDataDriver> lost = storage->PoolState().Drivers[0];
  StopTheClock(*storage, lost);
  Ref<IDataDriverTransaction> onLost = storage->AcquireTransaction(nullptr);
  onLost->Start();
  EXPECT_TRUE(Raised([&] { onLost->ExecuteSQL("LOSE", nullptr); }));
  ASSERT_TRUE(lost->ConnectionLost());
  // Started explicitly, this transaction outlives the failed statement, unlike the one in
  // LoseConnection(), and so keeps slot 0 busy.
  ASSERT_TRUE(onLost->InTransaction());

  const Ref<IDataDriverTransaction> other = storage->AcquireTransaction(nullptr);
  TDataStorage::TPoolState state = storage->PoolState();
  EXPECT_EQ(state.Drivers[0], lost);
  EXPECT_EQ(state.Busy, (std::vector<bool>{true, true}));

  // Neither commit phase reports success on the lost connection.
  const struct {
    std::function<void()> call;
    const char* method;
  } phases[] = {{[&] { onLost->TryCommit(); }, "DataStorage.CommitTransactionPhase1"},
                {[&] { onLost->Commit(); }, "DataStorage.CommitTransactionPhase2"}};
  for (const auto& phase : phases) {
    const auto error = Raised(phase.call);
    ASSERT_TRUE(error) << phase.method;
    EXPECT_EQ(error->Method(), phase.method);
    EXPECT_EQ(error->Description(), kConnectionLost);
  }
  // The failed commit still ends the transaction and frees slot 0; otherwise a lost connection
  // would block the slot for as long as its holder kept the reference.
  EXPECT_FALSE(onLost->InTransaction());
  EXPECT_EQ(Busy(*storage), (std::vector<bool>{false, true}));
  EXPECT_EQ(storage->PoolState().Drivers[0], lost);  // replaced when next chosen, not before
  // Drops the transaction too, so that `lost` becomes the last reference and its reset below is
  // what triggers FreeDriver.
  onLost.Reset();

  const Ref<IDataDriverTransaction> next = storage->AcquireTransaction(nullptr);
  state = storage->PoolState();
  EXPECT_NE(state.Drivers[0], lost);
  EXPECT_EQ(state.Busy, (std::vector<bool>{true, true}));
  EXPECT_EQ(Calls("FreeDriver"), 0u);
  lost.Reset();
  EXPECT_EQ(Calls("FreeDriver"), 1u);
}

TEST_F(DataStoragePoolTest, InvalidReloadRaisesTheLoadErrorAndEveryLaterUseLoadsAgain) {
  for (const std::string flags : {"12", "13"}) {
    // The load error quotes the storage name, so the expected text is built from the same one.
    const std::string name = fName + "-" + flags;
    const Ref<TDataStorage> storage = Make(1, LosableScript(flags), name);
    StopTheClock(*storage, storage->PoolState().Drivers[0]);
    LoseConnection(*storage);

    // Each use loads anew, so each reports what the database says by then.
    for (const std::string away : {"database is away", "database is still away"}) {
      // Rewritten while the storage lives on; the next use loads a driver and so reads this
      // version.
      WriteScript("[Driver]\nValid=0\nFlags=" + flags + "\nError=" + away + "\n");
      for (const auto& use : {std::function<void()>([&] { storage->AcquireTransaction(nullptr); }),
                              std::function<void()>([&] { storage->NextSequenceValue("SEQ"); })}) {
        const auto error = Raised(use);
        ASSERT_TRUE(error) << flags << away;
        EXPECT_EQ(error->Method(), "TDataStorage.DataDriver");
        EXPECT_EQ(error->Description(), LoadError(name, away));
      }
    }
    EXPECT_EQ(storage->PoolState().Busy, std::vector<bool>{false});

    WriteScript(LosableScript(flags));
    Ref<IDataDriverTransaction> transaction;
    // With a single slot, this would time out if one of the four failed uses before it had kept
    // the slot. It also shows that the storage recovers without another LoadDrivers().
    ASSERT_NO_THROW(transaction = storage->AcquireTransaction(nullptr)) << flags;
    const Ref<IDataDriver> back = storage->PoolState().Drivers[0];
    EXPECT_TRUE(back->Valid());
    EXPECT_TRUE(back->InTransaction());
    transaction->Start();
    EXPECT_NO_THROW(transaction->Commit());
  }
}

TEST_F(DataStoragePoolTest, LostPoolingDriverIsReplacedAtOnceAndLivesOnForItsTransactions) {
  const Ref<TDataStorage> storage = Make(1, LosableScript("13"));
  Ref<IDataDriver> lost = storage->PoolState().Drivers[0];
  Ref<IDataDriverTransaction> open = storage->AcquireTransaction(nullptr);
  open->Start();
  // Its transaction shares slot 0's driver with `open`, so the connection is lost for both.
  LoseConnection(*storage);
  ASSERT_TRUE(lost->ConnectionLost());

  // No wait is needed although `open` still runs on the old driver, because a pooling driver does
  // not make its slot busy.
  const Ref<IDataDriverTransaction> next = storage->AcquireTransaction(nullptr);
  const Ref<IDataDriver> fresh = storage->PoolState().Drivers[0];
  EXPECT_NE(fresh, lost);
  EXPECT_TRUE(fresh->InTransaction());
  EXPECT_TRUE(lost->InTransaction());  // `open`
  next->Start();
  EXPECT_NO_THROW(next->Commit());

  const auto error = Raised([&] { open->Commit(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Description(), kConnectionLost);
  EXPECT_FALSE(lost->InTransaction());
  // Ending the old transaction must not touch the slot, which by now belongs to the replacement.
  EXPECT_EQ(storage->PoolState().Drivers[0], fresh);
  lost.Reset();
  EXPECT_EQ(Calls("FreeDriver"), 0u);  // `open` still holds it
  open.Reset();
  EXPECT_EQ(Calls("FreeDriver"), 1u);
}

// Run under ThreadSanitizer as well: the open-transaction count of one
// pooling driver is raised and lowered from every thread at once.
TEST_F(DataStoragePoolTest, PoolingDriverStaysInTransactionWhileAnyTransactionIsOpen) {
  const Ref<TDataStorage> storage = Make(1, "[Driver]\nFlags=13\n");
  const Ref<IDataDriver> driver = storage->PoolState().Drivers[0];
  // Keeps the open count at 1 or more during the whole run, so a worker that sees the driver
  // outside a transaction has found a miscounted update.
  Ref<IDataDriverTransaction> held = storage->AcquireTransaction(nullptr);
  held->Start();

  std::atomic<int> notInTransaction{0};
  const int failures = RunConcurrently(6, 100, [&] {
    const Ref<IDataDriverTransaction> transaction = storage->AcquireTransaction(nullptr);
    transaction->Start();
    transaction->ExecuteSQL("update T set X = 1", nullptr);
    if (!driver->InTransaction()) ++notInTransaction;
    transaction->Commit();
  });

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(notInTransaction, 0);
  EXPECT_EQ(storage->PoolState().Drivers[0], driver);
  EXPECT_TRUE(driver->InTransaction());  // `held` is still open
  EXPECT_NO_THROW(held->Commit());
  // The count is back at zero only if no update was lost: 1 + 6 * 100 transactions opened and 601
  // ended.
  EXPECT_FALSE(driver->InTransaction());
}

}  // namespace
}  // namespace kz
