// The document family of TKzSocketServerConnection (150 to 199): adding,
// editing and deleting versioned documents, moving them through check-out,
// check-in, finalizing and packing, and reading their versions and files.
// Every request names an existing class in "CLS", checked before the
// number is looked at; numbers without a handler then do nothing. Each
// handler reads its parameters, takes the request's transaction and calls
// one document operation of the session, which checks the rights; the
// handlers never start, commit or roll back a transaction. Their one check
// of their own: a working version ID the client chooses must be usable as
// a new object's ID (it becomes a row key). Record sets go back only as
// payloads.
//
// Outgoing file contents: a native client gets a document file as the
// file storage keeps it. An HTTP client gets it ready to use: decrypted
// with the server's file key when it is stored encrypted, and unpacked when
// it is a ZIP archive of a single entry, held in memory in full; an entry
// that would unpack beyond the configured MaxUnpackedFileSize is refused.
//
// Incoming file contents: a descriptor names a payload of the request by
// its large-data index, or brings its content inline as Base64 "data". A
// client never names a local file: the hand-over clears the path of every
// descriptor without a payload. The payload files of a request are removed
// when its handler ends, whatever the outcome; the archive has moved or
// copied what it keeps by then.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Common.Attributes.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.StringList.h"
#include "Common.Utils.h"
#include "Common.ZipProtected.h"
#include "Server.Session.h"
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

// A key that holds direct text, or the empty text when it is missing.
std::string OptionalDirectText(TParameters& params, std::string_view key) {
  return params.Exists(key) ? DirectText(params.Value(key)) : std::string();
}

// A version number, or -1 (to be filled in) when the key is missing.
int32_t OptionalVersionNumber(TParameters& params, std::string_view key) {
  return params.Exists(key) ? VersionNumber(params.Value(key)) : -1;
}

// "VERS": one version ID a line; lines end with CR LF, LF or CR.
std::vector<std::string> VersionList(TParameters& params) {
  TStringList lines;
  lines.SetText(MandatoryDirectText(params, "VERS"));
  return lines.ToStringArray();
}

// The class's storage that "STORAGE" names; none for a missing, empty or
// unknown name, which the document service takes as the primary storage.
Ref<IStorage> NamedStorage(TParameters& params, const Ref<IDataClass>& dataClass) {
  return dataClass->GetStorageByName(OptionalDirectText(params, "STORAGE"));
}

std::string StreamText(TMemoryStream& stream) {
  return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<std::size_t>(stream.Size()));
}

