/*
 * Pins down the rules of fields, lookups, field lists and index lists: what Verify refuses, which
 * settings reset others, how copies relate to their source, and how lists are searched, flattened
 * and read from XML. A lookup field has a definition with a field list of its own, so lookups nest
 * into a tree, and changes to loading state or class name travel along it. Several rules depend on
 * order: a type before its size, a lookup class before its key, default attributes before
 * flattening. Most tests are tables of cases run through one loop, and error messages are compared
 * in full, so rewording one breaks its case.
 */
#include "Common.ClassFields.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "../Support/FakeDataClass.h"
#include "Common.ClassIndices.h"

namespace kz {
namespace {

using DataType = TDataClassField::DataType;
using Kind = TDataClassField::Kind;
using enum TConditionOperator;
using enum TClassFieldAttribute;

// Shared by the tests that hand XML text straight to StringToObject instead of reading it through
// a definition.
constexpr TSerializationOptions kXmlRead{TSerializationOption::soXML};

// The message the call raises; empty when it passes.
std::string MessageOf(const std::function<void()>& call) {
  // Catches the library's own Exception and types derived from it; anything else passes through
  // and fails the test. A raised exception with an empty message would look the same as success.
  try {
    call();
  } catch (const Exception& e) {
    return e.Message();
  }
  return {};
}

// Leaves the script name empty and uses the name as the label. The default size 0 counts as no
// size, which Verify refuses for text and numeric types.
TClassField* AddData(TClassFields& list, const char* name, DataType type, int32_t size = 0) {
  return list.Add(name, "", name, Kind::Data, type, Variant(), size);
}

// A lookup field with its class, key and display fields.
TClassField* AddLookup(TClassFields& list, const char* name, const char* jsName, const char* dataClass,
                       std::vector<const char*> display) {
  TClassField* field = list.Add(name, jsName, name, Kind::LookUp, DataType::dtFixString, Variant(), 32);
  TClassFieldLookupDefinition& lookup = *field->GetLookUp();
  // Set before the key and the display fields, because a change of class outside loading throws
  // both away.
  lookup.SetDataClass(dataClass);
  lookup.SetKeyField("ID");
  for (const char* shown : display) {
    std::string js(shown);
    // Lowers the first letter by its distance from 'A': 'N' becomes 'n', so "Name" gets the script
    // name "name". This needs a display name that is not empty and starts with a letter from A to
    // Z.
    js[0] = static_cast<char>(js[0] - 'A' + 'a');
    lookup.GetFields()->Add(shown, js, shown, Kind::Data, DataType::dtVarString, Variant(), 40);
  }
  return field;
}

// Where a case breaks several rules, the expected text also fixes their order. Size 0 with scale 2
// reports the size, though the scale is not below the size either, and the lookup without a class
// reports the class, though key and display fields are missing too.
TEST(TClassField, VerifyGivesEachMessageForItsRule) {
  const struct {
    const char* what;
    // Each case fills a fresh list itself, so it can shape a field freely before the whole list is
    // verified.
    std::function<void(TClassFields&)> build;
    std::string want;  // empty: passes
  } cases[] = {
      {"no name", [](TClassFields& l) { AddData(l, "", DataType::dtInteger); }, "Field must have name!"},
      {"numeric without size",
       [](TClassFields& l) { AddData(l, "Price", DataType::dtNumeric, 0)->SetScale(2); },
       "Float fields must have size specified grater than zero!"},
      {"numeric without scale", [](TClassFields& l) { AddData(l, "Price", DataType::dtNumeric, 10); },
       "Float fields must have scale specified grater than zero!"},
      {"numeric scale not below size",
       [](TClassFields& l) { AddData(l, "Price", DataType::dtNumeric, 4)->SetScale(4); },
       "Float fields must have size grater then scale!"},
      {"text without size", [](TClassFields& l) { AddData(l, "Title", DataType::dtVarString); },
       "Character fields must have size specified between 1 and 256!"},
      {"fixed text without size", [](TClassFields& l) { AddData(l, "Code", DataType::dtFixString); },
       "Character fields must have size specified between 1 and 256!"},
      {"fixed text above 256", [](TClassFields& l) { AddData(l, "Code", DataType::dtFixString, 300); }, ""},
      {"ID of another type", [](TClassFields& l) { AddData(l, "ID", DataType::dtVarString, 32)->SetMust(true); },
       "Data type for document unique identifier can not be changed!"},
      {"ID of another size", [](TClassFields& l) { AddData(l, "ID", DataType::dtFixString, 16)->SetMust(true); },
       "Data size for document unique identifier can not be changed!"},
      {"ID not mandatory", [](TClassFields& l) { AddData(l, "ID", DataType::dtFixString, 32); },
       "Document unique identifier must be a mandatory field!"},
      {"ID as it must be", [](TClassFields& l) { AddData(l, "ID", DataType::dtFixString, 32)->SetMust(true); }, ""},
      {"lower-case id is not the identifier", [](TClassFields& l) { AddData(l, "id", DataType::dtVarString, 10); },
       ""},
      {"lookup without class", [](TClassFields& l) { l.Add("Customer", "", "", Kind::LookUp, DataType::dtSpec); },
       "Field [Customer] is a lookup, please specify the source data class."},
      {"lookup without key",
       [](TClassFields& l) { AddLookup(l, "Customer", "", "CUSTOMERS", {"Name"})->GetLookUp()->SetKeyField(""); },
       "Field [Customer] is a lookup, please specify the lookup key field."},
      {"lookup without display fields", [](TClassFields& l) { AddLookup(l, "Customer", "", "CUSTOMERS", {}); },
       "Field [Customer] is a lookup, please specify at leas one display field from lookup data class."},
      {"system lookup without display fields",
       [](TClassFields& l) { AddLookup(l, "OUSR", "", "SYS$GRANTEE", {}); }, ""},
      {"name with a blank", [](TClassFields& l) { AddData(l, "Order Date", DataType::dtDate); },
       "Field [Order Date]: the field name [Order Date] is not a valid name; use letters, digits, _ and $, not a "
       "digit first, at most 31 characters."},
      {"name starting with a digit", [](TClassFields& l) { AddData(l, "1st", DataType::dtDate); },
       "Field [1st]: the field name [1st] is not a valid name; use letters, digits, _ and $, not a digit first, "
       "at most 31 characters."},
      {"name of 32 characters", [](TClassFields& l) { AddData(l, "A234567890123456789012345678901x", DataType::dtDate); },
       "Field [A234567890123456789012345678901x]: the field name [A234567890123456789012345678901x] is not a "
       "valid name; use letters, digits, _ and $, not a digit first, at most 31 characters."},
      {"name of 31 characters with _ and $",
       [](TClassFields& l) { AddData(l, "_$34567890123456789012345678901", DataType::dtDate); }, ""},
      {"lookup class that is no name",
       [](TClassFields& l) { AddLookup(l, "Customer", "", "X\";DROP", {"Name"}); },
       "Field [Customer]: the lookup data class [X\";DROP] is not a valid name; use letters, digits, _ and $, not "
       "a digit first, at most 31 characters."},
      {"lookup key that is no name",
       [](TClassFields& l) { AddLookup(l, "Customer", "", "CUSTOMERS", {"Name"})->GetLookUp()->SetKeyField("ID)"); },
       "Field [Customer]: the lookup key field [ID)] is not a valid name; use letters, digits, _ and $, not a "
       "digit first, at most 31 characters."},
      {"lookup sort field that is no name",
       [](TClassFields& l) {
         // A sort field is a bare field name. The direction has its own setting, the sort order,
         // so "Name desc" fails as a name because of the blank.
         AddLookup(l, "Customer", "", "CUSTOMERS", {"Name"})->GetLookUp()->SetSortField("Name desc");
       },
       "Field [Customer]: the lookup sort field [Name desc] is not a valid name; use letters, digits, _ and $, "
       "not a digit first, at most 31 characters."},
      {"display field that is no name",
       [](TClassFields& l) { AddLookup(l, "Customer", "", "CUSTOMERS", {"Name", "Bad-name"}); },
       "Field [Customer]: the display field [Bad-name] is not a valid name; use letters, digits, _ and $, not a "
       "digit first, at most 31 characters."},
  };
  for (const auto& c : cases) {
    // A new list for each case keeps the fields of one case out of the verification of the next.
    TClassFields list("ORDERS", false);
    c.build(list);
    EXPECT_EQ(MessageOf([&] { list.Verify(); }), c.want) << c.what;
  }
}

// The attributes depend on the field name, compared without case: "id" and "cdat" are recognised
// in lower case. A plain name such as "Title" gets the value flag alone, which is written as an
// empty text.
TEST(TClassField, VerifyAddsDefaultAttributesByName) {
  const struct {
    const char* name;
    std::string want;  // GetAttributes after Verify
  } cases[] = {
      {"Title", ""},  // [value] only
      {"id", "[system,value]"},
      {"RHASH", "[system,value]"},
      {"cdat", "[system]"},
      {"ACSUSR", "[system,access]"},
  };
  for (const auto& c : cases) {
    TClassFields list;
    TClassField* field = AddData(list, c.name, DataType::dtVarString, 32);
    // A new field already carries the value flag, so the flags are emptied first; what is found
    // later comes from the calculation. With nothing added, the text would be "[]" and not "".
    field->SetAttributesFlags({});
    field->SetMust(true);
    list.CalcDefaultFieldAttributes();
    EXPECT_EQ(field->GetAttributes(), c.want) << c.name;
  }
  // The display fields of a lookup get theirs too; flags are only added.
  TClassFields list;
  TClassField* lookup = AddLookup(list, "Owner", "", "SYS$GRANTEE", {"Name"});
  TClassField* shown = lookup->GetLookUp()->GetFields()->Add("CDAT", "", "", Kind::Data, DataType::dtDateTime);
  // The access flag is not a default of CDAT. It has to survive next to the system flag that the
  // calculation adds, giving "[system,access]".
  shown->SetAttributesFlags({faAccess});
  list.CalcDefaultFieldAttributes();
  EXPECT_EQ(shown->GetAttributes(), "[system,access]");
}

// For types without a size, SetSize has no effect and the size stays 0, so callers may pass one
// without checking the type first.
TEST(TClassField, SizeIsKeptOnlyForTypesThatHaveOne) {
  // Runs through the numeric codes and takes dtObject as the last of them; a type placed after it
  // would not be covered here or in the type name test.
  for (int code = 0; code <= static_cast<int>(DataType::dtObject); ++code) {
    const auto type = static_cast<DataType>(code);
    const bool sized = type == DataType::dtNumeric || type == DataType::dtFixString ||
                       type == DataType::dtVarString || type == DataType::dtPassword ||
                       type == DataType::dtHyperLink;
    TClassField field(nullptr);
    // The type goes first because it decides whether the size is kept; set the other way round,
    // the size would be judged by the old type.
    field.SetDataType(type);
    field.SetSize(10);
    EXPECT_EQ(field.GetSize(), sized ? 10 : 0) << code;
  }
  TClassField field(nullptr);
  field.SetDataType(DataType::dtVarString);
  field.SetDefaultValue(Variant("x"));
  // Switching from text to numeric does not carry old settings over: size and scale take the
  // values 18 and 4, and the default "x", which belonged to the old type, is dropped.
  field.SetDataType(DataType::dtNumeric);
  EXPECT_EQ(field.GetSize(), 18);
  EXPECT_EQ(field.GetScale(), 4);
  EXPECT_TRUE(field.GetDefaultValue().IsEmpty()) << "a new type drops the default";
}

TEST(TClassField, TypeNamesReadBothSpellingsIgnoringCase) {
  const struct {
    const char* text;
    DataType want;
  } cases[] = {
      {"Bool", DataType::dtBoolean},   {"boolean", DataType::dtBoolean}, {"INT", DataType::dtInteger},
      {"Integer", DataType::dtInteger}, {"fmtbcd", DataType::dtFMTBcd},  {"HyperLink", DataType::dtHyperLink},
      {"", DataType::dtSpec},
  };
  for (const auto& c : cases) {
    TClassField field(nullptr);
    // Starts from a type that no case expects, so each expected type, including dtSpec for the
    // empty text, has to come from the call itself.
    field.SetDataType(DataType::dtMemo);
    field.SetTypeName(c.text);
    EXPECT_EQ(field.GetDataType(), c.want) << c.text;
  }
  // Every type has to write a name that reads back as the same type. Since "Spec" is refused
  // below, dtSpec cannot use that name.
  for (int code = 0; code <= static_cast<int>(DataType::dtObject); ++code) {
    TClassField field(nullptr);
    field.SetDataType(static_cast<DataType>(code));
    const std::string name = field.GetTypeName();
    TClassField read(nullptr);
    read.SetTypeName(name);
    EXPECT_EQ(static_cast<int>(read.GetDataType()), code) << name;
  }
  TClassField field(nullptr);
  // Both spellings are read, but one is written: "Boolean" comes back as "Bool".
  field.SetTypeName("Boolean");
  EXPECT_EQ(field.GetTypeName(), "Bool");
  // Names are not trimmed, so " Int" is refused although "INT" passes.
  for (const char* unknown : {"Text", "Spec", " Int"}) {
    try {
      field.SetTypeName(unknown);
      // Reached only if the name was accepted, which would otherwise let the test pass without a
      // check.
      ADD_FAILURE() << unknown;
    } catch (const EAssertionFailed& e) {
      EXPECT_EQ(e.Message(), "Add Field type to TClassField.SetTypeName method!");
    }
  }
  // The type still comes from the earlier "Boolean", so the setter has to recognise the name
  // before it changes anything.
  EXPECT_EQ(field.GetDataType(), DataType::dtBoolean) << "a refused name changes nothing";
}

// The two texts treat empty differently. Attributes "" mean the value flag alone and "[]" means no
// flags at all, while an empty visibility is written as "[]".
TEST(TClassField, VisibilityAndAttributeTexts) {
  TClassField field(nullptr);
  EXPECT_EQ(field.GetAttributes(), "") << "a new field is a value field";
  EXPECT_EQ(field.GetVisibility(), "[]");
  // Each text goes to both setters, and each picks out its own names and ignores the others.
  // Output follows a fixed order, so "[attribute,search]" returns as "[search,attribute]". Names
  // are found inside the text, brackets or not: "resulting" yields "[result]".
  const struct {
    const char* text;
    const char* visibility;  // read back after SetVisibility
    const char* attributes;  // read back after SetAttributes
  } cases[] = {
      {"", "[]", ""},
      {"[]", "[]", "[]"},
      {"[attribute,search]", "[search,attribute]", "[]"},
      {"resulting", "[result]", "[]"},
      {"[Search]", "[]", "[]"},  // names are case-sensitive
      {"[value]", "[]", ""},
      {"[access,system]", "[]", "[system,access]"},
      {"[system,value,access]", "[]", "[system,value,access]"},
  };
  for (const auto& c : cases) {
    // The same field serves all cases, so each call also has to replace the flags left by the case
    // before.
    field.SetVisibility(c.text);
    field.SetAttributes(c.text);
    EXPECT_EQ(field.GetVisibility(), c.visibility) << c.text;
    EXPECT_EQ(field.GetAttributes(), c.attributes) << c.text;
  }
  field.SetAttributes("[]");
  EXPECT_TRUE(field.GetAttributesFlags().IsEmpty());
  EXPECT_FALSE(field.IsValue());
}

// The operators a field supports follow its data type, except for lookups by reference, which have
// a set of their own, and calculated fields, which have none.
TEST(TClassField, ConditionOperatorsFollowKindAndType) {
  const TConditionOperators ordered{coEqual, coNotEqual, coGreaterThan, coLessThan, coGreaterThanOrEqual,
                                    coLessThanOrEqual, coIsNull, coIsNotNull, coIn, coBetween, coLike};
  // Dates add operators relative to the current day to the ordered set. The two operators relative
  // to the current time are added for date-time fields alone, in the table below.
  const TConditionOperators date = ordered | TConditionOperators{coYesterday, coToday,     coTomorrow,  coLastWeek,
                                                                 coLastMonth, coLastYear,  coThisWeek,  coThisMonth,
                                                                 coThisYear,  coNextWeek,  coNextMonth, coNextYear,
                                                                 coLastNDays, coNextNDays, coUntilToday, coFromToday};
  TConditionOperators text{coEqual, coNotEqual, coGreaterThan, coLessThan, coGreaterThanOrEqual, coLessThanOrEqual,
                           coIsNull, coIsNotNull, coIn, coContaining, coLike, coStartsWith, coEndsWith};
  // Types with no set of their own fall back to the text operators plus coBetween, which text
  // fields themselves lack.
  const TConditionOperators other = text | TConditionOperators{coBetween};
  const struct {
    DataType type;
    TConditionOperators want;
  } byType[] = {
      {DataType::dtBoolean, {coEqual, coNotEqual, coIsNull, coIsNotNull}},
      {DataType::dtInteger, ordered},
      {DataType::dtTime, ordered},
      {DataType::dtDate, date},
      {DataType::dtDateTime, date | TConditionOperators{coUntilNow, coFromNow}},
      {DataType::dtVarString, text},
      {DataType::dtFixString, text},
      {DataType::dtSpec, other},
      {DataType::dtMemo, other},
      {DataType::dtPassword, other},
  };
  for (const auto& c : byType) {
    EXPECT_EQ(GetSupportConditionOperatorsByType(c.type), c.want) << static_cast<int>(c.type);
    TClassField field(nullptr);
    // A static lookup still stores a plain value, so its operators have to match those of its
    // type.
    field.SetKind(Kind::StaticLookUp);
    field.SetDataType(c.type);
    EXPECT_EQ(field.GetSupportConditionOperators(), c.want) << static_cast<int>(c.type);
  }

  // A lookup by reference compares identities, so ordering and text search do not apply; equality,
  // null checks and membership remain.
  const TConditionOperators identity{coEqual, coNotEqual, coIsNull, coIsNotNull, coIn};
  const struct {
    const char* dataClass;
    bool byReference;
    TConditionOperators want;
  } lookups[] = {
      {"CUSTOMERS", true, identity},
      {"SYS$GRANTEE", true, identity | TConditionOperators{coLoggedUser}},
      {"sys$dsgrantee", true, identity | TConditionOperators{coLoggedUser}},
      {"SYS$GRANTEE", false, date},  // not by reference: by its own type
  };
  for (const auto& c : lookups) {
    TClassField field(nullptr);
    // The date type makes the two paths easy to tell apart: a lookup by reference must ignore it,
    // while one that is not by reference must give the full date set.
    field.SetDataType(DataType::dtDate);
    field.SetKind(Kind::LookUp);
    // The class name is compared without case, so "sys$dsgrantee" gains the logged-user operator
    // as "SYS$GRANTEE" does.
    field.GetLookUp()->SetDataClass(c.dataClass);
    field.GetLookUp()->SetByReference(c.byReference);
    EXPECT_EQ(field.GetSupportConditionOperators(), c.want) << c.dataClass;
  }
  TClassField calculated(nullptr);
  calculated.SetDataType(DataType::dtInteger);
  calculated.SetKind(Kind::Calculated);
  EXPECT_TRUE(calculated.GetSupportConditionOperators().IsEmpty());
}

// A change of kind resets the field's flags, its default value and most of the lookup, but the
// lookup object itself and its condition remain.
TEST(TClassField, ChangingTheKindClearsTheLookup) {
  TClassFields list("ORDERS", false);
  TClassField* field = AddLookup(list, "Customer", "", "CUSTOMERS", {"Name"});
  field->GetLookUp()->GetCondition()->Where("Name", coEqual, Variant("x"));
  field->SetMust(true);
  field->SetUnique(true);
  field->SetDefaultValue(Variant(1));

  // Setting the current kind again must return without clearing; otherwise code that merely
  // repeats a setting would wipe the lookup.
  field->SetKind(Kind::LookUp);
  EXPECT_EQ(field->GetLookUp()->GetDataClass(), "CUSTOMERS") << "the same kind changes nothing";

  field->SetKind(Kind::Calculated);
  TClassFieldLookupDefinition* lookup = field->GetLookUp();
  ASSERT_NE(lookup, nullptr) << "the definition stays, emptied";
  EXPECT_EQ(lookup->GetDataClass(), "");
  EXPECT_EQ(lookup->GetFields()->Count(), 0);
  // Type and sort order do not become empty but go back to their starting values, "list" and
  // "asc".
  EXPECT_EQ(lookup->GetType(), "list");
  EXPECT_EQ(lookup->GetSortOrder(), "asc");
  EXPECT_EQ(lookup->GetCondition()->Count(), 1) << "the condition is kept";
  EXPECT_FALSE(field->IsMust());
  EXPECT_FALSE(field->IsUnique());
  EXPECT_TRUE(field->GetDefaultValue().IsEmpty());
  EXPECT_FALSE(field->IsLookup());

  // A field that has not been a lookup has no definition at all, so code handling fields of
  // unknown kind has to test the pointer.
  TClassField data(nullptr);
  EXPECT_EQ(data.GetLookUp(), nullptr) << "only a lookup creates its definition";
  EXPECT_EQ(data.GetStaticLookUp(), nullptr);
}

// The key, sorting, condition, display fields and additional properties describe the old class and
// mean nothing for a new one, so a change drops them. During a load they may already have been
// read before the class, so they must stay.
TEST(TClassFieldLookupDefinition, ANewClassResetsWhatBelongedToTheOldUnlessLoading) {
  for (const bool loading : {false, true}) {
    TClassFields list("ORDERS", false);
    TClassField* field = AddLookup(list, "Customer", "", "CUSTOMERS", {"Name"});
    TClassFieldLookupDefinition& lookup = *field->GetLookUp();
    lookup.SetSortField("Name");
    lookup.SetSortOrder("desc");
    lookup.GetCondition()->Where("Name", coEqual, Variant("x"));
    lookup.GetAdditionalProps()->Add("width", Variant(3), "");
    // The state is set on the outer list, not on the lookup, so the lookup has to find it through
    // the field it belongs to.
    if (loading) list.SetIsLoading(true);
    lookup.SetDataClass("PEOPLE");
    if (loading) list.SetIsLoading(false);

    EXPECT_EQ(lookup.GetDataClass(), "PEOPLE");
    // The display list takes the new class name in both runs; loading protects its contents, not
    // its name.
    EXPECT_EQ(lookup.GetFields()->GetDataClass(), "PEOPLE");
    EXPECT_EQ(lookup.GetKeyField(), loading ? "ID" : "") << loading;
    EXPECT_EQ(lookup.GetSortField(), loading ? "Name" : "") << loading;
    EXPECT_EQ(lookup.GetSortOrder(), loading ? "desc" : "asc") << loading;
    EXPECT_EQ(lookup.GetCondition()->Count(), loading ? 1 : 0) << loading;
    EXPECT_EQ(lookup.GetFields()->Count(), loading ? 1 : 0) << loading;
    EXPECT_EQ(lookup.GetAdditionalProps()->Count(), loading ? 1 : 0) << loading;
  }
}

// A data class that only lives for its weak references.
class FakeDataClass final : public testing::FakeDataClassBase {
 public:
  FakeDataClass() : FakeDataClassBase("CUSTOMERS") { fLabel = "Customers"; }
};

// Checks which parts of a field are copied and which are shared: display fields, condition and
// additional properties become new objects, while the data class object and default record stay
// the same ones.
TEST(TClassField, AssignCopiesLookupsDeeplyAndDropsWhatTheSourceLacks) {
  TClassFields list("ORDERS", false);
  TClassField* source = AddLookup(list, "Customer", "customer", "CUSTOMERS", {"Name"});
  source->SetLevel(2);
  source->SetAttributes("[system]");
  source->SetHint("hint");
  source->SetFormatEdit("#");
  TClassFieldLookupDefinition& lookup = *source->GetLookUp();
  lookup.SetType("master");
  lookup.SetByReference(false);
  lookup.GetCondition()->Where("Name", coStartsWith, Variant("A"));
  lookup.GetAdditionalProps()->Add("width", Variant(3), "Width");
  Ref<IDataClass> customers(New<FakeDataClass>());
  // The lookup refers to the class weakly, while the default value record on the next line is the
  // same object and is held by the lookup. That matters when the object has to go away further
  // down.
  lookup.SetDataClassObject(customers);
  lookup.SetDefaultValueRecord(Ref<IInterface>(customers.get()));
  // The flat list is built on the first request, and the same pointer comes back until something
  // discards it.
  TClassFields* normalizedBefore = lookup.NormalizedFields();
  EXPECT_EQ(lookup.NormalizedFields(), normalizedBefore) << "built once and kept";

  TClassField copy(nullptr);
  // The copy starts as a static lookup with an entry, so Assign has to remove a part the source
  // does not have, not just fill in what it does.
  copy.SetKind(Kind::StaticLookUp);
  copy.GetStaticLookUp()->GetValues()->Add()->SetLabel("stale");
  copy.Assign(*source);
  EXPECT_EQ(copy.GetName(), "Customer");
  EXPECT_EQ(copy.GetLevel(), 2);
  EXPECT_EQ(copy.GetAttributes(), "[system]");
  EXPECT_EQ(copy.GetHint(), "hint");
  EXPECT_EQ(copy.GetFormatEdit(), "#");
  EXPECT_EQ(copy.GetStaticLookUp(), nullptr) << "the source has no static lookup";
  TClassFieldLookupDefinition* copied = copy.GetLookUp();
  ASSERT_NE(copied, &lookup);
  EXPECT_EQ(copied->GetDataClass(), "CUSTOMERS");
  EXPECT_EQ(copied->GetKeyField(), "ID");
  EXPECT_EQ(copied->GetType(), "master");
  EXPECT_FALSE(copied->GetByReference());
  ASSERT_EQ(copied->GetFields()->Count(), 1);
  EXPECT_NE(copied->GetFields()->Get(0), lookup.GetFields()->Get(0)) << "display fields are copies";
  // The copied display fields must point to the new field as their parent; a pointer kept from the
  // source would tie the copy to a field that may be gone sooner.
  EXPECT_EQ(copied->GetFields()->Get(0)->GetParentField(), &copy);
  EXPECT_EQ(copied->GetCondition()->Get(0)->GetOperator(), coStartsWith);
  EXPECT_FALSE(SameObject(copied->GetCondition(), lookup.GetCondition()));
  EXPECT_EQ(copied->GetAdditionalProps()->Get(0)->GetLabel(), "Width");
  EXPECT_TRUE(SameObject(copied->GetDataClassObject(), customers));
  EXPECT_TRUE(SameObject(copied->GetDefaultValueRecord(), customers));

  // Copies back into the lookup whose flat list was already built. The earlier pointer is not used
  // again, as the list is built anew.
  lookup.Assign(*copied);
  EXPECT_NE(lookup.NormalizedFields(), nullptr) << "rebuilt after Assign";

  // Both lookups hold the object as their default record, so both have to let go, along with the
  // local Ref, before the object ends and the weak reference turns empty.
  copied->SetDefaultValueRecord(nullptr);
  lookup.SetDefaultValueRecord(nullptr);
  customers.Reset();
  EXPECT_FALSE(copied->GetDataClassObject()) << "the class is held weakly";

  TClassField data(nullptr);
  // Frees the lookup that the pointer copied refers to, so that pointer must not be used after
  // this line.
  copy.Assign(data);
  EXPECT_EQ(copy.GetLookUp(), nullptr) << "assigning a data field frees the lookup";
  EXPECT_THROW(copy.Assign(TClassIndex(nullptr)), Exception);
}

// Flattening walks the tree depth first and puts each lookup ahead of its display fields. Names
// are joined with "_", labels with "/", script paths with "." and script names by capitalising
// each further part: customer, country and code give "customerCountryCode".
TEST(TClassFields, NormalizationFlattensLookupsWithComposedNames) {
  TClassFields fields("ORDERS", false);
  TClassField* customer = AddLookup(fields, "Customer", "customer", "CUSTOMERS", {"Name"});
  TClassField* country = AddLookup(*customer->GetLookUp()->GetFields(), "Country", "country", "COUNTRIES", {"Code"});
  country->GetLookUp()->SetByReference(false);
  // A system lookup shows no display fields of its own in the flat list.
  TClassField* owner = AddLookup(fields, "OUSR", "owner", "SYS$GRANTEE", {"Name"});
  // Has to run before flattening, because it gives OUSR the system flag that keeps its display
  // field "Name" out of the flat list. Without it a sixth entry would be expected.
  fields.CalcDefaultFieldAttributes();
  ASSERT_TRUE(owner->IsSystem());

  TClassFields flat("ORDERS", false);
  TClassFields::NormalizeFields("ORDERS", fields, flat);
  const struct {
    const char* name;
    int32_t level;
    const char* label;
    const char* jsName;
    const char* jsPath;
    bool isReference;
  } want[] = {
      {"Customer", 0, "Customer", "customer", "customer", true},
      {"Customer_Name", 1, "Customer/Name", "customerName", "customer.name", false},
      {"Customer_Country", 1, "Customer/Country", "customerCountry", "customer.country", false},
      {"Customer_Country_Code", 2, "Customer/Country/Code", "customerCountryCode", "customer.country.code", false},
      {"OUSR", 0, "OUSR", "owner", "owner", true},
  };
  ASSERT_EQ(flat.Count(), static_cast<int32_t>(std::size(want)));
  for (int32_t i = 0; i < flat.Count(); ++i) {
    const TClassField& f = *flat[i];
    const auto& w = want[i];
    EXPECT_EQ(f.GetName(), w.name);
    EXPECT_EQ(f.GetLevel(), w.level) << w.name;
    EXPECT_EQ(f.GetLabel(), w.label) << w.name;
    EXPECT_EQ(f.GetJavaScriptName(), w.jsName) << w.name;
    EXPECT_EQ(f.GetJavaScriptPath(), w.jsPath) << w.name;
    EXPECT_EQ(f.IsReference(), w.isReference) << w.name;
    // The source is the class passed in for every entry, even for those that come from CUSTOMERS
    // or COUNTRIES.
    EXPECT_EQ(f.GetSource(), "ORDERS") << w.name;
  }
  EXPECT_EQ(flat[3]->GetDataType(), DataType::dtVarString) << "the display field's own definition is kept";
  ASSERT_NE(flat[0]->GetLookUp(), nullptr);
  EXPECT_EQ(flat[0]->GetLookUp()->GetFields()->Count(), 2) << "a flat entry keeps its lookup";

  // The lookup's own flat list starts at its class, so the names lack the outer prefix: Name,
  // Country and Country_Code, where the full list has Customer_Country_Code.
  TClassFields* nested = customer->GetLookUp()->NormalizedFields();
  ASSERT_EQ(nested->Count(), 3);
  EXPECT_EQ(nested->GetDataClass(), "CUSTOMERS");
  EXPECT_EQ(nested->Get(2)->GetName(), "Country_Code");

  // The class name is checked even though the field list carries one of its own; an empty one is
  // refused.
  EXPECT_EQ(MessageOf([&] { TClassFields::NormalizeFields("", fields, flat); }),
            "TClassDefinition.NormalizeFields() must be called with specified Data Class Name!");
}

// After the three first calls the order is ID, Total, Title. Searches by name, by full name and by
// script name have different rules for case, and full names use the source stored in the field.
TEST(TClassFields, LookupsByNameFullNameScriptNameAndCaption) {
  TClassFields fields("ORDERS", false);
  fields.Add("Total", "Total", "Total", Kind::Data, DataType::dtCurrency);
  // The index -1 appends. The last two arguments mark the field as the caption and store "DOCS" as
  // its own source.
  fields.Add("Title", "title", "Title", Kind::Data, DataType::dtVarString, Variant(), 40, 0, false, false, -1, {},
             "", true, "DOCS");
  fields.Add("ID", "id", "ID", Kind::Data, DataType::dtFixString, Variant(), 32, 0, true, false, 0);

  EXPECT_EQ(fields[0]->GetName(), "ID") << "an index in range moves the new field";
  fields.Add("Last", "", "", Kind::Data, DataType::dtDate, Variant(), 0, 0, false, false, 7);
  EXPECT_EQ(fields[3]->GetName(), "Last") << "an index beyond the others leaves it last";

  EXPECT_EQ(fields.ByName("total"), fields[1]);
  EXPECT_EQ(fields.IndexOfName("TITLE"), 2);
  // The script name was stored as "Total", so "total" finds nothing, although the search by name
  // above ignores case.
  EXPECT_EQ(fields.ByJsName("total"), nullptr) << "script names compare exactly";
  EXPECT_EQ(fields.IndexOfJsName("Total"), 1);
  EXPECT_EQ(fields.ByFullName("docs.title"), fields[2]) << "the stored source, not the fallback";
  // Total has no stored source. GetSource reports the list's class for it, but the full name keeps
  // the empty part, so ".Total" matches and "ORDERS.Total" does not.
  EXPECT_EQ(fields.IndexOfFullName("ORDERS.Total"), -1);
  EXPECT_EQ(fields.IndexOfFullName(".Total"), 1);
  EXPECT_EQ(fields.CaptionFieldName(), "Title");
  EXPECT_EQ(fields.IndexOfCaptionField(), 2);
  EXPECT_EQ(fields[1]->GetSource(), "ORDERS");
  EXPECT_EQ(fields[2]->GetSource(), "DOCS");

  // Deleting an unknown name does nothing and raises nothing; the next call shows that deleting
  // ignores case.
  fields.Delete("nothing");
  fields.Delete("TOTAL");
  EXPECT_EQ(fields.Count(), 3);
  EXPECT_EQ(fields.ByName("Total"), nullptr);
  // With Total gone, Title moves from position 2 to 1, and the caption search has to follow it.
  EXPECT_EQ(fields.CaptionField(), fields[1]);
}

// A list is either counted, and lives as long as references to it exist, or plain, and belongs to
// whoever declared it.
TEST(TClassFields, CountedListsLiveByReference) {
  Ref<TClassFields> counted = TClassFields::NewCounted("ORDERS");
  EXPECT_EQ(counted->GetRefCount(), 1);
  {
    Ref<TClassFields> second = counted;
    EXPECT_EQ(counted->GetRefCount(), 2);
  }
  // Free would destroy the list under its other holders, so a counted list refuses it and stays
  // usable.
  EXPECT_EQ(MessageOf([&] { counted->Free(); }),
            "TClassFields with CountReference = True cannot be destroyed with Free/FreeAndNil. Please Call "
            "TClassFields.ReleaseAndNil()");
  TClassFields* raw = counted.get();
  // Adds a reference by hand so that the Reset on the next line does not end the list: 1 + 1 - 1
  // leaves one, which ReleaseAndNil then gives up while setting the pointer to null.
  counted->_AddRef();
  counted.Reset();
  TClassFields::ReleaseAndNil(raw);  // the last reference: the list goes (the sanitizer build checks)
  EXPECT_EQ(raw, nullptr);

  TClassFields owned;
  // On a plain list, counting is switched off: the count reads -1 and adding or releasing a
  // reference changes nothing, so a Ref cannot end its life.
  EXPECT_EQ(owned.GetRefCount(), -1);
  EXPECT_EQ(owned._AddRef(), -1);
  EXPECT_EQ(owned._Release(), -1);
}

// A size is dropped when the type has none, and a new type resets size and scale, so the type has
// to be in place first. For Numeric, 18 and 4 are set by the type and then replaced by the 10 and
// 2 from the text.
TEST(TClassFields, XmlReadsTheTypeBeforeTheSize) {
  const struct {
    const char* xml;
    DataType type;
    int32_t size;
    int32_t scale;
  } cases[] = {
      {"<type>Integer</type><size>10</size>", DataType::dtInteger, 0, 0},
      {"<type>VarString</type><size>10</size>", DataType::dtVarString, 10, 0},
      {"<type>Numeric</type><scale>2</scale><size>10</size>", DataType::dtNumeric, 10, 2},
      {"<type>int</type>", DataType::dtInteger, 0, 0},
  };
  for (const auto& c : cases) {
    TClassFields fields("ORDERS", false);
    StringToObject(std::string("<object><fields><field0><name>F</name>") + c.xml + "</field0></fields></object>",
                   &fields, kXmlRead);
    ASSERT_EQ(fields.Count(), 1) << c.xml;
    EXPECT_EQ(fields[0]->GetDataType(), c.type) << c.xml;
    EXPECT_EQ(fields[0]->GetSize(), c.size) << c.xml;
    EXPECT_EQ(fields[0]->GetScale(), c.scale) << c.xml;
  }
  TClassFields fields;
  // An unknown type stops the read with the setter's own message, while an unknown kind on the
  // next check is refused with a different one that names the value.
  EXPECT_EQ(MessageOf([&] {
              StringToObject("<object><fields><field0><type>Text</type></field0></fields></object>", &fields, kXmlRead);
            }),
            "Add Field type to TClassField.SetTypeName method!");
  EXPECT_EQ(MessageOf([&] {
              StringToObject("<object><fields><field0><kind>Join</kind></field0></fields></object>", &fields, kXmlRead);
            }),
            "Invalid property element: Join");
}

// Fields inside a lookup are written with fewer keys than those at the top: the mandatory flag and
// the description are set on "Name" below but must not come back.
TEST(TClassFields, DisplayFieldsLeaveOutTheTopLevelKeys) {
  TClassFields fields("ORDERS", false);
  TClassField* customer = AddLookup(fields, "Customer", "customer", "CUSTOMERS", {"Name"});
  customer->SetMust(true);
  TClassField* name = customer->GetLookUp()->GetFields()->Get(0);
  name->SetMust(true);
  name->SetDescription("shown");
  EXPECT_EQ(name->GetParentField(), customer);
  // A display field is one level below its parent and takes its source from the lookup class, not
  // from the outer list.
  EXPECT_EQ(name->GetLevel(), 1);
  EXPECT_EQ(name->GetSource(), "CUSTOMERS");

  // Defaults and empty values are left out of the text, so a missing key has to read back as its
  // default.
  const std::string xml = ObjectToString(&fields, {TSerializationOption::soIgnoreDefaults,
                                                   TSerializationOption::soIgnoreEmptyValues,
                                                   TSerializationOption::soXML});
  TClassFields read;
  StringToObject(xml, &read, kXmlRead);
  ASSERT_EQ(read.Count(), 1) << xml;
  EXPECT_TRUE(read[0]->IsMust());
  ASSERT_NE(read[0]->GetLookUp(), nullptr);
  const TClassField* readName = read[0]->GetLookUp()->GetFields()->Get(0);
  EXPECT_FALSE(readName->IsMust()) << xml;
  EXPECT_EQ(readName->GetDescription(), "") << xml;
  // The script name is among the keys a display field does write; AddLookup derived it from
  // "Name".
  EXPECT_EQ(readName->GetJavaScriptName(), "name");
  EXPECT_EQ(xml.find("<staticLookUp"), std::string::npos) << "only static lookups write theirs";
}

// Items are searched in order and the first match wins, with values converted for the comparison.
// The number 1 therefore answers a search for "1", and the later item "Text one" is not reached.
TEST(TClassFieldStaticLookupDefinition, FindsValuesByVariantComparison) {
  TClassField field(nullptr);
  field.SetKind(Kind::StaticLookUp);
  TClassFieldStaticLookupDefinition& values = *field.GetStaticLookUp();
  EXPECT_TRUE(values.GetFixed());
  const struct {
    Variant value;
    const char* label;
  } items[] = {{Variant(1), "One"}, {Variant("2"), ""}, {Variant("1"), "Text one"}};
  for (const auto& item : items) {
    TClassFieldStaticLookupItem* added = values.GetValues()->Add();
    added->SetValue(item.value);
    added->SetLabel(item.label);
  }
  EXPECT_EQ(values.GetValues()->Get(0)->ParentField(), &field);
  EXPECT_EQ(values.ByValue(Variant("1")), values.GetValues()->Get(0)) << "1 and \"1\" are the same value";
  // The number 2 does match the stored text "2", but that item has no label, so the caller's
  // fallback is returned just as for a value that is missing altogether.
  EXPECT_EQ(values.ValueLabel(Variant(2), "two"), "two") << "an empty label falls back";
  EXPECT_EQ(values.ValueLabel(Variant(7), "none"), "none");
  // The text cannot be turned into a number to compare with 1. That has to count as no match and
  // must not raise out of the search.
  EXPECT_EQ(values.ByValue(Variant("abc")), nullptr) << "values that cannot be compared do not match";
}

// The name is checked before the fields. In the last case the quotes belong to the list format, so
// the field is reported as B;C without them and fails on the semicolon.
TEST(TClassIndex, VerifyGivesEachMessageForItsRule) {
  const struct {
    const char* name;
    const char* fields;
    std::string want;
  } cases[] = {
      {"", "A", "Index must have name!"},
      {"IX_ORDERS_DATE", "", "Index must be created on at least one field!"},
      {"IX_ORDERS_DATE", "CDAT,Total", ""},
      {"IX ORDERS", "A",
       "Index name [IX ORDERS] is not a valid name; use letters, digits, _ and $, not a digit first, at most 31 "
       "characters."},
      {"IX_A", "A,\"B;C\"",
       "Index [IX_A]: field name [B;C] is not a valid name; use letters, digits, _ and $, not a digit first, at "
       "most 31 characters."},
  };
  for (const auto& c : cases) {
    TClassIndices indices;
    TClassIndex* index = indices.Add();
    index->SetName(c.name);
    index->SetFieldsText(c.fields);
    EXPECT_EQ(MessageOf([&] { indices.Verify(); }), c.want) << c.name << " " << c.fields;
  }
}

// The table name belongs to the list and reaches its entries when they are added and whenever it
// changes. Assigning a single index leaves it out; assigning a whole list brings it along.
TEST(TClassIndices, TableNameReachesEveryIndexButNotCopies) {
  TClassIndices indices;
  indices.SetTableName("ORDERS");
  TClassIndex* date = indices.Add();
  date->SetName("IX_ORDERS_DATE");
  // The blank after the comma is not part of the second field: the text comes back as
  // "CDAT,Total".
  date->SetFieldsText("CDAT, Total");
  EXPECT_EQ(date->GetTableName(), "ORDERS");
  EXPECT_EQ(date->GetFields().Count(), 2);
  EXPECT_EQ(date->GetFieldsText(), "CDAT,Total");
  indices.SetTableName("ORDERS2");
  EXPECT_EQ(date->GetTableName(), "ORDERS2");
  EXPECT_EQ(indices.GetByName("ix_orders_date"), date);

  // An index without a list keeps a table name of its own, so there is a value here that Assign
  // could wrongly overwrite.
  TClassIndex loose(nullptr);
  loose.SetTableName("ELSEWHERE");
  loose.Assign(*date);
  EXPECT_EQ(loose.GetName(), "IX_ORDERS_DATE");
  EXPECT_EQ(loose.GetTableName(), "ELSEWHERE") << "Assign leaves the table name";

  TClassIndices copy;
  copy.Assign(indices);
  EXPECT_EQ(copy.GetTableName(), "ORDERS2");
  EXPECT_EQ(copy[0]->GetTableName(), "ORDERS2");
  // Index names are matched without case when deleting, as they are in GetByName.
  copy.Delete("IX_orders_DATE");
  EXPECT_EQ(copy.Count(), 0);
}

}  // namespace
}  // namespace kz
