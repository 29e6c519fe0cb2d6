// The JSON form over a list of objects of ten mixed properties: writing
// (ObjectToString) and reading (StringToObject) through the walker, our
// model's writer and parser alone, and side by side nlohmann-json's dump and
// parse of the same document. 100,000 objects (19 MB of text) and, for the
// size of a usual request or response, 1,000 objects.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common.Json.h"
#include "Common.Serialization.h"

namespace kz {
namespace {


// Times JSON writing and reading over one generated list, with the same text going to both
// libraries. MakeList fills a TBenchList with pseudo-random but repeatable items, and Fixture
// keeps that list and its text per size, so the benchmarks for one size share the same input. The
// object benchmarks reach the items through the class information and the list interface, while
// the model and nlohmann benchmarks work on documents parsed from the text. Each benchmark fetches
// its fixture before its timing loop and reports throughput through SetBytes after it.
enum class TBenchState : uint8_t { bsNew, bsOpen, bsClosed };
// The pointer parameter is unnamed and unread: its type alone selects this overload. The names
// stand in enumerator order, so position 1, "bsOpen", belongs to the value 1; a new enumerator
// needs its name at the same position.
const TEnumTypeInfo& EnumTypeInfoOf(TBenchState*) {
  static const TEnumTypeInfo info{"TBenchState", {"bsNew", "bsOpen", "bsClosed"}};
  return info;
}

struct TBenchItem : TObject {
  int32_t fId = 0;
  int64_t fCode = 0;
  std::string fName;
  double fPrice = 0;
  bool fActive = false;
  TDateTime fCreated = NullDate;
  uint32_t fQuantity = 0;
  std::string fNote;
  Variant fValue;
  TBenchState fState = TBenchState::bsNew;

  const TClassInfo* GetClassInfo() const override {
    using B = TBenchItem;
    // Built on the first call and then shared by every item, so the cost of the table is not paid
    // per object.
    static const TClassInfo info(nullptr, {
                                              Published<B>("Id", &B::fId, &B::fId),
                                              Published<B>("Code", &B::fCode, &B::fCode),
                                              Published<B>("Name", &B::fName, &B::fName),
                                              Published<B>("Price", &B::fPrice, &B::fPrice),
                                              Published<B>("Active", &B::fActive, &B::fActive),
                                              Published<B>("Created", &B::fCreated, &B::fCreated).AsDateTime(),
                                              Published<B>("Quantity", &B::fQuantity, &B::fQuantity),
                                              Published<B>("Note", &B::fNote, &B::fNote),
                                              Published<B>("Value", &B::fValue, &B::fValue),
                                              Published<B>("State", &B::fState, &B::fState),
                                          });
    return &info;
  }
};

class TBenchList : public TInterfacedObject, public IListSerialization {
 public:
  // The list keeps ownership and hands out a plain pointer. Because the vector holds unique_ptr,
  // an item keeps its address when the vector grows; the pointer is valid until the item is
  // removed.
  TObject* _Add() override { return fItems.emplace_back(std::make_unique<TBenchItem>()).get(); }
  // The index is not checked, so it must lie between 0 and Count() - 1.
  TObject* _Items(int32_t index) override { return fItems[static_cast<size_t>(index)].get(); }
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  void Clear() override { fItems.clear(); }
  bool _IsSimpleList() override { return true; }

