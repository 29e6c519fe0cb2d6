// Record sets as query results travel: 100,000 records of 10 mixed fields
// (integers, short and long texts, a double, a currency, a date, a Boolean,
// a null every other record, a byte array), filled in place and through
// SetValue, and written to and read from memory in the binary, JSON and XML
// forms. Throughput counts the bytes of the form. nlohmann-json's dump of
// the same rows as an array of objects stands beside the JSON writer.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "Common.Data.h"
#include "Common.Utils.h"

using namespace kz;

namespace {

constexpr int32_t kRecords = 100'000;
const char* const kFields[] = {"ID", "Code", "Name", "Amount", "Quantity", "Price", "Created", "Active", "Note", "Hash"};
constexpr int32_t kFieldCount = static_cast<int32_t>(std::size(kFields));

Variant Value(int32_t record, int32_t field) {
  switch (field) {
    case 0:
      return Variant(record);
    case 1:
      return Variant("C" + std::to_string(record % 1000));
    case 2:
      return Variant("customer number " + std::to_string(record));
    case 3:
      return Variant(static_cast<double>(record) / 7.0);
    case 4:
      return Variant(int64_t{record} * 1000);
    case 5:
      return Variant(TCurrency{int64_t{record} * 125});
    case 6:
      return Variant::FromDateTime(45000.0 + record / 86400.0);
    case 7:
      return Variant(record % 2 == 0);
    case 8:
      return record % 2 ? Variant::Null() : Variant("note " + std::to_string(record));
    default: {
      const uint8_t hash[] = {static_cast<uint8_t>(record), 0x01, 0xAB, 0xFF, 0x10, 0x20, 0x30, 0x40};
      return Variant::ByteArray(hash, sizeof hash);
    }
  }
}

void AddFields(IData& data) {
  for (const char* field : kFields) data.GetFields().Add(field);
}

Ref<TData> MakeData() {
  Ref<TData> data = New<TData>();
  AddFields(*data);
  data->SetRecordsCount(kRecords);
  Variant* values = data->GetValues();
  for (int32_t record = 0; record < kRecords; ++record)
    for (int32_t field = 0; field < kFieldCount; ++field) *values++ = Value(record, field);
  return data;
}

const Ref<TData>& SharedData() {
  static const Ref<TData> data = MakeData();
  return data;
}

void SetCounters(benchmark::State& state, int64_t bytes) {
  if (bytes > 0) state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
  state.counters["records"] = benchmark::Counter(static_cast<double>(kRecords) * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

// The values are made once; filling copies them, as a driver copies the
// values it fetched.
void BM_FillInPlace(benchmark::State& state) {
  const Variant* source = SharedData()->GetValues();
  for (auto _ : state) {
    Ref<TData> data = New<TData>();
    AddFields(*data);
    data->SetRecordsCount(kRecords);
    Variant* values = data->GetValues();
    for (int64_t i = 0; i < int64_t{kRecords} * kFieldCount; ++i) values[i] = source[i];
    benchmark::DoNotOptimize(values);
  }
  SetCounters(state, 0);
}
BENCHMARK(BM_FillInPlace)->Unit(benchmark::kMillisecond);

// Through the interface, one call per value, after setting the count as
// producers do.
void BM_FillBySetValue(benchmark::State& state) {
  const Variant* source = SharedData()->GetValues();
  for (auto _ : state) {
    Ref<IData> data = New<TData>();
    AddFields(*data);
    data->SetRecordsCount(kRecords);
    const Variant* value = source;
    for (int32_t record = 0; record < kRecords; ++record)
      for (int32_t field = 0; field < kFieldCount; ++field) data->SetValue(record, field, *value++);
    benchmark::DoNotOptimize(data.get());
  }
  SetCounters(state, 0);
}
BENCHMARK(BM_FillBySetValue)->Unit(benchmark::kMillisecond);

void Write(benchmark::State& state, TDataSerializationFormat format) {
  const Ref<TData>& data = SharedData();
  // Written over and over at position 0, once before the timed rounds, so
  // that the stream already has its size: the form is measured rather than
  // the stream's growth (each run of the benchmark has a new stream, and a
  // run may have only a few rounds).
  TBytesStream stream;
  data->SaveToStream(stream, format);
  for (auto _ : state) {
    stream.SetPosition(0);
    data->SaveToStream(stream, format);
    benchmark::DoNotOptimize(stream.Memory());
  }
  SetCounters(state, stream.Size());
}

void Read(benchmark::State& state, TDataSerializationFormat format) {
  TBytesStream stream;
  SharedData()->SaveToStream(stream, format);
  for (auto _ : state) {
    stream.SetPosition(0);
    Ref<TData> data = New<TData>();
    data->LoadFromStream(stream, format);
    benchmark::DoNotOptimize(data->GetValues());
  }
  SetCounters(state, stream.Size());
}

void BM_WriteBinary(benchmark::State& state) { Write(state, TDataSerializationFormat::dsfBinary); }
void BM_ReadBinary(benchmark::State& state) { Read(state, TDataSerializationFormat::dsfBinary); }
void BM_WriteJson(benchmark::State& state) { Write(state, TDataSerializationFormat::dsfJson); }
void BM_ReadJson(benchmark::State& state) { Read(state, TDataSerializationFormat::dsfJson); }
void BM_WriteXml(benchmark::State& state) { Write(state, TDataSerializationFormat::dsfXML); }
void BM_ReadXml(benchmark::State& state) { Read(state, TDataSerializationFormat::dsfXML); }
BENCHMARK(BM_WriteBinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteXml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadXml)->Unit(benchmark::kMillisecond);

// The same rows as the JSON form writes them (nulls left out, the other
// values in their simple form), dumped by nlohmann-json.
void BM_NlohmannDump(benchmark::State& state) {
  TBytesStream ours;
  SharedData()->SaveToStream(ours, TDataSerializationFormat::dsfJson);
  const nlohmann::json document =
      nlohmann::json::parse(reinterpret_cast<const char*>(ours.Memory()),
                            reinterpret_cast<const char*>(ours.Memory()) + ours.Size());
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string text = document.dump();
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  SetCounters(state, static_cast<int64_t>(size));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace
