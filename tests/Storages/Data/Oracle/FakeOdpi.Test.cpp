// The fake ODPI-C library on its own, called directly: the behaviour the
// driver's tests rely on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FakeOdpi/FakeOdpi.h"

namespace kz::odpi {
namespace {

namespace fake = kz::fakeodpi;

// Reads the calling thread's last failure, so call it on the thread that failed. The text is
// copied by length because the record only points at it.
std::string LastError(const dpiContext* context) {
  dpiErrorInfo info{};
  dpiContext_getError(context, &info);
  return std::string(info.message, info.messageLength);
}

// The journal lines written since a size taken earlier; used to compare a stretch of calls without
// what the fixture wrote before.
std::vector<std::string> LinesFrom(size_t first) {
  std::vector<std::string> journal = fake::Journal();
  // Clamping keeps the start inside the journal if it is shorter than first, for instance after a
  // Reset; the result is then empty.
  return {journal.begin() + static_cast<std::ptrdiff_t>(std::min(first, journal.size())), journal.end()};
}

// The result points at gtrid instead of copying it, so pass a literal or text that outlives the
// dpiXid.
dpiXid Xid(const char* gtrid) { return dpiXid{1000, gtrid, static_cast<uint32_t>(std::strlen(gtrid)), "kzbq", 4}; }

// Gives each test a fresh context and checks afterwards that nothing leaked. A test releases its
// own statements and sessions; the fixture releases the pool and the context.
class FakeOdpi : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because a switch left by an earlier test, such as SetNoClient, would make the
    // creation below fail.
    fake::Reset();
    ASSERT_EQ(dpiContext_createWithParams(5, 1, nullptr, &fContext, &fCreateError), DPI_SUCCESS);
  }
  void TearDown() override {
    // The pool goes before the context, since destroying a context with a live pool records a
    // fault. A test that releases fPool itself has to set it to null or create another pool.
    if (fPool) {
      EXPECT_EQ(dpiPool_release(fPool), DPI_SUCCESS);
    }
    EXPECT_EQ(dpiContext_destroy(fContext), DPI_SUCCESS);
    // Read after the two releases, so faults they cause are reported as well.
    for (const std::string& fault : fake::Faults()) ADD_FAILURE() << fault;
    const fake::TFakeCounts counts = fake::Counts();
    // One sum suffices, as each count should be zero. Open branches are left out: a session
    // released with one leaves it counted until Reset.
    EXPECT_EQ(counts.Contexts + counts.Pools + counts.SessionsInUse + counts.Statements + counts.Variables +
                  counts.Lobs,
              0);
  }

  // Starts from the library's defaults and changes two fields. The default minimum is 1, so
  // maxSessions must be at least 1 or the creation fails.
  void CreatePool(uint32_t maxSessions, dpiPoolGetMode getMode) {
    dpiCommonCreateParams common;
    dpiPoolCreateParams params;
    ASSERT_EQ(dpiContext_initCommonCreateParams(fContext, &common), DPI_SUCCESS);
    ASSERT_EQ(dpiContext_initPoolCreateParams(fContext, &params), DPI_SUCCESS);
    params.maxSessions = maxSessions;
    params.getMode = getMode;
    ASSERT_EQ(dpiPool_create(fContext, "KZ", 2, "pw", 2, "db", 2, &common, &params, &fPool), DPI_SUCCESS)
        << LastError(fContext);
  }
  // On a full pool created with DPI_MODE_POOL_GET_WAIT this blocks the test, so release a session
  // first or acquire on another thread.
  dpiConn* Acquire() {
    dpiConn* conn = nullptr;
    EXPECT_EQ(dpiPool_acquireConnection(fPool, nullptr, 0, nullptr, 0, nullptr, &conn), DPI_SUCCESS);
    return conn;
  }
  dpiStmt* Prepare(dpiConn* conn, const std::string& sql, int scrollable) {
    dpiStmt* stmt = nullptr;
    EXPECT_EQ(dpiConn_prepareStmt(conn, scrollable, sql.data(), static_cast<uint32_t>(sql.size()), nullptr, 0, &stmt),
              DPI_SUCCESS);
    return stmt;
  }

  dpiContext* fContext = nullptr;
  dpiErrorInfo fCreateError{};
  dpiPool* fPool = nullptr;
};

