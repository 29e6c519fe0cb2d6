/*
 * Exercises the JSON serialization of objects, loose elements and Variants, in both directions.
 * Sample objects publish their fields through static class info; ObjectToString and StringToObject
 * carry them to text and back, and the text is compared literally. Other tests drive a
 * TJSONSerializationContext by hand: a writing one takes its elements first and is then saved, a
 * reading one is loaded first and then asked for elements by parent node and position, with null
 * standing for the root. Variants are also converted directly to and from JSON values. The last
 * test measures the buffers that a thread keeps between calls.
 */
#include "Common.Serialization.JSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common.Data.h"
#include "Common.Json.h"
#include "Common.Parameters.h"

namespace kz {
namespace {

using enum TSerializationOption;

const TSerializationOptions kWrite = kJsonWriteOptions;
const TSerializationOptions kRead = kJsonReadOptions;

// Adds one option to the writing defaults. Tests that pass {soPreferText} by itself replace the
// defaults instead, which is why their text shows zeros and empty values that kWrite leaves out.
TSerializationOptions With(TSerializationOption option) { return kWrite | TSerializationOptions{option}; }

// Without an object, the text is made from the elements that the test wrote into the context
// beforehand. Saving does not use the context up: WrittenAsTheWalkerGoes saves one writer twice
// and expects equal text.
std::string Saved(TJSONSerializationContext& context, TObject* object = nullptr) {
  TStringStream stream;
  context.Write(stream, object);
  return stream.DataString();
}

// Without an object nothing is filled in; the parsed members stay in the context, and the test
// fetches them with the Read methods, passing null as the root.
void Load(TJSONSerializationContext& context, std::string_view text, TObject* object = nullptr) {
  TStringStream stream(text);
  context.Read(stream, object);
}

// The position of a root member, for the reading overloads.
int32_t IndexOf(TJSONSerializationContext& context, std::string_view name) {
  TSerializationChildElementInfo info;
  // The walk ends when GetChildElementInfo returns null, which it does for a position past the
  // last member. Of two members with the same name, the first position is returned.
  for (int32_t i = 0; context.GetChildElementInfo(nullptr, i, info); ++i)
    if (info.Name == name) return i;
  // ADD_FAILURE marks the test as failed but does not stop it, so a value must still be returned;
  // -1 is no valid position.
  ADD_FAILURE() << "no member " << name;
  return -1;
}

// Turns an expected exception into a string that can be compared. When nothing is thrown, the
// placeholder text makes the comparison fail readably. Exceptions of types not derived from
// Exception pass through to the test framework.
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "<no exception>";
}

// ---------------------------------------------------------------------------
// Sample classes

struct TRecord : TObject {
  // The starting values matter: under kWrite a property still at zero, empty text or NullDate is
  // left out of the text. That is why a record with just a name and a ratio set is written with
  // two members.
  int32_t fCount = 0;
  double fRatio = 0;
  TDateTime fWhen = NullDate;
  std::string fName;
  Variant fValue;
  bool fFlag = false;
  int64_t fBig = 0;
  uint32_t fUnsigned = 0;
  uint64_t fHuge = 0;
  char16_t fLetter = 0;
  TMemoryStream fData;

  // Data is published through this getter alone, with no setter, so reading fills the very stream
  // that is returned here. The getter is const while the caller needs a stream it can write to,
  // hence the cast. The record keeps ownership.
  TStream* GetData() const { return const_cast<TMemoryStream*>(&fData); }
  std::vector<uint8_t> Data() {
    return std::vector<uint8_t>(fData.Memory(), fData.Memory() + fData.Size());
  }

  const TClassInfo* GetClassInfo() const override {
    // Built on the first call and shared by all records. The order of the entries is the order of
    // the members in the written text, so moving one changes the golden string. When is
    // additionally marked AsDateTime and appears as an ISO date, whereas Ratio appears as a
    // decimal number.
    static const TClassInfo info(nullptr, {
                                              Published<TRecord>("Count", &TRecord::fCount, &TRecord::fCount),
                                              Published<TRecord>("Ratio", &TRecord::fRatio, &TRecord::fRatio),
                                              Published<TRecord>("When", &TRecord::fWhen, &TRecord::fWhen).AsDateTime(),
                                              Published<TRecord>("Name", &TRecord::fName, &TRecord::fName),
                                              Published<TRecord>("Value", &TRecord::fValue, &TRecord::fValue),
                                              Published<TRecord>("Flag", &TRecord::fFlag, &TRecord::fFlag),
                                              Published<TRecord>("Big", &TRecord::fBig, &TRecord::fBig),
                                              Published<TRecord>("Unsigned", &TRecord::fUnsigned, &TRecord::fUnsigned),
                                              Published<TRecord>("Huge", &TRecord::fHuge, &TRecord::fHuge),
                                              Published<TRecord>("Letter", &TRecord::fLetter, &TRecord::fLetter),
                                              Published<TRecord>("Data", &TRecord::GetData),
                                          });
    return &info;
  }
};

// The smallest object with a property. While fValue is 0 it has nothing to write under kWrite,
// which is what makes it an empty child in EmptyChildObjectsAreLeftOut.
struct TLeaf : TObject {
  int32_t fValue = 0;
  const TClassInfo* GetClassInfo() const override {
    static const TClassInfo info(nullptr, {Published<TLeaf>("Value", &TLeaf::fValue, &TLeaf::fValue)});
    return &info;
  }
};

// Owns its child and publishes it by getter alone, so a test that reads a child creates it first
// and the values land in that object. Tail is published after Child, which shows whether the walk
// continues correctly once the child has been read, written or left out.
struct TParent : TObject {
  std::unique_ptr<TLeaf> fChild;
  int32_t fTail = 0;
  TLeaf* GetChild() const { return fChild.get(); }
  const TClassInfo* GetClassInfo() const override {
    static const TClassInfo info(nullptr, {Published<TParent>("Child", &TParent::GetChild),
                                           Published<TParent>("Tail", &TParent::fTail, &TParent::fTail)});
    return &info;
  }
};

// A simple list whose list name is stored as "fields".
class TFieldList : public TInterfacedObject, public IListSerialization, public ISerialization {
 public:
  // The list keeps ownership. Each leaf is allocated separately, so a returned pointer stays valid
  // while the vector grows, until Clear destroys the leaves.
  TObject* _Add() override { return fItems.emplace_back(std::make_unique<TLeaf>()).get(); }
  // The index must lie between 0 and Count() - 1; it is not checked here.
  TObject* _Items(int32_t index) override { return fItems[static_cast<size_t>(index)].get(); }
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  void Clear() override { fItems.clear(); }
  // Answering true is what lets the list be written as a bare array instead of an object with a
  // named array inside.
  bool _IsSimpleList() override { return true; }
  // The two branches must stay inverse to each other: "items" becomes "fields" on the way to the
  // text, and "fields" becomes "items" on the way back. Other names pass unchanged in both
  // directions.
  std::string _MapProperty(std::string_view name, bool toStored) override {
    if (toStored && name == "items") return "fields";
    if (!toStored && name == "fields") return "items";
    return std::string(name);
  }

