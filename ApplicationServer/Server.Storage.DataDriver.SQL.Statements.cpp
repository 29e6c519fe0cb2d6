// Placeholder until the statement builders land.
#include <stdexcept>

#include "Server.Storage.DataDriver.SQL.h"

namespace kz {

[[noreturn]] static void NotYetStatements() { throw std::logic_error("not built yet"); }

void SimplifyParameters(std::string&, const Ref<IParameters>&) { NotYetStatements(); }
TSQL ReadDataSQL(const TDriverSyntax*, const Ref<IQueryReader>&, bool) { NotYetStatements(); }
TSQLs ReadSQLs(const TDriverSyntax*, const Ref<IQueryReader>&, bool) { NotYetStatements(); }
std::vector<TSQL> InsertDataSQL(const TDriverSyntax*, const Ref<IQueryReader>&, bool) { NotYetStatements(); }
std::vector<TSQL> UpdateDataSQL(const TDriverSyntax*, const Ref<IQueryReader>&, bool) { NotYetStatements(); }
std::vector<TSQL> DeleteDataSQL(const TDriverSyntax*, const Ref<IQueryReader>&, bool) { NotYetStatements(); }

}  // namespace kz
