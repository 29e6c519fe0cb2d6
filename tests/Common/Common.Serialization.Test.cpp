/*
 * Exercises the property walker in TSerializationContext, mostly against a context that keeps its
 * elements in memory. TRecordingContext stores what the walker writes as a tree of TRecorded nodes
 * and answers read calls from that same tree, so a test can compare its printed form, or prepare
 * it by hand and check what a read assigns. The sample classes describe their properties through
 * GetClassInfo, which is what the walker goes by. A round trip uses one context for both
 * directions, because the tree lives in it. The later tests also run the real JSON, XML and binary
 * forms, chiefly to check how deep blocks may nest.
 */
#include "Common.Serialization.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kz {
namespace {

using enum TSerializationOption;

// ---------------------------------------------------------------------------
// A context that records the walker's calls as a tree and reads them back,
// so the walker's rules can be checked apart from any concrete form.

struct TRecorded {
  std::string name;
  std::string kind;  // "bool", "int32", ..., "block", "list", "element"
  // Text of the value. It is empty for blocks, lists and elements, but also for an empty string,
  // so the kind is needed to tell them apart.
  std::string value;
  // Held by pointer because the address of a TRecorded serves as the node handle: the vector may
  // reallocate while the walker still holds handles to earlier children.
  std::vector<std::unique_ptr<TRecorded>> children;
};

// A node handle is a TRecorded pointer, and null stands for the root. Nesting is carried entirely
// by the handle passed to each call, not by a current position, which is why all the End methods
// can be empty.
class TRecordingContext final : public TSerializationContext {
 public:
  // The requested options go to the base class, while the supported ones are what the form claims
  // to handle. Keeping them apart lets a test request an option the form does not offer.
  TRecordingContext(TSerializationOptions options, TSerializationOptions supported)
      : TSerializationContext(options), fSupported(supported) {}

  TSerializationOptions SupportedOptions() const override { return fSupported; }
  void SetSignature(const TSerializationSignature&) override {}

  // The tree as "name:kind=value" lines, children indented.
  std::string Dump() const {
    std::string out;
    Dump(fRoot, 0, out);
    return out;
  }
  TRecorded& Root() { return fRoot; }

// Generates one override per value kind. ToText is expanded inside the method body, so it has to
// refer to the parameter as value. The attributes are dropped and do not show up in the tree.
#define KZ_WRITE(Name, Type, Kind, ToText)                                                               \
  TSerializationNode Name(TSerializationNode node, std::string_view name, Type value, TSerializationAtributes) \
      override {                                                                                         \
    return Add(node, name, Kind, ToText);                                                                \
  }
  // Each text must suit the Read method of the same kind. Dates and doubles pass through
  // std::to_string, which keeps six decimals: 45000.25 becomes 45000.250000 and reads back
  // exactly, but a finer fraction would be rounded. A wide character is stored as its number, not
  // as a character.
  KZ_WRITE(WriteBoolean, bool, "bool", value ? "true" : "false")
  KZ_WRITE(WriteInt32, int32_t, "int32", std::to_string(value))
  KZ_WRITE(WriteUInt32, uint32_t, "uint32", std::to_string(value))
  KZ_WRITE(WriteInt64, int64_t, "int64", std::to_string(value))
  KZ_WRITE(WriteUInt64, uint64_t, "uint64", std::to_string(value))
  KZ_WRITE(WriteDateTime, TDateTime, "date", std::to_string(value))
  KZ_WRITE(WriteDouble, double, "double", std::to_string(value))
  KZ_WRITE(WriteAnsiChar, char, "achar", std::string(1, value))
  KZ_WRITE(WriteWideChar, char16_t, "wchar", std::to_string(static_cast<int>(value)))
  KZ_WRITE(WriteAnsiString, std::string_view, "astring", std::string(value))
  KZ_WRITE(WriteUnicodeString, std::string_view, "ustring", std::string(value))
  KZ_WRITE(WriteWideString, std::string_view, "wstring", std::string(value))
  KZ_WRITE(WriteVariant, const Variant&, "variant", value.IsEmpty() ? "<empty>" : VarToStr(value))
  KZ_WRITE(WriteBinary, std::span<const uint8_t>, "binary", std::string(value.begin(), value.end()))
#undef KZ_WRITE

  TSerializationNode WriteBlockBegin(TSerializationNode node, std::string_view name, int32_t,
                                     TSerializationAtributes) override {
    return Add(node, name, "block", "");
  }
  void WriteBlockEnd(TSerializationNode, std::string_view) override {}
  // Removes all direct children with this name, not just the first. Handles to them or to anything
  // below them dangle afterwards.
  void DeleteBlock(TSerializationNode node, std::string_view name) override {
    auto& children = At(node).children;
    std::erase_if(children, [&](const auto& c) { return c->name == name; });
  }
  TSerializationNode WriteListBegin(TSerializationNode node, std::string_view name, int32_t,
                                    TSerializationAtributes) override {
    return Add(node, name, "list", "");
  }
  TSerializationNode WriteListElementBegin(TSerializationNode list, std::string_view name, int32_t,
                                           TSerializationAtributes) override {
    return Add(list, name, "element", "");
  }
  void WriteListElementEnd(TSerializationNode) override {}
  void WriteListEnd(TSerializationNode) override {}

