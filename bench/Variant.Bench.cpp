// Conversions over a record-set-sized column of mixed Variants: 10M values
// of every common kind, in a fixed pseudo-random order.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Common.Variant.h"

using namespace kz;

namespace {

constexpr std::size_t kCount = 10'000'000;

Variant MakeValue(uint64_t r) {
  switch (r % 10) {
    case 0:
      return Variant(static_cast<int32_t>(r >> 8));
    case 1:
      return Variant(static_cast<int64_t>(r));
    case 2:
      return Variant(static_cast<double>(r % 100000) / 7.0);
    case 3:
      return Variant(static_cast<int16_t>(r >> 16));
    case 4:
      return Variant(std::to_string(r % 1000000));  // short numeric text, inline
    case 5:
      return Variant("0123456789ABCDEF0123456789ABCDEF");  // an identifier, heap
    case 6:
      return Variant((r >> 4) % 2 == 0);
    case 7:
      return Variant::FromDateTime(45000.0 + static_cast<double>(r % 86400000) / 86400000.0);
    case 8:
      return Variant(TCurrency{static_cast<int64_t>(r % 100000000)});
    default:
      return Variant::Null();
  }
}

const std::vector<Variant>& Column() {
  static const std::vector<Variant> column = [] {
    std::vector<Variant> values;
    values.reserve(kCount);
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i < kCount; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      values.push_back(MakeValue(state));
    }
    return values;
  }();
  return column;
}

void BM_VarToStr(benchmark::State& state) {
  const auto& column = Column();
  for (auto _ : state) {
    std::size_t length = 0;
    for (const Variant& v : column) length += VarToStr(v).size();
    benchmark::DoNotOptimize(length);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_VarToStr)->Unit(benchmark::kMillisecond);

// The conversion the record-set and parameter code uses most: a number out of
// any kind, never raising.
void BM_V2Int(benchmark::State& state) {
  const auto& column = Column();
  for (auto _ : state) {
    int64_t sum = 0;
    for (const Variant& v : column) sum += V2Int(v, 0);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_V2Int)->Unit(benchmark::kMillisecond);

// AsDouble over the kinds that convert (null and the identifier text skipped).
void BM_AsDouble(benchmark::State& state) {
  const auto& column = Column();
  for (auto _ : state) {
    double sum = 0;
    for (const Variant& v : column)
      if (!v.IsNull() && !(v.VarType() == varUString && v.TextView().size() > 12)) sum += v.AsDouble();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_AsDouble)->Unit(benchmark::kMillisecond);

// Copying a whole column, as copying a record set's value array does.
void BM_CopyColumn(benchmark::State& state) {
  const auto& column = Column();
  for (auto _ : state) {
    std::vector<Variant> copy(column);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_CopyColumn)->Unit(benchmark::kMillisecond);

}  // namespace
