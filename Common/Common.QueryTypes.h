// Records exchanged around a query: the SQL statements a query produces
// (TSQL, TSQLs), one selected field as services describe it (TQuerySelect),
// and the two operations over arrays of record sets (IDataArrayHelper).
//
// Plain values: copying a TSQL copies its parameter-list references, not the
// lists. Not thread-safe beyond that.
#pragma once

#include <string>
#include <vector>

#include "Common.Classes.h"
#include "Common.Data.h"
#include "Common.Parameters.h"
#include "Common.Types.h"

namespace kz {

class TClassField;

// One SQL statement with the values bound to its parameters.
struct TSQL {
  std::string SQL;
  Ref<IParameters> Params;
  // Further values the statement carries beside its bound parameters.
  Ref<IParameters> AdditionalParams;
};
using PSQLArray = std::vector<TSQL>*;
using PSQLArrays = std::vector<std::vector<TSQL>>*;

// The statements of a query over a data class: one select, and one insert,
// update and delete statement per table of the class chain.
struct TSQLs {
  TSQL Select;
  std::vector<TSQL> Insert;
  std::vector<TSQL> Update;
  std::vector<TSQL> Delete;

  std::string SelectSQL() const { return Select.SQL; }
  // Drops both parameter lists of Select: they belonged to the old text.
  void SelectSQL(std::string text);
  // The texts in statement order. The setters replace the statements by one
  // per text, in order, without parameter lists.
  TArrayString InsertSQLs() const;
  void InsertSQLs(const TArrayString& texts);
  TArrayString UpdateSQLs() const;
  void UpdateSQLs(const TArrayString& texts);
  TArrayString DeleteSQLs() const;
  void DeleteSQLs(const TArrayString& texts);
};

// One selected field of a query.
struct TQuerySelect {
  // The definition of the field, or null; not owned (its data class keeps
  // it).
  TClassField* Field = nullptr;
  // The table or alias the value is read from.
  std::string FieldSource;
  std::string FieldName;
  // The name of the result column, and its name for scripts.
  std::string FieldAlias;
  std::string FieldAliasJS;
  // An aggregate function; empty for none.
  std::string Function;
};

// Operations on an array of record sets, as reads answer them.
struct IDataArrayHelper final {
  IDataArrayHelper() = delete;

  // The first record set; empty when the array is.
  static Ref<IData> First(const std::vector<Ref<IData>>& array) {
    return array.empty() ? Ref<IData>() : array.front();
  }
  static bool IsEmpty(const std::vector<Ref<IData>>& array) noexcept { return array.empty(); }
};

}  // namespace kz