// The stored file as an HTTP client gets it, or none when its flags ask
// for no decoding. Decryption reads the whole file; an archive of exactly
// one entry gives that entry's content, any other archive stays as it is.
// Failures name the archive ID, never the server's path.
std::unique_ptr<TMemoryStream> DecodedFile(const std::string& path, TDocumentFileFlags flags,
                                           const std::string& archiveID, int64_t maxUnpackedSize) {
  std::unique_ptr<TMemoryStream> decoded;
  if (flags.Contains(TDocumentFileFlag::ffEncrypted)) {
    TFileStream file(path, fmOpenRead | fmShareDenyWrite);
    decoded = std::make_unique<TMemoryStream>();
    const TEncryptionKey key = GetFileEncryptKey();
    try {
      EncryptDecrypt(file, key.Key, key.IV, *decoded, false);
    } catch (const EEncryptionError& error) {
      RaiseDocumentError(fmt::format("The file {} cannot be decrypted: {}", archiveID, error.what()));
    }
  }
  if (!flags.Contains(TDocumentFileFlag::ffCompressed)) return decoded;
  try {
    TEncryptedZipFile archive;
    if (decoded) {
      archive.OpenBytesForReading(StreamText(*decoded), archiveID);
    } else {
      TMemoryStream file;
      file.LoadFromFile(path);
      archive.OpenBytesForReading(StreamText(file), archiveID);
    }
    if (archive.FileNames().size() != 1) return decoded;
    const std::string entry =
        archive.Read(archive.FileNames().front(), static_cast<uint64_t>(std::max<int64_t>(maxUnpackedSize, 0)));
    decoded = std::make_unique<TMemoryStream>();
    decoded->WriteBuffer(entry.data(), static_cast<int64_t>(entry.size()));
    return decoded;
  } catch (const EZipException& error) {
    RaiseDocumentError(fmt::format("The file {} cannot be unpacked: {}", archiveID, error.what()));
  }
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
      // The ID as stored: the session upper-cases a client's choice.
      id = LoggedInSession()->DocumentAdd(work, dataClass, id, fields, files, checkIn, changedFields);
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
    case Document::CheckOut: {
      const Ref<ITransaction> work = transaction();
      const std::string id = MandatoryTolerantText(params, "ID");
      std::string version = DefaultedTolerantText(params, "VER", "");
      std::string working = DefaultedTolerantText(params, "WVER", "");
      // The working version's ID becomes a row key and an app's cache
      // folder name.
      working = working.empty() ? NewUnicodeGuid() : TServerSession::NewObjectID(work, server.get(), dataClass, working);
      const Ref<IServerSession> session = LoggedInSession();
      EnsureVersionInfo(*session, work, dataClass, id, &version, nullptr, nullptr, nullptr);
      const std::string caption = OptionalDirectText(params, "CAPT");
      const Ref<IData> current = session->DocumentCheckOut(work, dataClass, id, version, working, caption);
      response.GetResults().Add("WVER", Variant(working));
      if (current) AddRecordSet(response, current);
      return;
    }
    case Document::CheckIn: {
      const Ref<ITransaction> work = transaction();
      const std::string id = MandatoryTolerantText(params, "ID");
      std::string working = DefaultedTolerantText(params, "WVER", "");
      int32_t major = OptionalVersionNumber(params, "MAJOR");
      int32_t minor = OptionalVersionNumber(params, "MINOR");
      const Ref<IServerSession> session = LoggedInSession();
      EnsureVersionInfo(*session, work, dataClass, id, nullptr, &working, &major, &minor);
      const std::string comment = OptionalDirectText(params, "CMNT");
      session->DocumentCheckIn(work, dataClass, id, working, major, minor, comment);
      return;
    }
    case Document::UndoCheckOut: {
      const Ref<ITransaction> work = transaction();
      const std::string id = MandatoryTolerantText(params, "ID");
      std::string working = DefaultedTolerantText(params, "WVER", "");
      const Ref<IServerSession> session = LoggedInSession();
      EnsureVersionInfo(*session, work, dataClass, id, nullptr, &working, nullptr, nullptr);
      session->DocumentUndoCheckOut(work, dataClass, id, working);
      return;
    }
    case Document::Finalize:
    case Document::Pack: {
      // Passed on as sent: the document service keeps to the versions of
      // this document.
      const std::vector<std::string> versions = VersionList(params);
      const Ref<ITransaction> work = transaction();
      const std::string id = MandatoryTolerantText(params, "ID");
      if (request.GetRequestID() == Document::Finalize)
        LoggedInSession()->DocumentFinalize(work, dataClass, id, versions);
      else
        LoggedInSession()->DocumentPack(work, dataClass, id, versions);
      return;
    }
    case Document::File: {
      const Ref<ITransaction> work = transaction();
      const Ref<IStorage> storage = NamedStorage(params, dataClass);
      const std::string archiveID = MandatoryDirectText(params, "ARCHID");
      const bool http = GetIsHTTP();
      const bool retrieveExt = DefaultedBoolean(params, "GETEXT", false) || http;
      const bool retrieveFlags = DefaultedBoolean(params, "GETFLAGS", false) || http;
      std::string path, extension;
      TDocumentFileFlags flags;
      LoggedInSession()->FileRetrieve(work, dataClass, storage, archiveID, path, retrieveExt, extension,
                                      retrieveFlags, flags);
      if (http) {
        const Ref<IkzServerConfiguration> configuration = server ? server->GetConfiguration() : nullptr;
        std::unique_ptr<TMemoryStream> decoded =
            DecodedFile(path, flags, archiveID, configuration ? configuration->MaxUnpackedFileSize() : 0);
        if (decoded) {
          response.GetData().Add(decoded.get(), true, true, "", extension, "", false, "");
          decoded.release();  // the item owns it now
          return;
        }
      }
      // The file belongs to the file storage: the item must not delete it.
      response.GetData().Add(nullptr, true, false, path, extension, "", http, "");
      return;
    }
    case Document::Files:
    case Document::FileVersions: {
      // The files of a version, or the versions of a file.
      const bool ofVersion = request.GetRequestID() == Document::Files;
      const Ref<ITransaction> work = transaction();
      const Ref<IStorage> storage = NamedStorage(params, dataClass);
      const std::string key = MandatoryTolerantText(params, ofVersion ? "VER" : "ID");
      const Ref<IServerSession> session = LoggedInSession();
      if (const Ref<IData> data = ofVersion ? session->FilesRead(work, dataClass, storage, key)
                                            : session->FileVersionsRead(work, dataClass, storage, key))
        AddRecordSet(response, data);
      return;
    }
    default:
      return;
  }
}

}  // namespace kz
