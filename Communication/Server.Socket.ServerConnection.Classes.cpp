// The data-class family of TKzSocketServerConnection (250 to 339): adding,
// editing and deleting data classes, their metadata texts and script, and
// the dependencies between classes. Each handler reads its keys in a fixed
// order, so a request that lacks several mandatory keys names the first;
// then it takes the request's transaction and calls one data-class
// operation of the session, which checks the rights and writes the change
// log. The handlers add no rights checks of their own and never start,
// commit or roll back a transaction. Numbers without a handler do nothing.
//
// A request that names a class to work on (306, 330, 331, 332) is refused
// when the registry does not know it, once its keys are read; only the
// metadata read (305) takes no class as every class.
//
// Incoming files of 302 and 303 are handed over as in the document family:
// a client never names a local file, and the payload files are removed
// when the handler ends, whatever the outcome.
#include <fmt/format.h>

#include <string>

#include "Common.Attributes.h"
#include "Common.ClassDefinition.h"
#include "Common.Data.h"
#include "Common.DateUtils.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Streams.h"
#include "Common.Text.h"
#include "Common.Types.h"
#include "Server.Socket.ServerConnection.Parameters.h"
#include "Server.Socket.ServerConnection.h"
#include "Socket.Request.Interfaces.h"

namespace kz {

namespace {

using DataClass = TRequests::DataClass;

[[noreturn]] void RaiseDataClassError(std::string description) {
  throw EServerError("TKzSocketServerConnection", "ServerSession.ProcessDataClassRequests", 0, TErrorSeverity::esError,
                     std::move(description));
}

// Looks classes up as the requests name them: IDs and names from a client
// match ignoring case.
class TClassLookup final {
 public:
  explicit TClassLookup(const Ref<IkzServer>& server) : fClasses(server ? server->GetDataClasses() : nullptr) {}

  Ref<IDataClass> ByID(const std::string& id) const {
    if (!fClasses || id.empty()) return nullptr;
    if (Ref<IDataClass> found = fClasses->GetByID(id)) return found;
    return fClasses->GetByID(AsciiUpperCase(id));
  }
  Ref<IDataClass> ByName(const std::string& name) const {
    return fClasses && !name.empty() ? fClasses->GetByName(name) : nullptr;
  }

