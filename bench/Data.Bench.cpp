// Record sets as query results travel: records of 10 mixed fields
// (integers, short and long texts, a double, a currency, a date, a Boolean,
// a null every other record, a byte array), filled in place and through
// SetValue, and written to and read from memory in the binary, JSON and XML
// forms, at 1,000 to 1,000,000 records.
//
// Each comparison runs both sides in the same round, one after the other,
// so that a busy machine slows both alike: our JSON writer against
// nlohmann-json's dump of the same rows, our JSON reader against its parse,
// and each writer into a fresh stream against the same writer into a stream
// reused at position 0. The counters give nanoseconds per record of each
// side (ns_row_*) and their ratio. Run with --benchmark_repetitions to get
// the spread.
//
// The readers' peak memory is the growth of the resident set over what it
// was before the read, as a multiple of the input size (peak_x_input),
// measured once per size outside the timed rounds; the JSON readers' on a
// thread of their own, which holds no buffers from earlier reads.
//
// Memory streams and the JSON text buffer reuse the thread's spare block
// (Common.Streams.h), so a fresh stream after the first costs no page
// faults up to its size limit; the first write's figure is reported apart
// (ns_row_first_fresh).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common.Data.h"
#include "Common.Utils.h"

using namespace kz;

namespace {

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

Ref<TData> MakeData(int32_t records) {
  Ref<TData> data = New<TData>();
  AddFields(*data);
  data->SetRecordsCount(records);
  Variant* values = data->GetValues();
  for (int32_t record = 0; record < records; ++record)
    for (int32_t field = 0; field < kFieldCount; ++field) *values++ = Value(record, field);
  return data;
}

// One record set per size, made once, with its forms.
struct TFixture {
  Ref<TData> Data;
  std::string Json;
  std::string Binary;
};
const TFixture& Fixture(int64_t records) {
  static std::map<int64_t, std::unique_ptr<TFixture>> fixtures;
  std::unique_ptr<TFixture>& fixture = fixtures[records];
  if (!fixture) {
    fixture = std::make_unique<TFixture>();
    fixture->Data = MakeData(static_cast<int32_t>(records));
    TBytesStream json;
    fixture->Data->SaveToStream(json, TDataSerializationFormat::dsfJson);
    fixture->Json.assign(reinterpret_cast<const char*>(json.Memory()), static_cast<std::size_t>(json.Size()));
    TBytesStream binary;
    fixture->Data->SaveToStream(binary, TDataSerializationFormat::dsfBinary);
    fixture->Binary.assign(reinterpret_cast<const char*>(binary.Memory()), static_cast<std::size_t>(binary.Size()));
  }
  return *fixture;
}

// ---- Timing of two sides in the same rounds -------------------------------------

using TClock = std::chrono::steady_clock;

struct TSide {
  const char* Name;
  double Seconds = 0;
};

template <class F>
void Timed(TSide& side, F&& run) {
  const TClock::time_point start = TClock::now();
  run();
  side.Seconds += std::chrono::duration<double>(TClock::now() - start).count();
}

void Report(benchmark::State& state, const TSide& ours, const TSide& other, int64_t bytes) {
  const double rounds = static_cast<double>(state.iterations());
  const double records = static_cast<double>(state.range(0));
  state.counters[std::string("ns_row_") + ours.Name] = ours.Seconds / rounds / records * 1e9;
  state.counters[std::string("ns_row_") + other.Name] = other.Seconds / rounds / records * 1e9;
  state.counters["ratio"] = other.Seconds / ours.Seconds;
  state.counters[std::string("GBps_") + ours.Name] = static_cast<double>(bytes) * rounds / ours.Seconds / 1e9;
}

// ---- Peak memory --------------------------------------------------------------

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when absent.
int64_t StatusBytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1)) * 1024;
  return 0;
}

// How far the resident set grows above its size before `run`, as a multiple
// of `inputBytes`; 0 when the system does not let the high-water mark be
// reset. Freed memory is given back first so that it is not reused unseen.
template <class F>
double PeakOverInput(int64_t inputBytes, F&& run) {
  malloc_trim(0);
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    if (!reset.flush()) return 0;
  }
  const int64_t before = StatusBytes("VmRSS");
  run();
  const int64_t peak = StatusBytes("VmHWM");
  return static_cast<double>(peak - before) / static_cast<double>(inputBytes);
}

