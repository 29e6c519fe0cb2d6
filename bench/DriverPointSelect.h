// What the driver benchmarks share: the table every one of them fills, its
// two point selects, and the loop through the server's driver transaction
// that each measures against its client library's own loop.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "Common.Parameters.h"
#include "Server.Storage.DataDriver.h"

namespace kz::bench_support {

constexpr int64_t kRows = 10000;
constexpr const char* kSelect = "select ID, NAME, AMOUNT, CREATED from BENCH_ROWS where ID = :ID";
// The client libraries take positional markers only.
constexpr const char* kClientSelect = "select ID, NAME, AMOUNT, CREATED from BENCH_ROWS where ID = ?";

// Rows 1, 2 … kRows, 1 … by primary key through a transaction of `driver`:
// prepare, execute and fetch every iteration, inside one outer level that
// keeps the database transaction open, as the client loops do.
inline void PointSelectThroughTransaction(benchmark::State& state, const Ref<TDataDriver>& driver) {
  const Ref<IDataDriverTransaction> transaction = driver->AcquireTransaction(nullptr);
  transaction->Start();
  const Ref<IParameters> parameters = New<TParameters>();
  parameters->Add("ID", Variant(int64_t(0)));
  Variant* idValue = parameters->PValue("ID");
  int64_t id = 0;
  struct {
    int64_t ID = 0;
    std::string Name;
    double Amount = 0;
    double Created = 0;
  } row;
  for (auto _ : state) {
    id = id % kRows + 1;
    *idValue = Variant(id);
    const Ref<IData> data = transaction->ExecuteSQL(kSelect, parameters);
    row.ID = data->GetValue(0, 0).AsInt64();
    row.Name = VarToStr(data->GetValue(0, 1));
    row.Amount = data->GetValue(0, 2).AsDouble();
    row.Created = data->GetValue(0, 3).AsDouble();
    benchmark::DoNotOptimize(row);
    if (data->GetRecordsCount() != 1 || row.ID != id) {
      state.SkipWithError("the driver returned another row");
      break;
    }
  }
  transaction->Commit();
  state.SetItemsProcessed(state.iterations());
}

}  // namespace kz::bench_support
