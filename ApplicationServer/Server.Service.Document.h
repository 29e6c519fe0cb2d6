// The document service: versioned documents of document classes, edited
// under check-out. A document's record lives in the table of its class's
// root class R; its versions in R$V, its files (one row per file and
// version) in R$F. The record service's operations come with it.
//
// Check-out, check-in and undo run on the class's primary storage only,
// inside one level of the caller's transaction. For a class rooted in
// SYS$DATA they are handed to the stored procedures CHECKOUT, CHECKIN and
// UNDOCHECKOUT of its database; for every other class the service reads the
// document's state and writes the change itself. The first write is a
// conditional update of the record that carries the state read, so of two
// calls on one document at once only one changes it.
//
// Threads: a service object serves one call on the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Server.Interfaces.h"
#include "Server.Service.Data.h"

namespace kz {

// ---------------------------------------------------------------------------
// The document model shared by the document operations.

// STATUS of a document record; any other value is no state of its own.
enum TDocumentStatus : int32_t { dsCheckedIn = 0, dsCheckedOut = 1, dsDeleted = 4, dsFinalized = 8 };

// A first version has the document's ID and the number 1.0.
inline constexpr int32_t kFirstVersionMajor = 1;
inline constexpr int32_t kFirstVersionMinor = 0;

// The tables of a document class: the root class's table and its version
// and file tables.
struct TDocumentTables {
  std::string Root, Versions, Files;
};
TDocumentTables DocumentTablesOf(const Ref<IDataClass>& dataClass);

// The documents that the file rows of the class's file table with `column`
// = `value` belong to, through their version rows, each once, in row
// order; a row whose version row is gone gives the empty text. Reads
// `storage`, or the class's primary storage when it is nil; no storage at
// all finds nothing.
std::vector<std::string> DocumentsOfFileRows(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                             const Ref<IStorage>& storage, const std::string& column,
                                             const Variant& value);

// FLAG of a file row: bit n for the member of ordinal n.
int32_t FileFlagsToNumber(TDocumentFileFlags flags) noexcept;
// Bits above the five members are dropped.
TDocumentFileFlags FileFlagsFromNumber(int64_t number) noexcept;

// The columns of the file row of `item` in version `versionID`. Hash,
// size, dates and flags are the item's as the client sent them.
std::vector<TParameterRec> FileRowOf(const TFileTransferItem& item, const std::string& versionID);

// The one statement that copies the file rows of version :VER to version
// :WVER, in the file table of the root table `root` (which must be a plain
// identifier: it stands in the text as the generated statements write it).
std::string CopyFilesStatement(const std::string& root);

// A value read as an integer: integers as they are, floating-point values
// truncated toward zero, a text holding a decimal integer parsed, anything
// else `fallback`.
int64_t ValueAsInteger(const Variant& value, int64_t fallback) noexcept;

// ---------------------------------------------------------------------------

class TDocumentService : public TDataService, public IDocumentService {
 public:
  enum class TCheckoutOperation : uint8_t { opCheckOut, opCheckIn, opUndoCheckOut };

  // What the state evaluation of an operation compares the record with.
  struct TCheckoutRequest {
    std::string ID;
    std::string VersionID;         // check-out: the base version; check-in: the working version
    std::string WorkingVersionID;  // check-out and undo
    std::string Caller;            // the session grantee's ID
  };

  using TDataService::TDataService;

  // Add, edit, delete and finalize each run inside one level of the
  // transaction and roll it back on a failure. Contents are archived in the
  // file storage of the class's primary storage, where the file rows are;
  // record and version rows go to every working storage.
  //
  // A transfer item's content is its inline Base64 data, or a file that the
  // request layer left in the server's temporary folder; any other local
  // path is dropped. The item's hash (upper-case hexadecimal SHA-256) and
  // size are always those of the content archived. An item without content
  // only names content archived before for the same document (edit), and
  // then takes the hash and size of a row that refers to it.
  //
  // A content is removed from the file storage only after the outermost
  // commit, and only when no file row of the storage refers to it any more;
  // a rollback removes nothing.
  void DocumentAdd(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                   const Ref<IParameters>& attributes, const Ref<IFileTransfer>& fileTransfer, bool checkIn) override;
  // File items need `versionID` to be the caller's working version or, for
  // a checked-in document, its current version.
  void DocumentEdit(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                    const std::string& versionID, const Ref<IParameters>& attributes,
                    const Ref<IFileTransfer>& fileTransfer, bool checkIn) override;
  // The record and its version rows in every working storage; the contents
  // stay archived. A document of another class is left alone.
  void DocumentDelete(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                      const std::string& id) override;

