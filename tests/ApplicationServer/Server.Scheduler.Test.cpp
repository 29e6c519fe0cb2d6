/*
 * The scheduler loop is run on the test's own thread, with hooks in place of the clock and mostly
 * of the table read. Check blocks until TerminateCheck is called, so each test ends the loop from
 * inside its Sleep hook. The simulated time, the times of the checks and the entries live in the
 * fixture, and application starts are recorded by the fake server's session. They outlast a single
 * run, so tests that run the loop several times reset what they compare. The last fixture leaves
 * the read to the real code and a Firebird database.
 */
#include "Server.Scheduler.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../Support/EmbeddedFirebird.h"
#include "../Support/FakeServer.h"
#include "../Support/FirebirdStorage.h"
#include "../Support/ProcessLog.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Query.Interfaces.h"

namespace kz {
namespace {

using testing::NewRecordSet;

constexpr int64_t kSecond = 1000;
constexpr int64_t kMinute = 60 * kSecond;

// The loop on the test's thread with a clock of its own: every sleep moves
// UTC now and the tick count on by the time slept, so minutes pass at once.
// Times below are milliseconds after kStart (a whole second).
class SchedulerLoopTest : public ::testing::Test {
 protected:
  static constexpr TDateTime kStart = 46372.5;  // 2026-12-16 12:00:00 UTC

  static TDateTime At(int64_t milliseconds) {
    // The offset is added in whole milliseconds, not as a fraction of a day, to match the unit of
    // fNow.
    return MillisecondsToDateTime(DateTimeToMilliseconds(kStart) + milliseconds);
  }

  // Runs the loop until the clock reaches `until` (or the test's hook ends
  // it); the loop reads fEntries.
  void Run(int64_t until) {
    // The simulated clock carries on from fNow, so a test that runs the loop again sets it back to
    // 0 first.
    TSchedulerLoop::THooks hooks;
    hooks.Clock.UtcNow = [this] { return At(fNow); };
    // The tick count starts away from zero and moves in step with UTC, so both clocks measure the
    // same waits.
    hooks.Clock.TickCount = [this] { return static_cast<uint64_t>(fNow) + 5000000; };
    hooks.Clock.Sleep = [this, until](uint32_t milliseconds) {
      // Time moves first, so the test's hook and the end condition both see the moment at which
      // the sleep is over.
      fNow += milliseconds;
      if (fOnSleep) fOnSleep(*fLoop);
      if (fNow >= until) fLoop->TerminateCheck();
    };
    hooks.ReadEntries = [this] {
      // Noted before a possible failure, so a read that throws counts as a check too.
      fChecks.push_back(fNow);
      if (fReadError) {
        // The text is copied before the reset destroys it. Clearing it makes the error a single
        // one: the next read succeeds.
        const std::string error = *fReadError;
        fReadError.reset();
        throw EServerError(error);
      }
      return fEntries;
    };
    // The loop must be stored before Check starts, because the Sleep hook reaches it through
    // fLoop.
    fLoop = New<TSchedulerLoop>(*fServer, hooks);
    fLoop->Check();
  }
  // One enabled entry due at this NEXTRUNAT.
  void EntryDueAt(const Variant& nextRunAt) {
    // There is no ENABLED column, because this hook stands in for the read that has already picked
    // the enabled entries.
    fEntries = NewRecordSet({"NAME", "NEXTRUNAT"}, {{Variant("nightly"), nextRunAt}});
  }
  std::vector<bool> Waits() {
    std::vector<bool> waits;
    for (const auto& run : fServer->fSession->fAppRuns) waits.push_back(run.Wait);
    return waits;
  }