  void GetSignature(TSerializationSignature&) override {}
  // Describes the node itself. A null node reports the root's empty name and its number of
  // children, and null is also what is returned, so null here does not mean failure.
  TSerializationNode GetElementInfo(TSerializationNode node, TSerializationChildElementInfo& info) override {
    info.Name = At(node).name;
    info.Count = static_cast<int32_t>(At(node).children.size());
    return node;
  }
  // Unlike GetElementInfo, null here means there is no child at that index, and info is then left
  // as it was.
  TSerializationNode GetChildElementInfo(TSerializationNode node, int32_t index,
                                         TSerializationChildElementInfo& info) override {
    TRecorded* child = Child(node, index);
    if (!child) return nullptr;
    info.Name = child->name;
    info.Count = static_cast<int32_t>(child->children.size());
    return child;
  }
  // Looks at children alone: a node that holds just a value counts as empty too.
  bool IsElementEmpty(TSerializationNode node) override { return At(node).children.empty(); }
  // The handle the walker found by index already is the block, so there is nothing to descend
  // into.
  TSerializationNode ReadBlockBegin(TSerializationNode node) override { return node; }
  void ReadBlockEnd(TSerializationNode) override {}
  // Finds the list by exact, case-sensitive name and takes the first match. If there is none, the
  // result is null and count is not touched, so the caller has to test the handle before using
  // count.
  TSerializationNode ReadListBegin(TSerializationNode node, std::string_view name, int32_t& count) override {
    for (auto& child : At(node).children)
      if (child->name == name) {
        count = static_cast<int32_t>(child->children.size());
        return child.get();
      }
    return nullptr;
  }
  TSerializationNode ReadListElementBegin(TSerializationNode list, int32_t index) override {
    return Child(list, index);
  }
  void ReadListElementEnd(TSerializationNode) override {}
  void ReadListEnd(TSerializationNode) override {}

  // Any text other than "true" reads as false; there is no error for an unknown word.
  TSerializationNode ReadBoolean(TSerializationNode n, int32_t i, bool& v) override {
    return Read(n, i, [&](const std::string& t) { v = t == "true"; });
  }
  // The number conversions throw on text that does not start with a number, so a tree filled by
  // hand needs digits in its numeric elements.
  TSerializationNode ReadInt32(TSerializationNode n, int32_t i, int32_t& v) override {
    return Read(n, i, [&](const std::string& t) { v = std::stoi(t); });
  }
  TSerializationNode ReadUInt32(TSerializationNode n, int32_t i, uint32_t& v) override {
    return Read(n, i, [&](const std::string& t) { v = static_cast<uint32_t>(std::stoul(t)); });
  }
  TSerializationNode ReadInt64(TSerializationNode n, int32_t i, int64_t& v) override {
    return Read(n, i, [&](const std::string& t) { v = std::stoll(t); });
  }
  TSerializationNode ReadUInt64(TSerializationNode n, int32_t i, uint64_t& v) override {
    return Read(n, i, [&](const std::string& t) { v = std::stoull(t); });
  }
  TSerializationNode ReadDateTime(TSerializationNode n, int32_t i, TDateTime& v) override {
    return Read(n, i, [&](const std::string& t) { v = std::stod(t); });
  }
  TSerializationNode ReadDouble(TSerializationNode n, int32_t i, double& v) override {
    return Read(n, i, [&](const std::string& t) { v = std::stod(t); });
  }
  // An empty text keeps the caller's character rather than turning it into a null character.
  TSerializationNode ReadAnsiChar(TSerializationNode n, int32_t i, char& v) override {
    return Read(n, i, [&](const std::string& t) { v = t.empty() ? v : t[0]; });
  }
  TSerializationNode ReadWideChar(TSerializationNode n, int32_t i, char16_t& v) override {
    return Read(n, i, [&](const std::string& t) { v = static_cast<char16_t>(std::stoi(t)); });
  }
  TSerializationNode ReadAnsiString(TSerializationNode n, int32_t i, std::string& v) override {
    return Read(n, i, [&](const std::string& t) { v = t; });
  }
  TSerializationNode ReadUnicodeString(TSerializationNode n, int32_t i, std::string& v) override {
    return Read(n, i, [&](const std::string& t) { v = t; });
  }
  TSerializationNode ReadWideString(TSerializationNode n, int32_t i, std::string& v) override {
    return Read(n, i, [&](const std::string& t) { v = t; });
  }
  // The original type is not recorded, so the result is built from text: a variant written as the
  // number 3 comes back from the string "3".
  TSerializationNode ReadVariant(TSerializationNode n, int32_t i, Variant& v) override {
    return Read(n, i, [&](const std::string& t) { v = Variant(t); });
  }
  TSerializationNode ReadBinary(TSerializationNode n, int32_t i, std::vector<uint8_t>& v) override {
    return Read(n, i, [&](const std::string& t) { v.assign(t.begin(), t.end()); });
  }

  // The stream entry points have no work here, since the tests call WriteObject and ReadObject
  // directly and the tree takes the place of a stream.
  void Prepare(TStream&, TObject*) override {}
  void Read(TStream&, TObject*) override {}
  void Write(TStream&, TObject*) override {}
  // Frees the whole tree, which invalidates each handle given out before.
  void Clear() override { fRoot.children.clear(); }

