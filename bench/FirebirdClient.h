// What the benchmarks that run libfbclient directly share: failing on a
// status vector, host buffers for an XSQLDA, one statement prepared once
// in an open transaction, and the point select of one row of the
// 4-column BENCH_ROWS layout by its 64-bit ID. Benchmark-only; an object is
// used by one thread.
#pragma once

#include <benchmark/benchmark.h>
#include <ibase.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace kz::bench_support {

[[noreturn]] inline void Fail(const char* what, const ISC_STATUS* status) {
  std::fprintf(stderr, "%s failed:", what);
  char text[512];
  const ISC_STATUS* cursor = status;
  while (fb_interpret(text, sizeof text, &cursor)) std::fprintf(stderr, " %s", text);
  std::fprintf(stderr, "\n");
  std::abort();
}

// Every client call returns its status vector's error code, 0 on success.
inline void Check(const char* what, ISC_STATUS result, const ISC_STATUS* status) {
  if (result) Fail(what, status);
}

// An XSQLDA of n variables, with a host buffer and null indicator for each
// variable sized from its description.
class TSqlDescriptors {
 public:
  explicit TSqlDescriptors(short n) : fStorage(XSQLDA_LENGTH(n)) {
    fArea = reinterpret_cast<XSQLDA*>(fStorage.data());
    fArea->version = SQLDA_VERSION1;
    fArea->sqln = n;
  }
  XSQLDA* Area() noexcept { return fArea; }
  XSQLVAR& Var(int i) noexcept { return fArea->sqlvar[i]; }
  // After a fetch: a nullable column's null flag.
  bool IsNull(int i) const noexcept {
    const XSQLVAR& var = fArea->sqlvar[i];
    return (var.sqltype & 1) != 0 && *var.sqlind == -1;
  }
  // After describe: gives every variable its host buffer.
  void Bind() {
    fBuffers.resize(fArea->sqld);
    fIndicators.assign(fArea->sqld, 0);
    for (int i = 0; i < fArea->sqld; ++i) {
      XSQLVAR& var = fArea->sqlvar[i];
      const size_t size = (var.sqltype & ~1) == SQL_VARYING ? var.sqllen + sizeof(short) : var.sqllen;
      fBuffers[i].assign(size, 0);
      var.sqldata = fBuffers[i].data();
      var.sqlind = &fIndicators[i];
    }
  }

 private:
  std::vector<char> fStorage;
  XSQLDA* fArea;
  std::vector<std::vector<char>> fBuffers;
  std::vector<short> fIndicators;
};

struct TRowValues {
  int64_t ID = 0;
  std::string Name;
  double Amount = 0;
  std::tm Created{};
};

// One statement straight through the client library, as a program that
// knows its statement would run it: prepared and described once, then only
// bound (one 64-bit marker), executed and fetched, in one open transaction
// of the kind the driver starts (read committed, record versions, waiting),
// so that the database does the same work for both sides.
class TClientStatement {
 public:
  TClientStatement(const TClientStatement&) = delete;
  TClientStatement& operator=(const TClientStatement&) = delete;

 protected:
  TClientStatement(isc_db_handle* attachment, const char* sql, short columns) : fOut(columns), fIn(1) {
    static const char kDriverTransaction[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                              isc_tpb_rec_version, isc_tpb_wait};
    Check("isc_start_transaction",
          isc_start_transaction(fStatus, &fTransaction, 1, attachment, sizeof kDriverTransaction, kDriverTransaction),
          fStatus);
    Check("allocate", isc_dsql_allocate_statement(fStatus, attachment, &fStatement), fStatus);
    Check("prepare", isc_dsql_prepare(fStatus, &fTransaction, &fStatement, 0, sql, SQL_DIALECT_V6, nullptr), fStatus);
    Check("describe", isc_dsql_describe(fStatus, &fStatement, SQLDA_VERSION1, fOut.Area()), fStatus);
    fOut.Bind();
    Check("describe bind", isc_dsql_describe_bind(fStatus, &fStatement, SQLDA_VERSION1, fIn.Area()), fStatus);
    fIn.Bind();
  }
  ~TClientStatement() {
    Check("free", isc_dsql_free_statement(fStatus, &fStatement, DSQL_drop), fStatus);
    Check("commit", isc_commit_transaction(fStatus, &fTransaction), fStatus);
  }