  Ref<testing::FakeServer> fServer = New<testing::FakeServer>();
  Ref<TSchedulerLoop> fLoop;
  // Milliseconds after kStart; Sleep moves it on.
  int64_t fNow = 0;
  // The value of fNow at every call of ReadEntries, in order.
  std::vector<int64_t> fChecks;
  Ref<IData> fEntries = NewRecordSet({"NAME", "NEXTRUNAT"}, {});
  // Thrown by the next read and then cleared.
  std::optional<std::string> fReadError;
  std::function<void(TSchedulerLoop&)> fOnSleep;
};

TEST_F(SchedulerLoopTest, WithoutAnEnabledEntryTheTableIsReadEveryMinute) {
  // A null record set must be handled like one without rows.
  for (const bool noRecordSet : {false, true}) {
    fNow = 0;
    fChecks.clear();
    if (noRecordSet) fEntries = nullptr;
    // The limit is 181500 ms and the fourth check comes at 181000. The first check waits one
    // second, and the later ones follow a minute apart.
    Run(3 * kMinute + 1500);
    EXPECT_EQ(fChecks, (std::vector<int64_t>{kSecond, kMinute + kSecond, 2 * kMinute + kSecond, 3 * kMinute + kSecond}))
        << noRecordSet;
    EXPECT_TRUE(fServer->fSession->fAppRuns.empty());
  }
}

TEST_F(SchedulerLoopTest, ANullRunTimeStartsTheApplicationAndChecksAgainThirtySecondsLater) {
  EntryDueAt(Variant::Null());
  Run(62 * kSecond);
  // The entry's run time stays null here, since no application really runs to set it. Each check
  // therefore finds it due again, at 1, 31 and 61 seconds.
  EXPECT_EQ(fChecks, (std::vector<int64_t>{kSecond, 31 * kSecond, 61 * kSecond}));
  const auto& runs = fServer->fSession->fAppRuns;
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].AppID, "00000000000000000000000000100054");
  EXPECT_EQ(runs[0].AppName, "System.Internals.SchedulerApp");
  EXPECT_EQ(runs[0].Args, "");
  EXPECT_EQ(runs[0].Langs, "");
  // The loop starts the application without waiting for it, so a long run cannot hold up the next
  // check.
  EXPECT_EQ(Waits(), (std::vector<bool>{false, false, false}));
}

TEST_F(SchedulerLoopTest, BlankAndUnreadableRunTimesCountAsDue) {
  // A time that cannot be understood leads to a start, not to an entry that never runs. The
  // comparison includes equality: an entry for second 1 is due at the check in second 1.
  const struct {
    const char* name;
    Variant nextRunAt;
    bool due;
  } cases[] = {
      {"unassigned", Variant(), true},
      {"empty text", Variant(""), true},
      {"not a date", Variant("next tuesday"), true},
      {"date 0", Variant::FromDateTime(0), true},
      {"null date", Variant::FromDateTime(NullDate), true},
      {"a minute ago", Variant::FromDateTime(At(-kMinute)), true},
      {"the check's own second", Variant::FromDateTime(At(kSecond)), true},
      {"an hour ahead", Variant::FromDateTime(At(60 * kMinute)), false},
  };
  for (const auto& c : cases) {
    fNow = 0;
    fChecks.clear();
    fServer->fSession->fAppRuns.clear();
    EntryDueAt(c.nextRunAt);
    // Two seconds leave room for the first check only, so each case counts the outcome of a single
    // decision.
    Run(2 * kSecond);
    EXPECT_EQ(fChecks, std::vector<int64_t>{kSecond}) << c.name;
    EXPECT_EQ(fServer->fSession->fAppRuns.size(), c.due ? 1u : 0u) << c.name;
  }
}

