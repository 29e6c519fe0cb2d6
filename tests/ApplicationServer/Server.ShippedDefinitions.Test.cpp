// The definition files shipped in install/: every one loads and verifies,
// a class definition is named like its table, and each holds the columns
// the server reads and writes with the types they need.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"

namespace kz {
namespace {

using DataType = TDataClassField::DataType;
using enum TDataClassField::DataType;

// What one column must look like. The type always has to match, the size only when it is given.
struct TRequired {
  const char* Name;
  DataType Type;
  int32_t Size;  // 0: any size
};

// One file and the least it must hold. Further columns in the file are not reported, and an empty
// list leaves just the general checks: it loads, verifies and has at least one field.
struct TShipped {
  const char* File;
  const char* Table;  // the definition's name; empty for a field list
  std::vector<TRequired> Columns;
};

// SYS$CLASS.NAME, which class names in other tables must equal.
constexpr TRequired kClassName = {"NAME", dtVarString, 120};
// A column holding a grantee's ID, with the same type and size as SYS$GRANTEE.ID. It is a function
// because the column name differs from use to use, as in OUSR and CUSR.
TRequired kUser(const char* name) { return {name, dtFixString, 32}; }

// The list is built on the first call and shared by later ones. The test reads this list and not
// the folder, so a new definition file is checked only once it has an entry here.
const std::vector<TShipped>& Shipped() {
  static const std::vector<TShipped> files = {
      {"$grantee.def", "SYS$GRANTEE", {{"ID", dtFixString, 32}, {"TYP", dtInteger, 0}, {"NAME", dtVarString, 0}}},
      {"storages.fields",
       "",
       {{"ID", dtFixString, 32},     {"TYP", dtVarString, 0},       {"NAME", dtVarString, 0},
        {"LABEL", dtVarString, 0},   {"DESCRIPTION", dtVarString, 0}, {"REPLG", dtFixString, 1},
        {"READONLY", dtFixString, 1}, {"OPT", dtVarString, 0},       {"DSNAME", dtVarString, 0},
        {"DSHOST", dtVarString, 0},  {"DSUSER", dtVarString, 0},    {"DSPWD", dtVarString, 512},
        {"DSCHARSET", dtVarString, 0}, {"DSUTC", dtFixString, 1},   {"DSDRIVER", dtVarString, 0},
        {"DSPOOL_SIZE", dtInteger, 0}, {"FSNAME", dtVarString, 0},  {"FSHOST", dtVarString, 0},
        {"FSUSER", dtVarString, 0},  {"FSPWD", dtVarString, 512},   {"FSDRIVER", dtVarString, 0},
        {"FSPOOL_SIZE", dtInteger, 0}, {"APS", dtInteger, 0},       {"APE", dtInteger, 0}}},
      {"$data.def",
       "SYS$DATA",
       {{"ID", dtFixString, 32}, {"CLS", kClassName.Type, kClassName.Size}, kUser("OUSR"), kUser("CUSR"),
        kUser("MUSR"), {"CDAT", dtDateTime, 0}, {"MDAT", dtDateTime, 0}, {"STATUS", dtInteger, 0},
        {"VER", dtFixString, 32}, kUser("VERC"), {"VERD", dtDateTime, 0}, {"WVER", dtFixString, 32}, kUser("WVERC"),
        {"WVERD", dtDateTime, 0}, {"MAJOR", dtInteger, 0}, {"MINOR", dtInteger, 0}}},
      {"remarks.fields", "", {{"ID", dtFixString, 32}, kUser("CUSR"), {"DAT", dtDateTime, 0}, {"NOTE", dtMemo, 0}}},
      {"$class.def",
       "SYS$CLASS",
       {kClassName, {"BASE", kClassName.Type, kClassName.Size}, {"LABEL", dtVarString, 0}, {"FLAGS", dtInteger, 0}}},
      {"dependencys.fields",
       "",
       {{"CLASS_NAME", kClassName.Type, kClassName.Size},
        {"FIELD_NAME", dtVarString, 0},
        {"REF_CLASS_NAME", kClassName.Type, kClassName.Size},
        {"REF_FIELD_NAME", dtVarString, 0},
        {"LABEL", dtVarString, 0},
        {"JS", dtVarString, 0},
        {"REF_TYPE", dtInteger, 0},
        {"POS", dtInteger, 0}}},
      {"generators.fields",
       "",
       {{"ID", dtFixString, 32}, {"NAME", dtVarString, 0}, {"STARTWITH", dtLargeint, 0},
        {"INCREMENTBY", dtLargeint, 0}, {"CODE", dtVarString, 0}}},
      {"$local.def", "SYS$LOCAL", {{"ID", dtFixString, 32}, {"TEXTOBJ", dtMemo, 0}}},
      {"$viewer.def", "SYS$VIEWER", {}},
      {"$app.def",
       "SYS$APP",
       {{"NAME", dtVarString, 0}, {"BASE", dtVarString, 0}, {"PARENT", dtFixString, 32}}},
      {"$icon.def", "SYS$ICON", {{"ID", dtFixString, 32}, {"NAME", dtVarString, 0}}},
      {"$cert.def", "SYS$CERT", {}},
      {"$ocr.def", "SYS$OCR", {}},
      {"$scheduler.def",
       "SYS$SCHEDULER",
       {{"NAME", dtVarString, 0}, {"ENABLED", dtFixString, 1}, {"NEXTRUNAT", dtDateTime, 0}}},
      {"$notf.def", "SYS$NOTF", {}},
  };
  return files;
}

TEST(ShippedDefinitionFiles, EveryFileLoadsVerifiesAndHoldsItsColumns) {
  // Guards against an entry lost by accident; adding or removing a file means changing this number
  // too.
  ASSERT_EQ(Shipped().size(), 15u);
  for (const TShipped& shipped : Shipped()) {
    // Adds the file name to each failure in this round of the loop, since the checks below mostly
    // name just the column.
    SCOPED_TRACE(shipped.File);
    const std::string path = std::string(KZ_INSTALL_DIR) + "/" + shipped.File;
    const std::string file = shipped.File;
    const bool isDefinition = file.ends_with(".def");
    // ends_with compares letter case, so a name ending in ".DEF" fails here.
    ASSERT_TRUE(isDefinition || file.ends_with(".fields")) << "the extension in its letter case";
    // Checks the list itself: "$data.def" needs a table name, and "remarks.fields" must have an
    // empty one.
    ASSERT_EQ(isDefinition, *shipped.Table != '\0');
    TClassDefinition definition;
    if (isDefinition) {
      definition.LoadFromFile(path);
      EXPECT_EQ(definition.GetName(), shipped.Table);
    } else {
      // A field list has no name or indices of its own, so it is loaded into the fields of an
      // otherwise empty definition. Both kinds can then go through the same checks.
      definition.GetFields()->LoadFromFile(path);
    }
    TClassFields& fields = *definition.GetFields();
    fields.Verify();
    definition.GetIndices()->Verify();
    // For entries without required columns, such as "$viewer.def", this is what catches a file
    // that loads but defines nothing.
    EXPECT_GT(fields.Count(), 0);
    for (const TRequired& required : shipped.Columns) {
      const int32_t at = fields.IndexOfName(required.Name);
      // A negative index means the column is missing. ASSERT ends the whole test here, before the
      // index is used, so the files after this one are not checked in that run.
      ASSERT_GE(at, 0) << required.Name;
      const TClassField* field = fields[at];
      EXPECT_EQ(field->GetDataType(), required.Type) << required.Name;
      // DSPWD must be exactly 512 long, for example, while a NAME given with 0 may have any
      // length.
      if (required.Size) {
        EXPECT_EQ(field->GetSize(), required.Size) << required.Name;
      }
    }
    if (file == "$class.def") {
      // Here the negative index is the wanted result: the test fails as soon as the file lists an
      // ID column itself.
      EXPECT_LT(fields.IndexOfName("ID"), 0) << "the code adds ID";
    }
  }
}

}  // namespace
}  // namespace kz
