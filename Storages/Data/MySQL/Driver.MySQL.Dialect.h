// The dialect record the MySQL driver hands out once it is connected.
// Needs nothing but the driver interface, so that code outside the driver
// library (the server's own tests among it) can read the very texts the
// driver declares.
#pragma once

#include "Server.Storage.DataDriver.Interface.h"

namespace kz {

constexpr TDriverSyntax MySQLSyntax() {
  TDriverSyntax s{};
  s.SelectOffset = u"";
  s.WhereOffset = u"offset %d";
  s.SelectLimit = u"";
  s.WhereLimit = u"limit %d";
  s.Table.Grant = u"GRANT ALL ON ${TABLE} TO CURRENT_USER()";
  s.Table.Create = u"CREATE TABLE ${TABLE}";
  s.Table.Drop = u"DROP TABLE ${TABLE}";
  s.Table.AddColumn = u"ALTER TABLE ${TABLE} ADD COLUMN ${COLUMN}";
  s.Table.DropColumn = u"ALTER TABLE ${TABLE} DROP COLUMN ${COLUMN}";
  s.Table.AddPrimaryKeyConstraint = u"ALTER TABLE ${TABLE} ADD PRIMARY KEY (${COLUMNS})";
  s.Table.AddForeignKeyConstraint =
      u"ALTER TABLE ${TABLE} ADD CONSTRAINT ${CONSTRAINT} FOREIGN KEY (${COLUMNS}) REFERENCES ${REFTABLE} "
      u"(${REFCOLUMNS})";
  s.Table.AddUniqueConstraint = u"ALTER TABLE ${TABLE} ADD CONSTRAINT ${CONSTRAINT} UNIQUE (${COLUMNS})";
  s.Table.DropConstraint = u"ALTER TABLE ${TABLE} DROP CONSTRAINT ${CONSTRAINT}";
  s.Table.CreateUniqueIndex = u"ALTER TABLE ${TABLE} ADD CONSTRAINT ${INDEX} UNIQUE (${COLUMNS})";
  s.Table.CreateIndex = u"CREATE INDEX ${INDEX} ON ${TABLE} (${COLUMNS})";
  s.Table.DropIndex = u"DROP INDEX ${INDEX} ON ${TABLE}";
  s.Table.SetDefault = u"ALTER TABLE ${TABLE} MODIFY COLUMN ${COLUMN} ${COLUMN_DEFINITION} DEFAULT ${VALUE}";
  s.Table.DropDefault = u"ALTER TABLE ${TABLE} MODIFY COLUMN ${COLUMN} ${COLUMN_DEFINITION} DEFAULT NULL";
  // MODIFY COLUMN redefines the whole column: a default left out is dropped.
  s.Table.SetNullable = u"ALTER TABLE ${TABLE} MODIFY COLUMN ${COLUMN} ${COLUMN_DEFINITION}${DEFAULT} NULL";
  s.Table.DropNullable = u"ALTER TABLE ${TABLE} MODIFY COLUMN ${COLUMN} ${COLUMN_DEFINITION}${DEFAULT} NOT NULL";
  s.Types.FixString = u"CHAR(${SIZE})";
  s.Types.VarString = u"VARCHAR(${SIZE})";
  s.Types.Integer = u"INTEGER";
  s.Types.Largeint = u"BIGINT";
  s.Types.Numeric = u"NUMERIC(${SIZE},${SCALE})";
  s.Types.Currency = u"NUMERIC(38,4)";
  s.Types.Float = u"FLOAT";
  s.Types.Double = u"DOUBLE";
  s.Types.Date = u"DATE";
  s.Types.Time = u"TIME";
  // Milliseconds are kept, and no time zone shift happens in the database.
  s.Types.DateTime = u"DATETIME(3)";
  s.Types.Boolean = u"CHAR(1)";
  s.Types.Clob = u"LONGTEXT";
  s.Types.Blob = u"BLOB";
  s.Rules.NoAction = u"NO ACTION";
  s.Rules.Restrict = u"RESTRICT";
  s.Rules.Cascade = u"CASCADE";
  s.Rules.SetNull = u"SET NULL";
  s.Rules.SetDefault = u"SET DEFAULT";
  s.Formats.Date = u"yyyy-mm-dd";
  s.Formats.Time = u"hh:nn";
  s.Formats.DateTime = u"yyyy-mm-dd hh:nn";
  s.Sequence.Create = u"CREATE TABLE ${SEQUENCE} (id BIGINT NOT NULL AUTO_INCREMENT, PRIMARY KEY (id))";
  s.Sequence.AlterStart = u"ALTER TABLE ${SEQUENCE} AUTO_INCREMENT = ${START}";
  s.Sequence.AlterIncrement = u"";
  s.Sequence.Drop = u"DROP TABLE ${SEQUENCE}";
  s.Sequence.Grant = u"GRANT ALL ON ${SEQUENCE} TO CURRENT_USER()";
  // LIKE takes a backslash for its escape character even where string
  // literals do not (the driver's sessions run with NO_BACKSLASH_ESCAPES, so
  // '\' is one backslash): each one in the value is doubled to match itself.
  // A value's % and _ stay wildcards.
  s.Operators.Containing = u"${FIELD} like concat('%', replace(:${PAR}, '\\', '\\\\'), '%')";
  s.Operators.ContainingCaseInsensitive =
      u"lower(${FIELD}) like lower(concat('%', replace(:${PAR}, '\\', '\\\\'), '%'))";
  s.Operators.StartsWith = u"${FIELD} like concat(replace(:${PAR}, '\\', '\\\\'), '%')";
  s.Operators.StartsWithCaseInsensitive = u"lower(${FIELD}) like lower(concat(replace(:${PAR}, '\\', '\\\\'), '%'))";
  s.Operators.EndsWith = u"${FIELD} like concat('%', replace(:${PAR}, '\\', '\\\\'))";
  s.Operators.EndsWithCaseInsensitive = u"lower(${FIELD}) like lower(concat('%', replace(:${PAR}, '\\', '\\\\')))";
  s.QuotedChar = u'`';
  s.MergeSupport = false;
  return s;
}

}  // namespace kz
