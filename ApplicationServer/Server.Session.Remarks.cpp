// The remark, saved-search and generator operations of TServerSession.
// Until their work is built, each raises EServerError naming itself.
#include "Server.Session.h"

#include "Common.Data.h"
#include "Common.Variant.h"

namespace kz {

Ref<IData> TServerSession::GeneratorsRead() { NotAvailable("GeneratorsRead"); }
void TServerSession::GeneratorAdd(const std::string&, const std::string&, const std::string&, int64_t, int64_t) { NotAvailable("GeneratorAdd"); }
void TServerSession::GeneratorEdit(const std::string&, const std::string&, const std::string&, int64_t, int64_t, bool) { NotAvailable("GeneratorEdit"); }
void TServerSession::GeneratorDelete(const std::string&, const std::string&) { NotAvailable("GeneratorDelete"); }
Variant TServerSession::GeneratorNextValue(const std::string&) { NotAvailable("GeneratorNextValue"); }
Ref<IData> TServerSession::SearchesRead(const std::string&) { NotAvailable("SearchesRead"); }
void TServerSession::SearchAdd(const std::string&, const Ref<IParameters>&, TStream*) { NotAvailable("SearchAdd"); }
void TServerSession::SearchEdit(const std::string&, const Ref<IParameters>&, TStream*) { NotAvailable("SearchEdit"); }
void TServerSession::SearchDelete(const std::string&) { NotAvailable("SearchDelete"); }
void TServerSession::SearchGetDefinition(const std::string&, TStream*) { NotAvailable("SearchGetDefinition"); }
void TServerSession::SearchSetDefinition(const std::string&, TStream*) { NotAvailable("SearchSetDefinition"); }
void TServerSession::RemarkAdd(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, TDateTime, const std::string&) { NotAvailable("RemarkAdd"); }
void TServerSession::RemarkDelete(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, TDateTime) { NotAvailable("RemarkDelete"); }
Ref<IData> TServerSession::RemarksRead(const Ref<ITransaction>&, const Ref<IDataClass>&, const Ref<IStorage>&, const std::string&) { NotAvailable("RemarksRead"); }

}  // namespace kz