  // Runs the statement with `marker` and calls `row` after each fetch;
  // the number of rows.
  template <class Row>
  int Fetch(int64_t marker, Row&& row) {
    std::memcpy(fIn.Var(0).sqldata, &marker, sizeof marker);
    return Run(row);
  }
  // The same with a text marker no longer than the marker's column.
  template <class Row>
  int Fetch(const std::string& marker, Row&& row) {
    XSQLVAR& var = fIn.Var(0);
    var.sqltype = SQL_TEXT;
    var.sqllen = static_cast<short>(marker.size());
    std::memcpy(var.sqldata, marker.data(), marker.size());
    return Run(row);
  }

 private:
  template <class Row>
  int Run(Row& row) {
    Check("execute", isc_dsql_execute(fStatus, &fTransaction, &fStatement, SQLDA_VERSION1, fIn.Area()), fStatus);
    int rows = 0;
    ISC_STATUS fetched;
    while ((fetched = isc_dsql_fetch(fStatus, &fStatement, SQLDA_VERSION1, fOut.Area())) == 0) {
      ++rows;
      row();
    }
    if (fetched != 100) Fail("fetch", fStatus);
    Check("close", isc_dsql_free_statement(fStatus, &fStatement, DSQL_close), fStatus);
    return rows;
  }

 protected:
  ISC_STATUS_ARRAY fStatus{};
  isc_tr_handle fTransaction = 0;
  isc_stmt_handle fStatement = 0;
  TSqlDescriptors fOut;
  TSqlDescriptors fIn;
};

// An attachment of user SYSDBA to the database file at `path`, opened by
// the embedded engine, with UTF8 as the connection's character set.
inline isc_db_handle AttachEmbedded(const std::string& path) {
  std::string dpb{static_cast<char>(isc_dpb_version1)};
  for (const auto& [tag, value] : {std::pair<char, std::string>{isc_dpb_user_name, "SYSDBA"},
                                   std::pair<char, std::string>{isc_dpb_lc_ctype, "UTF8"}}) {
    dpb += tag;
    dpb += static_cast<char>(value.size());
    dpb += value;
  }
  ISC_STATUS_ARRAY status;
  isc_db_handle attachment = 0;
  if (isc_attach_database(status, 0, path.c_str(), &attachment, static_cast<short>(dpb.size()), dpb.data()))
    Fail("isc_attach_database", status);
  return attachment;
}

// One row of BENCH_ROWS by its ID through `sql` (its one marker the ID, its
// columns ID, NAME, AMOUNT and CREATED), every column's null flag and value
// read.
class TFirebirdPointSelect : TClientStatement {
 public:
  TFirebirdPointSelect(isc_db_handle* attachment, const char* sql) : TClientStatement(attachment, sql, 4) {}

  // False unless exactly the row asked for came back.
  bool Select(int64_t id) {
    const int rows = Fetch(id, [this] {
      fRow = TRowValues{};
      if (!fOut.IsNull(0)) std::memcpy(&fRow.ID, fOut.Var(0).sqldata, sizeof fRow.ID);
      if (!fOut.IsNull(1)) {
        short length;
        std::memcpy(&length, fOut.Var(1).sqldata, sizeof length);
        fRow.Name.assign(fOut.Var(1).sqldata + sizeof length, length);
      }
      if (!fOut.IsNull(2)) std::memcpy(&fRow.Amount, fOut.Var(2).sqldata, sizeof fRow.Amount);
      if (!fOut.IsNull(3)) {
        ISC_TIMESTAMP created;
        std::memcpy(&created, fOut.Var(3).sqldata, sizeof created);
        isc_decode_timestamp(&created, &fRow.Created);
      }
      benchmark::DoNotOptimize(fRow);
    });
    return rows == 1 && fRow.ID == id;
  }

 private:
  TRowValues fRow;
};

}  // namespace kz::bench_support