 private:
  Ref<IServerDataClasses> fClasses;
};

void RequireFound(const Ref<IDataClass>& dataClass, const std::string& named) {
  if (!dataClass) RaiseDataClassError(fmt::format("Data class {} does not exist!", named));
}

int32_t MandatoryInteger(TParameters& params, std::string_view key) { return params.Value(key).AsInteger(); }

// The dependency enumerations arrive as numbers; one outside the
// enumeration is refused rather than stored as a kind that does not exist.
TDataClassTypes::DependencyType DependencyTypeOf(int32_t value) {
  if (value < 0 || value > static_cast<int32_t>(TDataClassTypes::DependencyType::DerivedClassDependency))
    RaiseDataClassError(fmt::format("REF_TYPE {} is not a dependency type (0 to 3)", value));
  return static_cast<TDataClassTypes::DependencyType>(value);
}

TDataClassTypes::DependencyRelation DependencyRelationOf(int32_t value) {
  if (value < 0 || value > static_cast<int32_t>(TDataClassTypes::DependencyRelation::ClassesDependOnMe))
    RaiseDataClassError(fmt::format("DEPEND_RELATION {} is not a dependency relation (0 or 1)", value));
  return static_cast<TDataClassTypes::DependencyRelation>(value);
}

// A class text sent as a stream object; none without the key.
TSmartPointer<TMemoryStream> StreamParameter(TParameters& params, std::string_view key) {
  return params.Object<TMemoryStream>(key);
}

// The time after which metadata counts as changed: the day count 0 without
// the key, NullDate for an empty-like value.
TDateTime ModifiedAfter(TParameters& params) {
  if (!params.Exists("MDAT")) return 0;
  const Variant value = params.Value("MDAT");
  return BlankRuleText(value).empty() ? NullDate : value.AsDateTime();
}

void AddFilesResult(IResponse& response, const Ref<IFileTransfer>& files) {
  if (files) response.GetResults().Add("files", Variant(files->ToString()));
}

}  // namespace

void TKzSocketServerConnection::ProcessDataClassRequests(IRequest& request, IResponse& response) {
  TParameters& params = request.GetParams();
  const TClassLookup classes(GetServer());
  const auto transaction = [&] { return AcquireTransaction(request.GetTransactionID()); };

  switch (request.GetRequestID()) {
    case DataClass::Add: {
      TPayloadFiles payloads;
      const Ref<IFileTransfer> files = payloads.TakeOver(params, request);
      const Ref<ITransaction> work = transaction();
      const std::string id = MandatoryDirectText(params, "ID");
      const Ref<IParameters> fields = ObjectParameter<TParameters, IParameters>(params, "fields");
      const TSmartPointer<TMemoryStream> definition = StreamParameter(params, "definition");
      const TSmartPointer<TMemoryStream> layout = StreamParameter(params, "layout");
      const TSmartPointer<TMemoryStream> script = StreamParameter(params, "SCRIPT");
      const Ref<ILogAttributes> changedFields =
          ObjectParameter<TLogAttributes, ILogAttributes>(params, "changedFields");
      LoggedInSession()->DataClassAdd(work, id, fields, definition.get(), layout.get(), script.get(), files,
                                      changedFields);
      AddFilesResult(response, files);
      return;
    }
    case DataClass::Edit: {
      TPayloadFiles payloads;
      const Ref<IFileTransfer> files = payloads.TakeOver(params, request);
      const Ref<ITransaction> work = transaction();
      const std::string id = MandatoryDirectText(params, "ID");
      const std::string version = MandatoryText(params, "VER");
      const Ref<IParameters> fields = ObjectParameter<TParameters, IParameters>(params, "fields");
      const TSmartPointer<TMemoryStream> definition = StreamParameter(params, "definition");
      const TSmartPointer<TMemoryStream> layout = StreamParameter(params, "layout");
      const TSmartPointer<TMemoryStream> script = StreamParameter(params, "SCRIPT");
      const bool unlock = DefaultedBoolean(params, "unlock", true);
      const Ref<ILogAttributes> changedFields =
          ObjectParameter<TLogAttributes, ILogAttributes>(params, "changedFields");
      LoggedInSession()->DataClassEdit(work, id, version, fields, definition.get(), layout.get(), script.get(), files,
                                       unlock, changedFields);
      AddFilesResult(response, files);
      return;
    }
    case DataClass::Delete: {
      const Ref<ITransaction> work = transaction();
      const std::string id = MandatoryText(params, "ID");
      const std::string name = MandatoryText(params, "NAME");
      // This request's change-log entry comes under "fields".
      const Ref<ILogAttributes> changes = ObjectParameter<TLogAttributes, ILogAttributes>(params, "fields");
      LoggedInSession()->DataClassDelete(work, id, name, changes);
      return;
    }
    case DataClass::Metadata: {
      const Ref<IDataClass> dataClass = classes.ByID(DefaultedText(params, "ID", ""));
      const Ref<ITransaction> work = transaction();
      const TDateTime modifiedAfter = ModifiedAfter(params);
      const Ref<IClassMetadatas> metadata = LoggedInSession()->DataClassGetMetadata(work, dataClass, modifiedAfter);
      response.GetResults().Add("meta", Variant(metadata ? metadata->ToString() : std::string()));
      return;
    }
    case DataClass::MetadataSet: {
      const std::string id = MandatoryText(params, "ID");
      const Ref<IDataClass> dataClass = classes.ByID(id);
      const Ref<ITransaction> work = transaction();
      TStringStream definition(MandatoryDirectText(params, "definition"));
      TStringStream layout(MandatoryDirectText(params, "layout"));
      TStringStream script(MandatoryDirectText(params, "SCRIPT"));
      RequireFound(dataClass, id);
      LoggedInSession()->DataClassSetMetadata(work, dataClass, &definition, &layout, &script);
      return;
    }
    case DataClass::DependencyEdit: {
      const std::string className = MandatoryDirectText(params, "CLASS_NAME");
      const Ref<IDataClass> dataClass = classes.ByName(className);
      const std::string refClassName = MandatoryDirectText(params, "REF_CLASS_NAME");
      const Ref<IDataClass> refDataClass = classes.ByName(refClassName);
      const Ref<ITransaction> work = transaction();
      const std::string label = MandatoryDirectText(params, "LABEL");
      const std::string jsName = MandatoryDirectText(params, "JS");
      const std::string fieldName = MandatoryDirectText(params, "FIELD_NAME");
      const std::string refFieldName = MandatoryDirectText(params, "REF_FIELD_NAME");
      const int32_t type = MandatoryInteger(params, "REF_TYPE");
      const int32_t relation = MandatoryInteger(params, "DEPEND_RELATION");
      const int32_t position = MandatoryInteger(params, "POS");
      RequireFound(dataClass, className);
      RequireFound(refDataClass, refClassName);
      LoggedInSession()->DataClassDependencyEdit(work, label, jsName, dataClass, fieldName, refDataClass, refFieldName,
                                                 DependencyTypeOf(type), DependencyRelationOf(relation), position);
      return;
    }
    case DataClass::DependencyRead: {
      const std::string className = MandatoryDirectText(params, "CLASS_NAME");
      const Ref<IDataClass> dataClass = classes.ByName(className);
      const Ref<ITransaction> work = transaction();
      const int32_t relation = MandatoryInteger(params, "DEPEND_RELATION");
      RequireFound(dataClass, className);
      AddRecordSet(response,
                   LoggedInSession()->DataClassDependencysRead(work, dataClass, DependencyRelationOf(relation)));
      return;
    }
    case DataClass::Script: {
      const std::string id = MandatoryText(params, "ID");
      const Ref<IDataClass> dataClass = classes.ByID(id);
      const Ref<ITransaction> work = transaction();
      const TSmartPointer<TMemoryStream> script = StreamParameter(params, "SCRIPT");
      RequireFound(dataClass, id);
      LoggedInSession()->DataClassSaveScript(work, dataClass, script.get());
      return;
    }
    default:
      return;
  }
}

}  // namespace kz