  std::vector<std::unique_ptr<TLeaf>> fItems;
};

Ref<TParameters> TwoParameters() {
  Ref<TParameters> params = New<TParameters>();
  params->Add("a", Variant(int32_t{1}));
  params->Add("b", Variant("x"));
  return params;
}

// The last field is milliseconds. The date is written without any shift and with a Z, as
// 2024-05-17T13:45:00.250Z, so the golden texts do not depend on the time zone of the machine.
TDateTime SampleDate() { return EncodeDateTime({2024, 5, 17, 13, 45, 0, 250}); }

// The 32-bit integers 1 and 2.
Variant IntArray() {
  // The bounds 0 and 1 are both inclusive, giving two elements. Such an array travels as the
  // hexadecimal form of its memory: two little-endian 32-bit integers, 01000000 and 02000000.
  Variant v = Variant::CreateArray(varInteger, 0, 1);
  v.SetElement(0, Variant(int32_t{1}));
  v.SetElement(1, Variant(int32_t{2}));
  return v;
}

// ---------------------------------------------------------------------------
// Whole objects

TEST(JsonForm, SimpleListIsABareArrayUnlessSigned) {
  const Ref<TParameters> params = TwoParameters();
  EXPECT_EQ(ObjectToString(params.get(), kWrite), R"([{"name":"a","value":1},{"name":"b","value":"x"}])");
  // A signature needs a place beside the array, so the root object stays and the array keeps its
  // name "items".
  EXPECT_EQ(ObjectToString(params.get(), With(soSignature)),
            R"({"signature":{"version":"4.0","className":"TParameters"},)"
            R"("items":[{"name":"a","value":1},{"name":"b","value":"x"}]})");
  // Indented: the array as it stands in the root, with the line break that
  // preceded the root's closing brace.
  EXPECT_EQ(ObjectToString(params.get(), With(soPrettyJSON)),
            "[\n"
            "        {\n"
            "            \"name\": \"a\",\n"
            "            \"value\": 1\n"
            "        },\n"
            "        {\n"
            "            \"name\": \"b\",\n"
            "            \"value\": \"x\"\n"
            "        }\n"
            "    ]\n");
  EXPECT_EQ(ObjectToString(New<TParameters>().get(), kWrite), "{}") << "an empty list has no array to unwrap";
}

TEST(JsonForm, BareArraysReadIntoSimpleLists) {
  const Ref<TParameters> params = New<TParameters>();
  StringToObject(R"([{"name":"a","value":1},{"name":"b","value":3.5}])", params.get(), kRead);
  ASSERT_EQ(params->Count(), 2);
  // The JSON number 1 carries no width, so it comes back as a 64-bit integer although
  // TwoParameters stores a 32-bit one.
  EXPECT_EQ(params->Value("a").VarType(), varInt64);
  EXPECT_EQ(params->Value("b").AsDouble(), 3.5);

  // Each text is read into a list holding one entry first.
  const struct {
    const char* text;
    int32_t count;
  } cases[] = {
      {R"({"signature":{"version":"4.0","className":"TParameters"},"items":[{"name":"s"}]})", 1},
      {"{}", 0},
      {"", 0},
      {"\xEF\xBB\xBF[{\"name\":\"s\"}]", 0},  // after a byte-order mark the array is not unwrapped
  };
  for (const auto& c : cases) {
    // The list is carried over from the previous case and gets one more entry here. The expected
    // counts therefore hold only if reading replaces the contents: the first case starts with a, b
    // and old and must end with the single entry s, and "{}" and the empty text must leave none.
    params->Add("old", Variant(1));
    StringToObject(c.text, params.get(), kRead);
    EXPECT_EQ(params->Count(), c.count) << c.text;
  }

  // A mapped list name is used in both directions.
  const Ref<TFieldList> fields = New<TFieldList>();
  fields->_Add();
  static_cast<TLeaf*>(fields->_Items(0))->fValue = 4;
  // The bare array shows neither "items" nor "fields", so the check is that writing and reading
  // both still find the list under its mapped name.
  const std::string text = ObjectToString(fields.get(), kWrite);
  EXPECT_EQ(text, R"([{"Value":4}])");
  const Ref<TFieldList> back = New<TFieldList>();
  StringToObject(text, back.get(), kRead);
  ASSERT_EQ(back->Count(), 1);
  EXPECT_EQ(static_cast<TLeaf*>(back->_Items(0))->fValue, 4);
}

TEST(JsonForm, RecordGoldenTextAndBack) {
  TRecord record;
  record.fCount = 7;
  // A whole number in a double is written as the quoted text "5.0". The fraction is kept, and the
  // value travels as a string rather than a JSON number.
  record.fRatio = 5;
  record.fWhen = SampleDate();
  record.fName = "\xC3\xBC \xC3\x9F \xF0\x9F\x98\x80";  // ü ß U+1F600
  record.fValue = IntArray();
  record.fFlag = true;
  // This value and the next two are chosen beyond the neighbouring type: -9000000000 does not fit
  // 32 bits, 4000000000 does not fit a signed 32-bit integer, and the largest uint64_t does not
  // fit a signed 64-bit one. A detour through the narrower type would change them.
  record.fBig = -9000000000;
  record.fUnsigned = 4000000000u;
  record.fHuge = std::numeric_limits<uint64_t>::max();
  record.fLetter = u'\u00E9';
  const uint8_t bytes[] = {0x01, 0xAB};
  record.fData.WriteBuffer(bytes, 2);

  const std::string text = ObjectToString(&record, kWrite);
  EXPECT_EQ(text,
            R"({"Count":7,"Ratio":"5.0","When":"2024-05-17T13:45:00.250Z","Name":"\u00FC \u00DF \uD83D\uDE00",)"
            R"("Value":{"kind":"array","type":"int","value":"0100000002000000"},"Flag":true,"Big":-9000000000,)"
            R"("Unsigned":4000000000,"Huge":18446744073709551615,"Letter":"\u00E9","Data":"01AB"})");

  TRecord back;
  StringToObject(text, &back, kRead);
  EXPECT_EQ(back.fCount, 7);
  EXPECT_EQ(back.fRatio, 5.0);
  EXPECT_EQ(back.fWhen, record.fWhen);
  EXPECT_EQ(back.fName, record.fName);
  // Stops the test if the type is wrong, since the element reads below need an array.
  ASSERT_EQ(back.fValue.VarType(), varArray | varInteger);
  EXPECT_EQ(back.fValue.ArrayCount(), 2u);
  EXPECT_EQ(back.fValue.GetElement(1).AsInteger(), 2);
  EXPECT_TRUE(back.fFlag);
  EXPECT_EQ(back.fBig, -9000000000);
  EXPECT_EQ(back.fUnsigned, 4000000000u);
  EXPECT_EQ(back.fHuge, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(back.fLetter, u'\u00E9');
  EXPECT_EQ(back.Data(), std::vector<uint8_t>({0x01, 0xAB}));

  // The indented form carries the characters as UTF-8 bytes.
  TRecord small;
  small.fName = "\xC3\xBC\xC3\x9F";
  small.fRatio = 0.1;
  EXPECT_EQ(ObjectToString(&small, With(soPrettyJSON)),
            "{\n    \"Ratio\": \"0.1\",\n    \"Name\": \"\xC3\xBC\xC3\x9F\"\n}");
}

TEST(JsonForm, VariantHoldingAnInterfaceIsWrittenAsItsObject) {
  TRecord record;
  // The Variant is a property of an object here, and its interface is followed to the parameter
  // list. The same kind of Variant handed directly to VariantToJson raises instead, as
  // UnsupportedTypesRaise shows.
  record.fValue = Variant(TwoParameters());
  EXPECT_EQ(ObjectToString(&record, kWrite), R"({"Value":[{"name":"a","value":1},{"name":"b","value":"x"}]})");
}

TEST(JsonForm, BadInputRaisesBeforeAnyPropertyIsTouched) {
  // The brackets are balanced, 600 opened and 600 closed, so the text is well formed and the
  // nesting depth is the one thing that can make it fail.
  std::string deep = R"({"Count":1,"Value":)";
  for (int i = 0; i < 600; ++i) deep += '[';
  for (int i = 0; i < 600; ++i) deep += ']';
  deep += '}';
  const std::string cases[] = {
      R"({"Count":1,"Name":"x")",        // truncated
      R"({"Count":1,"Name":"x)",         // truncated in a string
      R"({"Count":1,,"Name":"x"})",      // malformed
      R"({"Count":1}{"Name":"x"})",      // two values
      deep,                              // too deep
  };
  for (const std::string& text : cases) {
    TRecord record;
    // The texts carry a Count of 1, and some a Name of "x", so had any property been set before
    // the error was found, 42 or "kept" would be gone.
    record.fCount = 42;
    record.fName = "kept";
    EXPECT_THROW(StringToObject(text, &record, kRead), EJsonParseError) << text;
    EXPECT_EQ(record.fCount, 42) << text;
    EXPECT_EQ(record.fName, "kept") << text;
  }
  // A bad number ends the read with the form's message.
  TRecord record;
  EXPECT_EQ(MessageOf([&] { StringToObject(R"({"Count":"seven"})", &record, kRead); }),
            "'seven' is not a valid integer value");
  // A comma does not count as a decimal separator.
  EXPECT_EQ(MessageOf([&] { StringToObject(R"({"Ratio":"1,5"})", &record, kRead); }),
            "'1,5' is not a valid floating point value");
}

// Members are found by position whatever their order; members of no
// property are skipped with everything inside them, and of two members of a
// name the later one is read last.
TEST(JsonForm, MembersReadInAnyOrderAndUnknownOnesSkipped) {
  const struct {
    const char* text;
    int32_t child;
    int32_t tail;
  } cases[] = {
      {R"({"Child":{"Value":2},"Tail":3})", 2, 3},
      {R"({"Tail":3,"Child":{"Value":2}})", 2, 3},
      {R"({"Unknown":{"Tail":9,"Child":{"Value":8},"x":[{"Tail":7}]},"Tail":3,)"
       R"("More":[[1,{"Child":5}],{"Value":6},"s"],"Child":{"Skip":{"Value":4},"Value":2},"Last":[]})",
       2, 3},
      {R"({"Tail":1,"Child":{"Value":2,"Value":5},"Tail":3})", 5, 3},
      {R"({"T\u0061il":3,"Ch\u0069ld":{"V\u0061lue":2}})", 2, 3},
      {" {\n \"Tail\" : 3 ,\n \"Child\" : { \"Value\" : 2 }\n} ", 2, 3},
  };
  for (const auto& c : cases) {
    TParent parent;
    // The child must exist before the read, because Child has no setter through which one could be
    // assigned.
    parent.fChild = std::make_unique<TLeaf>();
    StringToObject(c.text, &parent, kRead);
    EXPECT_EQ(parent.fChild->fValue, c.child) << c.text;
    EXPECT_EQ(parent.fTail, c.tail) << c.text;
  }
}

TEST(JsonForm, RecordMembersReadInAnyOrderAndUnknownOnesSkipped) {
  // The inner "fields":["X"] sits one level too deep and must not replace A,B. The records
  // likewise hide members named A and B inside unknown ones, so that a match at the wrong depth
  // would show up as 9, 8 or 7.
  const std::string text =
      R"({"meta":{"fields":["A","B"],"extra":{"fields":["X"]}},"records":[)"
      R"({"B":"x","A":1,"Z":{"A":9,"deep":[{"B":8},[2]]}},)"
      R"({"A":2,"Y":[{"A":7}],"A":3,"\u0042":"y\n"},)"
      R"({},)"
      R"({"A":{"type":"date","value":"2024-05-17T13:45:00.250Z"},"B":[1,"z"]}]})";
  Ref<TData> data = New<TData>();
  TStringStream stream(text);
  data->LoadFromStream(stream, TDataSerializationFormat::dsfJson);
  ASSERT_EQ(data->GetFields().GetCommaText(), "A,B");
  ASSERT_EQ(data->GetRecordsCount(), 4);
  // Joins the type number and the text so that one comparison covers both; the integer 1 and the
  // string "1" would otherwise look alike.
  const auto typed = [&](int32_t record, int32_t field) {
    const Variant value = data->GetValue(record, field);
    return std::to_string(value.VarType()) + ":" + VarToStr(value);
  };
  EXPECT_EQ(typed(0, 0), std::to_string(varInt64) + ":1");
  EXPECT_EQ(typed(0, 1), std::to_string(varUString) + ":x");
  EXPECT_EQ(typed(1, 0), std::to_string(varInt64) + ":3") << "the later of two members";
  EXPECT_EQ(typed(1, 1), std::to_string(varUString) + ":y\n");
  // The third record is {}: it still counts as a record, and its cells stay empty.
  EXPECT_TRUE(data->GetValue(2, 0).IsEmpty());
  // The object with "type" and "value" is taken as a wrapped date, not kept as JSON text.
  EXPECT_EQ(data->GetValue(3, 0).VarType(), varDate);
  EXPECT_EQ(data->GetValue(3, 0).AsDateTime(), SampleDate());
  // A JSON array in a cell becomes a Variant array with one element for each array item.
  const Variant array = data->GetValue(3, 1);
  ASSERT_TRUE(array.IsArray());
  EXPECT_EQ(array.ArrayCount(), 2u);
}

// ---------------------------------------------------------------------------
// Element values

TEST(JsonForm, FloatToStrEx) {
  // The cases mark the borders of the format. At most 15 significant digits are written, so 0.1 +
  // 0.2 gives "0.3". The fixed form always has a fraction and reaches from 0.0001 up to below
  // 1E15; outside that range the exponent form is used, without a plus sign or padding zeros.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {5, "5.0"},
      {0.1, "0.1"},
      {3.25, "3.25"},
      {-1234.5, "-1234.5"},
      {0, "0.0"},
      {1.0 / 3, "0.333333333333333"},
      {0.1 + 0.2, "0.3"},
      {123456789012345, "123456789012345.0"},
      {1e15, "1E15"},
      {-2.5e20, "-2.5E20"},
      {0.0001, "0.0001"},
      {1e-5, "1E-5"},
      {1.5e-7, "1.5E-7"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {std::nan(""), "NAN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FloatToStrEx(c.value), c.text) << c.text;
    // Every text written reads back.
    TJSONSerializationContext writer(kWrite);
    // A direct call writes the value even when it is 0, although an object's zero property would
    // be left out under kWrite.
    writer.WriteDouble(nullptr, "d", c.value, {});
    TJSONSerializationContext reader(kRead);
    Load(reader, Saved(writer));
    // None of the cases is -1, so a value that was never read cannot pass for a correct one.
    double back = -1;
    reader.ReadDouble(nullptr, 0, back);
    // NaN compares unequal to itself, so EXPECT_EQ could not succeed here.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(back));
    } else {
      // Compared with the number that the text denotes, not with the original: 1.0 / 3 is written
      // with 15 digits and reads back as 0.333333333333333, which is a slightly different double.
      EXPECT_EQ(back, std::stod(std::string(c.text) == "INF" ? "inf" : c.text)) << c.text;
    }
  }
}

TEST(JsonForm, FloatToStrExWritesDecimalsOfUpToFifteenDigitsAsTheyAre) {
  // A decimal of up to 15 significant digits in the fixed range, read as
  // the nearest double, is written back as that decimal (trailing zeros of
  // the fraction dropped), with few fraction digits or many.
  uint64_t state = 0x2545F4914F6CDD1DULL;
  // A xorshift generator with a fixed start value, so each run checks the same numbers and a
  // failure can be repeated. The state must not be zero, because shifts and exclusive-ors would
  // keep it at zero forever.
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    const int digits = 1 + static_cast<int>(next() % 15);
    // The first digit is 1 to 9, so the number really has the drawn count of significant digits,
    // between 1 and 15.
    std::string number = std::to_string(1 + next() % 9);
    while (static_cast<int>(number.size()) < digits) number += static_cast<char>('0' + next() % 10);
    // Allows at most digits + 3 places after the point. The first significant digit then stands no
    // later than the fourth place, which keeps the number at 0.0001 or above, in the fixed range.
    const int fraction = static_cast<int>(next() % static_cast<uint64_t>(digits + 4));
    // Pads with zeros so that exactly one digit is left before the point. With the digits 47 and a
    // fraction of 5, four zeros are inserted, giving 000047, which is cut into 0 and 00047 and
    // becomes 0.00047.
    if (fraction >= digits) number.insert(0, static_cast<std::size_t>(fraction - digits + 1), '0');
    std::string text = number.substr(0, number.size() - static_cast<std::size_t>(fraction)) + ".";
    std::string tail = number.substr(number.size() - static_cast<std::size_t>(fraction));
    while (!tail.empty() && tail.back() == '0') tail.pop_back();
    // The expected text needs a fraction even when nothing is left of it, so 12 with no fraction
    // digits becomes 12.0.
    text += tail.empty() ? "0" : tail;
    if (next() % 2) text.insert(0, "-");
    const double value = std::stod(text);
    if (std::fabs(value) < 1e-4) continue;
    EXPECT_EQ(FloatToStrEx(value), text);
  }
}