TEST_F(FakeOdpi, PoolCreationJournalsSettingsWithoutPasswordAndNoClientFillsCallersRecord) {
  CreatePool(3, DPI_MODE_POOL_GET_WAIT);
  // The zeroed records show up as (null) encodings, min=1 and stmtCacheSize=20 come from the init
  // calls, and the password "pw" appears only as its length.
  EXPECT_EQ(fake::Journal().back(),
            "dpiPool_create user=KZ password-length=2 connect=db createMode=0 encoding=(null) nencoding=(null) "
            "min=1 max=3 increment=0 homogeneous=1 getMode=0 stmtCacheSize=20");

  // Affects later context creations only; the fixture's context stays usable and is destroyed
  // normally.
  fake::SetNoClient(true);
  dpiContext* context = nullptr;
  dpiErrorInfo info{};
  EXPECT_EQ(dpiContext_createWithParams(5, 1, nullptr, &context, &info), DPI_FAILURE);
  // A missing client library is no database error, so there is no ORA number and the code is 0.
  EXPECT_EQ(info.code, 0);
  EXPECT_STREQ(info.fnName, "dpiContext_createWithParams");
  EXPECT_STREQ(info.action, "load library");
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(std::string(info.message, info.messageLength).rfind("DPI-1047: Cannot locate a 64-bit Oracle Client", 0),
            0u);
  EXPECT_EQ(fake::Journal().back(), "dpiContext_createWithParams 5.1 failed");
}

TEST_F(FakeOdpi, FullPoolMakesWaitingAcquisitionWaitAndNoWaitFail) {
  CreatePool(1, DPI_MODE_POOL_GET_WAIT);
  dpiConn* first = Acquire();
  dpiConn* second = nullptr;
  // The acquisition has to run on a second thread, because it sleeps until this one releases the
  // only session.
  std::thread waiter([&] { dpiPool_acquireConnection(fPool, nullptr, 0, nullptr, 0, nullptr, &second); });
  // Bounds the polling, so that an acquisition that never waits shows as a failed expectation
  // below and not as an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fake::Counts().WaitingAcquisitions == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(fake::Counts().WaitingAcquisitions, 1);
  EXPECT_EQ(second, nullptr);
  // Frees the one session and wakes the waiter, which takes it over; SessionsInUse is therefore 1
  // again below.
  ASSERT_EQ(dpiConn_release(first), DPI_SUCCESS);
  // Only after the join may second be read as the waiter's result.
  waiter.join();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(fake::Counts().WaitingAcquisitions, 0);
  EXPECT_EQ(fake::Counts().SessionsInUse, 1);
  EXPECT_EQ(dpiConn_release(second), DPI_SUCCESS);
  // fPool is left dangling here, but the next CreatePool overwrites it before TearDown looks at
  // it.
  EXPECT_EQ(dpiPool_release(fPool), DPI_SUCCESS);

  // Mode 1 is not the waiting mode, so a full pool fails at once.
  CreatePool(1, 1);
  dpiConn* only = Acquire();
  dpiConn* none = nullptr;
  EXPECT_EQ(dpiPool_acquireConnection(fPool, nullptr, 0, nullptr, 0, nullptr, &none), DPI_FAILURE);
  EXPECT_EQ(LastError(fContext), "ORA-24418: Cannot open further sessions.");
  EXPECT_EQ(dpiConn_release(only), DPI_SUCCESS);
}

