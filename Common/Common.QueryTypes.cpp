/*
 * Converts between statement records and plain SQL texts: the array getters and setters share one
 * pair of helpers, while the select text is replaced in place.
 */
#include "Common.QueryTypes.h"

namespace kz {

namespace {

TArrayString TextsOf(const std::vector<TSQL>& statements) {
  TArrayString texts;
  texts.reserve(statements.size());
  for (const TSQL& statement : statements) texts.push_back(statement.SQL);
  return texts;
}

std::vector<TSQL> StatementsOf(const TArrayString& texts) {
  std::vector<TSQL> statements;
  statements.reserve(texts.size());
  // Both parameter lists start null, so writing back texts just read from a getter still loses the
  // values bound to them.
  for (const std::string& text : texts) statements.push_back(TSQL{text, nullptr, nullptr});
  return statements;
}

}  // namespace

void TSQLs::SelectSQL(std::string text) {
  Select.SQL = std::move(text);
  // Reset releases only this record's references; a TSQL copied earlier keeps its lists.
  Select.Params.Reset();
  Select.AdditionalParams.Reset();
}

TArrayString TSQLs::InsertSQLs() const { return TextsOf(Insert); }
void TSQLs::InsertSQLs(const TArrayString& texts) { Insert = StatementsOf(texts); }
TArrayString TSQLs::UpdateSQLs() const { return TextsOf(Update); }
void TSQLs::UpdateSQLs(const TArrayString& texts) { Update = StatementsOf(texts); }
TArrayString TSQLs::DeleteSQLs() const { return TextsOf(Delete); }
void TSQLs::DeleteSQLs(const TArrayString& texts) { Delete = StatementsOf(texts); }

}  // namespace kz
