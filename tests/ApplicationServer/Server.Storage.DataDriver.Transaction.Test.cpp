/*
 * Checks how a transaction turns nested Start, Commit and Rollback calls, SQL, procedures, DDL and
 * sequence changes into calls on a scripted driver. A test builds a driver from an ini script,
 * acquires a transaction, acts on it and compares the exact text of the call log, which is emptied
 * by each look, so the order of looks matters. Starting and ending reach the driver at the
 * outermost level, and a statement outside a started transaction forms a whole one of its own.
 * Once ended, a transaction gives its handle back and cannot be started again, which is why many
 * tests acquire a new one per statement.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "../Support/FakeLog.h"
#include "../Support/LoadedLibrary.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Server.Storage.DataDriver.Transaction.h"

namespace kz {
namespace {

namespace fs = std::filesystem;

using testing::FakeLog;

// A scripted driver of its own per test, its call log and the count of
// release callbacks; the Operation log level is on while the test runs.
class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NewDriverFile();
    // The log levels are global to the process, so they are saved here and put back in TearDown.
    // The SQL and DDL lines that tests look for need the Operation level.
    fSavedLevels = TLog::LogLevel();
    TLog::SetLogLevel({TLogLevel::llError, TLogLevel::llOperation});
  }

  void NewDriverFile() {
    // Tests that loop over scripts call this once per round, so each round loads a library with no
    // state from the round before.
    static std::atomic<int> counter{0};
    fName = "trn" + std::to_string(++counter);
    fs::create_directories(Environment().StorageDriverDir());
    fs::copy_file(KZ_SCRIPTED_DRIVER_FULL, Path(), fs::copy_options::overwrite_existing);
  }
  void TearDown() override { TLog::SetLogLevel(fSavedLevels); }

  std::string Path() const { return Environment().StorageDriverDir() + fName + ".so"; }

  // Keeps one reference in fDriver and returns another, so the library stays loaded for CallLog
  // after a test has dropped its transaction. A second call replaces the previous driver. The
  // callback counts how often a transaction gives its connection back.
  Ref<TDataDriver> Driver(const std::string& script, bool utc = true, const std::string& storage = "S1",
                          const std::string& user = "owner", const std::string& host = "host") {
    fDriver = New<TDataDriver>(fName, storage, host, user, "pw", "UTF8", utc, 1, script, [this] { ++fReleases; });
    CallLog();  // only what the test does afterwards counts
    return fDriver;
  }
  Ref<IDataDriverTransaction> Transaction(const std::string& script = "[Driver]\n") {
    Ref<IDataDriverTransaction> transaction = Driver(script)->AcquireTransaction(fLog);
    // Drops the CreateTransaction entry, so expected texts begin with what the test itself does.
    CallLog();
    return transaction;
  }

  // The driver calls since the previous look, without the driver names.
  std::string CallLog() const {
    // The placeholder makes a comparison fail readably when the library is no longer loaded.
    std::string log =
        testing_support::LoadedLibraryText(Path(), "ScriptedDriverCallLog").value_or("<not loaded>");
    // Removes the four characters of "(S1)" wherever they occur. Entries of a driver with another
    // storage name keep their suffix, and expected texts must then include it.
    for (std::size_t at; (at = log.find("(S1)")) != std::string::npos;) log.erase(at, 4);
    return log;
  }

  std::string fName;
  Ref<TDataDriver> fDriver;
  Ref<FakeLog> fLog = New<FakeLog>();
  // Counts releases over the whole test, so a test that loops has to reset it for each round.
  int fReleases = 0;
  TLogLevels fSavedLevels;
};

struct TRaised {
  std::string Method, Description;
};
// Checks the class and severity here, as they are the same for all errors in these tests, and
// returns the parts that differ. When nothing is thrown it records a failure and returns empty
// texts.
template <class F>
TRaised Raised(F&& f) {
  try {
    f();
  } catch (const EServerError& e) {
    EXPECT_EQ(e.Class_(), "TTransaction");
    EXPECT_EQ(e.Severity(), TErrorSeverity::esError);
    return {e.Method(), e.Description()};
  }
  ADD_FAILURE() << "no EServerError";
  return {};
}

// Keeps the order of the braced list, which the call log and the SQL log both reproduce.
Ref<IParameters> Parameters(std::initializer_list<std::pair<const char*, Variant>> values) {
  Ref<IParameters> list = New<TParameters>();
  for (const auto& [name, value] : values) list->Add(name, value);
  return list;
}

TEST_F(TransactionTest, NestedLevelsStartAndCommitOnce) {
  const Ref<IDataDriverTransaction> t = Transaction();
  // The driver counts as in a transaction from the moment one is acquired, before Start; the
  // transaction's own InTransaction follows its level instead.
  EXPECT_TRUE(fDriver->InTransaction());
  EXPECT_EQ(t->ID(), 0);
  t->Start();
  t->Start();
  // The ID is 0 until the driver has started the transaction and reported its own number, here 7.
  EXPECT_EQ(t->ID(), 7);
  t->Commit();
  EXPECT_TRUE(t->InTransaction());
  // Two starts bring the level to 2 with one driver call. The first commit lowers it to 1 and
  // sends nothing; the second reaches 0, commits and frees the handle.
  EXPECT_EQ(CallLog(), "StartTransaction\n");
  t->Commit();
  EXPECT_FALSE(t->InTransaction());
  EXPECT_EQ(CallLog(), "CommitTransactionPhase2\nFreeTransaction\n");
  EXPECT_EQ(fReleases, 1);
  EXPECT_FALSE(fDriver->InTransaction());
  t->Commit();  // nothing left to commit
  EXPECT_EQ(CallLog(), "");

  // Committing an ended transaction is harmless, but starting it again is an error, because its
  // handle is already gone.
  const TRaised raised = Raised([&] { t->Start(); });
  EXPECT_EQ(raised.Description, "Cannot start a transaction on already commited transaction on S1");
  EXPECT_EQ(raised.Method, "DataStorage.StartTransaction");
}

TEST_F(TransactionTest, PhaseOneOnlyAtLevelOneAndRollbackOnlyAtTheOutermost) {
  const Ref<IDataDriverTransaction> t = Transaction();
  t->Start();
  t->Start();
  // At level 2 phase one is ignored and the rollback just lowers the level to 1, so the log still
  // holds the single start.
  t->TryCommit();
  t->Rollback();
  EXPECT_TRUE(t->InTransaction());
  EXPECT_EQ(CallLog(), "StartTransaction\n");
  // At level 1 phase one reaches the driver but leaves the level as it is; the transaction stays
  // open for a commit or, as here, a rollback.
  t->TryCommit();
  EXPECT_TRUE(t->InTransaction());
  EXPECT_EQ(CallLog(), "CommitTransactionPhase1\n");
  t->Rollback();
  EXPECT_EQ(CallLog(), "RollbackTransaction\nFreeTransaction\n");
  EXPECT_EQ(fReleases, 1);
  t->Rollback();
  EXPECT_EQ(CallLog(), "");
}

TEST_F(TransactionTest, DroppingAnActiveTransactionFreesItsHandle) {
  {
    const Ref<IDataDriverTransaction> t = Transaction();
    t->Start();
    CallLog();
  }
  // Dropping the last reference frees the handle without a separate rollback call to the driver,
  // and still reports the release.
  EXPECT_EQ(CallLog(), "FreeTransaction\n");
  EXPECT_EQ(fReleases, 1);
}

TEST_F(TransactionTest, DriverFailuresRaiseTheDriversText) {
  const struct {
    const char* key;
    const char* method;
    std::function<void(IDataDriverTransaction&)> run;
    // A failed start never raises the level and a failed phase one leaves it at 1, whereas a
    // failed phase two or rollback ends the transaction all the same.
    bool activeAfter;
  } cases[] = {
      {"StartError", "DataStorage.StartTransaction", [](IDataDriverTransaction& t) { t.Start(); }, false},
      {"Phase1Error", "DataStorage.CommitTransactionPhase1",
       [](IDataDriverTransaction& t) {
         t.Start();
         t.TryCommit();
       },
       true},
      {"Phase2Error", "DataStorage.CommitTransactionPhase2",
       [](IDataDriverTransaction& t) {
         t.Start();
         t.Commit();
       },
       false},
      {"RollbackError", "DataStorage.RollbackTransaction",
       [](IDataDriverTransaction& t) {
         t.Start();
         t.Rollback();
       },
       false},
  };
  for (const auto& c : cases) {
    NewDriverFile();
    // The transaction of the round before was released when it went out of scope, so the count has
    // to start again from 0.
    fReleases = 0;
    const Ref<IDataDriverTransaction> t = Transaction(std::string("[Transaction]\n") + c.key + "=driver says no\n");
    const TRaised raised = Raised([&] { c.run(*t); });
    EXPECT_EQ(raised.Description, "driver says no") << c.key;
    EXPECT_EQ(raised.Method, c.method);
    EXPECT_EQ(t->InTransaction(), c.activeAfter) << c.key;
    // A failed phase two or rollback still gives the handle back.
    const bool ended = std::string(c.key) == "Phase2Error" || std::string(c.key) == "RollbackError";
    EXPECT_EQ(fReleases, ended ? 1 : 0) << c.key;
  }
}

TEST_F(TransactionTest, CreationFailuresLeaveNoHandle) {
  // In the first case the driver returns no handle, so there is nothing to free. In the second it
  // returns a handle along with an error text, and that handle must be freed before the error is
  // raised.
  const struct {
    const char* script;
    const char* message;
    const char* calls;
  } cases[] = {
      {"[Transaction]\nCreateFails=1\n", "Failed to create transaction on S1", "CreateTransaction\n"},
      {"[Transaction]\nCreateError=no more connections\n", "no more connections",
       "CreateTransaction\nFreeTransaction\n"},
  };
  for (const auto& c : cases) {
    NewDriverFile();
    const Ref<TDataDriver> driver = Driver(c.script);
    const TRaised raised = Raised([&] { driver->AcquireTransaction(nullptr); });
    EXPECT_EQ(raised.Description, c.message);
    EXPECT_EQ(raised.Method, "DataStorage.CreateTransaction");
    EXPECT_EQ(CallLog(), c.calls);
    EXPECT_FALSE(driver->InTransaction());
    // A failed transaction that kept hold of its driver would make this 3 and keep the library
    // loaded.
    EXPECT_EQ(driver->GetRefCount(), 2);  // this test's two references
  }
}

// Each section answers the statement whose text matches, with its field names, column types, rows
// or an error. A text without a section, such as the updates below, succeeds and returns no data.
// NULL stands for a null cell, SKIP for a cell the driver does not write, and Output is the value
// put into a procedure's output parameters.
constexpr const char* kScript =
    "[Statement1]\nText=select ID, NAME from T where 1 = 0\nFields=ID,NAME\n"
    "[Statement2]\nText=select ID, NAME, AT from T\nFields=ID,NAME,AT\nTypes=Int32,WideString,DateTime\n"
    "Row1=1,one,2024-07-15 12:00:00\nRow2=2,NULL,NULL\n"
    "[Statement3]\nText=select bad\nError=syntax error at bad\n"
    "[Statement4]\nText=P\nOutput=42\nFields=R\nRow1=r\n"
    "[Statement5]\nText=FAILING\nError=no such procedure\n"
    "[Statement6]\nText=select NAME from T\nFields=NAME\nRow1=first\nRow2=SKIP\n";

TEST_F(TransactionTest, ExecuteSQLReturnsRowsOrNil) {
  // Each statement on its own is a whole transaction, so each takes one.
  const Ref<IData> empty = Transaction(kScript)->ExecuteSQL("select ID, NAME from T where 1 = 0", nullptr);
  // A query without rows still returns a data object with its field names, unlike a statement
  // without a result, which returns nil. The data also has to outlive the temporary transaction it
  // came from.
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->GetFields().GetCommaText(), "ID,NAME");
  EXPECT_EQ(empty->GetRecordsCount(), 0);

  const Ref<IData> rows = fDriver->AcquireTransaction(nullptr)->ExecuteSQL("select ID, NAME, AT from T", nullptr);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->GetRecordsCount(), 2);
  EXPECT_EQ(rows->GetValue(0, 0).AsInteger(), 1);
  EXPECT_EQ(VarToStr(rows->GetValue(0, 1)), "one");
  EXPECT_EQ(VarToStr(rows->GetValue(0, 2)), "2024-07-15 12:00:00");
  EXPECT_TRUE(rows->GetValue(1, 1).IsEmpty());  // NULL stays empty
  EXPECT_TRUE(rows->GetValue(1, 2).IsEmpty());
  CallLog();

  // With no transaction started, the single statement is wrapped in its own start and commit, and
  // the handle is freed at once.
  EXPECT_FALSE(fDriver->AcquireTransaction(nullptr)->ExecuteSQL("update T set NAME = 'x'", nullptr));
  EXPECT_EQ(CallLog(),
            "CreateTransaction\nStartTransaction\nExecuteSQL update T set NAME = 'x' | nil\nCommitTransactionPhase2\n"
            "FreeTransaction\n");
}

TEST_F(TransactionTest, CellLeftAloneByTheDriverDoesNotRepeatThePreviousRow) {
  // The first row's text lives in the driver's buffer that the second read
  // replaces; a reused cell row would hand that stale pointer on.
  const Ref<IData> rows = Transaction(kScript)->ExecuteSQL("select NAME from T", nullptr);
  ASSERT_EQ(rows->GetRecordsCount(), 2);
  EXPECT_EQ(VarToStr(rows->GetValue(0, 0)), "first");
  // The skipped cell must come out empty, not as "first" from the row before.
  EXPECT_TRUE(rows->GetValue(1, 0).IsEmpty());
}

TEST_F(TransactionTest, ExecuteSQLInsideAStartedTransactionOnlyMovesTheLevel) {
  const Ref<IDataDriverTransaction> t = Transaction(kScript);
  t->Start();
  // The statement raises the level from 1 to 2 and back to 1, so the driver sees neither a start
  // nor a commit around it.
  EXPECT_FALSE(t->ExecuteSQL("update T set NAME = 'x'", nullptr));
  EXPECT_TRUE(t->InTransaction());
  // A failure also just takes the level back to 1. No rollback is sent, and the caller decides
  // what becomes of the outer transaction, which can still be committed.
  const TRaised raised = Raised([&] { t->ExecuteSQL("select bad", nullptr); });
  EXPECT_EQ(raised.Description, "Error executing SQL: select bad\r\nsyntax error at bad");
  EXPECT_EQ(raised.Method, "DataStorage.ExecuteSQL");
  EXPECT_TRUE(t->InTransaction());
  EXPECT_EQ(CallLog(), "StartTransaction\nExecuteSQL update T set NAME = 'x' | nil\nExecuteSQL select bad | nil\n");
  t->Commit();
  EXPECT_EQ(CallLog(), "CommitTransactionPhase2\nFreeTransaction\n");
}

TEST_F(TransactionTest, FailedStatementOnItsOwnIsRolledBack) {
  const Ref<IDataDriverTransaction> t = Transaction(kScript);
  // Here the failing statement opened the outermost level itself, so its error takes the level to
  // 0 and rolls back before the exception leaves.
  EXPECT_THROW(t->ExecuteSQL("select bad", nullptr), EServerError);
  EXPECT_FALSE(t->InTransaction());
  EXPECT_EQ(CallLog(), "StartTransaction\nExecuteSQL select bad | nil\nRollbackTransaction\nFreeTransaction\n");
  EXPECT_EQ(fReleases, 1);
}

TEST_F(TransactionTest, ParametersTravelInListOrderWithTheirCellTypes) {
  const Ref<IDataDriverTransaction> t = Transaction(kScript);
  Ref<IParameters> first = Parameters({{"ID", Variant(5)}, {"NOTHING", Variant()}});
  // A log object serves as a handy interface value; an object cannot be sent to a database and is
  // expected to travel like a null.
  first->Add("SESSION", Variant(Ref<IInterface>(New<FakeLog>().get())));
  t->ExecuteSQL("update T set A = :ID", first, Parameters({{"NAME", Variant("x")}, {"AT", Variant::Null()}}));
  // Each entry shows the name, the cell type number and a third number that is 0 for these
  // parameters. The second list follows the first. An unassigned value keeps a type of its own,
  // 65535, while Null and the object both arrive as 0.
  EXPECT_EQ(CallLog(),
            "StartTransaction\nExecuteSQL update T set A = :ID | ID:3:0 | NOTHING:65535:0 | SESSION:0:0"
            " | NAME:257:0 | AT:0:0\nCommitTransactionPhase2\nFreeTransaction\n");
}

TEST_F(TransactionTest, DateTimesShiftForAStorageInLocalTime) {
  const char* saved = std::getenv("TZ");
  // Copies the text, because a later setenv may invalidate the pointer from getenv. The pointer
  // itself is then used just to tell an unset variable from an empty one.
  const std::string savedTZ = saved ? saved : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // The false marks a storage that keeps local time, so values read from it are converted to UTC.
  const Ref<IDataDriverTransaction> t = Driver(kScript, false)->AcquireTransaction(nullptr);
  const Ref<IData> rows = t->ExecuteSQL("select ID, NAME, AT from T", nullptr);
  // The script holds 12:00 on a July day, when Berlin is two hours ahead of UTC, which gives
  // 10:00.
  EXPECT_EQ(VarToStr(rows->GetValue(0, 2)), "2024-07-15 10:00:00");
  if (saved)
    ::setenv("TZ", savedTZ.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST_F(TransactionTest, ExecuteProcedureWritesOutputsBack) {
  const Ref<IDataDriverTransaction> t = Transaction(kScript);
  Ref<IParameters> parameters = New<TParameters>();
  // The third argument decides whether a value comes back: A, with an empty text, keeps its 1,
  // while B and C are both overwritten with the scripted 42.
  parameters->Add("A", Variant(1), std::string());
  parameters->Add("B", Variant(2), std::string("out"));
  parameters->Add("C", Variant(3), std::string("in"));
  const Ref<IData> rows = t->ExecuteProcedure("P", parameters);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->GetRecordsCount(), 1);
  EXPECT_EQ(parameters->Value("A").AsInteger(), 1);
  EXPECT_EQ(parameters->Value("B").AsInteger(), 42);
  EXPECT_EQ(parameters->Value("C").AsInteger(), 42);
  // The last number of each entry follows that third argument: 0 for the empty text, 1 for "out"
  // and 2 for "in".
  EXPECT_EQ(CallLog(),
            "StartTransaction\nExecuteProcedure P | A:3:0 | B:3:1 | C:3:2\nCommitTransactionPhase2\n"
            "FreeTransaction\n");
  ASSERT_EQ(fLog->Lines.size(), 1u);
  // The line shows B=2 and C=3, the values sent and not the 42 written back, so it has to be
  // composed before the outputs are stored.
  EXPECT_EQ(fLog->Lines[0], "SQL: [S1] \n EXECUTE PROCEDURE P\n  A=1\n  B=2\n  C=3");

  const Ref<IDataDriverTransaction> second = fDriver->AcquireTransaction(nullptr);
  const TRaised raised = Raised([&] { second->ExecuteProcedure("FAILING", nullptr); });
  EXPECT_EQ(raised.Description, "Error executing PROCEDURE: FAILING\r\nno such procedure");
  EXPECT_EQ(raised.Method, "DataStorage.ExecuteProcedure");
  // Clears the entries of the failed procedure, so the next look covers the invalid name alone.
  CallLog();
  const TRaised invalid =
      Raised([&] { fDriver->AcquireTransaction(nullptr)->ExecuteProcedure("P; drop table T", nullptr); });
  EXPECT_EQ(invalid.Description, "Invalid procedure name \"P; drop table T\"");
  // The name is checked before a level is opened, so the handle is created and freed but the
  // driver sees neither a start nor the procedure.
  EXPECT_EQ(CallLog(), "CreateTransaction\nFreeTransaction\n");
}

TEST_F(TransactionTest, SqlLogShowsEachParameterSafely) {
  const std::string long600(600, 'x');
  const uint8_t bytes[] = {1, 2};
  // Names that mean a password are masked whatever their letter case or value type, except that a
  // null is still shown as null. A text of 600 characters is cut to 512. NullDate and a zero date
  // both read as null, while an unassigned value or an object leaves nothing after the equals
  // sign.
  const struct {
    const char* name;
    Variant value;
    std::string shown;
  } cases[] = {
      {"ID", Variant(5), "ID=5"},
      {"password", Variant("hunter2"), "password=**********"},
      {"Pwd", Variant(7), "Pwd=**********"},
      {"PASSWORD", Variant::Null(), "PASSWORD=<null>"},
      {"TEXT", Variant(long600), "TEXT=" + std::string(512, 'x')},
      {"BLOB", Variant::ByteArray(bytes, 2), "BLOB=<value display is not possible>"},
      {"NODATE", Variant::FromDateTime(NullDate), "NODATE=<null>"},
      {"ZERO", Variant::FromDateTime(0), "ZERO=<null>"},
      {"AT", Variant::FromDateTime(EncodeDateTime({2024, 7, 15, 10, 20, 30, 0})), "AT=2024-07-15 10:20:30"},
      {"EMPTY", Variant(), "EMPTY="},
      {"OBJ", Variant(Ref<IInterface>(New<FakeLog>().get())), "OBJ="},
      {"ERR", Variant::Error(3), "ERR=<can not read value>"},
  };
  Driver(kScript);
  for (const auto& c : cases) {
    // Each round needs an empty log and a new transaction, since the statement ends the one it
    // runs in.
    fLog->Lines.clear();
    fDriver->AcquireTransaction(fLog)->ExecuteSQL("update T set X = :X", Parameters({{c.name, c.value}}));
    ASSERT_EQ(fLog->Lines.size(), 1u);
    EXPECT_EQ(fLog->Lines[0], "SQL: [S1] \n update T set X = :X\n  " + c.shown);
  }
}

TEST_F(TransactionTest, SqlLogMasksASecretUnderAnyLaterName) {
  Driver(kScript);
  const Ref<IParameters> parameters = Parameters({{"PWD", Variant("hunter2")}, {"NAME", Variant("bob")}});
  // The parameter became secret when it was added as PWD, and renaming it to P0 must not undo
  // that. The second has a harmless name and is marked explicitly, so both ways of becoming secret
  // are covered.
  parameters->Get(0)->SetName("P0");  // as statement builders rename their parameters
  parameters->Get(1)->SetSecret(true);
  fDriver->AcquireTransaction(fLog)->ExecuteSQL("update T set PWD = :P0, TOKEN = :NAME", parameters);
  ASSERT_EQ(fLog->Lines.size(), 1u);
  EXPECT_EQ(fLog->Lines[0], "SQL: [S1] \n update T set PWD = :P0, TOKEN = :NAME\n  P0=**********\n  NAME=**********");
}

TEST_F(TransactionTest, SqlLogLineOfTheReferenceStatement) {
  const Ref<IDataDriverTransaction> t = Driver(kScript, true, "S")->AcquireTransaction(fLog);
  t->ExecuteSQL("select * from T where ID = :ID", Parameters({{"ID", Variant(5)}}));
  ASSERT_EQ(fLog->Lines.size(), 1u);
  EXPECT_EQ(fLog->Lines[0], "SQL: [S] \n select * from T where ID = :ID\n  ID=5");

  fLog->Lines.clear();
  // Without the Operation level the same statement leaves no line at all. TearDown restores the
  // levels.
  TLog::SetLogLevel({TLogLevel::llError});
  fDriver->AcquireTransaction(fLog)->ExecuteSQL("select * from T where ID = :ID", Parameters({{"ID", Variant(5)}}));
  EXPECT_TRUE(fLog->Lines.empty());
}

TEST_F(TransactionTest, ExecuteDDLRunsWithoutATransactionLevel) {
  const Ref<IDataDriverTransaction> t = Transaction("[DDL]\nFail=drop\nError=object in use\n");
  // DDL goes straight to the driver with no start or commit around it, and it does not end the
  // transaction, so a second statement can follow on the same handle.
  t->ExecuteDDL("create table T (ID integer)", nullptr);
  EXPECT_FALSE(t->InTransaction());
  EXPECT_EQ(CallLog(), "ExecuteDDL create table T (ID integer) | nil\n");
  const TRaised raised = Raised([&] { t->ExecuteDDL("drop table T", nullptr); });
  EXPECT_EQ(raised.Description, "Error executing DDL: drop table T\r\nobject in use");
  EXPECT_EQ(raised.Method, "DataStorage.ExecuteDDL");
  // The failed drop is logged as well, so both statements have a line.
  ASSERT_EQ(fLog->Lines.size(), 2u);
  EXPECT_EQ(fLog->Lines[1], "DDL: [S1] \n drop table T");

  t->ExecuteSQL("update T set A = 1", nullptr);  // a statement on its own ends the transaction
  CallLog();
  const TRaised ended = Raised([&] { t->ExecuteDDL("create table U (ID integer)", nullptr); });
  EXPECT_EQ(ended.Description, "Cannot execute DDL on already commited transaction on S1");
  // The refusal comes before any driver call, because the handle has already been freed.
  EXPECT_EQ(CallLog(), "");
}

TEST_F(TransactionTest, SequenceStatementsFromTheDialect) {
  // Placeholders are filled from the sequence name, wrapped in the dialect's quote character, and
  // from the driver's settings: the storage name for DATABASE, then its user and host.
  const std::string syntax =
      "[Syntax]\nQuotedChar=\"\nSequenceCreate=create sequence ${SEQUENCE} in ${DATABASE}\n"
      "SequenceGrant=grant usage on ${SEQUENCE} to ${USER}@${HOST}\n"
      "SequenceAlterStart=alter sequence ${SEQUENCE} restart with ${START}\nSequenceDrop=drop sequence ${SEQUENCE}\n";
  const Ref<IDataDriverTransaction> t = Transaction(syntax);
  t->SequenceAdd("GEN_ID");
  // An increment of 1 needs no statement of its own, so this call sends the restart alone.
  t->SequenceAlter("GEN_ID", 100, 1);
  t->SequenceDrop("GEN_ID");
  EXPECT_EQ(CallLog(),
            "ExecuteDDL create sequence \"GEN_ID\" in S1 | nil\n"
            "ExecuteDDL grant usage on \"GEN_ID\" to owner@host | nil\n"
            "ExecuteDDL alter sequence \"GEN_ID\" restart with 100 | nil\n"
            "ExecuteDDL drop sequence \"GEN_ID\" | nil\n");

  const TRaised increment = Raised([&] { t->SequenceAlter("GEN_ID", 5, 2); });
  EXPECT_EQ(increment.Description, "Cannot alter sequence increment. Database does not suport it");
  EXPECT_EQ(increment.Method, "DataStorage.SequenceAlter");
  // An increment of 2 needs a template that this dialect lacks. The restart goes out first, so it
  // has already run when the error is raised.
  EXPECT_EQ(CallLog(), "ExecuteDDL alter sequence \"GEN_ID\" restart with 5 | nil\n");

  // A name containing the quote character would end its own quoting, so it is refused before any
  // statement is built.
  EXPECT_THROW(t->SequenceAdd("G\"; drop table T; --"), EServerError);
  EXPECT_EQ(CallLog(), "");

  // A dialect without a grant (its user owns what it creates) sends none.
  const Ref<IDataDriverTransaction> owner = Transaction("[Syntax]\nQuotedChar=\"\nSequenceCreate=create sequence ${SEQUENCE}\n");
  // Discards the entry from acquiring this second transaction. Its driver has replaced the first
  // one in fDriver, but both use the same file, so the log is still found under Path().
  CallLog();
  owner->SequenceAdd("GEN_ID");
  EXPECT_EQ(CallLog(), "ExecuteDDL create sequence \"GEN_ID\" | nil\n");
}

TEST_F(TransactionTest, SequenceStatementsRefuseStorageSettingsThatWouldChangeThem) {
  const std::string syntax =
      "[Syntax]\nQuotedChar=\"\nSequenceCreate=create sequence ${SEQUENCE}\n"
      "SequenceGrant=grant usage on ${SEQUENCE} to ${USER}@'${HOST}'\n";
  // The user goes into the template unquoted, so a space or semicolon would end the name there;
  // the host stands between single quotes, which its own quote would close.
  const struct {
    const char* user;
    const char* host;
    const char* refused;
  } cases[] = {
      {"owner; drop table T", "host", "Invalid storage user name \"owner; drop table T\" for a sequence statement"},
      {"owner", "h' or '1", "Invalid storage host \"h' or '1\" for a sequence statement"},
  };
  for (const auto& c : cases) {
    const Ref<IDataDriverTransaction> t = Driver(syntax, true, "S1", c.user, c.host)->AcquireTransaction(fLog);
    CallLog();
    EXPECT_EQ(Raised([&] { t->SequenceAdd("GEN_ID"); }).Description, c.refused);
    // The create statement uses neither setting and has already been sent when the grant is
    // refused.
    EXPECT_EQ(CallLog(), "ExecuteDDL create sequence \"GEN_ID\" | nil\n") << "the grant never reaches the driver";
  }
}

// What a storage setting holds is never read as a template: the database
// name "x${USER}${START}" goes into the text as it is.
TEST_F(TransactionTest, SequenceStatementsFillTheirTemplatesInOnePass) {
  const std::string syntax =
      "[Syntax]\nQuotedChar=\"\nSequenceCreate=create sequence ${SEQUENCE} in ${DATABASE}\n"
      "SequenceGrant=grant usage on ${SEQUENCE} to ${USER}@'${HOST}'\n"
      "SequenceAlterStart=alter sequence ${SEQUENCE} in ${DATABASE} restart with ${START}\n"
      "SequenceAlterIncrement=alter sequence ${SEQUENCE} at ${HOST} increment by ${INCREMENT}\n";
  const Ref<IDataDriverTransaction> t =
      Driver(syntax, true, "x${USER}${START}", "owner", "h${INCREMENT}")->AcquireTransaction(fLog);
  CallLog();
  t->SequenceAdd("GEN_ID");
  // An increment other than 1 sends two statements, so DATABASE and HOST are both tried in an
  // alter as well. Filling the text again after inserting the database name would turn "x${USER}"
  // into "xowner".
  t->SequenceAlter("GEN_ID", 5, 2);
  // The call log names the driver instance after the database.
  EXPECT_EQ(CallLog(),
            "ExecuteDDL create sequence \"GEN_ID\" in x${USER}${START} | nil(x${USER}${START})\n"
            "ExecuteDDL grant usage on \"GEN_ID\" to owner@'h${INCREMENT}' | nil(x${USER}${START})\n"
            "ExecuteDDL alter sequence \"GEN_ID\" in x${USER}${START} restart with 5 | nil(x${USER}${START})\n"
            "ExecuteDDL alter sequence \"GEN_ID\" at h${INCREMENT} increment by 2 | nil(x${USER}${START})\n");
}

TEST_F(TransactionTest, SequenceStopsAtItsFirstFailure) {
  // No quote character is set in this dialect, and the names are still expected in double quotes.
  const Ref<IDataDriverTransaction> t = Transaction(
      "[Syntax]\nSequenceCreate=create sequence ${SEQUENCE}\nSequenceGrant=grant ${SEQUENCE}\n"
      "SequenceAlterStart=restart ${SEQUENCE} ${START}\nSequenceAlterIncrement=increment ${SEQUENCE} ${INCREMENT}\n"
      "[DDL]\nFail=create\nError=exists\n");
  EXPECT_THROW(t->SequenceAdd("G"), EServerError);
  // The failed create raises at once, so the grant that would follow it is not sent.
  EXPECT_EQ(CallLog(), "ExecuteDDL create sequence \"G\" | nil\n");
  // The transaction is still usable after the failed DDL. An increment of 3 sends the restart
  // first and then the increment, in that order.
  t->SequenceAlter("G", 1, 3);
  EXPECT_EQ(CallLog(), "ExecuteDDL restart \"G\" 1 | nil\nExecuteDDL increment \"G\" 3 | nil\n");
}

}  // namespace
}  // namespace kz
