// The record service's reads as the driver benchmarks run them on each
// database: RecordRead by ID over the 4-column BENCH_ROWS, and RecordsRead
// of the first rows of the 10-column BENCH_WIDE (kWideRows rows), whose
// columns kWideColumns lists, at each size of kReadSizes. Each call builds its query from the class, runs it through the
// storage's pool and returns record sets, as a session's read does, in one
// started server transaction of the root session. The tables are the
// benchmark's own, made and filled before this is built.
// Benchmark-only; one thread.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Common.Condition.h"
#include "Common.Parameters.h"
#include "DriverPointSelect.h"
#include "Server.Service.Data.h"
#include "ServiceTestServer.h"

namespace kz::bench_support {

// What a client does with a column's value: keep an integer, a text, a
// floating-point number or a time stamp.
enum class TColumnKind { Integer, Text, Real, Stamp };

struct TWideColumn {
  const char* Name;
  TColumnKind Kind;
};

// BENCH_WIDE: the columns of BENCH_ROWS and six more of the same kinds,
// filled from BENCH_ROWS row by row.
inline constexpr TWideColumn kWideColumns[] = {
    {"ID", TColumnKind::Integer},    {"NAME", TColumnKind::Text}, {"AMOUNT", TColumnKind::Real},
    {"CREATED", TColumnKind::Stamp}, {"CODE", TColumnKind::Text}, {"QUANTITY", TColumnKind::Integer},
    {"PRICE", TColumnKind::Real},    {"NOTE", TColumnKind::Text}, {"UPDATED", TColumnKind::Stamp},
    {"STATE", TColumnKind::Integer},
};
inline constexpr int kWideColumnCount = static_cast<int>(std::size(kWideColumns));
// The rows of BENCH_WIDE, and the sizes of the RecordsRead benchmarks:
// the 1,000 rows and up to the whole table, so that growth shows.
inline constexpr int32_t kWideRows = 1'000'000;
// The reads of one round of a size: rounds of about 20,000 rows.
inline constexpr int RoundReadsFor(int64_t rows) { return rows >= 20000 ? 1 : static_cast<int>(20000 / rows); }

// "ID, NAME, ..." of BENCH_WIDE.
inline std::string WideColumnList() {
  std::string list;
  for (const TWideColumn& column : kWideColumns) list += std::string(list.empty() ? "" : ", ") + column.Name;
  return list;
}

// The column types of one database's dialect, for BENCH_WIDE.
struct TWideColumnTypes {
  const char* Key;  // of ID
  const char* Integer;
  const char* Text;
  const char* Real;
  const char* Stamp;
};

// "create table BENCH_WIDE (ID <key>, NAME <text>, ...)".
inline std::string WideCreateTable(const TWideColumnTypes& types) {
  std::string create = "create table BENCH_WIDE (";
  for (const TWideColumn& column : kWideColumns) {
    const bool key = column.Name == std::string_view("ID");
    const char* type = column.Kind == TColumnKind::Integer ? (key ? types.Key : types.Integer)
                       : column.Kind == TColumnKind::Text  ? types.Text
                       : column.Kind == TColumnKind::Real  ? types.Real
                                                           : types.Stamp;
    create += std::string(key ? "" : ", ") + column.Name + " " + type;
  }
  return create + ")";
}

// The rows 1 to the marker's value of BENCH_WIDE through a positional
// marker, as the client loops prepare it.
inline std::string WideRangeSelect() { return "select " + WideColumnList() + " from BENCH_WIDE where ID <= ?"; }

// One row as a client keeps it: a value per column, in the slot of its kind.
struct TWideRow {
  int64_t Integers[kWideColumnCount] = {};
  double Reals[kWideColumnCount] = {};
  std::string Texts[kWideColumnCount];
};

// The field type of a BENCH_WIDE column in a class definition.
inline TDataClassField::DataType DataTypeOf(const TWideColumn& column) {
  using enum TDataClassField::DataType;
  switch (column.Kind) {
    case TColumnKind::Integer:
      return column.Name == std::string_view("ID") ? dtLargeint : dtInteger;
    case TColumnKind::Text:
      return dtVarString;
    case TColumnKind::Real:
      return dtDouble;
    case TColumnKind::Stamp:
      return dtDateTime;
  }
  return dtVarString;
}

// Keeps the first columns of record `row` of a record set as a client does,
// each in the slot of the kind `columns` gives it. A text is copied into the
// kept string, as the client loops copy theirs out of their buffers.
inline void TakeRow(IData& data, int32_t row, const TWideColumn (&columns)[kWideColumnCount], TWideRow& into) {
  for (int column = 0; column < kWideColumnCount; ++column) {
    const Variant value = data.GetValue(row, column);
    switch (columns[column].Kind) {
      case TColumnKind::Integer:
        into.Integers[column] = value.AsInt64();
        break;
      case TColumnKind::Text:
        if (value.IsNull())
          into.Texts[column].clear();
        else
          into.Texts[column].assign(value.TextView());
        break;
      case TColumnKind::Real:
      case TColumnKind::Stamp:
        into.Reals[column] = value.AsDouble();
        break;
    }
  }
}

class TServiceReads {
 public:
  using StorageFactory = testing::TServiceTestServer::StorageFactory;