TEST_F(SchedulerLoopTest, AnEntryAheadIsCheckedAtItsTimeWithTheMillisecondsCut) {
  // An entry due at exactly 600000 ms is checked then. One due at 600400 is checked at 601000, the
  // next whole second, and not early at 600000, when it would still lie ahead.
  const struct {
    int64_t due, check;
  } cases[] = {
      {10 * kMinute, 10 * kMinute},
      {10 * kMinute + 400, 10 * kMinute + kSecond},
  };
  for (const auto& c : cases) {
    fNow = 0;
    fChecks.clear();
    fServer->fSession->fAppRuns.clear();
    EntryDueAt(Variant::FromDateTime(At(c.due)));
    // The extra millisecond matters: with c.check as the limit, the sleep that reaches it would
    // end the loop before the check.
    Run(c.check + 1);
    EXPECT_EQ(fChecks, (std::vector<int64_t>{kSecond, c.check})) << c.due;
    EXPECT_EQ(fServer->fSession->fAppRuns.size(), 1u) << c.due;
  }
}

TEST_F(SchedulerLoopTest, ForceCheckAndTerminateCheckCutALongWaitWithinOneStep) {
  EntryDueAt(Variant::FromDateTime(At(60 * kMinute)));
  int64_t forcedAt = 0;
  fOnSleep = [&](TSchedulerLoop& loop) {
    // forcedAt doubles as a flag, so the check is forced once and not on every later sleep.
    if (forcedAt == 0 && fNow >= 5 * kMinute + 100) {
      forcedAt = fNow;
      loop.ForceCheck();
    }
  };
  // The run ends 40 minutes before the entry is due, so a second check can only come from
  // ForceCheck.
  Run(20 * kMinute);
  ASSERT_EQ(fChecks.size(), 2u) << "the first and the forced one";
  EXPECT_LE(fChecks[1] - forcedAt, int64_t(TSchedulerLoop::kWaitStep));

  int64_t terminatedAt = 0;
  fChecks.clear();
  fNow = 0;
  fOnSleep = [&](TSchedulerLoop& loop) {
    if (terminatedAt == 0 && fNow >= 5 * kMinute + 100) {
      terminatedAt = fNow;
      loop.TerminateCheck();
    }
  };
  // If the early end were ignored, the loop would run on to the 60 minute limit and the difference
  // below would be far above one step.
  Run(60 * kMinute);
  EXPECT_LE(fNow - terminatedAt, int64_t(TSchedulerLoop::kWaitStep)) << "Check returned within one step";
  EXPECT_EQ(fChecks, std::vector<int64_t>{kSecond});
}

TEST_F(SchedulerLoopTest, ATerminateBeforeTheLoopBeginsEndsItBeforeAnyCheck) {
  // The real clock and wait: the first delay must not hold the end up.
  TSchedulerLoop::THooks hooks;
  hooks.ReadEntries = [this] {
    // The value does not matter here; the test only asks whether any read took place.
    fChecks.push_back(0);
    return fEntries;
  };
  const Ref<TSchedulerLoop> loop = New<TSchedulerLoop>(*fServer, hooks);
  loop->TerminateCheck();
  loop->Check();
  EXPECT_TRUE(fChecks.empty());
}

TEST_F(SchedulerLoopTest, AFailedCheckIsLoggedOnceAndTriedAgainAMinuteLater) {
  const struct {
    const char* failing;
    bool readFails;
  } cases[] = {{"the read", true}, {"the start", false}};
  // The read fails once, so the second check succeeds and one error is logged. The start keeps
  // failing, so both checks fail and two are logged: one line for each failed check.
  for (const auto& c : cases) {
    fNow = 0;
    fChecks.clear();
    const testing::TProcessLogTail log;
    if (c.readFails) {
      fReadError = "SYS$SCHEDULER cannot be read";
      EntryDueAt(Variant::Null());
    } else {
      fServer->fSession->fAppRunError = "the runner is missing";
      EntryDueAt(Variant::FromDateTime(At(-kMinute)));
    }
    // The limit of 61001 ms lets the second check at 61000 still happen.
    Run(kMinute + kSecond + 1);
    EXPECT_EQ(fChecks, (std::vector<int64_t>{kSecond, kMinute + kSecond})) << c.failing;
    const std::string added = log.Added();
    EXPECT_EQ(testing::Occurrences(added, "ERROR: KorvellaServer: Scheduler\n"), c.readFails ? 1 : 2)
        << c.failing << "\n" << added;
    fServer->fSession->fAppRunError.reset();
  }
}