TEST(JsonForm, ElementsReadByTheirRules) {
  TJSONSerializationContext context(kRead);
  Load(context, R"({"int":"12","num":42,"neg":"-1","big":"2147483648","word":"abc","obj":{},)"
                R"("f":"1.5","exp":"1E15","t":true,"s":"true","d":"2024-05-17T15:45:00.250+02:00","bad":"nope",)"
                R"("c":"\u00e9t","empty":"","hex":"01ab","odd":"01A","badHex":"0G"})");
  // Looks positions up by name, because the Read methods take a position; members can be added to
  // the text or reordered without touching the calls below.
  const auto at = [&](std::string_view name) { return IndexOf(context, name); };

  int32_t i = 0;
  // Integers are accepted both as quoted text and as bare JSON numbers.
  context.ReadInt32(nullptr, at("int"), i);
  EXPECT_EQ(i, 12);
  context.ReadInt32(nullptr, at("num"), i);
  EXPECT_EQ(i, 42);
  uint32_t u = 0;
  context.ReadUInt32(nullptr, at("neg"), u);
  EXPECT_EQ(u, 0xFFFFFFFFu) << "the low 32 bits";
  uint64_t u64 = 0;
  // Unlike the 32-bit read above, the unsigned 64-bit read refuses a negative number.
  EXPECT_EQ(MessageOf([&] { context.ReadUInt64(nullptr, at("neg"), u64); }), "'-1' is not a valid integer value");
  // 2147483648 is one more than the largest int32_t, and it raises rather than wrapping round.
  EXPECT_EQ(MessageOf([&] { context.ReadInt32(nullptr, at("big"), i); }), "'2147483648' is not a valid integer value");
  int64_t i64 = 0;
  // An object has no text of its own, so the message quotes an empty one.
  EXPECT_EQ(MessageOf([&] { context.ReadInt64(nullptr, at("obj"), i64); }),
            "'' is not a valid integer value");

  double d = 0;
  context.ReadDouble(nullptr, at("f"), d);
  EXPECT_EQ(d, 1.5);
  context.ReadDouble(nullptr, at("exp"), d);
  EXPECT_EQ(d, 1e15);
  EXPECT_EQ(MessageOf([&] { context.ReadDouble(nullptr, at("word"), d); }),
            "'abc' is not a valid floating point value");

  bool b = false;
  context.ReadBoolean(nullptr, at("t"), b);
  EXPECT_TRUE(b);
  b = false;
  // The result is not null because the element exists; it does not tell that a value was taken.
  // The string "true" leaves the variable alone.
  EXPECT_NE(context.ReadBoolean(nullptr, at("s"), b), nullptr);
  EXPECT_FALSE(b) << "only a JSON true or false sets a Boolean";

  TDateTime date = 1;
  // 15:45 at two hours ahead of UTC is 13:45 UTC, the value that is stored.
  context.ReadDateTime(nullptr, at("d"), date);
  EXPECT_EQ(date, EncodeDateTime({2024, 5, 17, 13, 45, 0, 250})) << "the offset is applied";
  // A date that cannot be read does not raise as a bad number does; it replaces the previous value
  // with 0.
  context.ReadDateTime(nullptr, at("bad"), date);
  EXPECT_EQ(date, 0);

  char16_t wide = u'?';
  char ansi = '?';
  // The text has two characters and just the first is taken. The wide read gives the code unit
  // 00E9, the narrow one the single byte E9, not the two bytes that UTF-8 would use.
  context.ReadWideChar(nullptr, at("c"), wide);
  context.ReadAnsiChar(nullptr, at("c"), ansi);
  EXPECT_EQ(wide, u'\u00E9');
  EXPECT_EQ(static_cast<unsigned char>(ansi), 0xE9);
  context.ReadWideChar(nullptr, at("empty"), wide);
  EXPECT_EQ(wide, u'\u00E9') << "an empty text leaves a character as it was";

  std::string text;
  // Numbers and Booleans can be read as strings and give their JSON text.
  context.ReadUnicodeString(nullptr, at("num"), text);
  EXPECT_EQ(text, "42");
  context.ReadAnsiString(nullptr, at("t"), text);
  EXPECT_EQ(text, "true");

  std::vector<uint8_t> bytes;
  context.ReadBinary(nullptr, at("hex"), bytes);
  EXPECT_EQ(bytes, std::vector<uint8_t>({0x01, 0xAB}));
  // Three digits make one whole byte; the half byte at the end is dropped. The buffer is replaced,
  // not appended to, so the two bytes of the previous read are gone.
  context.ReadBinary(nullptr, at("odd"), bytes);
  EXPECT_EQ(bytes, std::vector<uint8_t>({0x01}));
  EXPECT_THROW(context.ReadBinary(nullptr, at("badHex"), bytes), Exception);

  // A position past the end is reported by a null result, not by an exception.
  EXPECT_EQ(context.ReadInt32(nullptr, 99, i), nullptr);
}