TEST_F(FakeOdpi, ScriptedQueryScrollsFetchesAndReadsValues) {
  fake::TFakeStatement query;
  // The 10 reads back as the precision and the final false as nullOk 0 in the checks below.
  query.Columns = {{"ID", DPI_ORACLE_TYPE_NUMBER, DPI_NATIVE_TYPE_INT64, 0, 0, 10, 0, 0, false},
                   {"NOTE", DPI_ORACLE_TYPE_CLOB, DPI_NATIVE_TYPE_LOB}};
  // Three cases in three rows: a LOB whose 5 characters take 6 bytes, an explicit null, and a row
  // with no value for NOTE.
  query.Rows = {{fake::TFakeValue::Int64(1), fake::TFakeValue::Lob("h\xC3\xA9llo")},
                {fake::TFakeValue::Int64(2), fake::TFakeValue::Null()},
                {fake::TFakeValue::Int64(3)}};
  // Has to precede Prepare, which copies the script registered for exactly this text.
  fake::Script("select ID, NOTE from T", query);
  CreatePool(2, DPI_MODE_POOL_GET_WAIT);
  dpiConn* conn = Acquire();
  dpiStmt* stmt = Prepare(conn, "select ID, NOTE from T", 1);
  uint32_t columns = 0;
  ASSERT_EQ(dpiStmt_execute(stmt, DPI_MODE_EXEC_DEFAULT, &columns), DPI_SUCCESS);
  EXPECT_EQ(columns, 2u);
  dpiQueryInfo info;
  ASSERT_EQ(dpiStmt_getQueryInfo(stmt, 1, &info), DPI_SUCCESS);
  EXPECT_EQ(std::string(info.name, info.nameLength), "ID");
  EXPECT_EQ(info.typeInfo.precision, 10);
  EXPECT_EQ(info.nullOk, 0);

  dpiDataBuffer position;
  uint32_t length = 0;
  // With 3 rows the last is index 2, so the 1-based position becomes 3 without a fetch.
  ASSERT_EQ(dpiStmt_scroll(stmt, DPI_MODE_FETCH_LAST, 0, 0), DPI_SUCCESS);
  ASSERT_EQ(dpiStmt_getOciAttr(stmt, DPI_OCI_ATTR_CURRENT_POSITION, &position, &length), DPI_SUCCESS);
  EXPECT_EQ(position.asUint32, 3u);
  EXPECT_EQ(length, 4u);
  // Scrolling to the first row makes the next fetch return row 1 and not row 2.
  ASSERT_EQ(dpiStmt_scroll(stmt, DPI_MODE_FETCH_FIRST, 0, 0), DPI_SUCCESS);

  int found = 0;
  uint32_t index = 0;
  dpiNativeTypeNum type = 0;
  dpiData* data = nullptr;
  ASSERT_EQ(dpiStmt_fetch(stmt, &found, &index), DPI_SUCCESS);
  ASSERT_EQ(found, 1);
  ASSERT_EQ(dpiStmt_getQueryValue(stmt, 1, &type, &data), DPI_SUCCESS);
  EXPECT_EQ(type, DPI_NATIVE_TYPE_INT64);
  EXPECT_EQ(data->value.asInt64, 1);
  ASSERT_EQ(dpiStmt_getQueryValue(stmt, 2, &type, &data), DPI_SUCCESS);
  ASSERT_EQ(type, DPI_NATIVE_TYPE_LOB);
  uint64_t chars = 0, bytes = 0;
  ASSERT_EQ(dpiLob_getSize(data->value.asLOB, &chars), DPI_SUCCESS);
  EXPECT_EQ(chars, 5u);
  ASSERT_EQ(dpiLob_getBufferSize(data->value.asLOB, chars, &bytes), DPI_SUCCESS);
  // Four bytes are allowed for each of the 5 characters, whatever the content needs.
  EXPECT_EQ(bytes, 20u);
  std::string text(bytes, '\0');
  // Offset and amount count characters: 3 from the 2nd are the two-byte é and two l, which makes 4
  // bytes.
  ASSERT_EQ(dpiLob_readBytes(data->value.asLOB, 2, 3, text.data(), &bytes), DPI_SUCCESS);
  EXPECT_EQ(text.substr(0, bytes), "\xC3\xA9ll");
  EXPECT_EQ(fake::Counts().Lobs, 1);

  ASSERT_EQ(dpiStmt_fetch(stmt, &found, &index), DPI_SUCCESS);
  EXPECT_EQ(fake::Counts().Lobs, 0);  // the row's LOB went with the row
  ASSERT_EQ(dpiStmt_getQueryValue(stmt, 2, &type, &data), DPI_SUCCESS);
  EXPECT_EQ(data->isNull, 1);
  ASSERT_EQ(dpiStmt_fetch(stmt, &found, &index), DPI_SUCCESS);
  ASSERT_EQ(dpiStmt_getQueryValue(stmt, 2, &type, &data), DPI_SUCCESS);
  EXPECT_EQ(data->isNull, 1);  // a row shorter than the columns
  // The fourth fetch of three rows succeeds with found 0; running out of rows is not an error.
  ASSERT_EQ(dpiStmt_fetch(stmt, &found, &index), DPI_SUCCESS);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(dpiStmt_release(stmt), DPI_SUCCESS);

  dpiStmt* forward = Prepare(conn, "select ID, NOTE from T", 0);
  ASSERT_EQ(dpiStmt_execute(forward, DPI_MODE_EXEC_DEFAULT, &columns), DPI_SUCCESS);
  EXPECT_EQ(dpiStmt_scroll(forward, DPI_MODE_FETCH_LAST, 0, 0), DPI_FAILURE);
  dpiErrorInfo error{};
  dpiContext_getError(fContext, &error);
  EXPECT_EQ(error.code, 24391);
  // dpiContext_getError writes no journal line, so the failed scroll is still the last one.
  EXPECT_EQ(fake::Journal().back(), "dpiStmt_scroll mode=8 offset=0 failed");
  EXPECT_EQ(dpiStmt_release(forward), DPI_SUCCESS);
  EXPECT_EQ(dpiConn_release(conn), DPI_SUCCESS);
}

