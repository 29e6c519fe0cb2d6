// The document family of TKzSocketServerConnection (150 to 199): adding,
// editing and deleting versioned documents and listing their versions.
// Every request names an existing class in "CLS", checked before the
// number is looked at; numbers without a handler then do nothing. Each
// handler reads its parameters, takes the request's transaction and calls
// one document operation of the session, which checks the rights; the
// handlers add no checks of their own and never start, commit or roll back
// a transaction. Record sets go back only as payloads.
//
// Incoming file contents: a descriptor names a payload of the request by
// its large-data index, or brings its content inline as Base64 "data". A
// client never names a local file: the hand-over clears the path of every
// descriptor without a payload. The payload files of a request are removed
// when its handler ends, whatever the outcome; the archive has moved or
// copied what it keeps by then.
#include <fmt/format.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Common.Attributes.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Utils.h"
#include "Server.Socket.ServerConnection.Parameters.h"
#include "Server.Socket.ServerConnection.h"
#include "Socket.Request.h"
#include "Socket.Request.Interfaces.h"

namespace kz {

namespace {

using Document = TRequests::Document;

[[noreturn]] void RaiseDocumentError(std::string description) {
  throw EServerError("TKzSocketServerConnection", "ServerSession.ProcessDocumentRequests", 0,
                     TErrorSeverity::esError, std::move(description));
}

// The request's payloads that descriptors took over; on leaving the
// handler, the files the request owns are removed at once rather than
// whenever the request object goes.
class TPayloadFiles final {
 public:
  TPayloadFiles() = default;
  TPayloadFiles(const TPayloadFiles&) = delete;
  TPayloadFiles& operator=(const TPayloadFiles&) = delete;
  ~TPayloadFiles() {
    for (TLargeData* payload : fPayloads) {
      if (!payload->GetFileDelete()) continue;
      const std::string path = payload->GetFilePath();
      payload->CloseStream();
      if (!path.empty()) ::unlink(path.c_str());
      payload->SetFileDelete(false);
    }
  }

  // The descriptors' file list after the hand-over, or none.
  Ref<IFileTransfer> TakeOver(TParameters& params, IRequest& request) {
    const Ref<IFileTransfer> files =
        TakeLargeDataOwnership(ObjectParameter<TFileTransfer, IFileTransfer>(params, "files"), request);
    for (int32_t i = 0; files && i < files->Count(); ++i)
      if (const int32_t index = files->Get(i)->GetLargeDataIndex(); index >= 0)
        fPayloads.push_back(request.GetData().Get(index));
    return files;
  }