  explicit TServiceReads(StorageFactory newStorage) : fHarness(std::move(newStorage)) {
    using enum TDataClassField::DataType;
    TClassDefinition rows;
    testing::TServiceTestServer::AddField(rows, "ID", dtLargeint);
    testing::TServiceTestServer::AddField(rows, "NAME");
    testing::TServiceTestServer::AddField(rows, "AMOUNT", dtDouble);
    testing::TServiceTestServer::AddField(rows, "CREATED", dtDateTime);
    fRows = fHarness.AddClass("BENCH_ROWS", rows);
    TClassDefinition wide;
    for (const TWideColumn& column : kWideColumns)
      testing::TServiceTestServer::AddField(wide, column.Name, DataTypeOf(column));
    fWide = fHarness.AddClass("BENCH_WIDE", wide);
    const Ref<IStorage> storage = fHarness.NewStorage("BENCH");
    fHarness.Attach(fRows, storage, false);
    fHarness.Attach(fWide, storage, false);
    fService = fHarness.Service(fHarness.Root());
    fTransaction = fHarness.Root()->AcquireTransaction();
    fTransaction->Start();
  }
  ~TServiceReads() { fTransaction->Commit(); }
  TServiceReads(const TServiceReads&) = delete;
  TServiceReads& operator=(const TServiceReads&) = delete;

  // RecordRead of rows 1, 2 … kRows, 1 … by ID, every cell read.
  bool RecordRead(int count) {
    for (int i = 0; i < count; ++i) {
      fId = fId % kRows + 1;
      const Ref<IData> data = fService->RecordRead(fTransaction, fRows, nullptr, std::to_string(fId));
      if (!data || data->GetRecordsCount() != 1 || data->GetFieldsCount() != 4) return false;
      fRow.ID = data->GetValue(0, 0).AsInt64();
      fRow.Name = VarToStr(data->GetValue(0, 1));
      fRow.Amount = data->GetValue(0, 2).AsDouble();
      fRow.Created = data->GetValue(0, 3).AsDouble();
      benchmark::DoNotOptimize(fRow);
      if (fRow.ID != fId) return false;
    }
    return true;
  }

  // RecordsRead of rows 1 to `rows` of BENCH_WIDE, every cell read.
  bool RecordsRead(int count, int32_t rows) {
    const Ref<TCondition> condition = New<TCondition>();
    condition->Where("ID", TConditionOperator::coLessThanOrEqual, Variant(rows), false);
    for (int i = 0; i < count; ++i) {
      const std::vector<Ref<IData>> sets = fService->RecordsRead(fTransaction, fWide, nullptr, false,
                                                                 Ref<ICondition>(condition.get()), nullptr, 0, true);
      if (sets.size() != 1) return false;
      const Ref<IData>& data = sets.front();
      if (data->GetRecordsCount() != rows || data->GetFieldsCount() != kWideColumnCount) return false;
      for (int32_t row = 0; row < rows; ++row) {
        TakeRow(*data, row, kWideColumns, fWideRow);
        benchmark::DoNotOptimize(fWideRow);
      }
      if (fWideRow.Integers[0] != rows) return false;
    }
    return true;
  }

 private:
  testing::TServiceTestServer fHarness;
  Ref<IDataClass> fRows;
  Ref<IDataClass> fWide;
  Ref<TDataService> fService;
  Ref<ITransaction> fTransaction;
  int64_t fId = 0;
  TBenchRow fRow;
  TWideRow fWideRow;
};

// BENCH_ADDS, the table the add benchmarks write: a text key, a text and a
// number, as a client adds a small record.
inline constexpr const char* kAddsTable = "BENCH_ADDS";
inline constexpr const char* kClientInsert = "insert into BENCH_ADDS (ID, NAME, AMOUNT) values (?, ?, ?)";

// The key and the two values of the `n`th record a side adds, its keys
// starting with `side`.
struct TAddedRecord {
  char ID[33] = {};
  char Name[41] = {};
  double Amount = 0;
  int IDLength = 0;
  int NameLength = 0;
  void Make(char side, int64_t n) {
    IDLength = std::snprintf(ID, sizeof ID, "%c%031lld", side, static_cast<long long>(n));
    NameLength = std::snprintf(Name, sizeof Name, "record number %lld", static_cast<long long>(n));
    Amount = static_cast<double>(n) * 1.25;
  }
};

// The record service's adds into BENCH_ADDS: one RecordAdd per record on a
// new server transaction of the root session, which the add starts and
// commits, as one request of a session runs it.
class TServiceAdds {
 public:
  using StorageFactory = testing::TServiceTestServer::StorageFactory;

  explicit TServiceAdds(StorageFactory newStorage) : fHarness(std::move(newStorage)) {
    TClassDefinition adds;
    testing::TServiceTestServer::AddField(adds, "ID", TDataClassField::DataType::dtVarString);
    testing::TServiceTestServer::AddField(adds, "NAME");
    testing::TServiceTestServer::AddField(adds, "AMOUNT", TDataClassField::DataType::dtDouble);
    fAdds = fHarness.AddClass(kAddsTable, adds);
    fHarness.Attach(fAdds, fHarness.NewStorage("BENCH"), false);
    fService = fHarness.Service(fHarness.Root());
  }

  bool Add(int count) {
    for (int i = 0; i < count; ++i) {
      fRecord.Make('S', ++fAdded);
      fService->RecordAdd(fHarness.Root()->AcquireTransaction(), fAdds, std::string(fRecord.ID, fRecord.IDLength),
                          ParametersFromArray({{"NAME", Variant(std::string(fRecord.Name, fRecord.NameLength))},
                                               {"AMOUNT", Variant(fRecord.Amount)}}));
    }
    return true;
  }

 private:
  testing::TServiceTestServer fHarness;
  Ref<IDataClass> fAdds;
  Ref<TDataService> fService;
  int64_t fAdded = 0;
  TAddedRecord fRecord;
};

}  // namespace kz::bench_support
