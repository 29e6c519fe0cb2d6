// The binary form on its main road: 100,000 parameter lists of six mixed
// entries each (integers, texts, a double, a date, a Boolean, a byte array),
// written one by one through ObjectToStream and read back through
// StreamToObject. The root of the form has no end item, so each list has a
// stream of its own. Throughput counts the bytes of the binary form.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common.Parameters.h"
#include "Common.Serialization.Binary.h"

using namespace kz;

namespace {

constexpr int kLists = 100'000;
const TSerializationOptions kBinary{TSerializationOption::soBinary};

Ref<TParameters> MakeList(int i) {
  Ref<TParameters> list = New<TParameters>();
  list->Add("ID", Variant(int32_t{i}));
  list->Add("Name", Variant("customer " + std::to_string(i)));
  list->Add("Amount", Variant(static_cast<double>(i) / 7.0));
  list->Add("Created", Variant::FromDateTime(45000.0 + i / 86400.0));
  list->Add("Active", Variant(i % 2 == 0));
  const uint8_t blob[] = {static_cast<uint8_t>(i), 0x01, 0xAB, 0xFF};
  list->Add("Hash", Variant::ByteArray(blob, sizeof blob));
  return list;
}

std::vector<Ref<TParameters>> MakeLists() {
  std::vector<Ref<TParameters>> lists;
  lists.reserve(kLists);
  for (int i = 0; i < kLists; ++i) lists.push_back(MakeList(i));
  return lists;
}

void BM_WriteParameterLists(benchmark::State& state) {
  const std::vector<Ref<TParameters>> lists = MakeLists();
  TBytesStream stream;
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const Ref<TParameters>& list : lists) {
      stream.Clear();
      ObjectToStream(list.get(), stream, kBinary);
      bytes += stream.Size();
    }
    benchmark::DoNotOptimize(stream.Memory());
  }
  state.SetBytesProcessed(bytes);
  state.counters["lists"] = benchmark::Counter(static_cast<double>(kLists) * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteParameterLists)->Unit(benchmark::kMillisecond);

void BM_ReadParameterLists(benchmark::State& state) {
  std::vector<std::unique_ptr<TBytesStream>> written;
  written.reserve(kLists);
  for (const Ref<TParameters>& list : MakeLists()) {
    written.push_back(std::make_unique<TBytesStream>());
    ObjectToStream(list.get(), *written.back(), kBinary);
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const std::unique_ptr<TBytesStream>& stream : written) {
      stream->SetPosition(0);
      Ref<TParameters> list = New<TParameters>();
      StreamToObject(*stream, list.get(), kBinary);
      benchmark::DoNotOptimize(list->Count());
      bytes += stream->Size();
    }
  }
  state.SetBytesProcessed(bytes);
  state.counters["lists"] = benchmark::Counter(static_cast<double>(kLists) * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadParameterLists)->Unit(benchmark::kMillisecond);

}  // namespace
