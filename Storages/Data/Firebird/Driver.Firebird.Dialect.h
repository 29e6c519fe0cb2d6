// The dialect record the Firebird driver hands out once it is attached.
// Needs nothing but the driver interface, so that code outside the driver
// library (the server's own tests among it) can read the very texts the
// driver declares.
#pragma once

#include <cstdint>

#include "Server.Storage.DataDriver.Interface.h"

namespace kz {

// `serverVersion` as TFirebirdDriver::ServerVersion gives it: from 4.0 on
// the currency column takes the wider decimal the engine then has.
constexpr TDriverSyntax FirebirdSyntax(int64_t serverVersion) {
  // The braces zero every member without an initializer of its own, so a text not assigned below
  // stays empty rather than undefined, and the function can be evaluated at compile time.
  TDriverSyntax s{};
  s.SelectOffset = u"skip %d";
  // Firebird takes its row limits right after SELECT, so the WHERE variants stay empty. In the
  // statement FIRST must precede SKIP, as in "select first 10 skip 20".
  s.WhereOffset = u"";
  s.SelectLimit = u"first %d";
  s.WhereLimit = u"";
  // The ${...} marks are not SQL; each must be replaced before a text reaches the engine.
  s.Table.Grant = u"GRANT ALL ON ${TABLE} TO ${USER}";
  s.Table.Create = u"CREATE TABLE ${TABLE}";
  s.Table.Drop = u"DROP TABLE ${TABLE}";
  s.Table.AddColumn = u"ALTER TABLE ${TABLE} ADD ${COLUMN}";
  s.Table.DropColumn = u"ALTER TABLE ${TABLE} DROP ${COLUMN}";
  s.Table.AddPrimaryKeyConstraint = u"ALTER TABLE ${TABLE} ADD CONSTRAINT ${CONSTRAINT} PRIMARY KEY (${COLUMNS})";
  s.Table.AddForeignKeyConstraint =
      u"ALTER TABLE ${TABLE} ADD CONSTRAINT ${CONSTRAINT} FOREIGN KEY (${COLUMNS}) REFERENCES ${REFTABLE} "
      u"(${REFCOLUMNS})";
  s.Table.AddUniqueConstraint = u"ALTER TABLE ${TABLE} ADD CONSTRAINT ${CONSTRAINT} UNIQUE (${COLUMNS})";
  s.Table.DropConstraint = u"ALTER TABLE ${TABLE} DROP CONSTRAINT ${CONSTRAINT}";
  // Creates a unique constraint that bears the index's name; the engine builds the index behind
  // it.
  s.Table.CreateUniqueIndex = u"ALTER TABLE ${TABLE} ADD CONSTRAINT ${INDEX} UNIQUE (${COLUMNS})";
  s.Table.CreateIndex = u"CREATE INDEX ${INDEX} ON ${TABLE} (${COLUMNS})";
  s.Table.DropIndex = u"DROP INDEX ${INDEX}";
  s.Table.SetDefault = u"ALTER TABLE ${TABLE} ALTER COLUMN ${COLUMN} SET DEFAULT ${VALUE}";
  s.Table.DropDefault = u"ALTER TABLE ${TABLE} ALTER COLUMN ${COLUMN} DROP DEFAULT";
  // Nullability is the absence of NOT NULL, so setting it drops the constraint and dropping it
  // sets the constraint.
  s.Table.SetNullable = u"ALTER TABLE ${TABLE} ALTER COLUMN ${COLUMN} DROP NOT NULL";
  s.Table.DropNullable = u"ALTER TABLE ${TABLE} ALTER COLUMN ${COLUMN} SET NOT NULL";
  s.Types.FixString = u"CHAR(${SIZE})";
  s.Types.VarString = u"VARCHAR(${SIZE})";
  s.Types.Integer = u"INTEGER";
  s.Types.Largeint = u"BIGINT";
  s.Types.Numeric = u"NUMERIC(${SIZE},${SCALE})";
  // 300000000 gives NUMERIC(18,4), 400000000 already NUMERIC(34,4). Older engines refuse a
  // precision above 18; the scale is four either way.
  s.Types.Currency = serverVersion >= 400000000 ? u"NUMERIC(34,4)" : u"NUMERIC(18,4)";
  s.Types.Float = u"FLOAT";
  s.Types.Double = u"DOUBLE PRECISION";
  s.Types.Date = u"DATE";
  s.Types.Time = u"TIME";
  s.Types.DateTime = u"TIMESTAMP";
  s.Types.Boolean = u"CHAR(1)";
  // Subtype 1 marks the blob as text, subtype 0 as plain bytes.
  s.Types.Clob = u"BLOB SUB_TYPE 1 SEGMENT SIZE 8192";
  s.Types.Blob = u"BLOB SUB_TYPE 0 SEGMENT SIZE 8192";
  s.Rules.NoAction = u"NO ACTION";
  s.Rules.Restrict = u"RESTRICT";
  s.Rules.Cascade = u"CASCADE";
  s.Rules.SetNull = u"SET NULL";
  s.Rules.SetDefault = u"SET DEFAULT";
  s.Formats.Date = u"yyyy-mm-dd";
  // Minutes are "nn" because "mm" is the month; seconds are dropped.
  s.Formats.Time = u"hh:nn";
  s.Formats.DateTime = u"yyyy-mm-dd hh:nn";
  s.Sequence.Create = u"CREATE SEQUENCE ${SEQUENCE}";
  s.Sequence.AlterStart = u"ALTER SEQUENCE ${SEQUENCE} RESTART WITH ${START}";
  s.Sequence.AlterIncrement = u"ALTER SEQUENCE ${SEQUENCE} INCREMENT BY ${INCREMENT}";
  s.Sequence.Drop = u"DROP SEQUENCE ${SEQUENCE}";
  s.Sequence.Grant = u"GRANT USAGE ON SEQUENCE ${SEQUENCE} TO ${USER}";
  s.Operators.Containing = u"${FIELD} CONTAINING :${PAR}";
  // CONTAINING ignores case by itself, so no lower() is needed.
  s.Operators.ContainingCaseInsensitive = u"${FIELD} CONTAINING :${PAR}";
  // The wildcard is joined on in SQL, so the parameter carries the bare text: "ab" becomes "ab%",
  // which finds "abc" but not "cab".
  s.Operators.StartsWith = u"${FIELD} like (:${PAR} || '%')";
  s.Operators.StartsWithCaseInsensitive = u"lower(${FIELD}) like lower(:${PAR} || '%')";
  s.Operators.EndsWith = u"${FIELD} like ('%' || :${PAR})";
  s.Operators.EndsWithCaseInsensitive = u"lower(${FIELD}) like lower('%' || :${PAR})";
  // A quoted identifier keeps its case, whereas Firebird folds an unquoted one to upper case.
  s.QuotedChar = u'"';
  s.MergeSupport = true;
  return s;
}

}  // namespace kz