TEST_F(FakeOdpi, ExecuteJournalsBoundValuesAndWritesPlSqlOutputs) {
  fake::TFakeStatement call;
  // N and L are bound in lower case below, so these outputs arrive only because names match
  // regardless of case.
  call.Outputs = {{"N", fake::TFakeValue::Int64(42)},
                  {"t", fake::TFakeValue::Text("out")},
                  {"L", fake::TFakeValue::Lob("lob out")}};
  fake::Script("begin p(:n, :t, :l); end;", call);
  CreatePool(1, DPI_MODE_POOL_GET_WAIT);
  dpiConn* conn = Acquire();
  dpiStmt* stmt = Prepare(conn, "begin p(:n, :t, :l); end;", 0);
  dpiStmtInfo info;
  ASSERT_EQ(dpiStmt_getInfo(stmt, &info), DPI_SUCCESS);
  EXPECT_EQ(info.isPLSQL, 1);

  // One variable per native type: fill writes the input as a driver would, and bound is the
  // journal line expected for it.
  const struct {
    const char* name;
    dpiOracleTypeNum oracleType;
    dpiNativeTypeNum nativeType;
    void (*fill)(dpiVar*, dpiData*);
    const char* bound;
  } cases[] = {
      {"n", DPI_ORACLE_TYPE_NUMBER, DPI_NATIVE_TYPE_INT64, [](dpiVar*, dpiData* d) { d->isNull = 0; d->value.asInt64 = -7; },
       "bound n=int64:-7"},
      {"t", DPI_ORACLE_TYPE_VARCHAR, DPI_NATIVE_TYPE_BYTES, [](dpiVar* v, dpiData*) { dpiVar_setFromBytes(v, 0, "in", 2); },
       "bound t=bytes:in"},
      {"l", DPI_ORACLE_TYPE_BLOB, DPI_NATIVE_TYPE_LOB,
       [](dpiVar*, dpiData* d) { d->isNull = 0; dpiLob_setFromBytes(d->value.asLOB, "lob in", 6); }, "bound l=lob:lob in"},
      {"d", DPI_ORACLE_TYPE_NATIVE_DOUBLE, DPI_NATIVE_TYPE_DOUBLE, [](dpiVar*, dpiData* d) { d->isNull = 0; d->value.asDouble = 0.1; },
       "bound d=double:0.1"},
      {"f", DPI_ORACLE_TYPE_NATIVE_FLOAT, DPI_NATIVE_TYPE_FLOAT, [](dpiVar*, dpiData* d) { d->isNull = 0; d->value.asFloat = 0.1f; },
       "bound f=float:0.1"},
      {"s", DPI_ORACLE_TYPE_TIMESTAMP, DPI_NATIVE_TYPE_TIMESTAMP,
       [](dpiVar*, dpiData* d) { d->isNull = 0; d->value.asTimestamp = {5, 1, 2, 3, 4, 5, 6, 1, 0}; },
       "bound s=timestamp:0005-01-02 03:04:05.000000006"},
      {"z", DPI_ORACLE_TYPE_VARCHAR, DPI_NATIVE_TYPE_BYTES, [](dpiVar*, dpiData*) {}, "bound z=null"},
  };
  std::vector<dpiData*> data;
  // Bound values follow the execute line in the order of binding, so expected grows inside the
  // loop.
  std::vector<std::string> expected = {"dpiStmt_execute mode=0"};
  for (const auto& c : cases) {
    dpiVar* var = nullptr;
    data.push_back(nullptr);
    // One element with room for 8 bytes. The address of data.back() is used only during the call,
    // so later growth of the vector does no harm.
    ASSERT_EQ(dpiConn_newVar(conn, c.oracleType, c.nativeType, 1, 8, 1, 0, nullptr, &var, &data.back()), DPI_SUCCESS);
    c.fill(var, data.back());
    ASSERT_EQ(dpiStmt_bindByName(stmt, c.name, 1, var), DPI_SUCCESS);
    EXPECT_EQ(dpiVar_release(var), DPI_SUCCESS);  // the statement keeps it
    expected.push_back(c.bound);
  }
  const size_t start = fake::Journal().size();
  ASSERT_EQ(dpiStmt_execute(stmt, DPI_MODE_EXEC_DEFAULT, nullptr), DPI_SUCCESS);
  EXPECT_EQ(LinesFrom(start), expected);

  // Outputs land in the same elements the inputs were written to, so the pointers from
  // dpiConn_newVar show them after the execute.
  EXPECT_EQ(data[0]->value.asInt64, 42);
  EXPECT_EQ(std::string(data[1]->value.asBytes.ptr, data[1]->value.asBytes.length), "out");
  uint64_t size = 0;
  ASSERT_EQ(dpiLob_getSize(data[2]->value.asLOB, &size), DPI_SUCCESS);
  // The variable is a BLOB, so the size counts the 7 bytes of "lob out".
  EXPECT_EQ(size, 7u);
  // All seven survive their release above because the statement still holds a reference to each.
  EXPECT_EQ(fake::Counts().Variables, 7);
  EXPECT_EQ(dpiStmt_release(stmt), DPI_SUCCESS);
  EXPECT_EQ(fake::Counts().Variables, 0);
  EXPECT_EQ(dpiConn_release(conn), DPI_SUCCESS);
}

