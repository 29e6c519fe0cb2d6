// The document and file operations of TServerSession: the rights check,
// then a new document service for the one call; the writes then release
// the caller's own lock when asked (any lock for an administrator) and
// hand the change log on. Whether the document's state allows an
// operation is the document service's decision.
//
// File reads are tied to the documents: in a secured class the caller
// needs access to every document whose files a read reaches, besides the
// file-access right on the class.
#include "Server.Session.h"

#include <fmt/format.h>

#include "Common.Attributes.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.Security.h"
#include "Common.Utils.h"
#include "Common.Variant.h"
#include "Server.Service.Document.h"

namespace kz {

namespace {

// Passed as the object ID when a right is asked on the class as a whole. The file reads use it
// because their caller names a version, a file or an archive, and no document ID is known yet.
const std::string kWholeClass(EDataClass::WholeClass);
using namespace RightCodes;

// A null class becomes an empty ID instead of a null dereference, so the rights check still runs
// and decides before the service is reached.
std::string ClassID(const Ref<IDataClass>& dataClass) { return dataClass ? dataClass->GetID() : std::string(); }

// A missing transfer and one with a count of 0 are alike: neither asks for a file right. An edit
// of attributes alone thus needs only the change right.
bool CarriesFiles(const Ref<IFileTransfer>& fileTransfer) { return fileTransfer && fileTransfer->Count() > 0; }

}  // namespace

// Finds the documents behind the file rows where `column` equals `value` and throws at the first
// one the caller may not access. It supplements the file-access right, which each caller here
// checks beforehand.
void TServerSession::CheckFileDocumentsAccess(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                              const Ref<IStorage>& storage, const char* column,
                                              const std::string& value) {
  if (ExemptFromRightsChecks() || !dataClass || !dataClass->HasSecurity()) return;
  // The row lookup and the access checks share this one transaction, so both work on the same view
  // of the data.
  const Ref<ITransaction> work = CheckTransaction(transaction);
  // One refusal stops the whole read: if the value matches rows of documents A and B and the
  // caller may access only A, nothing is returned, not even A's files. With no matching row the
  // loop does not run and the service decides what an unknown value means.
  for (const std::string& document : DocumentsOfFileRows(work, dataClass, storage, column, Variant(value))) {
    // A file row that names no document leaves no object to check a right on, so it counts as
    // refused instead of being skipped.
    if (document.empty())
      throw EAccessDenied(fmt::format("You do not have '{}' right granted on {}", "Access", dataClass->GetLabel()));
    CheckAccessRight(work, dataClass, document);
  }
}

// Returns the ID the document was stored under. This can differ from `id`, so callers must go on
// with the returned one.
std::string TServerSession::DocumentAdd(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                        const std::string& id, const Ref<IParameters>& attributes,
                                        const Ref<IFileTransfer>& fileTransfer, bool checkIn,
                                        const Ref<ILogAttributes>& changeLog) {
  // First in each document write, before an ID is settled or a right asked. Class definitions have
  // their own DataClass operations, which check the right on the class being defined and stamp the
  // class change; the document writes do neither.
  RefuseClassDefinitionWrite(dataClass);
  // From here on only `newID` may be used: the rights checks, the service, the change log and the
  // result must all mean the same object.
  const std::string newID = CheckNewObjectID(transaction, dataClass, id);
  CheckRight(transaction, ClassID(dataClass), newID, kCreate, true);
  // Asked before anything is written, so a caller who may create documents but not files does not
  // leave a document behind without its files.
  if (CarriesFiles(fileTransfer)) CheckRight(transaction, ClassID(dataClass), newID, kFileCreate, true);
  // The `false` asks for no lock release, since a document just being created has no earlier edit
  // lock to give back.
  FacadeWork(
      [&] {
        Service()->New()->DocumentService()->DocumentAdd(transaction, dataClass, newID, attributes, fileTransfer,
                                                         checkIn);
      },
      dataClass, newID, false, "C", changeLog);
  return newID;
}

void TServerSession::DocumentEdit(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                  const std::string& id, const std::string& versionID,
                                  const Ref<IParameters>& attributes, const Ref<IFileTransfer>& fileTransfer,
                                  bool checkIn, bool unlockRecord, const Ref<ILogAttributes>& changeLog) {
  RefuseClassDefinitionWrite(dataClass);
  CheckRight(transaction, ClassID(dataClass), id, kChange, true);
  // The file-change right is asked for whatever the transfer holds, also for files new to the
  // document; kFileCreate counts only in DocumentAdd.
  if (CarriesFiles(fileTransfer)) CheckRight(transaction, ClassID(dataClass), id, kFileChange, true);
  FacadeWork(
      [&] {
        Service()->New()->DocumentService()->DocumentEdit(transaction, dataClass, id, versionID, attributes,
                                                          fileTransfer, checkIn);
      },
      dataClass, id, unlockRecord, "M", changeLog);
}

void TServerSession::DocumentDelete(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                    const std::string& id, bool unlockRecord, const Ref<ILogAttributes>& changeLog) {
  RefuseClassDefinitionWrite(dataClass);
  // The delete right alone is enough, even when the document has files.
  CheckRight(transaction, ClassID(dataClass), id, kDelete, true);
  FacadeWork([&] { Service()->New()->DocumentService()->DocumentDelete(transaction, dataClass, id); }, dataClass,
             id, unlockRecord, "D", changeLog);
}

// Works without FacadeWork: there is no lock flag and no change log from the caller, so the log
// entry is built here. It is written only after the service returns; a check-in that throws leaves
// no entry.
void TServerSession::DocumentCheckIn(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                     const std::string& id, const std::string& workingVersionID,
                                     int32_t versionMajor, int32_t versionMinor, const std::string& versionComment) {
  RefuseClassDefinitionWrite(dataClass);
  CheckRight(transaction, ClassID(dataClass), id, kChange, true);
  Service()->New()->DocumentService()->DocumentCheckIn(transaction, dataClass, id, workingVersionID, versionMajor,
                                                       versionMinor, versionComment);
  if (!dataClass || !dataClass->IsLoggingChanges()) return;
  // The numbers the caller passed, also where the service derived others.
  const Ref<TLogAttributes> entry = New<TLogAttributes>();
  entry->SetLogID(NewUnicodeGuid());
  entry->SetLogLabel(dataClass->GetLabel());
  // The version is logged as text: major 2 and minor 10 give "2.10", which stays distinct from
  // "2.1".
  entry->AddOrUpdate("New Version", Variant(fmt::format("{}.{}", versionMajor, versionMinor)), Variant());
  Service()->New()->LogService()->LogChanges(dataClass, id, "V", Ref<ILogAttributes>(entry.get()));
}

Ref<IData> TServerSession::DocumentCheckOut(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                            const std::string& id, const std::string& versionID,
                                            const std::string& workingVersionID, const std::string& displayLabel) {
  RefuseClassDefinitionWrite(dataClass);
  // Although it returns data, a check-out prepares a change, so read access is not enough.
  CheckRight(transaction, ClassID(dataClass), id, kChange, true);
  return Service()->New()->DocumentService()->DocumentCheckOut(transaction, dataClass, id, versionID,
                                                               workingVersionID, displayLabel);
}

void TServerSession::DocumentUndoCheckOut(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                          const std::string& id, const std::string& workingVersionID) {
  RefuseClassDefinitionWrite(dataClass);
  CheckRight(transaction, ClassID(dataClass), id, kChange, true);
  Service()->New()->DocumentService()->DocumentUndoCheckOut(transaction, dataClass, id, workingVersionID);
}

void TServerSession::DocumentFinalize(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                      const std::string& id, const std::vector<std::string>& versionIDs) {
  RefuseClassDefinitionWrite(dataClass);
  // A right of its own: holding the change right does not allow finalizing. It is checked once on
  // the document and covers all the versions listed.
  CheckRight(transaction, ClassID(dataClass), id, kFinalize, true);
  Service()->New()->DocumentService()->DocumentFinalize(transaction, dataClass, id, versionIDs);
}

// Removes archived versions with the change right alone.
void TServerSession::DocumentPack(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                  const std::string& id, const std::vector<std::string>& versionIDs) {
  RefuseClassDefinitionWrite(dataClass);
  CheckRight(transaction, ClassID(dataClass), id, kChange, true);
  Service()->New()->DocumentService()->DocumentPack(transaction, dataClass, id, versionIDs);
}

std::vector<Ref<IData>> TServerSession::DocumentVersionsRead(const Ref<ITransaction>& transaction,
                                                             const Ref<IDataClass>& dataClass,
                                                             const Ref<IStorage>& storage, const std::string& id) {
  // The document is named by the caller, so plain access to it is checked directly, with no lookup
  // through file rows and no file-access right.
  CheckAccessRight(transaction, dataClass, id);
  return Service()->New()->DocumentService()->DocumentVersionsRead(transaction, dataClass, storage, id);
}

Ref<IData> TServerSession::FilesRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                     const Ref<IStorage>& storage, const std::string& versionID) {
  // The class-wide right comes first, so a caller without it is refused before any file row is
  // looked up.
  CheckRight(transaction, ClassID(dataClass), kWholeClass, kFileAccess, true);
  CheckFileDocumentsAccess(transaction, dataClass, storage, "VER", versionID);
  return Service()->New()->DocumentService()->FilesRead(transaction, dataClass, storage, versionID);
}