  std::vector<std::unique_ptr<TBenchItem>> fItems;
};

Ref<TBenchList> MakeList(int32_t count) {
  Ref<TBenchList> list = New<TBenchList>();
  list->fItems.reserve(static_cast<size_t>(count));
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (int32_t i = 0; i < count; ++i) {
    // A xorshift step from a fixed seed, so equal counts give equal lists in every run. The seed
    // must not be zero, since the shifts and xors would then yield zero forever.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    auto* item = static_cast<TBenchItem*>(list->_Add());
    item->fId = i + 1;
    // Dropping 20 of the 64 bits leaves a value below 2^44, so the cast never turns it negative.
    item->fCode = static_cast<int64_t>(state >> 20);
    item->fName = "Article " + std::to_string(state % 100000);
    item->fPrice = static_cast<double>(state % 1000000) / 100.0;
    item->fActive = (state >> 5) % 2 == 0;
    // A whole day number plus a fraction in milliseconds of a day: a remainder of 43,200,000 gives
    // 45000.5.
    item->fCreated = 45000.0 + static_cast<double>(state % 86400000) / 86400000.0;
    item->fQuantity = static_cast<uint32_t>(state % 5000);
    // Every tenth item, starting with the first, carries two-byte UTF-8 characters and quotation
    // marks, which JSON has to escape.
    item->fNote = i % 10 == 0 ? "Lieferung f\xC3\xBCr M\xC3\xBCnchen, \"eilig\"" : "standard delivery";
    item->fValue = (state >> 3) % 2 == 0 ? Variant(static_cast<int64_t>(state % 1000)) : Variant("ABC-" + std::to_string(i));
    // The divisor must match the number of enumerators, or the cast gives a value without a name.
    item->fState = static_cast<TBenchState>(state % 3);
  }
  return list;
}

// The list and its text for each size, made once.
struct TFixture {
  Ref<TBenchList> List;
  std::string Text;
};
const TFixture& Fixture(int64_t count) {
  static std::map<int64_t, TFixture> fixtures;
  // A new size gets an empty entry here, recognised below by its null List. References into a
  // std::map survive later insertions, so a returned fixture stays valid when another size is
  // added.
  TFixture& fixture = fixtures[count];
  if (!fixture.List) {
    fixture.List = MakeList(static_cast<int32_t>(count));
    fixture.Text = ObjectToString(fixture.List.get(), kJsonWriteOptions);
  }
  return fixture;
}

void SetBytes(benchmark::State& state, const TFixture& fixture) {
  // Reads and writes both count the length of the fixture's text, which keeps their rates
  // comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fixture.Text.size()));
}

void BM_OurWrite(benchmark::State& state) {
  const TFixture& f = Fixture(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ObjectToString(f.List.get(), kJsonWriteOptions));
  SetBytes(state, f);
}

void BM_OurRead(benchmark::State& state) {
  const TFixture& f = Fixture(state.range(0));
  const Ref<TBenchList> list = New<TBenchList>();
  for (auto _ : state) {
    StringToObject(f.Text, list.get(), kJsonReadOptions);
    benchmark::DoNotOptimize(list->Count());
  }
  SetBytes(state, f);
}

void BM_ModelWrite(benchmark::State& state) {
  const TFixture& f = Fixture(state.range(0));
  const TJsonValue document = TJsonValue::Parse(f.Text);
  for (auto _ : state) benchmark::DoNotOptimize(document.ToString());
  SetBytes(state, f);
}

void BM_ModelParse(benchmark::State& state) {
  const TFixture& f = Fixture(state.range(0));
  // The document is a temporary, so destroying it is timed along with parsing it, as in the
  // nlohmann counterpart.
  for (auto _ : state) benchmark::DoNotOptimize(TJsonValue::Parse(f.Text));
  SetBytes(state, f);
}

void BM_NlohmannDump(benchmark::State& state) {
  const TFixture& f = Fixture(state.range(0));
  // nlohmann::json keeps object keys sorted by default, so dump writes the properties in name
  // order, not in the order of the text.
  const nlohmann::json document = nlohmann::json::parse(f.Text);
  for (auto _ : state) benchmark::DoNotOptimize(document.dump());
  SetBytes(state, f);
}

void BM_NlohmannParse(benchmark::State& state) {
  const TFixture& f = Fixture(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(f.Text));
  SetBytes(state, f);
}

BENCHMARK(BM_OurWrite)->Arg(100'000)->Arg(1'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannDump)->Arg(100'000)->Arg(1'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModelWrite)->Arg(100'000)->Arg(1'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OurRead)->Arg(100'000)->Arg(1'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannParse)->Arg(100'000)->Arg(1'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModelParse)->Arg(100'000)->Arg(1'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kz