// `run`'s answer, run on a thread of its own: the parser buffers and spare
// blocks that earlier reads left with the benchmark's thread are not there,
// so a peak counts all the memory a read needs.
template <class F>
double OnFreshThread(F&& run) {
  double result = 0;
  std::thread([&] { result = run(); }).join();
  return result;
}

// ---- Filling --------------------------------------------------------------------

// The values are made once; filling copies them, as a driver copies the
// values it fetched.
void BM_FillInPlace(benchmark::State& state) {
  const Ref<TData>& shared = Fixture(state.range(0)).Data;
  const Variant* source = shared->GetValues();
  const auto records = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    Ref<TData> data = New<TData>();
    AddFields(*data);
    data->SetRecordsCount(records);
    Variant* values = data->GetValues();
    for (int64_t i = 0; i < int64_t{records} * kFieldCount; ++i) values[i] = source[i];
    benchmark::DoNotOptimize(values);
  }
}

// Through the interface, one call per value, after setting the count as
// producers do.
void BM_FillBySetValue(benchmark::State& state) {
  const Ref<TData>& shared = Fixture(state.range(0)).Data;
  const Variant* source = shared->GetValues();
  const auto records = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    Ref<IData> data = New<TData>();
    AddFields(*data);
    data->SetRecordsCount(records);
    const Variant* value = source;
    for (int32_t record = 0; record < records; ++record)
      for (int32_t field = 0; field < kFieldCount; ++field) data->SetValue(record, field, *value++);
    benchmark::DoNotOptimize(data.get());
  }
}

// ---- Writing ----------------------------------------------------------------------

// Into a new stream each round (as a response is written) and into one
// stream reused at position 0, which already has its size.
void WriteFreshAndReused(benchmark::State& state, TDataSerializationFormat format) {
  const Ref<TData>& data = Fixture(state.range(0)).Data;
  TBytesStream reused;
  data->SaveToStream(reused, format);
  TSide fresh{"fresh"}, again{"reused"};
  // The first write on the thread, before there is a spare block to reuse:
  // its memory is faulted in fresh.
  TSide first{"first"};
  Timed(first, [&] {
    TBytesStream stream;
    data->SaveToStream(stream, format);
  });
  state.counters["ns_row_first_fresh"] = first.Seconds / static_cast<double>(state.range(0)) * 1e9;
  for (auto _ : state) {
    Timed(fresh, [&] {
      TBytesStream stream;
      data->SaveToStream(stream, format);
      benchmark::DoNotOptimize(stream.Memory());
    });
    Timed(again, [&] {
      reused.SetPosition(0);
      data->SaveToStream(reused, format);
      benchmark::DoNotOptimize(reused.Memory());
    });
  }
  Report(state, fresh, again, reused.Size());
  state.counters["GBps_reused"] =
      static_cast<double>(reused.Size()) * static_cast<double>(state.iterations()) / again.Seconds / 1e9;
}

void BM_WriteBinary(benchmark::State& state) { WriteFreshAndReused(state, TDataSerializationFormat::dsfBinary); }
void BM_WriteJson(benchmark::State& state) { WriteFreshAndReused(state, TDataSerializationFormat::dsfJson); }

// Our JSON writer into a fresh stream against nlohmann-json's dump of the
// same rows (nulls left out, the other values in their simple form) into a
// fresh string.
void BM_WriteJsonVsNlohmann(benchmark::State& state) {
  const TFixture& f = Fixture(state.range(0));
  const nlohmann::json document = nlohmann::json::parse(f.Json);
  TSide ours{"ours"}, theirs{"nlohmann"};
  // One untimed round of each side first, so that neither is measured
  // against memory the other has already faulted in.
  {
    TBytesStream stream;
    f.Data->SaveToStream(stream, TDataSerializationFormat::dsfJson);
    benchmark::DoNotOptimize(document.dump());
  }
  for (auto _ : state) {
    Timed(ours, [&] {
      TBytesStream stream;
      f.Data->SaveToStream(stream, TDataSerializationFormat::dsfJson);
      benchmark::DoNotOptimize(stream.Memory());
    });
    Timed(theirs, [&] {
      const std::string text = document.dump();
      benchmark::DoNotOptimize(text.data());
    });
  }
  Report(state, ours, theirs, static_cast<int64_t>(f.Json.size()));
}