Ref<IData> TServerSession::FileVersionsRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                            const Ref<IStorage>& storage, const std::string& fileID) {
  CheckRight(transaction, ClassID(dataClass), kWholeClass, kFileAccess, true);
  // Rows are matched by file ID, and should they belong to several documents, access to each is
  // needed.
  CheckFileDocumentsAccess(transaction, dataClass, storage, "ID", fileID);
  return Service()->New()->DocumentService()->FileVersionsRead(transaction, dataClass, storage, fileID);
}

// An archive ID without a file row of the class is refused by the service.
void TServerSession::FileRetrieve(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                  const Ref<IStorage>& storage, const std::string& archiveID, std::string& filePath,
                                  bool retrieveFileExt, std::string& fileExt, bool retrieveFileFlags,
                                  TDocumentFileFlags& fileFlags) {
  // Both checks throw before the service runs, so on a refusal `filePath`, `fileExt` and
  // `fileFlags` keep the values the caller gave them.
  CheckRight(transaction, ClassID(dataClass), kWholeClass, kFileAccess, true);
  CheckFileDocumentsAccess(transaction, dataClass, storage, "ARCHID", archiveID);
  Service()->New()->DocumentService()->FileRetrieve(transaction, dataClass, storage, archiveID, filePath,
                                                    retrieveFileExt, fileExt, retrieveFileFlags, fileFlags);
}

}  // namespace kz