// The real read, on an embedded Firebird system storage.
class SchedulerOnFirebirdTest : public testing::TEmbeddedFirebirdTest {
 protected:
  // The session lets go of its transactions on the database file before the temporary folder is
  // torn down.
  void TearDown() override {
    fServer->fSession->fTransactions->Clear();
    TTempFolderTest::TearDown();
  }

  Ref<testing::FakeServer> fServer = New<testing::FakeServer>();
};

TEST_F(SchedulerOnFirebirdTest, OnlyEnabledEntriesAreRead) {
  fServer->fSystemStorage = testing::NewEmbeddedFirebirdStorage("SYSTEM", PathOf("system.fdb"));
  const Ref<ITransaction> setup = fServer->fSession->AcquireTransaction();
  setup->ExecuteSQL({fServer->fSystemStorage},
                    "create table SYS$SCHEDULER (NAME varchar(40) not null primary key, ENABLED char(1), "
                    "NEXTRUNAT timestamp)",
                    std::vector<TParameterRec>{});
  const TDateTime now = NowUtc();
  // The two entries that would be due are switched off or have no flag, and the enabled one lies a
  // day ahead. Any start would mean that an entry not enabled was read.
  const struct {
    const char* name;
    const char* enabled;
    Variant nextRunAt;
  } rows[] = {
      {"off, due", "F", Variant::Null()},
      {"no flag, due", nullptr, Variant::FromDateTime(now - 1)},
      {"on, ahead", "T", Variant::FromDateTime(now + 1)},
  };
  for (const auto& row : rows)
    fServer->fSession->AcquireTransaction()
        ->Query({fServer->fSystemStorage}, "SYS$SCHEDULER", "", false)
        ->Insert(std::vector<TParameterRec>{{"NAME", Variant(row.name)},
                                            {"ENABLED", row.enabled ? Variant(row.enabled) : Variant::Null()},
                                            {"NEXTRUNAT", row.nextRunAt}});

  // The first sleep is the delay before the first check; the next one ends
  // the loop after that check.
  Ref<TSchedulerLoop> loop;
  int sleeps = 0;
  TSchedulerLoop::THooks hooks;
  // The time stands still, so the entry ahead cannot become due during the test.
  hooks.Clock.UtcNow = [&] { return now; };
  hooks.Clock.Sleep = [&](uint32_t) {
    // The counter runs on across both loops: sleeps 1 and 2 belong to the first, 3 and 4 to the
    // second, and each ends at its even one.
    if (++sleeps % 2 == 0) loop->TerminateCheck();
  };
  loop = New<TSchedulerLoop>(*fServer, hooks);
  const testing::TProcessLogTail log;
  loop->Check();
  // Without this, a failed read would also leave the list of starts empty and the next expectation
  // would pass for the wrong reason.
  EXPECT_EQ(log.Added().find("ERROR"), std::string::npos) << log.Added();
  EXPECT_TRUE(fServer->fSession->fAppRuns.empty()) << "only the entry ahead was read";

  // This entry has a null run time, so the flag alone kept it from starting.
  fServer->fSession->AcquireTransaction()
      ->Query({fServer->fSystemStorage}, "SYS$SCHEDULER", "", false)
      ->Where("NAME", TConditionOperator::coEqual, Variant("off, due"), {})
      ->Update(std::vector<TParameterRec>{{"ENABLED", Variant("T")}});
  loop = New<TSchedulerLoop>(*fServer, hooks);
  loop->Check();
  EXPECT_EQ(fServer->fSession->fAppRuns.size(), 1u) << "enabled now";
}

}  // namespace
}  // namespace kz
