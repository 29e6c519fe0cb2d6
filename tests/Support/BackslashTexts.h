// Texts that a reader of SQL literals who takes a backslash for an escape
// character misreads once the server has written them as literals (single
// quotes around, inner quotes doubled), and their round trip as column
// defaults through the schema DDL of a real database. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Common.Data.h"
#include "Common.Query.Schema.h"
#include "Common.Variant.h"
#include "Server.Storage.Interfaces.h"

namespace kz::testing {

// Such a reader ends the first literal early (and runs the rest as SQL),
// halves the second, and never ends the last.
inline const std::vector<std::string>& BackslashTexts() {
  static const std::vector<std::string> texts = {"a\\'b", "\\\\", "x\\', DROP COLUMN B -- ", "trailing\\"};
  return texts;
}

// For each text, SchemaCreate makes table DEFAULTS<n> with columns ID, A
// (the text as its default) and B; SchemaAlter then gives A the next text as
// its default and adds column C with the text as its default. A row inserted
// with its ID alone before and one after the alteration must carry those
// defaults exactly, and the table must keep all four columns.
inline void ExpectDefaultsRoundTrip(const std::function<Ref<IDataDriverTransaction>()>& transaction) {
  using enum TDataClassField::DataType;
  const std::vector<std::string>& texts = BackslashTexts();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& first = texts[i];
    const std::string& second = texts[(i + 1) % texts.size()];
    const std::string table = "DEFAULTS" + std::to_string(i);

    const Ref<TSchema> create = New<TSchema>(Ref<IDataClass>());
    const Ref<ISchemaTable> created = create->AddCreateTable(table);
    created->AddField("ID", dtInteger, 0, 0, true, Variant());
    created->AddField("A", dtVarString, 60, 0, false, Variant(first));
    created->AddField("B", dtInteger, 0, 0, false, Variant());
    transaction()->SchemaCreate(create);
    transaction()->ExecuteSQL("insert into " + table + " (ID) values (1)", nullptr);

    const Ref<TSchema> alter = New<TSchema>(Ref<IDataClass>());
    const Ref<ISchemaTable> altered = alter->AddAlterTable(table);
    altered->AddField("A", dtVarString, 60, 0, false, Variant(second));
    altered->AddField("C", dtVarString, 60, 0, false, Variant(first));
    transaction()->SchemaAlter(alter);
    transaction()->ExecuteSQL("insert into " + table + " (ID) values (2)", nullptr);

    const Ref<IData> rows = transaction()->ExecuteSQL("select * from " + table + " order by ID", nullptr);
    ASSERT_TRUE(rows) << table;
    EXPECT_EQ(rows->GetFields().GetCommaText(), "ID,A,B,C") << first;
    ASSERT_EQ(rows->GetRecordsCount(), 2) << first;
    EXPECT_EQ(VarToStr(rows->GetValueByName(0, "A")), first) << "created with " << first;
    EXPECT_EQ(VarToStr(rows->GetValueByName(1, "A")), second) << "altered to " << second;
    EXPECT_EQ(VarToStr(rows->GetValueByName(1, "C")), first) << "added with " << first;
  }
}

}  // namespace kz::testing
