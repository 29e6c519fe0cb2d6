// A record with one published property of every kind the text serializers
// walk: each value type, an enumeration and a set of it, a Variant, a string
// list, a stream, a nested object and a simple list of objects. The XML
// serializer's tests write and read it, and the XML and JSON fuzz targets
// read arbitrary input into it, so the published names are those of their
// seed inputs. Test-only; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common.Serialization.h"
#include "Common.StringList.h"

namespace kz::testing {

enum class TEveryKindColour : uint8_t { fcRed, fcGreen };
inline const TEnumTypeInfo& EnumTypeInfoOf(TEveryKindColour*) {
  static const TEnumTypeInfo info{"TEveryKindColour", {"fcRed", "fcGreen"}};
  return info;
}

struct TEveryKindItem : TObject {
  int32_t fNumber = 0;
  std::string fText;
  const TClassInfo* GetClassInfo() const override {
    using I = TEveryKindItem;
    static const TClassInfo info(
        nullptr, {Published<I>("Number", &I::fNumber, &I::fNumber), Published<I>("Text", &I::fText, &I::fText)});
    return &info;
  }
};

class TEveryKindItems : public TInterfacedObject, public IListSerialization {
 public:
  TObject* _Add() override { return fItems.emplace_back(std::make_unique<TEveryKindItem>()).get(); }
  TObject* _Items(int32_t index) override { return fItems[static_cast<std::size_t>(index)].get(); }
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  void Clear() override { fItems.clear(); }
  bool _IsSimpleList() override { return true; }
  TEveryKindItem& Item(std::size_t index) { return *fItems.at(index); }

 private:
  std::vector<std::unique_ptr<TEveryKindItem>> fItems;
};

struct TEveryKindRecord : TObject {
  bool fFlag = false;
  int32_t fCount = 3;  // published with this as its default
  uint32_t fWide = 0;
  int64_t fBig = 0;
  uint64_t fHuge = 0;
  double fRatio = 0;
  TDateTime fWhen = NullDate;
  std::string fName;
  TEveryKindColour fColour = TEveryKindColour::fcRed;
  TSet<TEveryKindColour> fColours;
  Variant fValue;
  char16_t fLetter = 0;
  TStringList fLines;
  TMemoryStream fData;
  TEveryKindItem fChild;
  Ref<TEveryKindItems> fItems = New<TEveryKindItems>();

  TStrings* GetLines() const { return const_cast<TStringList*>(&fLines); }
  TStream* GetData() const { return const_cast<TMemoryStream*>(&fData); }
  TEveryKindItem* GetChild() const { return const_cast<TEveryKindItem*>(&fChild); }
  Ref<TEveryKindItems> GetItems() const { return fItems; }

  const TClassInfo* GetClassInfo() const override {
    using R = TEveryKindRecord;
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

}  // namespace kz::testing
