// What the driver benchmarks share: the table every one of them fills, its
// two point selects, the loops through the server's driver transaction and
// through the driver library alone, and the interleaved rounds that measure
// them against the client library's own loop.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "Common.Parameters.h"
#include "Common.Text.h"
#include "Interleaved.h"
#include "Server.Storage.DataDriver.h"

namespace kz::bench_support {

constexpr int64_t kRows = 10000;
constexpr const char* kSelect = "select ID, NAME, AMOUNT, CREATED from BENCH_ROWS where ID = :ID";
// The client libraries take positional markers only.
constexpr const char* kClientSelect = "select ID, NAME, AMOUNT, CREATED from BENCH_ROWS where ID = ?";

// One row of BENCH_ROWS as the server's record sets hand it out.
struct TBenchRow {
  int64_t ID = 0;
  std::string Name;
  double Amount = 0;
  double Created = 0;
};

// Point selects of rows 1, 2 … kRows, 1 … by primary key through a
// transaction of `driver`, as the server runs them: ExecuteSQL with the
// statement text and a parameter list every time, inside one outer level
// that keeps the database transaction open, as the client loops do.
class TDriverPointSelects {
 public:
  explicit TDriverPointSelects(const Ref<TDataDriver>& driver)
      : fTransaction(driver->AcquireTransaction(nullptr)), fParameters(New<TParameters>()) {
    fTransaction->Start();
    fParameters->Add("ID", Variant(int64_t(0)));
    fIdValue = fParameters->PValue("ID");
  }
  ~TDriverPointSelects() { fTransaction->Commit(); }
  TDriverPointSelects(const TDriverPointSelects&) = delete;
  TDriverPointSelects& operator=(const TDriverPointSelects&) = delete;

  // False when a select returned another row than the one asked for.
  bool Run(int count) {
    for (int i = 0; i < count; ++i) {
      fId = fId % kRows + 1;
      *fIdValue = Variant(fId);
      const Ref<IData> data = fTransaction->ExecuteSQL(kSelect, fParameters);
      fRow.ID = data->GetValue(0, 0).AsInt64();
      fRow.Name = VarToStr(data->GetValue(0, 1));
      fRow.Amount = data->GetValue(0, 2).AsDouble();
      fRow.Created = data->GetValue(0, 3).AsDouble();
      benchmark::DoNotOptimize(fRow);
      if (data->GetRecordsCount() != 1 || fRow.ID != fId) return false;
    }
    return true;
  }

 private:
  Ref<IDataDriverTransaction> fTransaction;
  Ref<IParameters> fParameters;
  Variant* fIdValue = nullptr;
  int64_t fId = 0;
  TBenchRow fRow;
};

// The same point selects through the driver library's exports alone, as
// the server's driver binding calls them but without it: the parameter
// array and the statement text are made once, and each row's cells are
// read as they come. Against the client library it shows what the library
// adds; against TDriverPointSelects, what the server side adds.
class TDriverLibraryPointSelects {
 public:
  explicit TDriverLibraryPointSelects(const Ref<TDataDriver>& driver)
      : fDriver(driver), fExports(driver->Exports()), fHandle(fExports.DataDriverCreateTransaction(driver->Handle())) {
    if (!fHandle || fExports.DataDriverStartTransaction(fHandle) == 0) std::abort();
    fParameter.Name = fName.c_str();
    fParameter.Kind = dpkInput;
    fParameter.Value.Type = dvtInt64;
  }
  ~TDriverLibraryPointSelects() {
    fExports.DataDriverCommitTransactionPhase2(fHandle);
    fExports.DataDriverFreeTransaction(fHandle);
  }
  TDriverLibraryPointSelects(const TDriverLibraryPointSelects&) = delete;
  TDriverLibraryPointSelects& operator=(const TDriverLibraryPointSelects&) = delete;

  // False when a select returned another row than the one asked for, or failed.
  bool Run(int count) {
    for (int i = 0; i < count; ++i) {
      fId = fId % kRows + 1;
      fParameter.Value.AsInt64 = fId;
      TDriverResult info{};
      void* result = fExports.DataDriverExecuteSQL(fHandle, fSql.c_str(), &fParameter, 1, &info);
      if (!result || info.FieldCount != 4) return false;
      TValue cells[4]{};
      int32_t fetched = 0;
      fExports.DataDriverReadSQLResult(result, cells, &fetched);
      fRow.ID = cells[0].AsInt64;
      fRow.Name.assign(cells[1].AsAnsiString.Data, cells[1].AsAnsiString.Size);
      fRow.Amount = cells[2].AsDouble;
      fRow.Created = cells[3].AsDateTime;
      benchmark::DoNotOptimize(fRow);
      fExports.DataDriverFreeSQLResult(result);
      if (fetched != 1 || fRow.ID != fId) return false;
    }
    return true;
  }

 private:
  Ref<TDataDriver> fDriver;
  const TDriverExports& fExports;
  void* fHandle;
  const std::u16string fSql = Utf8ToUtf16(kSelect);
  const std::u16string fName = u"ID";
  TDriverParameter fParameter{};
  int64_t fId = 0;
  struct {
    int64_t ID = 0;
    std::string Name;
    double Amount = 0;
    TDateTimeStamp Created{};
  } fRow;
};

// The driver path against the client library's own loop in one process,
// kRoundSelects selects per round on each side; the ratio is driver /
// client.
template <class DriverRound, class ClientRound>
void CompareInterleaved(benchmark::State& state, DriverRound&& driverRound, ClientRound&& clientRound) {
  constexpr int kRoundSelects = 2000;
  CompareInterleaved(state, {"driver", "client", "a select returned another row"}, kRoundSelects, driverRound,
                     clientRound);
}

}  // namespace kz::bench_support
