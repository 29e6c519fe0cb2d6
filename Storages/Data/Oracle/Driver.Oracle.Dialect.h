// The dialect record the Oracle driver hands out once its context exists.
// Needs nothing but the driver interface, so that code outside the driver
// library (the server's own tests among it) can read the very texts the
// driver declares.
#pragma once

#include "Server.Storage.DataDriver.Interface.h"

namespace kz {

constexpr TDriverSyntax OracleSyntax() {
  TDriverSyntax s{};
  s.SelectOffset = u"";
  s.WhereOffset = u"offset %d rows";
  s.SelectLimit = u"";
  s.WhereLimit = u"fetch next %d rows only";
  // Oracle refuses a grant to the owner, who already holds every right.
  s.Table.Grant = u"";
  s.Table.Create = u"CREATE TABLE ${TABLE}";
  s.Table.Drop = u"DROP TABLE ${TABLE} PURGE";
  s.Table.AddColumn = u"ALTER TABLE ${TABLE} ADD ${COLUMN}";
  s.Table.DropColumn = u"ALTER TABLE ${TABLE} DROP COLUMN ${COLUMN}";
  s.Table.AddPrimaryKeyConstraint = u"ALTER TABLE ${TABLE} ADD CONSTRAINT ${CONSTRAINT} PRIMARY KEY (${COLUMNS})";
  s.Table.AddForeignKeyConstraint =
      u"ALTER TABLE ${TABLE} ADD CONSTRAINT ${CONSTRAINT} FOREIGN KEY (${COLUMNS}) REFERENCES ${REFTABLE} "
      u"(${REFCOLUMNS})";
  s.Table.AddUniqueConstraint = u"ALTER TABLE ${TABLE} ADD CONSTRAINT ${CONSTRAINT} UNIQUE (${COLUMNS})";
  s.Table.DropConstraint = u"ALTER TABLE ${TABLE} DROP CONSTRAINT ${CONSTRAINT}";
  s.Table.CreateUniqueIndex = u"CREATE UNIQUE INDEX ${INDEX} ON ${TABLE} (${COLUMNS})";
  s.Table.CreateIndex = u"CREATE INDEX ${INDEX} ON ${TABLE} (${COLUMNS})";
  s.Table.DropIndex = u"DROP INDEX ${INDEX}";
  s.Table.SetDefault = u"ALTER TABLE ${TABLE} MODIFY ${COLUMN} DEFAULT ${VALUE}";
  s.Table.DropDefault = u"ALTER TABLE ${TABLE} MODIFY ${COLUMN} DEFAULT NULL";
  s.Table.SetNullable = u"ALTER TABLE ${TABLE} MODIFY ${COLUMN} NULL";
  s.Table.DropNullable = u"ALTER TABLE ${TABLE} MODIFY ${COLUMN} NOT NULL";
  s.Types.FixString = u"CHAR(${SIZE})";
  s.Types.VarString = u"VARCHAR(${SIZE})";
  s.Types.Integer = u"NUMBER(10)";
  s.Types.Largeint = u"NUMBER(19)";
  s.Types.Numeric = u"NUMERIC(${SIZE},${SCALE})";
  s.Types.Currency = u"NUMERIC(38,4)";
  s.Types.Float = u"FLOAT";
  s.Types.Double = u"DOUBLE PRECISION";
  s.Types.Date = u"DATE";
  s.Types.Time = u"DATE";
  s.Types.DateTime = u"DATE";
  s.Types.Boolean = u"CHAR(1)";
  s.Types.Clob = u"CLOB";
  s.Types.Blob = u"BLOB";
  s.Rules.NoAction = u"NO ACTION";
  s.Rules.Restrict = u"RESTRICT";
  s.Rules.Cascade = u"CASCADE";
  s.Rules.SetNull = u"SET NULL";
  s.Rules.SetDefault = u"SET DEFAULT";
  // Typed literals: a DATE column takes no bare text without a session
  // format. The pictures hold their own quotes.
  s.Formats.Date = u"DATE 'yyyy-mm-dd'";
  s.Formats.Time = u"TIMESTAMP '1899-12-30 hh:nn:00'";
  s.Formats.DateTime = u"TIMESTAMP 'yyyy-mm-dd hh:nn:00'";
  s.Sequence.Create = u"CREATE SEQUENCE ${SEQUENCE}";
  s.Sequence.AlterStart = u"ALTER SEQUENCE ${SEQUENCE} RESTART START WITH ${START}";
  s.Sequence.AlterIncrement = u"ALTER SEQUENCE ${SEQUENCE} INCREMENT BY ${INCREMENT}";
  s.Sequence.Drop = u"DROP SEQUENCE ${SEQUENCE}";
  // The owner may use its own sequences; Oracle has no grant for that.
  s.Sequence.Grant = u"";
  s.Operators.Containing = u"${FIELD} like ('%' || :${PAR} || '%')";
  s.Operators.ContainingCaseInsensitive = u"lower(${FIELD}) like lower('%' || :${PAR} || '%')";
  s.Operators.StartsWith = u"${FIELD} like (:${PAR} || '%')";
  s.Operators.StartsWithCaseInsensitive = u"lower(${FIELD}) like lower(:${PAR} || '%')";
  s.Operators.EndsWith = u"${FIELD} like ('%' || :${PAR})";
  s.Operators.EndsWithCaseInsensitive = u"lower(${FIELD}) like lower('%' || :${PAR})";
  s.QuotedChar = u'"';
  s.MergeSupport = false;
  return s;
}

}  // namespace kz