 private:
  // Turns a handle into a node, with null meaning the root. The cast is unchecked, so a handle
  // must come from this context and still be alive.
  TRecorded& At(TSerializationNode node) { return node ? *static_cast<TRecorded*>(node) : fRoot; }
  // An index outside the children, negative ones included, gives null. The read methods pass that
  // null on as their sign for "not there".
  TRecorded* Child(TSerializationNode node, int32_t index) {
    auto& children = At(node).children;
    return index >= 0 && static_cast<size_t>(index) < children.size() ? children[static_cast<size_t>(index)].get()
                                                                        : nullptr;
  }
  // Always appends and never merges: writing the same name twice leaves two children, in the order
  // of the calls. The kind must not be null, as it is copied into a string.
  TSerializationNode Add(TSerializationNode node, std::string_view name, const char* kind, std::string value) {
    auto& children = At(node).children;
    children.push_back(std::make_unique<TRecorded>(TRecorded{std::string(name), kind, std::move(value), {}}));
    return children.back().get();
  }
  // Shared by the value readers. The setter runs only if the child exists, so a missing element
  // leaves the caller's variable alone and is reported by the null result.
  TSerializationNode Read(TSerializationNode node, int32_t index, const std::function<void(const std::string&)>& set) {
    TRecorded* child = Child(node, index);
    if (child) set(child->value);
    return child;
  }
  // Prints the children of node but not node itself, so the nameless root does not appear and
  // top-level elements start in column 0. Each level adds two spaces: item0 inside Lines is at
  // depth 1 and prints as "  item0:ustring=a".
  static void Dump(const TRecorded& node, int depth, std::string& out) {
    for (const auto& child : node.children) {
      out += std::string(static_cast<size_t>(depth) * 2, ' ') + child->name + ":" + child->kind;
      // Without a value the equals sign is left out as well, so an empty string prints as
      // "Data:ustring".
      if (!child->value.empty()) out += "=" + child->value;
      out += "\n";
      Dump(*child, depth + 1, out);
    }
  }

  TSerializationOptions fSupported;
  TRecorded fRoot;
};

// Used in two roles: as the set a form supports and, in several cases below, as the options
// requested.
const TSerializationOptions kTextForm{soPreferText, soIgnoreDefaults, soIgnoreEmptyValues};

// ---------------------------------------------------------------------------
// Sample classes

enum class TShade : uint8_t { shLight, shDark, shDeep };
// The pointer parameter has no name and is not used; its type alone selects this overload for
// TShade. Names stand in the order of the enumerators, since a name's position is its ordinal:
// shDeep is 2 and comes third.
const TEnumTypeInfo& EnumTypeInfoOf(TShade*) {
  static const TEnumTypeInfo info{"TShade", {"shLight", "shDark", "shDeep"}};
  return info;
}

struct TLeaf : TObject {
  int32_t fValue = 0;
  std::string fLabel;
  const TClassInfo* GetClassInfo() const override {
    // Built on the first call and shared by all instances. The first member given to Published is
    // where a value is read from the object, and the second is where a read stores it; leaving the
    // second out makes the property read-only.
    static const TClassInfo info(nullptr, {
                                              Published<TLeaf>("Value", &TLeaf::fValue, &TLeaf::fValue),
                                              Published<TLeaf>("Label", &TLeaf::fLabel, &TLeaf::fLabel),
                                          });
    return &info;
  }
};

// A simple list of leaves with one own property.
class TLeafList : public TInterfacedObject, public IListSerialization {
 public:
  // The list keeps ownership and returns a plain pointer. The tests cast it to TLeaf, which holds
  // because nothing else is ever added.
  TObject* _Add() override { return fItems.emplace_back(std::make_unique<TLeaf>()).get(); }
  // There is no range check, so index must be at least 0 and below Count().
  TObject* _Items(int32_t index) override { return fItems[static_cast<size_t>(index)].get(); }
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  void Clear() override { fItems.clear(); }
  bool _IsSimpleList() override { return fSimple; }
  const TClassInfo* GetClassInfo() const override {
    static const TClassInfo info(nullptr, {Published<TLeafList>("Tag", &TLeafList::fTag, &TLeafList::fTag)});
    return &info;
  }