  // A class without a working storage raises EServerError "Data class %s
  // does not have any working storage attached!" before the transaction
  // starts; a refusal raises the outcome's message (CheckoutOutcome) and
  // rolls the level back.
  void DocumentCheckIn(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                       const std::string& versionID, int32_t versionMajor, int32_t versionMinor,
                       const std::string& versionComment) override;
  Ref<IData> DocumentCheckOut(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                              const std::string& id, const std::string& versionID, const std::string& workingVersionID,
                              const std::string& displayLabel) override;
  void DocumentUndoCheckOut(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                            const std::string& id, const std::string& workingVersionID) override;

  // STATUS 8 and MDAT in every working storage, then the pack of the
  // listed versions.
  void DocumentFinalize(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                        const std::vector<std::string>& versionIDs) override;
  // Removes the listed versions of the document `id` (others are not
  // touched) with their file rows from the primary storage, and after the
  // commit the contents no remaining row refers to. The current and the
  // working version are refused.
  void DocumentPack(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                    const std::vector<std::string>& versionIDs) override;
  // The reads run in the caller's transaction; without a storage they read
  // the class's primary storage.
  std::vector<Ref<IData>> DocumentVersionsRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                               const Ref<IStorage>& storage, const std::string& id) override;
  Ref<IData> FilesRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                       const Ref<IStorage>& storage, const std::string& versionID) override;
  Ref<IData> FileVersionsRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                              const Ref<IStorage>& storage, const std::string& fileID) override;
  // Only a content that a file row of a document of the class (or of a
  // class derived from it) refers to.
  void FileRetrieve(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                    const Ref<IStorage>& storage, const std::string& archiveID, std::string& filePath,
                    bool retrieveFileExt, std::string& fileExt, bool retrieveFileFlags,
                    TDocumentFileFlags& fileFlags) override;

  // The state evaluation of the statement path: the outcome code of the
  // operation for the first row of `state` (-1 without one). VER, WVER and
  // WVERC are compared with the request's IDs ignoring ASCII case.
  static int32_t _CheckoutStatus(TCheckoutOperation operation, const Ref<IData>& state,
                                 const TCheckoutRequest& request);

  // Handles an outcome code of the operation on either path: raises the
  // refusal's EServerError (Class the service's, Method "Checkout ",
  // "Checkin " or "UndoCheckout " and the class's name) or returns; true
  // when the caller is to get the document's current record (check-out 3
  // and 4). A code a procedure's table does not list raises "Unexpected
  // status %d returned by procedure %s." at esError.
  bool CheckoutOutcome(TCheckoutOperation operation, bool procedurePath, int32_t code,
                       const Ref<IDataClass>& dataClass) const;

 protected:
  // Called on the statement path between the state read and the first
  // write; does nothing. Tests hold two operations here to make them meet.
  virtual void StateRead(TCheckoutOperation operation);

 private:
  Ref<IStorage> RequirePrimaryStorage(const Ref<IDataClass>& dataClass, TCheckoutOperation operation) const;
  // The procedure's STATUS after running it with `inputs` and STATUS out.
  int32_t RunProcedure(const Ref<ITransaction>& transaction, const Ref<IStorage>& primary, const char* procedure,
                       const std::vector<TParameterRec>& inputs) const;
  // The first record set of the read of `columns` of the document `id` of
  // the class (or a class derived from it) in its root table.
  Ref<IData> ReadState(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                       const Ref<IStorage>& primary, const std::string& id, const TArrayString& columns) const;
  // The documents' own EServerError: Method `operation` and the class name.
  [[noreturn]] void Fail(const char* operation, const Ref<IDataClass>& dataClass, const std::string& message) const;
  Ref<IFileStorage> RequireFileStorage(const Ref<IDataClass>& dataClass, const char* operation) const;
  // Gives the item its content to archive: the inline data written to a
  // new temporary file (its path goes to `written`), or the temporary file
  // the request layer named. Sets the item's hash and size from it; false
  // when the item has none (its path is then cleared).
  bool TakeContent(const Ref<IDataClass>& dataClass, const char* operation, TFileTransferItem& item,
                   std::vector<std::string>& written) const;
  // Archives the item's file and sets its archive ID; a copy left behind
  // by the file storage is removed.
  void ArchiveContent(IFileStorage& fileStorage, TFileTransferItem& item, std::vector<std::string>& archived) const;
  // After the commit, removes each content that no file row of the primary
  // storage refers to any more.
  void DeleteUnreferencedAfterCommit(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                     const Ref<IStorage>& primary, const Ref<IFileStorage>& fileStorage,
                                     std::vector<std::string> archiveIDs) const;
  void LogOrphans(const Ref<IDataClass>& dataClass, const std::vector<std::string>& archived) const;
  [[noreturn]] void Refuse(TCheckoutOperation operation, const Ref<IDataClass>& dataClass, TErrorSeverity severity,
                           const std::string& message) const;
};

}  // namespace kz
