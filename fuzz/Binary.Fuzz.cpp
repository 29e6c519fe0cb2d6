// Reads arbitrary bytes as the binary form into an object that has a
// property of every kind the walker reads, including a collection of nodes
// that nest without bound. Malformed input must end in kz::Exception: no
// crash, no read outside a buffer, no allocation beyond the input's size
// and no endless loop.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common.Serialization.Binary.h"

namespace kz {
namespace {

enum class TFuzzTone : uint8_t { ftLow, ftMid, ftHigh };
// The pointer parameter carries only the type, so overload resolution picks this function for
// TFuzzTone; its value is never read. The names stand in enumerator order, ftLow = 0 to ftHigh =
// 2, so a new enumerator needs its name at the same position.
const TEnumTypeInfo& EnumTypeInfoOf(TFuzzTone*) {
  static const TEnumTypeInfo info{"TFuzzTone", {"ftLow", "ftMid", "ftHigh"}};
  return info;
}

// Breaks a cycle: the collection stores pointers to nodes, while a node holds a collection by
// value. Item and Add need the complete node type and are therefore defined after it.
struct TFuzzNode;

struct TFuzzNodes : TCollection {
  int32_t Count() const override { return static_cast<int32_t>(fItems.size()); }
  TObject* Item(int32_t index) const override;
  TObject* Add() override;
  void Clear() override { fItems.clear(); }
  // The reservation happens at once, so the caller must pass a count that is not negative and
  // already checked against the input. A count of -1 would convert to the largest size_t, and
  // reserve would throw std::length_error.
  void SetCapacity(int32_t capacity) override { fItems.reserve(static_cast<std::size_t>(capacity)); }
  // Each node is allocated on its own, so a pointer handed out by Add or Item survives growth of
  // the vector and dies only with Clear or the collection.
  std::vector<std::unique_ptr<TFuzzNode>> fItems;
};

struct TFuzzNode : TObject {
  int32_t fValue = 0;
  std::string fName;
  TFuzzNodes fChildren;
  // The property has a getter and no setter, so a reader fills the collection in place; the cast
  // gives it a mutable object from a const getter.
  TCollection* GetChildren() const { return const_cast<TFuzzNodes*>(&fChildren); }
  const TClassInfo* GetClassInfo() const override {
    // Built on the first call and shared by every node. The entries hold member pointers, not
    // addresses, so one table serves all instances.
    static const TClassInfo info(nullptr, {Published<TFuzzNode>("Value", &TFuzzNode::fValue, &TFuzzNode::fValue),
                                           Published<TFuzzNode>("Name", &TFuzzNode::fName, &TFuzzNode::fName),
                                           Published<TFuzzNode>("Children", &TFuzzNode::GetChildren)});
    return &info;
  }
};

// The index is not checked: it must lie in 0 to Count() - 1.
TObject* TFuzzNodes::Item(int32_t index) const { return fItems[static_cast<std::size_t>(index)].get(); }
TObject* TFuzzNodes::Add() { return fItems.emplace_back(std::make_unique<TFuzzNode>()).get(); }

// The items are TFuzzNode again, so each list entry brings its own Children and can start the same
// deep nesting as the collection.
class TFuzzList : public TInterfacedObject, public IListSerialization {
 public:
  TObject* _Add() override { return fItems.emplace_back(std::make_unique<TFuzzNode>()).get(); }
  TObject* _Items(int32_t index) override { return fItems[static_cast<std::size_t>(index)].get(); }
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  void Clear() override { fItems.clear(); }
  bool _IsSimpleList() override { return true; }
  std::vector<std::unique_ptr<TFuzzNode>> fItems;
};

struct TFuzzRecord : TObject {
  // Must equal the Default(5) declared for Count in GetClassInfo, so that a fresh record already
  // holds the declared default.
  int32_t fCount = 5;
  uint32_t fSize = 0;
  bool fActive = false;
  TFuzzTone fTone = TFuzzTone::ftLow;
  TSet<TFuzzTone> fTones;
  TDateTime fWhen = NullDate;
  double fRatio = 0;
  // These three fields share one C++ type; only AsAnsiString on Code and AsWideString on Wide, in
  // the table below, tell their published kinds apart.
  std::string fTitle;
  std::string fCode;
  std::string fWide;
  char16_t fLetter = 0;
  int64_t fBig = 0;
  uint64_t fHuge = 0;
  Variant fValue;
  TFuzzNode fNode;
  TStringList fLines;
  TMemoryStream fData;
  TFuzzNodes fNodes;
  // Created with the record, because List has no setter: GetList must have an object to hand out
  // before anything is read.
  Ref<TFuzzList> fList = New<TFuzzList>();

  TFuzzNode* GetNode() const { return const_cast<TFuzzNode*>(&fNode); }
  TStrings* GetLines() const { return const_cast<TStringList*>(&fLines); }
  TStream* GetData() const { return const_cast<TMemoryStream*>(&fData); }
  TCollection* GetNodes() const { return const_cast<TFuzzNodes*>(&fNodes); }
  Ref<TFuzzList> GetList() const { return fList; }

  const TClassInfo* GetClassInfo() const override {
    using R = TFuzzRecord;
    static const TClassInfo info(nullptr, {
                                              Published<R>("Count", &R::fCount, &R::fCount).Default(5),
                                              Published<R>("Size", &R::fSize, &R::fSize),
                                              Published<R>("Active", &R::fActive, &R::fActive),
                                              Published<R>("Tone", &R::fTone, &R::fTone),
                                              Published<R>("Tones", &R::fTones, &R::fTones),
                                              Published<R>("When", &R::fWhen, &R::fWhen).AsDateTime(),
                                              Published<R>("Ratio", &R::fRatio, &R::fRatio),
                                              Published<R>("Title", &R::fTitle, &R::fTitle),
                                              Published<R>("Code", &R::fCode, &R::fCode).AsAnsiString(),
                                              Published<R>("Wide", &R::fWide, &R::fWide).AsWideString(),
                                              Published<R>("Letter", &R::fLetter, &R::fLetter),
                                              Published<R>("Big", &R::fBig, &R::fBig),
                                              Published<R>("Huge", &R::fHuge, &R::fHuge),
                                              Published<R>("Value", &R::fValue, &R::fValue),
                                              Published<R>("Node", &R::GetNode),
                                              Published<R>("Lines", &R::GetLines),
                                              Published<R>("Data", &R::GetData),
                                              Published<R>("Nodes", &R::GetNodes),
                                              Published<R>("List", &R::GetList),
                                          });
    return &info;
  }
};

}  // namespace
}  // namespace kz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Copies the input, since the fuzzer's buffer is const. A size of 0 gives an empty range and so
  // an empty stream.
  kz::TBytesStream stream(std::vector<uint8_t>(data, data + size));
  // A new record for each input keeps a result from depending on earlier inputs; one left half
  // filled by an exception is simply dropped.
  kz::TFuzzRecord record;
  // Only kz::Exception counts as a proper refusal. Anything else, such as std::bad_alloc or
  // std::length_error, leaves the function and stops the fuzzer as a finding.
  try {
    kz::StreamToObject(stream, &record, {kz::TSerializationOption::soBinary});
  } catch (const kz::Exception&) {
  }
  // Refused input returns 0 too, so libFuzzer may keep malformed inputs that reach new code in its
  // corpus.
  return 0;
}