// ---- Reading -----------------------------------------------------------------------

// The stream is made outside the timed part; the record set read is freed
// inside it.
double TimedLoad(TBytesStream& stream, TDataSerializationFormat format) {
  stream.SetPosition(0);
  const TClock::time_point start = TClock::now();
  {
    Ref<TData> data = New<TData>();
    data->LoadFromStream(stream, format);
    benchmark::DoNotOptimize(data->GetValues());
  }
  return std::chrono::duration<double>(TClock::now() - start).count();
}

void BM_ReadJsonVsNlohmann(benchmark::State& state) {
  const TFixture& f = Fixture(state.range(0));
  TBytesStream stream(std::vector<uint8_t>(f.Json.begin(), f.Json.end()));
  TSide ours{"ours"}, theirs{"nlohmann"};
  for (auto _ : state) {
    ours.Seconds += TimedLoad(stream, TDataSerializationFormat::dsfJson);
    Timed(theirs, [&] { benchmark::DoNotOptimize(nlohmann::json::parse(f.Json)); });
  }
  Report(state, ours, theirs, static_cast<int64_t>(f.Json.size()));
  const auto input = static_cast<int64_t>(f.Json.size());
  state.counters["peak_x_input_ours"] = OnFreshThread(
      [&] { return PeakOverInput(input, [&] { TimedLoad(stream, TDataSerializationFormat::dsfJson); }); });
  state.counters["peak_x_input_nlohmann"] = OnFreshThread(
      [&] { return PeakOverInput(input, [&] { benchmark::DoNotOptimize(nlohmann::json::parse(f.Json)); }); });
}

void BM_ReadBinary(benchmark::State& state) {
  const TFixture& f = Fixture(state.range(0));
  TBytesStream stream(std::vector<uint8_t>(f.Binary.begin(), f.Binary.end()));
  double seconds = 0;
  for (auto _ : state) seconds += TimedLoad(stream, TDataSerializationFormat::dsfBinary);
  const double rounds = static_cast<double>(state.iterations());
  state.counters["ns_row"] = seconds / rounds / static_cast<double>(state.range(0)) * 1e9;
  state.counters["GBps"] = static_cast<double>(f.Binary.size()) * rounds / seconds / 1e9;
  state.counters["peak_x_input"] =
      PeakOverInput(static_cast<int64_t>(f.Binary.size()), [&] { TimedLoad(stream, TDataSerializationFormat::dsfBinary); });
}

// The XML form at one size: it is not among the forms compared here.
void BM_WriteXml(benchmark::State& state) {
  const Ref<TData>& data = Fixture(state.range(0)).Data;
  TBytesStream stream;
  for (auto _ : state) {
    stream.SetPosition(0);
    data->SaveToStream(stream, TDataSerializationFormat::dsfXML);
    benchmark::DoNotOptimize(stream.Memory());
  }
  state.SetBytesProcessed(stream.Size() * static_cast<int64_t>(state.iterations()));
}

void BM_ReadXml(benchmark::State& state) {
  TBytesStream stream;
  Fixture(state.range(0)).Data->SaveToStream(stream, TDataSerializationFormat::dsfXML);
  for (auto _ : state) {
    stream.SetPosition(0);
    Ref<TData> data = New<TData>();
    data->LoadFromStream(stream, TDataSerializationFormat::dsfXML);
    benchmark::DoNotOptimize(data->GetValues());
  }
  state.SetBytesProcessed(stream.Size() * static_cast<int64_t>(state.iterations()));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t records : {1'000, 10'000, 100'000, 1'000'000}) b->Arg(records);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_FillInPlace)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FillBySetValue)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteBinary)->Apply(Sizes);
BENCHMARK(BM_ReadBinary)->Apply(Sizes);
BENCHMARK(BM_WriteJson)->Apply(Sizes);
BENCHMARK(BM_WriteJsonVsNlohmann)->Apply(Sizes);
BENCHMARK(BM_ReadJsonVsNlohmann)->Apply(Sizes);
BENCHMARK(BM_WriteXml)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadXml)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