TEST_F(FakeOdpi, BranchCallsAreJournaledAndFollowTheBranchState) {
  CreatePool(1, DPI_MODE_POOL_GET_WAIT);
  dpiConn* conn = Acquire();
  const size_t start = fake::Journal().size();
  dpiXid xid = Xid("kzt-1.ab");
  int commitNeeded = -1;
  EXPECT_EQ(dpiConn_tpcBegin(conn, &xid, 60, 1), DPI_SUCCESS);
  EXPECT_EQ(dpiConn_tpcBegin(conn, &xid, 60, 1), DPI_FAILURE);
  EXPECT_EQ(fake::Counts().OpenBranches, 1);
  // A two-phase commit needs a prepared branch, a one-phase commit an open one, so the wrong kind
  // fails in either state and leaves the branch as it was.
  EXPECT_EQ(dpiConn_tpcCommit(conn, &xid, 0), DPI_FAILURE);  // not prepared
  EXPECT_EQ(dpiConn_tpcPrepare(conn, &xid, &commitNeeded), DPI_SUCCESS);
  EXPECT_EQ(commitNeeded, 1);
  EXPECT_EQ(dpiConn_tpcCommit(conn, &xid, 1), DPI_FAILURE);  // prepared already
  EXPECT_EQ(dpiConn_tpcCommit(conn, &xid, 0), DPI_SUCCESS);
  EXPECT_EQ(dpiConn_tpcRollback(conn, &xid), DPI_FAILURE);
  EXPECT_EQ(LastError(fContext), "ORA-24756: transaction does not exist");
  // Session numbers run on from test to test, so the number is cut out of the acquisition's line
  // just before start.
  const std::string s = "session=" + fake::Journal()[start - 1].substr(fake::Journal()[start - 1].find('=') + 1);
  EXPECT_EQ(LinesFrom(start), (std::vector<std::string>{
                                  "dpiConn_tpcBegin " + s + " format=1000 gtrid=kzt-1.ab bqual=kzbq timeout=60 flags=1",
                                  "dpiConn_tpcBegin " + s + " format=1000 gtrid=kzt-1.ab bqual=kzbq timeout=60 flags=1 failed",
                                  "dpiConn_tpcCommit " + s + " gtrid=kzt-1.ab onePhase=0 failed",
                                  "dpiConn_tpcPrepare " + s + " gtrid=kzt-1.ab",
                                  "dpiConn_tpcCommit " + s + " gtrid=kzt-1.ab onePhase=1 failed",
                                  "dpiConn_tpcCommit " + s + " gtrid=kzt-1.ab onePhase=0",
                                  "dpiConn_tpcRollback " + s + " gtrid=kzt-1.ab failed",
                              }));
  EXPECT_EQ(fake::Counts().OpenBranches, 0);

  // Now prepare itself ends the branch: nothing is left to commit, and the session can begin the
  // same xid again.
  fake::SetCommitNeeded(false);
  EXPECT_EQ(dpiConn_tpcBegin(conn, &xid, 60, 1), DPI_SUCCESS);
  EXPECT_EQ(dpiConn_tpcPrepare(conn, &xid, &commitNeeded), DPI_SUCCESS);
  EXPECT_EQ(commitNeeded, 0);
  EXPECT_EQ(fake::Counts().OpenBranches, 0);

  EXPECT_EQ(dpiConn_tpcBegin(conn, &xid, 60, 1), DPI_SUCCESS);
  EXPECT_EQ(dpiConn_release(conn), DPI_SUCCESS);
  EXPECT_EQ(fake::Counts().OpenBranches, 1);  // the database keeps it
  fake::Reset();
  EXPECT_EQ(fake::Counts().OpenBranches, 0);
}

