// The object the fuzz targets read arbitrary input into: one published
// property of each shape the readers handle (values, a Variant, a string
// list, a stream, a nested object, a simple list).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common.Serialization.h"
#include "Common.StringList.h"

namespace kz {
namespace {

enum class TFuzzColour : uint8_t { fcRed, fcGreen };
// Chosen by the type of its unused pointer argument. The names follow the enumerator values, fcRed
// = 0 and fcGreen = 1, and must be kept in step with them.
const TEnumTypeInfo& EnumTypeInfoOf(TFuzzColour*) {
  static const TEnumTypeInfo info{"TFuzzColour", {"fcRed", "fcGreen"}};
  return info;
}

// Serves both as the nested Child and as the element of Items. It holds plain values only, so
// nesting below a TFuzzRecord ends at this level.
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
  // The list keeps ownership and returns a plain pointer for the caller to fill. That pointer
  // stays valid while further items are added, because the vector moves only the unique_ptrs, and
  // ends with Clear.
  TObject* _Add() override { return fItems.emplace_back(std::make_unique<TFuzzItem>()).get(); }
  // No range check: callers must stay within 0 to Count() - 1.
  TObject* _Items(int32_t index) override { return fItems[static_cast<size_t>(index)].get(); }
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  void Clear() override { fItems.clear(); }
  bool _IsSimpleList() override { return true; }

 private:
  std::vector<std::unique_ptr<TFuzzItem>> fItems;
};

// Being in an unnamed namespace, this type and its helpers are separate in each source file that
// includes the header.
struct TFuzzRecord : TObject {
  bool fFlag = false;
  // Has to match Default(3) in the table below. If a writer leaves out a value equal to the
  // default, the reader's fresh record must already hold 3; starting at 0, a Count of 3 would come
  // back as 0.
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
  // Made together with the record, as Items is published without a setter and a reader can only
  // fill the list it is given.
  Ref<TFuzzItems> fItems = New<TFuzzItems>();

  // This getter and the next two return pointers into the record itself, so they are valid only
  // while it lives. The casts let a reader change these members through const getters.
  TStrings* GetLines() const { return const_cast<TStringList*>(&fLines); }
  TStream* GetData() const { return const_cast<TMemoryStream*>(&fData); }
  TFuzzItem* GetChild() const { return const_cast<TFuzzItem*>(&fChild); }
  // Returns another reference to the same list, not a copy of its items, so what is added through
  // it shows up in the record.
  Ref<TFuzzItems> GetItems() const { return fItems; }

  const TClassInfo* GetClassInfo() const override {
    using R = TFuzzRecord;
    // One table for all records, built on first use. A field is published only through an entry
    // here, so a new field without one gets no coverage. Entries with a lone getter are the
    // objects filled in place.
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

}  // namespace
}  // namespace kz