  std::vector<std::unique_ptr<TLeaf>> fItems;
  // Decides whether Tag is written: a simple list is reduced to its elements. Tests switch it on a
  // live object.
  bool fSimple = true;
  int32_t fTag = 0;
};

// Publishes no properties of its own, which is what lets the walker write it as a plain list.
struct TLeafCollection : TCollection {
  int32_t Count() const override { return static_cast<int32_t>(fItems.size()); }
  TObject* Item(int32_t index) const override { return fItems[static_cast<size_t>(index)].get(); }
  TObject* Add() override { return fItems.emplace_back(std::make_unique<TLeaf>()).get(); }
  void Clear() override { fItems.clear(); }
  // Reserves room only; Count() does not change.
  void SetCapacity(int32_t capacity) override { fItems.reserve(static_cast<size_t>(capacity)); }
  std::vector<std::unique_ptr<TLeaf>> fItems;
};

// Has one property for each kind of value the walker treats differently. ReadOnly and Hidden start
// away from 0, so a reset by mistake would be visible.
struct TSample : TObject {
  int32_t fWithDefault = 5;
  int32_t fPlain = 0;
  int32_t fReadOnly = 7;
  int32_t fHidden = 3;
  bool fFlag = false;
  TShade fShade = TShade::shLight;
  TSet<TShade> fShades;
  TDateTime fWhen = NullDate;
  double fRatio = 0;
  std::string fName;
  Variant fValue;
  int64_t fBig = 0;
  uint32_t fUnsigned = 0;
  // Stays null in these tests, to show how a missing object is written. The sample would not free
  // an object placed here.
  TLeaf* fChild = nullptr;
  TStringList fLines;
  TMemoryStream fData;
  // Created together with the sample, so tests can add leaves without a null check.
  Ref<TLeafList> fLeaves = New<TLeafList>();
  TLeafCollection fCollection;

  int32_t GetReadOnly() const { return fReadOnly; }
  // The getters are const but hand out a mutable pointer to the member itself. With no setter
  // published, that is how a read fills the existing object in place; the sample remains its
  // owner.
  TStrings* GetLines() const { return const_cast<TStringList*>(&fLines); }
  TStream* GetData() const { return const_cast<TMemoryStream*>(&fData); }
  TCollection* GetCollection() const { return const_cast<TLeafCollection*>(&fCollection); }
  Ref<TLeafList> GetLeaves() const { return fLeaves; }

