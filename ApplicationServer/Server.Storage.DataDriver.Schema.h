// Schema work of a driver transaction in the dialect its driver declares:
// reading a data class's tables into a schema, the column, index and
// constraint texts, running the four change lists of a schema as DDL, and
// rendering them as one script instead.
//
// Names: every table, column, index, constraint and referenced name of the
// lists an operation reads must be a query identifier within the dialect's
// length (IdentifierLength); one that is not refuses the whole operation,
// before any text is built. Where a name is
// written quoted and the dialect quotes with the double quote, it is written
// in upper case, because such databases fold unquoted names to upper case
// and the data statements name the same objects unquoted.
//
// Values never get lost: a column whose type differs from the table's actual
// one is widened in place where the database can convert it, and otherwise
// the column's change is refused with an error naming table and column.
//
// The executing operations go on after a failed statement and raise one
// EBaseError listing every message at the end. Nothing is locked: a driver
// transaction belongs to one call and a schema to one request.
#pragma once

#include <string>
#include <string_view>

#include "Common.DateUtils.h"
#include "Common.Query.Schema.h"
#include "Server.Storage.DataDriver.Interface.h"

namespace kz {

class IDataDriverTransaction;
class TDataDriver;

// What DDL text is written with: the dialect record and the values the
// driver's create parameters give to "${DATABASE}", "${USER}" and "${HOST}".
// A statement whose template names a setting that RefusedStorageSetting
// refuses fails before its text is built; templates are filled in one pass,
// so no value is read as a template.
struct TSchemaDialect {
  const TDriverSyntax* Syntax = nullptr;  // not counted; lives as long as the driver instance
  // The driver's kind ("Firebird", "MySQL", "Oracle"): chooses how a column
  // type is changed in place.
  std::string Kind;
  std::string Database;
  std::string User;
  std::string Host;
  // The "NOW" default is this moment (UTC).
  TDateTime (*Now)() = NowUtc;

  // Raises EServerError when the driver has no dialect record.
  static TSchemaDialect Of(const TDataDriver& driver, std::string kind);
};

// The driver's schema reader as one transaction sees it.
struct TSchemaSource {
  bool CanRead = false;  // the driver declared the ReadSchema capability
  TGetSchemaFunc GetSchema = nullptr;
  TFreeSchemaFunc FreeSchema = nullptr;
  void* Transaction = nullptr;  // the driver's transaction handle
  char16_t QuotedChar = 0;      // the dialect's, for the name asked for
};

// The quote, the text, the quote; an empty text stays empty. A quote inside
// is not doubled (names have passed the identifier rule).
std::string QuoteStr(std::string_view text, char16_t quote);
// QuoteStr with the dialect's quote, upper case for the double quote.
std::string QuoteName(const TSchemaDialect& dialect, std::string_view name);

// Raises Exception "Data Driver: field <name> data type is not supported."
// for dtSpec, dtFMTBcd, dtObject and unknown codes.
std::string GetTableFieldTypeSql(const TSchemaDialect& dialect, ISchemaFieldReader& field);
// The literal of the field's default; empty when its kind yields none.
std::string GetTableFieldDefaultValue(const TSchemaDialect& dialect, ISchemaFieldReader& field);
// Quoted name, tab, type, " DEFAULT <literal>" when there is a literal,
// " NOT NULL" for a required field.
std::string GetTableFieldSql(const TSchemaDialect& dialect, ISchemaFieldReader& field);
std::string GetTableIndexAlter(const TSchemaDialect& dialect, std::string_view table, ISchemaIndexReader& index);
// Raises Exception "Constraint <name> is of unsupported type" for a
// constraint of no kind.
std::string GetTableConstrainAlterSql(const TSchemaDialect& dialect, ISchemaConstraintReader& constraint);

// Adds the data class's main table and, for the topmost document class, the
// version and file tables of its root class (R$V, R$F; columns only) as the
// driver finds them; marks the schema unsupported, adding nothing, when the
// driver cannot read schemas.
// Raises when the schema has no data class or the base classes form a cycle.
void SchemaRead(const TSchemaSource& source, ISchema& schema);
// One table as the driver finds it, stand-alone; empty when it does not
// exist or the driver cannot read schemas.
Ref<TSchemaTable> ReadSchemaTable(const TSchemaSource& source, std::string_view name);

// The statements run through `transaction` (ExecuteDDL, no parameters).
// A failed grant, or one refused for the storage's settings, is logged as a
// warning in the process log, not raised.
void SchemaCreate(const TSchemaDialect& dialect, IDataDriverTransaction& transaction, ISchemaReader& schema);
void SchemaDelete(const TSchemaDialect& dialect, IDataDriverTransaction& transaction, ISchemaReader& schema);
// A column that the alter list also holds is left for SchemaAlter, which
// changes it in place.
void SchemaDrop(const TSchemaDialect& dialect, IDataDriverTransaction& transaction, ISchemaReader& schema);
// A listed column is compared with the actual table: the schema's Tables
// entry of that name, else what `source` reads (when it can). A column the
// table has gets its type widened if needed, then its default and
// nullability; one the table lacks, or when the table is unknown, is tried
// the same way and added whole when that fails.
void SchemaAlter(const TSchemaDialect& dialect, IDataDriverTransaction& transaction, const TSchemaSource& source,
                 ISchemaReader& schema);
// The drop, create and alter lists as one script; nothing is run.
std::string SchemaDDL(const TSchemaDialect& dialect, ISchemaReader& schema);

}  // namespace kz
