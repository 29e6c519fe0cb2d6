// The document and file operations of TServerSession. Until their
// work is built, each raises EServerError naming itself.
#include "Server.Session.h"

#include "Common.Data.h"
#include "Common.NamedProperties.h"
#include "Common.Query.Schema.h"
#include "Common.RecordLockInfo.h"
#include "Common.UserStatistics.h"
#include "Common.Variant.h"

namespace kz {

void TServerSession::DocumentAdd(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const Ref<IParameters>&, const Ref<IFileTransfer>&, bool, const Ref<ILogAttributes>&) { NotAvailable("DocumentAdd"); }
void TServerSession::DocumentEdit(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const std::string&, const Ref<IParameters>&, const Ref<IFileTransfer>&, bool, bool, const Ref<ILogAttributes>&) { NotAvailable("DocumentEdit"); }
void TServerSession::DocumentDelete(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, bool, const Ref<ILogAttributes>&) { NotAvailable("DocumentDelete"); }
void TServerSession::DocumentCheckIn(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const std::string&, int32_t, int32_t, const std::string&) { NotAvailable("DocumentCheckIn"); }
void TServerSession::DocumentCheckOut(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const std::string&, std::string&, const std::string&) { NotAvailable("DocumentCheckOut"); }
void TServerSession::DocumentUndoCheckOut(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const std::string&) { NotAvailable("DocumentUndoCheckOut"); }
void TServerSession::DocumentFinalize(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const std::vector<std::string>&) { NotAvailable("DocumentFinalize"); }
void TServerSession::DocumentPack(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const std::vector<std::string>&) { NotAvailable("DocumentPack"); }
Ref<IData> TServerSession::DocumentVersionsRead(const Ref<ITransaction>&, const Ref<IDataClass>&, const Ref<IStorage>&, const std::string&) { NotAvailable("DocumentVersionsRead"); }
Ref<IData> TServerSession::FilesRead(const Ref<ITransaction>&, const Ref<IDataClass>&, const Ref<IStorage>&, const std::string&) { NotAvailable("FilesRead"); }
Ref<IData> TServerSession::FileVersionsRead(const Ref<ITransaction>&, const Ref<IDataClass>&, const Ref<IStorage>&, const std::string&) { NotAvailable("FileVersionsRead"); }
void TServerSession::FileRetrieve(const Ref<ITransaction>&, const Ref<IDataClass>&, const Ref<IStorage>&, const std::string&, std::string&, bool, std::string&, bool, TDocumentFileFlags&) { NotAvailable("FileRetrieve"); }

}  // namespace kz