TEST(JsonForm, TreeNavigation) {
  TJSONSerializationContext context(kRead);
  // Longer than the 255 characters that GetChildElementInfo reports, so the name checked below is
  // a cut one.
  const std::string longName(300, 'n');
  Load(context, R"({"list":[{"a":1},{}],"notList":"x","obj":{"a":1,"b":2},")" + longName + R"(":0,)"
                R"("signature":{"version":"4.0","className":"TThing"}})");
  TSerializationChildElementInfo info;
  TSerializationNode list = context.GetChildElementInfo(nullptr, 0, info);
  EXPECT_EQ(info.Name, "list");
  EXPECT_EQ(info.Count, 2);
  // For an object, Count is the number of its members, here a and b; for the array above it was
  // the number of elements.
  context.GetChildElementInfo(nullptr, 2, info);
  EXPECT_EQ(info.Count, 2);
  context.GetChildElementInfo(nullptr, 3, info);
  EXPECT_EQ(info.Name, std::string(255, 'n'));
  // The root has five members, at positions 0 to 4, so 5 is the first one past the end.
  EXPECT_EQ(context.GetChildElementInfo(nullptr, 5, info), nullptr);

  int32_t count = -1;
  EXPECT_EQ(context.ReadListBegin(nullptr, "list", count), list);
  EXPECT_EQ(count, 2);
  // A member that exists but is no array still gives a node, with a count of 0, while a missing
  // one gives null. A caller needs the count as well as the node to know whether there are
  // elements.
  EXPECT_NE(context.ReadListBegin(nullptr, "notList", count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(context.ReadListBegin(nullptr, "missing", count), nullptr);
  TSerializationNode first = context.ReadListElementBegin(list, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(context.IsElementEmpty(first));
  // The second element is {}, which counts as empty but is still a node of the list.
  EXPECT_TRUE(context.IsElementEmpty(context.ReadListElementBegin(list, 1)));
  EXPECT_EQ(context.ReadListElementBegin(list, 2), nullptr);
  EXPECT_EQ(context.ReadListElementBegin(nullptr, 0), nullptr) << "the root is no array";

  TSerializationSignature signature;
  context.GetSignature(signature);
  EXPECT_EQ(signature.Version, "4.0");
  EXPECT_EQ(signature.ClassName, "TThing");

}

TEST(JsonForm, WrittenAsTheWalkerGoes) {
  // A block deleted again leaves no trace, also before a later member.
  for (const auto& [options, want] :
       {std::pair{kWrite, std::string(R"({"a":1,"c":[{"x":1},{}],"d":true})")},
        std::pair{With(soPrettyJSON), std::string("{\n    \"a\": 1,\n    \"c\": [\n        {\n            \"x\": 1\n"
                                                  "        },\n        {}\n    ],\n    \"d\": true\n}")}}) {
    TJSONSerializationContext writer(options);
    writer.WriteInt32(nullptr, "a", 1, {});
    // Takes the steps a walker needs for a block that turns out to be empty: the inner block is
    // opened, closed and deleted, and then its parent, empty again, is closed and deleted too. The
    // separating commas in the expected text show that nothing remains of either.
    TSerializationNode block = writer.WriteBlockBegin(nullptr, "b", 1, {});
    TSerializationNode inner = writer.WriteBlockBegin(block, "inner", 1, {});
    writer.WriteBlockEnd(inner, "inner");
    writer.DeleteBlock(block, "inner");
    writer.WriteBlockEnd(block, "b");
    EXPECT_TRUE(writer.IsElementEmpty(block));
    writer.DeleteBlock(nullptr, "other");  // not the member just written: nothing
    writer.DeleteBlock(nullptr, "b");
    TSerializationNode items = writer.WriteListBegin(nullptr, "c", 2, {});
    // The element's node serves as the parent of x. The second element gets no members and is
    // still written as {}, so an empty list element keeps its place.
    writer.WriteInt32(writer.WriteListElementBegin(items, "", 0, {}), "x", 1, {});
    writer.WriteListElementBegin(items, "", 1, {});
    // Writing under the root closes the element and the list left open.
    writer.WriteBoolean(nullptr, "d", true, {});
    EXPECT_FALSE(writer.IsElementEmpty(items));
    EXPECT_EQ(Saved(writer), want);
    EXPECT_EQ(Saved(writer), want) << "writing twice gives the same text";
  }

  TJSONSerializationContext writer(kWrite);
  TSerializationNode value = writer.WriteInt32(nullptr, "a", 1, {});
  // A node for a plain value has no children, so it counts as empty, and writing below it raises.
  EXPECT_TRUE(writer.IsElementEmpty(value));
  EXPECT_THROW(writer.WriteInt32(value, "x", 1, {}), Exception);
  TSerializationNode block = writer.WriteBlockBegin(nullptr, "b", 1, {});
  writer.WriteBlockEnd(block, "b");
  EXPECT_THROW(writer.WriteInt32(block, "x", 1, {}), Exception) << "a closed block takes no more elements";
  // An unsupported variant leaves no member behind.
  EXPECT_THROW(writer.WriteVariant(nullptr, "v", Variant::Error(1), {}), Exception);
  // The block b was closed but not deleted and is written as {}. The context does not drop empty
  // blocks by itself; whoever writes them must ask for it.
  EXPECT_EQ(Saved(writer), R"({"a":1,"b":{}})");
}

TEST(JsonForm, EmptyChildObjectsAreLeftOut) {
  TParent parent;
  // Tail is set so that the root always has a member, one that follows the place where the child
  // would stand.
  parent.fTail = 2;
  EXPECT_EQ(ObjectToString(&parent, kWrite), R"({"Tail":2})") << "no child";
  parent.fChild = std::make_unique<TLeaf>();
  EXPECT_EQ(ObjectToString(&parent, kWrite), R"({"Tail":2})") << "a child with only empty values";
  EXPECT_EQ(ObjectToString(&parent, {soPreferText}), R"({"Child":{"Value":0},"Tail":2})");
  parent.fChild->fValue = 3;
  EXPECT_EQ(ObjectToString(&parent, kWrite), R"({"Child":{"Value":3},"Tail":2})");
}

// ---------------------------------------------------------------------------
// Variants

TEST(JsonVariants, WrittenInFullAndSimpleForm) {
  Variant texts = Variant::CreateArray(varUString, 0, 1);
  texts.SetElement(0, Variant("a"));
  texts.SetElement(1, Variant("\xC3\xBC"));
  // Two elements, with just the first one set. In the written memory each Boolean takes 16 bits,
  // true as FFFF and false as 0000, hence FFFF0000.
  Variant flags = Variant::CreateArray(varBoolean, 0, 1);
  flags.SetElement(0, Variant(true));
  const struct {
    Variant in;
    const char* full;
    const char* simple;
  } cases[] = {
      {Variant(), "null", "null"},
      {Variant::Null(), "null", "null"},
      {Variant(int16_t{-2}), "-2", "-2"},
      {Variant(uint8_t{200}), "200", "200"},
      {Variant(uint32_t{4000000000u}), "4000000000", "4000000000"},
      {Variant(std::numeric_limits<uint64_t>::max()), "18446744073709551615", "18446744073709551615"},
      {Variant(5.0), R"("5.0")", R"("5.0")"},
      {Variant(0.5f), R"("0.5")", R"("0.5")"},
      {Variant(TCurrency{12500}), R"("1.25")", R"("1.25")"},
      {Variant::FromDateTime(0), "null", "null"},
      {Variant::FromDateTime(NullDate), "null", "null"},
      {Variant::FromDateTime(SampleDate()), R"({"type":"date","value":"2024-05-17T13:45:00.250Z"})",
       R"("2024-05-17T13:45:00.250Z")"},
      {Variant("\xC3\xBC"), R"("\u00FC")", R"("\u00FC")"},
      {Variant::WideText("w"), R"("w")", R"("w")"},
      {Variant::ByteText("a\xFF"), R"("a\uFFFD")", R"("a\uFFFD")"},
      {Variant(false), "false", "false"},
      {IntArray(), R"({"kind":"array","type":"int","value":"0100000002000000"})", R"("0100000002000000")"},
      {flags, R"({"kind":"array","type":"bool","value":"FFFF0000"})", R"("FFFF0000")"},
      {texts, R"({"kind":"array","type":"string","value":["a","\u00FC"]})", R"(["a","\u00FC"])"},
      {Variant::ArrayOf({Variant(1), Variant("x"), IntArray()}),
       R"({"kind":"array","type":"variant","value":[1,"x",{"kind":"array","type":"int","value":"0100000002000000"}]})",
       R"([1,"x","0100000002000000"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TJSONSerializationContext(kWrite).VariantToJson(c.in).ToString(), c.full) << c.full;
    EXPECT_EQ(TJSONSerializationContext(With(soSimpleVariant)).VariantToJson(c.in).ToString(), c.simple)
        << c.simple;
  }
}

TEST(JsonVariants, UnsupportedTypesRaise) {
  const Variant interface = Variant(Ref<IInterface>(New<TParameters>()));
  // The bounds 0 and 0 give one element, never set. Its four zero bytes are the eight zeros that
  // the simple form writes below, whereas the full form has no name for the type and raises.
  const Variant errors = Variant::CreateArray(varError, 0, 0);
  // The same interface gives one message at the top level and another inside an array, and the
  // simple form refuses it there as well.
  const struct {
    Variant in;
    TSerializationOptions options;
    const char* message;
  } cases[] = {
      {Variant::Error(3), kWrite, "Serialization: Unsupported variant type"},
      {interface, kWrite, "Serialization: Unsupported variant type"},
      {errors, kWrite, "Serialization: Unsupported variant type"},
      {Variant::ArrayOf({Variant(1), interface}), kWrite, "Serialization: Unsupported nested variant IUnknown type"},
      {Variant::ArrayOf({interface}), With(soSimpleVariant),
       "Serialization: Unsupported nested variant IUnknown type"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MessageOf([&] { TJSONSerializationContext(c.options).VariantToJson(c.in); }), c.message)
        << c.message;
  // The simple form writes an unnamed element type as its raw memory.
  EXPECT_EQ(TJSONSerializationContext(With(soSimpleVariant)).VariantToJson(errors).ToString(), R"("00000000")");
}

TEST(JsonVariants, ReadByTheJsonValueFound) {
  // Each text is read into a Variant that starts as the text "old".
  const struct {
    // A number becomes a 64-bit integer if its value is whole and fits, even when written 3.0 or
    // -2E2; otherwise it becomes unsigned 64-bit or double. An object without a usable "value"
    // wrapper, or an array holding such an object, is kept as JSON text, with characters escaped
    // again in upper-case hexadecimal.
    const char* json;
    // The type need not match the name in the JSON: "uint32" gives a 64-bit integer, "currency" a
    // double, "oleString" a Unicode string, and an array without a type holds varOleStr. Where
    // "old" is expected, the value did not suit its wrapper and the Variant was left as it was,
    // without an exception.
    TVarType type;
    const char* text;  // VarToStr of the result; "<array>" for arrays
  } cases[] = {
      {"3", varInt64, "3"},
      {"3.0", varInt64, "3"},
      {"3.5", varDouble, "3.5"},
      {"-2E2", varInt64, "-200"},
      {"1E300", varDouble, "1E300"},
      {"18446744073709551615", varUInt64, "18446744073709551615"},
      {R"("s")", varUString, "s"},
      {"null", varNull, ""},
      {"true", varBoolean, "True"},
      {R"([1,"a",null])", varArray | varVariant, "<array>"},
      {"[]", varArray | varVariant, "<array>"},
      {R"([{"a":1}])", varUString, R"([{"a":1}])"},
      {R"({"a":"\u00fc"})", varUString, R"({"a":"\u00FC"})"},
      {R"({"type":"date","value":"2024-05-17T13:45:00.250Z"})", varDate, "2024-05-17 13:45:00"},
      {R"({"type":"date","value":"nope"})", varUString, "old"},
      {R"({"type":"int","value":"7"})", varInteger, "7"},
      {R"({"type":"small","value":"-7"})", varSmallint, "-7"},
      {R"({"type":"byte","value":"255"})", varByte, "255"},
      {R"({"type":"uint32","value":"7"})", varInt64, "7"},
      {R"({"type":"uint64","value":"18446744073709551615"})", varUInt64, "18446744073709551615"},
      {R"({"type":"currency","value":"1.25"})", varDouble, "1.25"},
      {R"({"type":"bool","value":"TRUE"})", varBoolean, "True"},
      {R"({"type":"bool","value":"0"})", varBoolean, "False"},
      {R"({"type":"ansiString","value":"x"})", varString, "x"},
      {R"({"type":"variant","value":"x"})", varOleStr, "x"},
      {R"({"type":"oleString","value":"x"})", varUString, "x"},
      {R"({"value":"x"})", varUString, "x"},
      {R"({"type":"empty","value":"x"})", varEmpty, ""},
      {R"({"type":"string","value":5})", varInt64, "5"},
      {R"({"type":"int","value":[1]})", varUString, "old"},
      {R"({"kind":"array","type":"int","value":"01000000020000000300"})", varArray | varInteger, "<array>"},
      {R"({"kind":"array","value":["a",1]})", varArray | varOleStr, "<array>"},
      {R"({"kind":"array","type":"variant","value":[1,{"type":"int","value":"2"}]})", varArray | varVariant,
       "<array>"},
      {R"({"kind":"array","type":"string","value":"x"})", varUString, "old"},
  };
  for (const auto& c : cases) {
    Variant v("old");
    TJSONSerializationContext::JsonToVariant(TJsonValue::Parse(c.json), v);
    EXPECT_EQ(v.VarType(), c.type) << c.json;
    if (!v.IsArray()) {
      EXPECT_EQ(VarToStr(v), c.text) << c.json;
    }
  }

  Variant v;
  // Twenty hexadecimal digits are ten bytes. Two 4-byte integers use eight of them and the last
  // two bytes are ignored.
  TJSONSerializationContext::JsonToVariant(TJsonValue::Parse(R"({"kind":"array","type":"int","value":"01000000020000000300"})"), v);
  ASSERT_EQ(v.ArrayCount(), 2u) << "the bytes that fill whole elements";
  EXPECT_EQ(v.GetElement(1).AsInteger(), 2);
  TJSONSerializationContext::JsonToVariant(TJsonValue::Parse(R"([1,"a",[2]])"), v);
  ASSERT_EQ(v.ArrayCount(), 3u);
  EXPECT_EQ(v.GetElement(0).VarType(), varInt64);
  EXPECT_EQ(v.GetElement(2).VarType(), varArray | varVariant);
  // Without a type the elements are taken as strings, so the number 1 is stored as the text "1".
  TJSONSerializationContext::JsonToVariant(TJsonValue::Parse(R"({"kind":"array","value":["a",1]})"), v);
  EXPECT_EQ(VarToStr(v.GetElement(1)), "1");

  // Unlike the unsuitable values that leave "old" in place, these raise. 40000 is too large for a
  // signed 16-bit integer. A bare number beyond the range of a double, or a whole number written
  // out in more digits than uint64_t holds, is reported as an invalid integer.
  const struct {
    const char* json;
    const char* message;
  } errors[] = {
      {R"({"type":"nope","value":"x"})", "Serialization: Unsupported variant type"},
      {R"({"kind":"array","type":"nope","value":"00"})", "Serialization: Unsupported variant type"},
      {R"({"kind":"array","type":"null","value":"00"})", "Serialization: Unsupported variant type"},
      {R"({"type":"int","value":"x"})", "'x' is not a valid integer value"},
      {R"({"type":"small","value":"40000"})", "'40000' is not a valid integer value"},
      {R"({"type":"double","value":"x"})", "'x' is not a valid floating point value"},
      {R"({"type":"bool","value":"maybe"})", "'maybe' is not a valid boolean value"},
      {"1E400", "'1E400' is not a valid integer value"},
      {"123456789012345678901", "'123456789012345678901' is not a valid integer value"},
  };
  for (const auto& e : errors)
    EXPECT_EQ(MessageOf([&] { TJSONSerializationContext::JsonToVariant(TJsonValue::Parse(e.json), v); }),
              e.message)
        << e.json;
}

TEST(JsonVariants, RoundTripThroughAnObject) {
  const struct {
    Variant in;
    TSerializationOptions options;
    // The type after the trip, which often differs from the one stored: a 32-bit integer returns
    // as a 64-bit one, and a zero date or an empty Variant is written as null and returns as
    // varNull.
    TVarType back;
  } cases[] = {
      {IntArray(), kWrite, varArray | varInteger},
      {IntArray(), With(soSimpleVariant), varUString},  // only the hexadecimal text travels
      {Variant::FromDateTime(SampleDate()), kWrite, varDate},
      {Variant::FromDateTime(0), {soPreferText}, varNull},
      {Variant(), {soPreferText}, varNull},  // written as null, not left out
      {Variant(int32_t{3}), kWrite, varInt64},
  };
  for (const auto& c : cases) {
    TRecord record;
    record.fValue = c.in;
    TRecord back;
    // Starts as a string so that a null that was really read can be told from a member left out of
    // the text, which would leave the string in place.
    back.fValue = Variant("old");
    StringToObject(ObjectToString(&record, c.options), &back, kRead);
    EXPECT_EQ(back.fValue.VarType(), c.back) << ObjectToString(&record, c.options);
  }
}

// A thread that wrote and read one large text keeps its buffers for the next
// one until it gives them back.
TEST(JsonThreadBuffers, ALargeTextsBuffersAreKeptUntilReleased) {
  // 20 MiB of text, far above the 1 MiB that the thread must still hold afterwards, so the check
  // does not depend on exact buffer sizes.
  const std::string large(20u << 20, 'x');
  const struct {
    const char* name;
    std::function<void()> work;
  } cases[] = {
      {"object written and read back",
       [&] {
         TRecord record;
         record.fName = large;
         TRecord back;
         StringToObject(ObjectToString(&record, kWrite), &back, kRead);
         // Inside a lambda a failed ASSERT leaves just the lambda, so the measurements after it
         // still run.
         ASSERT_EQ(back.fName.size(), large.size());
       }},
      {"value tree parsed", [&] { ASSERT_EQ(TJsonValue::Parse("\"" + large + "\"").Text().size(), large.size()); }},
  };
  for (const auto& c : cases) {
    std::size_t before = 0, kept = 0, released = 0;
    // Each case gets a new thread, because the buffers belong to a thread: a new one starts with 0
    // bytes, while the main thread may hold some from earlier tests. The join must come before the
    // checks, since the thread writes the three counters by reference.
    std::thread([&] {
      before = ThreadRetainedBufferBytes();
      c.work();
      // Measured after the work has returned and its records and strings are destroyed, so what is
      // counted is what the thread itself retains.
      kept = ThreadRetainedBufferBytes();
      ReleaseThreadBuffers();
      released = ThreadRetainedBufferBytes();
    }).join();
    EXPECT_EQ(before, 0u) << c.name;
    EXPECT_GT(kept, std::size_t{1} << 20) << c.name;
    EXPECT_EQ(released, 0u) << c.name;
  }
}

}  // namespace
}  // namespace kz
