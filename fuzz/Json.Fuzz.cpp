// Parses arbitrary bytes as JSON, then reads them as the JSON form into an
// object with one property of each shape the reader handles (values, a
// Variant, a string list, a stream, a nested object, a simple list), and as a
// bare list into a parameter list. Bad input must end in kz::Exception,
// never in a crash, a sanitizer report or another exception. Whatever is
// accepted must write and read back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Json.h"
#include "Common.Parameters.h"
#include "Common.Serialization.h"
#include "Common.StringList.h"

namespace kz {
namespace {

enum class TFuzzColour : uint8_t { fcRed, fcGreen };
const TEnumTypeInfo& EnumTypeInfoOf(TFuzzColour*) {
  static const TEnumTypeInfo info{"TFuzzColour", {"fcRed", "fcGreen"}};
  return info;
}

struct TFuzzItem : TObject {
  int32_t fNumber = 0;
  std::string fText;
  const TClassInfo* GetClassInfo() const override {
    static const TClassInfo info(nullptr, {Published<TFuzzItem>("Number", &TFuzzItem::fNumber, &TFuzzItem::fNumber),
                                           Published<TFuzzItem>("Text", &TFuzzItem::fText, &TFuzzItem::fText)});
    return &info;
  }
};

class TFuzzItems : public TInterfacedObject, public IListSerialization {
 public:
  TObject* _Add() override { return fItems.emplace_back(std::make_unique<TFuzzItem>()).get(); }
  TObject* _Items(int32_t index) override { return fItems[static_cast<size_t>(index)].get(); }
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  void Clear() override { fItems.clear(); }
  bool _IsSimpleList() override { return true; }

 private:
  std::vector<std::unique_ptr<TFuzzItem>> fItems;
};

struct TFuzzRecord : TObject {
  bool fFlag = false;
  int32_t fCount = 3;
  uint32_t fWide = 0;
  int64_t fBig = 0;
  uint64_t fHuge = 0;
  double fRatio = 0;
  TDateTime fWhen = NullDate;
  std::string fName;
  TFuzzColour fColour = TFuzzColour::fcRed;
  TSet<TFuzzColour> fColours;
  Variant fValue;
  char16_t fLetter = 0;
  TStringList fLines;
  TMemoryStream fData;
  TFuzzItem fChild;
  Ref<TFuzzItems> fItems = New<TFuzzItems>();

  TStrings* GetLines() const { return const_cast<TStringList*>(&fLines); }
  TStream* GetData() const { return const_cast<TMemoryStream*>(&fData); }
  TFuzzItem* GetChild() const { return const_cast<TFuzzItem*>(&fChild); }
  Ref<TFuzzItems> GetItems() const { return fItems; }

  const TClassInfo* GetClassInfo() const override {
    using R = TFuzzRecord;
    static const TClassInfo info(nullptr, {
                                              Published<R>("Flag", &R::fFlag, &R::fFlag),
                                              Published<R>("Count", &R::fCount, &R::fCount).Default(3),
                                              Published<R>("Wide", &R::fWide, &R::fWide),
                                              Published<R>("Big", &R::fBig, &R::fBig),
                                              Published<R>("Huge", &R::fHuge, &R::fHuge),
                                              Published<R>("Ratio", &R::fRatio, &R::fRatio),
                                              Published<R>("When", &R::fWhen, &R::fWhen).AsDateTime(),
                                              Published<R>("Name", &R::fName, &R::fName),
                                              Published<R>("Colour", &R::fColour, &R::fColour),
                                              Published<R>("Colours", &R::fColours, &R::fColours),
                                              Published<R>("Value", &R::fValue, &R::fValue),
                                              Published<R>("Letter", &R::fLetter, &R::fLetter),
                                              Published<R>("Lines", &R::GetLines),
                                              Published<R>("Data", &R::GetData),
                                              Published<R>("Child", &R::GetChild),
                                              Published<R>("Items", &R::GetItems),
                                          });
    return &info;
  }
};

// Reads the text into a fresh T; when that is accepted, what was read must
// write, read back and write again to the same text.
template <class T>
void ReadWriteRead(std::string_view text, T* object, T* again) {
  try {
    StringToObject(text, object, kJsonReadOptions);
  } catch (const Exception&) {
    return;
  }
  const std::string written = ObjectToString(object, kJsonWriteOptions);
  StringToObject(written, again, kJsonReadOptions);
  if (ObjectToString(again, kJsonWriteOptions) != written) std::abort();
}

}  // namespace
}  // namespace kz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const kz::TJsonValue value = kz::TJsonValue::Parse(text);
    // Both layouts read back to the same value.
    const std::string compact = value.ToString(kz::TJsonStyle::jsCompact);
    if (kz::TJsonValue::Parse(compact).ToString() != compact) std::abort();
    if (kz::TJsonValue::Parse(value.ToString(kz::TJsonStyle::jsIndented)).ToString() != compact) std::abort();
  } catch (const kz::Exception&) {
  }

  kz::TFuzzRecord record, again;
  kz::ReadWriteRead(text, &record, &again);
  const kz::Ref<kz::TParameters> params = kz::New<kz::TParameters>(), paramsAgain = kz::New<kz::TParameters>();
  kz::ReadWriteRead<kz::TObject>(text, params.get(), paramsAgain.get());
  return 0;
}
