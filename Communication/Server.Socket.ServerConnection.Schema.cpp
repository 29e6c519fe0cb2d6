// The schema family of TKzSocketServerConnection (340 to 379): the physical
// schema of a data class in one storage. 360 reads what the database holds,
// 361 makes the storage match a schema text, 362 answers the SQL text such
// a change would run, without running it. These work on the schema object
// of the request's transaction, not through a session operation.
//
// The three are for administrators and developers only, checked before any
// key is read: the schema of any class and the DDL of any storage are not
// for every user. A schema text from a client passes the identifier rule of
// the schema object before any DDL text is built. A write is logged with
// the user, the class and the storage. Numbers without a handler do
// nothing; a class or storage not found answers success with no result.
#include <fmt/format.h>

#include <string>

#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Common.RequestConsts.h"
#include "Common.Variant.h"
#include "Server.Socket.ServerConnection.Parameters.h"
#include "Server.Socket.ServerConnection.h"
#include "Socket.Request.Interfaces.h"

namespace kz {

namespace {

using Schema = TRequests::Schema;

constexpr const char* kReadingRefused = "Reading a storage schema is reserved for Administrators and Developers only.";
constexpr const char* kWritingRefused = "Modifying a storage reserved for Administrators and Developers only.";

void RequireSchemaRole(IServerSession& session, const char* refusal) {
  const Ref<IGrantee> grantee = session.Grantee();
  if (!grantee || !(grantee->IsAdministrator() || grantee->IsDeveloper())) throw Exception(refusal);
}

Ref<IDataClass> ClassNamed(const Ref<IkzServer>& server, const std::string& name) {
  const Ref<IServerDataClasses> classes = server ? server->GetDataClasses() : nullptr;
  return classes && !name.empty() ? classes->GetByName(name) : nullptr;
}

Ref<IStorage> RegisteredStorageNamed(const Ref<IkzServer>& server, const std::string& name) {
  const Ref<IServerStorages> storages = server ? server->GetStorages() : nullptr;
  return storages && !name.empty() ? storages->GetByName(name) : nullptr;
}

Ref<IStorage> StorageOfClass(const Ref<IDataClass>& dataClass, const std::string& name) {
  return dataClass && !name.empty() ? dataClass->GetStorageByName(name) : nullptr;
}

}  // namespace

void TKzSocketServerConnection::ProcessSchemaRequests(IRequest& request, IResponse& response) {
  const int32_t number = request.GetRequestID();
  if (number != Schema::Read && number != Schema::Write && number != Schema::DDL) return;
  const Ref<IServerSession> session = LoggedInSession();
  RequireSchemaRole(*session, number == Schema::Write ? kWritingRefused : kReadingRefused);

  TParameters& params = request.GetParams();
  const Ref<IkzServer> server = GetServer();
  const auto transaction = [&] { return AcquireTransaction(request.GetTransactionID()); };

  switch (number) {
    case Schema::Read: {
      const Ref<IDataClass> dataClass = ClassNamed(server, MandatoryDirectText(params, "SCHCLS"));
      const Ref<IStorage> storage = StorageOfClass(dataClass, MandatoryText(params, "SCHSTORAGE"));
      if (!dataClass || !storage) return;
      const Ref<ISchema> schema = transaction()->Schema(storage, dataClass);
      schema->Read();
      response.GetResults().Add("SCHDATA", Variant(schema->SaveToString()));
      return;
    }
    case Schema::Write: {
      const Ref<IDataClass> dataClass = ClassNamed(server, MandatoryDirectText(params, "SCHCLS"));
      const Ref<IStorage> storage = StorageOfClass(dataClass, MandatoryText(params, "SCHSTORAGE"));
      const Ref<ITransaction> work = transaction();
      if (!dataClass || !storage) return;
      const Ref<ISchema> schema = work->Schema(storage, dataClass);
      schema->LoadFromString(MandatoryText(params, "SCHDATA"));
      const Ref<IGrantee> grantee = session->Grantee();
      if (const Ref<ILog> log = session->GetLog())
        log->LogOperation(fmt::format("Schema Write Class {} on storage {} by {}", dataClass->GetName(),
                                      storage->GetName(), grantee ? grantee->GetName() : std::string()));
      schema->Write();
      return;
    }
    case Schema::DDL: {
      const Ref<IDataClass> dataClass = ClassNamed(server, MandatoryDirectText(params, "SCHCLS"));
      const Ref<IStorage> storage = RegisteredStorageNamed(server, MandatoryText(params, "SCHSTORAGE"));
      if (!dataClass || !storage) return;
      const Ref<ISchema> schema = transaction()->Schema(storage, dataClass);
      schema->LoadFromString(MandatoryDirectText(params, "SCHDATA"));
      response.GetResults().Add("SCHDATA", Variant(schema->DDL()));
      return;
    }
    default:
      return;
  }
}

}  // namespace kz