 private:
  std::vector<TLargeData*> fPayloads;  // the request's
};

Ref<IParameters> FieldsParameter(TParameters& params) {
  return ObjectParameter<TParameters, IParameters>(params, "fields");
}

Ref<ILogAttributes> ChangedFieldsParameter(TParameters& params) {
  return ObjectParameter<TLogAttributes, ILogAttributes>(params, "changedFields");
}

void AddFilesResult(IResponse& response, const Ref<IFileTransfer>& files) {
  if (files) response.GetResults().Add("files", Variant(files->ToString()));
}

// The version fill-in: reads the stored document only when something asked
// for is missing (an empty ID, a number of -1), and fills only that. The
// minor number becomes the one after the stored one. A document the read
// does not find leaves everything as it is; a refused read raises.
void EnsureVersionInfo(IServerSession& session, const Ref<ITransaction>& transaction,
                       const Ref<IDataClass>& dataClass, const std::string& id, std::string* versionID,
                       std::string* workingVersionID, int32_t* versionMajor, int32_t* versionMinor) {
  const bool version = versionID && versionID->empty();
  const bool working = workingVersionID && workingVersionID->empty();
  const bool major = versionMajor && *versionMajor == -1;
  const bool minor = versionMinor && *versionMinor == -1;
  if (!version && !working && !major && !minor) return;
  const Ref<IData> stored = session.RecordRead(transaction, dataClass, dataClass->GetPrimaryStorage(), id);
  if (!stored || stored->GetRecordsCount() <= 0) return;
  if (version) *versionID = TolerantText(stored->GetValueByName(0, "VER"));
  if (working) *workingVersionID = TolerantText(stored->GetValueByName(0, "WVER"));
  if (major) *versionMajor = VersionNumber(stored->GetValueByName(0, "MAJOR"));
  if (minor) *versionMinor = VersionNumber(stored->GetValueByName(0, "MINOR")) + 1;
}

}  // namespace

void TKzSocketServerConnection::ProcessDocumentRequests(IRequest& request, IResponse& response) {
  TParameters& params = request.GetParams();
  if (!params.Exists("CLS")) RaiseDocumentError(fmt::format("Mandatory parameter {} is missing!", "CLS"));
  const std::string className = DirectText(params.Value("CLS"));
  const Ref<IkzServer> server = GetServer();
  const Ref<IServerDataClasses> classes = server ? server->GetDataClasses() : nullptr;
  const Ref<IDataClass> dataClass = classes ? classes->GetByName(className) : nullptr;
  if (!dataClass) RaiseDocumentError(fmt::format("Data class {} does not exist!", TolerantText(params.Value("CLS"))));

  const auto transaction = [&] { return AcquireTransaction(request.GetTransactionID()); };
  switch (request.GetRequestID()) {
    case Document::Add: {
      std::string id = MandatoryTolerantText(params, "ID");
      if (id.empty()) id = NewUnicodeGuid();
      TPayloadFiles payloads;
      const Ref<IFileTransfer> files = payloads.TakeOver(params, request);
      const Ref<ITransaction> work = transaction();
      const Ref<IParameters> fields = FieldsParameter(params);
      const bool checkIn = DefaultedBoolean(params, "CHECKIN", true);
      const Ref<ILogAttributes> changedFields = ChangedFieldsParameter(params);
      LoggedInSession()->DocumentAdd(work, dataClass, id, fields, files, checkIn, changedFields);
      response.GetResults().Add("ID", Variant(id));
      AddFilesResult(response, files);
      return;
    }
    case Document::Edit: {
      const Ref<ITransaction> work = transaction();
      const std::string id = MandatoryTolerantText(params, "ID");
      std::string version = DefaultedTolerantText(params, "VER", "");
      TPayloadFiles payloads;
      const Ref<IFileTransfer> files = payloads.TakeOver(params, request);
      const Ref<IServerSession> session = LoggedInSession();
      EnsureVersionInfo(*session, work, dataClass, id, &version, nullptr, nullptr, nullptr);
      const Ref<IParameters> fields = FieldsParameter(params);
      const bool checkIn = DefaultedBoolean(params, "CHECKIN", false);
      const bool unlock = DefaultedBoolean(params, "unlock", false);
      const Ref<ILogAttributes> changedFields = ChangedFieldsParameter(params);
      session->DocumentEdit(work, dataClass, id, version, fields, files, checkIn, unlock, changedFields);
      AddFilesResult(response, files);
      return;
    }
    case Document::Delete: {
      const Ref<ITransaction> work = transaction();
      const std::string id = MandatoryTolerantText(params, "ID");
      const bool unlock = DefaultedBoolean(params, "unlock", true);
      const Ref<ILogAttributes> changedFields = ChangedFieldsParameter(params);
      LoggedInSession()->DocumentDelete(work, dataClass, id, unlock, changedFields);
      return;
    }
    case Document::Versions: {
      // A name the class does not know is as good as none.
      const Ref<IStorage> storage =
          params.Exists("storage") ? dataClass->GetStorageByName(TolerantText(params.Value("storage"))) : nullptr;
      const Ref<ITransaction> work = transaction();
      const std::string id = MandatoryTolerantText(params, "ID");
      for (const Ref<IData>& data : LoggedInSession()->DocumentVersionsRead(work, dataClass, storage, id))
        if (data) AddRecordSet(response, data);
      return;
    }
    default:
      return;
  }
}

}  // namespace kz