  const TClassInfo* GetClassInfo() const override {
    // Default(5) lets the walker omit 5 under soIgnoreDefaults and restore it when the input lacks
    // the property. Stored(false) keeps Hidden out of writing and out of resetting. AsDateTime
    // sends When through the date methods instead of the double ones. Child to Collection have no
    // setter, so their objects are filled rather than replaced.
    static const TClassInfo info(
        nullptr, {
                     Published<TSample>("WithDefault", &TSample::fWithDefault, &TSample::fWithDefault).Default(5),
                     Published<TSample>("Plain", &TSample::fPlain, &TSample::fPlain),
                     Published<TSample>("ReadOnly", &TSample::GetReadOnly),
                     Published<TSample>("Hidden", &TSample::fHidden, &TSample::fHidden).Stored(false),
                     Published<TSample>("Flag", &TSample::fFlag, &TSample::fFlag),
                     Published<TSample>("Shade", &TSample::fShade, &TSample::fShade),
                     Published<TSample>("Shades", &TSample::fShades, &TSample::fShades),
                     Published<TSample>("When", &TSample::fWhen, &TSample::fWhen).AsDateTime(),
                     Published<TSample>("Ratio", &TSample::fRatio, &TSample::fRatio),
                     Published<TSample>("Name", &TSample::fName, &TSample::fName),
                     Published<TSample>("Value", &TSample::fValue, &TSample::fValue),
                     Published<TSample>("Big", &TSample::fBig, &TSample::fBig),
                     Published<TSample>("Unsigned", &TSample::fUnsigned, &TSample::fUnsigned),
                     Published<TSample>("Child", &TSample::fChild),
                     Published<TSample>("Lines", &TSample::GetLines),
                     Published<TSample>("Data", &TSample::GetData),
                     Published<TSample>("Leaves", &TSample::GetLeaves),
                     Published<TSample>("Collection", &TSample::GetCollection),
                 });
    return &info;
  }
};

// Writes below the root of a fresh context, so results of separate calls do not mix.
std::string Written(TObject* object, TSerializationOptions options, TSerializationOptions supported = kTextForm) {
  TRecordingContext context(options, supported);
  context.WriteObject(nullptr, object);
  return context.Dump();
}

// ---------------------------------------------------------------------------

TEST(SerializationWalker, WriteRulesPerOptionsAndValues) {
  // Each case prepares a sample and lists what must and must not be written.
  struct Case {
    const char* what;
    TSerializationOptions options;
    TSerializationOptions supported;
    // May be null, in which case the sample is written as constructed.
    std::function<void(TSample&)> prepare;
    // Searched for as text at the start of a line. An entry may span several lines, which then
    // have to follow each other exactly, and one without a final newline matches as a prefix.
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Two cases are easy to misread. WithDefault set to 0 is still written although empties are left
  // out, because its default is 5 and a reader would otherwise restore 5. In the case where the
  // form supports nothing, the requested options have no effect: shDark goes out as its ordinal 1,
  // and defaults and the null child are written too.
  const Case cases[] = {
      {"nil object without IgnoreEmptyValues is an empty block", {soPreferText}, kTextForm, nullptr,
       {"Child:block\n"}, {}},
      {"nil object with IgnoreEmptyValues is left out", kTextForm, kTextForm, nullptr, {}, {"Child:"}},
      {"a date of 0 or NullDate is never written", {soPreferText}, kTextForm,
       [](TSample& s) { s.fWhen = 0; }, {}, {"When:"}},
      {"a declared default is omitted under IgnoreDefaults", {soPreferText, soIgnoreDefaults}, kTextForm, nullptr,
       {"Plain:int32=0\n"}, {"WithDefault:"}},
      {"without IgnoreDefaults the default is written", {soPreferText}, kTextForm, nullptr,
       {"WithDefault:int32=5\n"}, {}},
      {"0 is empty when the default is 0 or none", kTextForm, kTextForm,
       [](TSample& s) { s.fWithDefault = 0; }, {"WithDefault:int32=0\n"},
       {"Plain:", "Flag:", "Shade:", "Shades:", "Big:", "Name:", "Value:", "Ratio:"}},
      {"read-only values and unstored properties are not written", {soPreferText}, kTextForm, nullptr, {},
       {"ReadOnly:", "Hidden:"}},
      {"values are written by kind", {soPreferText}, kTextForm,
       [](TSample& s) {
         s.fFlag = true;
         s.fShade = TShade::shDeep;
         s.fShades = {TShade::shLight, TShade::shDeep};
         // Recorded as 45000.500000, so the expected text stops before the trailing zeros and the
         // newline.
         s.fWhen = 45000.5;
         s.fName = "n";
         // Above the largest int32, so it would come out negative if it went through a signed
         // 32-bit value.
         s.fUnsigned = 4000000000u;
         s.fBig = -9;
       },
       {"Flag:bool=true\n", "Shade:ustring=shDeep\n", "Shades:ustring=[shLight,shDeep]\n", "When:date=45000.5",
        "Name:ustring=n\n", "Unsigned:uint32=4000000000\n", "Big:int64=-9\n"},
       {}},
      {"a form without text enumerations writes ordinals and every value", {soPreferText, soIgnoreDefaults,
       soIgnoreEmptyValues}, {}, [](TSample& s) { s.fShade = TShade::shDark; },
       {"Shade:int64=1\n", "WithDefault:int32=5\n", "Plain:int32=0\n", "Flag:bool=false\n", "Child:block\n"}, {}},
      {"string lists are blocks of item0, item1", kTextForm, kTextForm,
       [](TSample& s) {
         s.fLines.Add("a");
         s.fLines.Add("b");
       },
       {"Lines:block\n  item0:ustring=a\n  item1:ustring=b\n"}, {}},
      {"an empty stream is an empty text, or nothing when empties are left out", {soPreferText}, kTextForm,
       nullptr, {"Data:ustring\n"}, {}},
      {"a stream with data is one binary element", kTextForm, kTextForm,
       [](TSample& s) { s.fData.WriteBuffer("xy", 2); }, {"Data:binary=xy\n"}, {}},
      {"a simple interface list is a list of elements named after it", kTextForm, kTextForm,
       [](TSample& s) { static_cast<TLeaf*>(s.fLeaves->_Add())->fValue = 4; },
       {"Leaves:list\n  Leave:element\n    Value:int32=4\n"}, {}},
      {"empty lists and collections are left out with IgnoreEmptyValues", kTextForm, kTextForm, nullptr, {},
       {"Leaves:", "Collection:", "Lines:", "Data:"}},
      {"a collection without properties is a list", kTextForm, kTextForm,
       [](TSample& s) { static_cast<TLeaf*>(s.fCollection.Add())->fLabel = "c"; },
       {"Collection:list\n  Collection:element\n    Label:ustring=c\n"}, {}},
  };
  for (const Case& c : cases) {
    TSample sample;
    if (c.prepare) c.prepare(sample);
    // The added newline gives the first line the same start as the others. Searching for newline
    // plus name then finds top-level properties alone: the indented "Value:" of a leaf cannot
    // satisfy or break a check on the sample's own "Value:".
    const std::string dump = "\n" + Written(&sample, c.options, c.supported);
    for (const auto& want : c.present)
      EXPECT_NE(dump.find("\n" + want), std::string::npos) << c.what << "\n" << dump;
    for (const auto& unwanted : c.absent)
      EXPECT_EQ(dump.find("\n" + unwanted), std::string::npos) << c.what << "\n" << dump;
  }
}

// Each property first gets a value different from its reset value, so an unchanged field cannot
// pass for a reset one.
TEST(SerializationWalker, ReadResetsWhatTheInputLacks) {
  TSample sample;
  sample.fWithDefault = 1;
  sample.fPlain = 9;
  sample.fFlag = true;
  sample.fShade = TShade::shDeep;
  sample.fWhen = 45000;
  sample.fRatio = 2.5;
  sample.fName = "old";
  sample.fValue = Variant(3);
  sample.fReadOnly = 8;
  sample.fHidden = 4;
  sample.fLines.Add("kept?");
  sample.fData.WriteBuffer("zz", 2);
  static_cast<TLeaf*>(sample.fLeaves->_Add())->fValue = 1;

  TRecordingContext context(kJsonReadOptions, kTextForm);
  context.ReadObject(nullptr, &sample);  // nothing in the input

  EXPECT_EQ(sample.fWithDefault, 5) << "the declared default";
  EXPECT_EQ(sample.fPlain, 0);
  EXPECT_FALSE(sample.fFlag);
  EXPECT_EQ(sample.fShade, TShade::shLight);
  // A date resets to NullDate, while the plain double Ratio goes to 0.
  EXPECT_EQ(sample.fWhen, NullDate);
  EXPECT_EQ(sample.fRatio, 0.0);
  EXPECT_EQ(sample.fName, "");
  EXPECT_TRUE(sample.fValue.IsEmpty());
  EXPECT_EQ(sample.fReadOnly, 8) << "no setter: not reset";
  EXPECT_EQ(sample.fHidden, 4) << "not stored: not reset";
  EXPECT_EQ(sample.fLines.Count(), 1) << "an object without setter is not reset";
  EXPECT_EQ(sample.fLeaves->Count(), 1);
}

TEST(SerializationWalker, RoundTripThroughTheTree) {
  TSample written;
  written.fWithDefault = 11;
  written.fShade = TShade::shDark;
  written.fShades = {TShade::shDeep};
  written.fWhen = 45000.25;
  written.fName = "name";
  written.fLines.Add("one");
  written.fLines.Add("two");
  written.fData.WriteBuffer("bin", 3);
  static_cast<TLeaf*>(written.fLeaves->_Add())->fLabel = "first";
  static_cast<TLeaf*>(written.fLeaves->_Add())->fLabel = "second";
  static_cast<TLeaf*>(written.fCollection.Add())->fValue = 42;

  // One context does both steps because ReadObject works on the tree that WriteObject left in it.
  TRecordingContext context(kJsonWriteOptions, kTextForm);
  context.WriteObject(nullptr, &written);

  TSample read;
  // Old content is placed in the target to show which members a read replaces and which it adds
  // to.
  read.fLines.Add("existing");
  // 18 bytes are in place before 3 are read; if the stream were merely overwritten, its size would
  // remain 18.
  read.fData.WriteBuffer("longer old content", 18);
  context.ReadObject(nullptr, &read);
  EXPECT_EQ(read.fWithDefault, 11);
  EXPECT_EQ(read.fShade, TShade::shDark);
  EXPECT_EQ(read.fShades, TSet<TShade>{TShade::shDeep});
  EXPECT_EQ(read.fWhen, 45000.25);
  EXPECT_EQ(read.fName, "name");
  EXPECT_EQ(read.fLines.ToStringArray(), (std::vector<std::string>{"existing", "one", "two"}))
      << "a string list is appended to, not emptied";
  EXPECT_EQ(read.fData.GetSize(), 3) << "the old content does not linger behind shorter data";
  // An ASSERT rather than an EXPECT, since the next line indexes element 1.
  ASSERT_EQ(read.fLeaves->Count(), 2);
  EXPECT_EQ(read.fLeaves->fItems[1]->fLabel, "second");
  ASSERT_EQ(read.fCollection.Count(), 1);
  EXPECT_EQ(read.fCollection.fItems[0]->fValue, 42);
}

TEST(SerializationWalker, ReadMatchesNamesIgnoringCaseAndRefusesUnknownEnumNames) {
  TRecordingContext context(kJsonReadOptions, kTextForm);
  context.Root().children.push_back(std::make_unique<TRecorded>(TRecorded{"plain", "int32", "12", {}}));
  context.Root().children.push_back(std::make_unique<TRecorded>(TRecorded{"READONLY", "int32", "99", {}}));
  // No property has this name; the element is passed over without an error.
  context.Root().children.push_back(std::make_unique<TRecorded>(TRecorded{"unknown", "int32", "1", {}}));
  TSample sample;
  context.ReadObject(nullptr, &sample);
  EXPECT_EQ(sample.fPlain, 12);
  EXPECT_EQ(sample.fReadOnly, 7) << "a read-only value in the input is ignored";

  // One bad name stands alone and one sits in a set next to a good name. Both must give the same
  // message, which quotes the offending name and not the whole set text.
  const struct {
    const char* property;
    const char* text;
  } bad[] = {{"Shade", "shPurple"}, {"Shades", "[shLight,shPurple]"}};
  for (const auto& c : bad) {
    TRecordingContext broken(kJsonReadOptions, kTextForm);
    broken.Root().children.push_back(std::make_unique<TRecorded>(TRecorded{c.property, "ustring", c.text, {}}));
    try {
      broken.ReadObject(nullptr, &sample);
      // Reached only if the read did not throw.
      ADD_FAILURE() << c.text;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Invalid property element: shPurple");
    }
  }
}

// A list written as the top object has no property name to use, so its elements appear under
// "items" and "item". When the list is not simple, its own properties follow after the elements.
TEST(SerializationWalker, SimpleListObjectsTravelAsTheirElements) {
  TLeafList list;
  list.fTag = 3;
  static_cast<TLeaf*>(list._Add())->fValue = 1;
  EXPECT_EQ(Written(&list, kJsonWriteOptions), "items:list\n  item:element\n    Value:int32=1\n")
      << "a simple list writes only its elements";
  list.fSimple = false;
  EXPECT_EQ(Written(&list, kJsonWriteOptions), "items:list\n  item:element\n    Value:int32=1\nTag:int32=3\n");

  list.fSimple = true;
  TRecordingContext context(kJsonWriteOptions, kTextForm);
  context.WriteObject(nullptr, &list);
  TLeafList read;
  // The input has no Tag because a simple list does not write it, so the 8 must give way to 0.
  read.fTag = 8;
  context.ReadObject(nullptr, &read);
  EXPECT_EQ(read.Count(), 1);
  EXPECT_EQ(read.fTag, 0) << "reading a simple list resets its own properties";
  EXPECT_TRUE(TSerializationContext::IsBareList(&read));
}

// All trailing s letters are dropped, not just one: "Address" loses two and "ss" ends up empty.
// The result need not be a proper singular, as "Statu" shows.
TEST(SerializationWalker, ListElementNames) {
  const struct {
    const char* list;
    const char* element;
  } cases[] = {{"Items", "Item"}, {"Parameters", "Parameter"}, {"Status", "Statu"}, {"ss", ""}, {"Address", "Addre"}};
  for (const auto& c : cases) EXPECT_EQ(TSerializationContext::ListElementName(c.list), c.element) << c.list;
}

// Bit n stands for the enumerator with ordinal n, so 0b101 is shLight (0) and shDeep (2). Reading
// ignores spaces and case and accepts a single name without brackets: " [ shdark , shDeep ] " sets
// bits 1 and 2, giving 0b110.
TEST(SerializationWalker, SetTexts) {
  const TEnumTypeInfo& shades = EnumTypeInfo<TShade>();
  EXPECT_EQ(SetToString(shades, 0b101), "[shLight,shDeep]");
  EXPECT_EQ(SetToString(shades, 0), "[]");
  EXPECT_EQ(StringToSet(shades, " [ shdark , shDeep ] "), 0b110u);
  EXPECT_EQ(StringToSet(shades, "shLight"), 0b1u);
  EXPECT_EQ(StringToSet(shades, "[]"), 0u);
}

TEST(SerializationWalker, CustomConvertersWinOverNames) {
  enum class TMark : uint8_t { mkA, mkB };
  static const TEnumTypeInfo marks{"TMark", {"mkA", "mkB"}};
  struct TMarked : TObject {
    // A plain integer field; GetClassInfo below presents it to the walker as an enumeration.
    int64_t fMark = 1;
    const TClassInfo* GetClassInfo() const override {
      // Kind and EnumType have to be set before the entry goes into the static info, which takes
      // it on the first call only.
      TPropertyInfo mark = Published<TMarked>("Mark", &TMarked::fMark, &TMarked::fMark);
      mark.Kind = TPropertyKind::tkEnumeration;
      mark.EnumType = &marks;
      static const TClassInfo info(nullptr, {mark});
      return &info;
    }
  };
  // Registered with the class, not with one context, so it applies to the context that Written
  // creates later. It is tied to marks, which no other test uses.
  TSerializationContext::RegisterCustomEnumerationConverter(
      marks, [](int64_t ordinal) { return ordinal == 1 ? std::string("=") : std::string("<>"); },
      [](std::string_view text) -> int64_t { return text == "=" ? 1 : 0; });
  TSerializationContext::RegisterCustomEnumerationConverter(
      marks, [](int64_t) { return std::string("ignored"); }, [](std::string_view) -> int64_t { return 0; });
  TMarked marked;
  // The first equals sign is the separator in the dump and the second is the converter's text for
  // ordinal 1. Without a converter the name mkB would be expected here.
  EXPECT_EQ(Written(&marked, kJsonWriteOptions), "Mark:ustring==\n") << "the first registration stays";
}

// A chain of objects of as many distinct classes as N + 1, each holding its
// depth and the next one.
template <int N>
struct TChained : TObject {
  // Counts down along the chain: TChained<7> holds 8, and the last one, TChained<0>, holds 1.
  int32_t fDepth = N + 1;
  // Held by value, so creating the outermost object creates the whole chain.
  TChained<N - 1> fNext;
  TObject* GetNext() const { return const_cast<TChained<N - 1>*>(&fNext); }
  const TClassInfo* GetClassInfo() const override {
    static const TClassInfo info(nullptr, {
                                              Published<TChained>("Depth", &TChained::fDepth, &TChained::fDepth),
                                              Published<TChained>("Next", &TChained::GetNext),
                                          });
    return &info;
  }
};
// Ends the template recursion. It publishes no Next, so the innermost block holds just its depth.
template <>
struct TChained<0> : TObject {
  int32_t fDepth = 1;
  const TClassInfo* GetClassInfo() const override {
    static const TClassInfo info(nullptr, {Published<TChained>("Depth", &TChained::fDepth, &TChained::fDepth)});
    return &info;
  }
};

// A list with its own property that renames its keys.
class TRenamingList : public TInterfacedObject, public IListSerialization, public ISerialization {
 public:
  // Each element brings eight distinct classes, from TChained<7> down to TChained<0>.
  TObject* _Add() override { return fItems.emplace_back(std::make_unique<TChained<7>>()).get(); }
  TObject* _Items(int32_t index) override { return fItems[static_cast<size_t>(index)].get(); }
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  void Clear() override { fItems.clear(); }
  bool _IsSimpleList() override { return false; }
  // Works in both directions: with toStored, "items" becomes "entries" and "Tag" becomes "tag";
  // without it, the reverse. The comparison is exact, and any other name passes through unchanged.
  // The two directions must stay inverse, or written data would not find its properties again.
  std::string _MapProperty(std::string_view name, bool toStored) override {
    if (name == (toStored ? "items" : "entries")) return toStored ? "entries" : "items";
    if (name == (toStored ? "Tag" : "tag")) return toStored ? "tag" : "Tag";
    return std::string(name);
  }
  const TClassInfo* GetClassInfo() const override {
    using L = TRenamingList;
    static const TClassInfo info(nullptr, {Published<L>("Tag", &L::fTag, &L::fTag)});
    return &info;
  }

  std::vector<std::unique_ptr<TChained<7>>> fItems;
  int32_t fTag = 3;
};

TEST(SerializationWalker, EachObjectKeepsItsOwnRulesUnderManyNestedClasses) {
  // More classes below the list than the walker keeps in mind at once: what
  // it learnt of the list must still hold when its own properties follow.
  const Ref<TRenamingList> list = New<TRenamingList>();
  list->_Add();
  std::string chain;
  // Builds the expected text of one element. The list is at indent 0 and its element at 2, so the
  // outermost properties start at 4, and each Next block moves them two further in. Depth 1 has no
  // Next line.
  for (int depth = 8, indent = 4; depth >= 1; --depth, indent += 2) {
    chain += std::string(indent, ' ') + "Depth:int32=" + std::to_string(depth) + "\n";
    if (depth > 1) chain += std::string(indent, ' ') + "Next:block\n";
  }
  // The element name comes from the renamed list: "entries" without its s gives "entrie".
  EXPECT_EQ(Written(list.get(), kJsonWriteOptions), "entries:list\n  entrie:element\n" + chain + "tag:int32=3\n");
  EXPECT_EQ(ObjectToString(list.get(), kJsonWriteOptions),
            R"({"entries":[{"Depth":8,"Next":{"Depth":7,"Next":{"Depth":6,"Next":{"Depth":5,"Next":{"Depth":4,)"
            R"("Next":{"Depth":3,"Next":{"Depth":2,"Next":{"Depth":1}}}}}}}}],"tag":3})");
}


// A chain of links, each holding the next and its own level below the root.
struct TLink : TObject {
  int32_t fLevel = 0;
  std::unique_ptr<TLink> fNext;
  ~TLink() override {
    // Unlinked one at a time: a long chain would otherwise be destroyed by
    // as deep a recursion as the one under test.
    while (fNext) fNext = std::move(fNext->fNext);
  }
  // Published without a setter, so a read fills links that already exist and does not create them.
  TObject* GetNext() const { return fNext.get(); }
  // Used as the Stored condition, so the last link writes no Next at all instead of an empty
  // block, which would add a level.
  bool HasNext() const { return fNext != nullptr; }
  const TClassInfo* GetClassInfo() const override {
    static const TClassInfo info(nullptr, {
                                              Published<TLink>("Level", &TLink::fLevel, &TLink::fLevel),
                                              Published<TLink>("Next", &TLink::GetNext).Stored(&TLink::HasNext),
                                          });
    return &info;
  }
};

// A root with `blocks` links below it, so writing it opens that many nested
// blocks; levels numbered when asked.
std::unique_ptr<TLink> Chain(int blocks, bool numbered) {
  auto root = std::make_unique<TLink>();
  TLink* last = root.get();
  for (int level = 1; level <= blocks; ++level) {
    last->fNext = std::make_unique<TLink>();
    last = last->fNext.get();
    // The root keeps level 0 in both variants.
    if (numbered) last->fLevel = level;
  }
  return root;
}

// Checks the limit from both sides: a chain exactly at kMaxSerializationDepth must survive a full
// round trip, and one block more must be refused while writing, with the same message in each
// form.
TEST(SerializationWalker, WritesNoDeeperThanTheReadersAcceptInEveryForm) {
  const struct {
    const char* form;
    TSerializationOptions options;
  } forms[] = {{"JSON", {soJSON}}, {"XML", {soXML}}, {"binary", {soBinary}}};
  const std::string refusal =
      "Serialization: blocks nested deeper than " + std::to_string(kMaxSerializationDepth) + " levels at element \"Next\"";
  for (const auto& form : forms) {
    SCOPED_TRACE(form.form);
    {
      const auto written = Chain(kMaxSerializationDepth, true);
      // The target needs the same number of links beforehand, as Next cannot be assigned. Its
      // levels are all 0, so matching numbers can only have come from the text.
      const auto read = Chain(kMaxSerializationDepth, false);
      StringToObject(ObjectToString(written.get(), form.options), read.get(), form.options);
      int level = 0;
      for (const TLink* link = read.get(); link; link = link->fNext.get(), ++level) ASSERT_EQ(link->fLevel, level);
      // One more than the number of blocks, because the root is counted as well.
      EXPECT_EQ(level, kMaxSerializationDepth + 1) << "the root and every link read back";
    }
    // The first value sits just past the limit and pins the boundary. The second is a very long
    // chain, which must end in the same exception rather than in exhausted stack space.
    for (const int blocks : {kMaxSerializationDepth + 1, 20000}) {
      const auto written = Chain(blocks, true);
      try {
        ObjectToString(written.get(), form.options);
        ADD_FAILURE() << blocks << " blocks written";
      } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), refusal) << blocks << " blocks";
      }
    }
  }
}

}  // namespace
}  // namespace kz