TEST_F(FakeOdpi, FailNextFailsTheNamedCallOnceWithItsErrorInfo) {
  CreatePool(1, DPI_MODE_POOL_GET_WAIT);
  dpiConn* conn = Acquire();
  // Empty function and action are filled in with the failing call's name and "fake", as the first
  // expectError checks.
  fake::FailNext("dpiConn_prepareStmt", {942, "", "", "ORA-00942: table or view does not exist"});
  fake::FailNext("dpiConn_prepareStmt", {1, "dpiStmt_execute", "execute", "second"});
  dpiStmt* stmt = nullptr;
  EXPECT_EQ(dpiConn_prepareStmt(conn, 0, "select 1", 8, nullptr, 0, &stmt), DPI_FAILURE);
  // The line starts with a session number that varies, so the comparison begins at " scrollable".
  const std::string line = fake::Journal().back();
  EXPECT_EQ(line.substr(line.find(" scrollable")), " scrollable=0 sql=select 1 failed");
  const auto expectError = [&](int32_t code, const char* function, const char* action, const char* message) {
    dpiErrorInfo info{};
    dpiContext_getError(fContext, &info);
    EXPECT_EQ(info.code, code);
    EXPECT_STREQ(info.fnName, function);
    EXPECT_STREQ(info.action, action);
    EXPECT_EQ(std::string(info.message, info.messageLength), message);
    EXPECT_STREQ(info.encoding, "UTF-8");
  };
  expectError(942, "dpiConn_prepareStmt", "fake", "ORA-00942: table or view does not exist");
  EXPECT_EQ(dpiConn_prepareStmt(conn, 0, "select 1", 8, nullptr, 0, &stmt), DPI_FAILURE);
  expectError(1, "dpiStmt_execute", "execute", "second");
  // Both scheduled failures are used up, so the third call goes through.
  EXPECT_EQ(dpiConn_prepareStmt(conn, 0, "select 1", 8, nullptr, 0, &stmt), DPI_SUCCESS);
  EXPECT_EQ(dpiStmt_release(stmt), DPI_SUCCESS);
  EXPECT_EQ(dpiConn_release(conn), DPI_SUCCESS);
}

TEST_F(FakeOdpi, ReleasedHandlesFailAndAreFaults) {
  CreatePool(1, DPI_MODE_POOL_GET_WAIT);
  dpiConn* conn = Acquire();
  dpiStmt* stmt = Prepare(conn, "delete from T", 0);
  ASSERT_EQ(dpiStmt_release(stmt), DPI_SUCCESS);
  // The released pointer serves only as a key to look up and is not dereferenced.
  EXPECT_EQ(dpiStmt_execute(stmt, DPI_MODE_EXEC_DEFAULT, nullptr), DPI_FAILURE);
  EXPECT_EQ(LastError(fContext), "DPI-1002: invalid dpiStmt handle");
  ASSERT_EQ(dpiConn_release(conn), DPI_SUCCESS);
  EXPECT_EQ(dpiConn_release(conn), DPI_FAILURE);
  EXPECT_EQ(fake::Faults(), (std::vector<std::string>{"dpiStmt_execute: invalid dpiStmt handle",
                                                      "dpiConn_release: invalid dpiConn handle"}));

  // Drops the two expected faults, which TearDown would report; the pool survives a Reset and
  // still hands out a session.
  fake::Reset();
  conn = Acquire();
  EXPECT_EQ(dpiPool_release(fPool), DPI_SUCCESS);
  // Keeps TearDown from releasing the pool a second time.
  fPool = nullptr;
  EXPECT_EQ(fake::Faults(), std::vector<std::string>{"pool released with 1 sessions in use"});
  EXPECT_EQ(dpiConn_release(conn), DPI_SUCCESS);  // a session may outlive its pool
  // Clears the provoked fault before TearDown turns it into a failure.
  fake::Reset();
}

}  // namespace
}  // namespace kz::odpi
