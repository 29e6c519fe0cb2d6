// The document service: adding, editing, deleting and finalizing documents,
// their versions and files, retrieval and packing (see
// Server.Service.Document.h).
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Query.h"
#include "Common.Streams.h"
#include "Common.Text.h"
#include "Common.Utils.h"
#include "Common.Variant.h"
#include "Server.DataClass.h"
#include "Server.Service.Document.h"

namespace kz {

namespace {

// The actions of a transfer item, compared exactly.
constexpr std::string_view kInsert = "insert";
constexpr std::string_view kUpdate = "update";
constexpr std::string_view kDelete = "delete";

// DocumentAdd and DocumentDelete write version rows through this list, so each storage in it is
// covered; file rows are written to the primary storage alone.
std::vector<Ref<IStorage>> WorkingStorages(const Ref<IDataClass>& dataClass) {
  return dataClass->GetWorkingStorages()->ToArray();
}

// Nil data or a row past the end gives an empty Variant instead of an error, so DocumentEdit can
// look at the state of a document that has no row without testing for it first.
Variant Cell(const Ref<IData>& data, int32_t row, const char* column) {
  return data && row < data->GetRecordsCount() ? data->GetValueByName(row, column) : Variant();
}

// With a null buffer realpath allocates the result with malloc, hence the free deleter. A path
// that cannot be resolved, for example one that does not exist, comes back as empty text, which
// the caller must treat as a refusal.
std::string RealPath(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// A regular file (not a link) inside the server's temporary folder, as the
// request layer leaves a large payload there. Decided on the resolved path,
// so neither ".." nor a link in a folder on the way leads out.
bool IsServerTemporaryFile(const std::string& path) {
  // Only absolute paths are considered; a relative one would depend on the working directory of
  // the process.
  if (path.empty() || path.front() != '/') return false;
  // Walks the path component by component. For "/tmp/../x" it sees an empty part, then "tmp", then
  // ".." at index 5 and refuses. Whole components are compared, so a name such as "a..b" passes.
  // The bound is inclusive because compare accepts a start equal to the length, which covers a
  // path ending in a slash.
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (path.compare(at, end - at, "..") == 0) return false;
    at = end + 1;
  }
  // lstat looks at the last component itself, so a symbolic link is refused even when its target
  // lies in the folder. Directories, sockets and devices fail the same test.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const std::string folder = RealPath(Environment().TemporaryDir());
  const std::string file = RealPath(path);
  // The character after the prefix must be a slash. With the folder "/tmp/srv" (8 characters) the
  // file "/tmp/srv/a" has one at index 8, while "/tmp/srv2/a" has "2" there and is refused. An
  // unresolved folder is empty and would be a prefix of everything, so it is ruled out first.
  return !folder.empty() && file.size() > folder.size() + 1 && file.compare(0, folder.size(), folder) == 0 &&
         file[folder.size()] == '/';
}

// From the last dot on, dot included, in lower case; empty without a dot.
std::string FileExtensionOf(const std::string& name) {
  // "Report.PDF" gives ".pdf" and "a.tar.gz" gives ".gz"; a name that starts with its only dot,
  // such as ".profile", is returned whole.
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : AsciiLowerCase(name.substr(dot));
}

std::string HexDigest(const std::vector<uint8_t>& digest) { return HashDigestAsString(digest); }

// Ignores the outcome and cannot throw, so the catch blocks below can call it without losing the
// error in flight. A path that is already gone, as after ArchiveContent, does no harm.
void RemoveFile(const std::string& path) noexcept {
  if (!path.empty()) std::remove(path.c_str());
}

// The distinct ARCHID texts of the rows, in row order.
void CollectArchiveIDs(const Ref<IData>& rows, std::vector<std::string>& archiveIDs) {
  // Nil rows leave the list unchanged. The list is added to, not replaced, so DocumentEdit can
  // call this once per deleted file and still get each ID once over all of them.
  for (int32_t row = 0; rows && row < rows->GetRecordsCount(); ++row) {
    const std::string archiveID = ClassRowText(rows->GetValueByName(row, "ARCHID"));
    // A row without an archive ID has no content to release.
    if (archiveID.empty()) continue;
    if (std::find(archiveIDs.begin(), archiveIDs.end(), archiveID) == archiveIDs.end())
      archiveIDs.push_back(archiveID);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared steps

void TDocumentService::Fail(const char* operation, const Ref<IDataClass>& dataClass,
                            const std::string& message) const {
  // Throws on every path, and callers rely on it: the code after a Fail uses the pointer or value
  // that was just tested without a second check.
  throw EServerError(ServiceClassName(), fmt::format("{} {}", operation, dataClass->GetName()), 0,
                     TErrorSeverity::esError, message);
}

// The result is never nil. A class without a primary storage fails like one whose storage has no
// file storage, only with an empty storage name in the message.
Ref<IFileStorage> TDocumentService::RequireFileStorage(const Ref<IDataClass>& dataClass, const char* operation) const {
  const Ref<IStorage> primary = dataClass->GetPrimaryStorage();
  const Ref<IFileStorage> fileStorage = primary ? primary->GetFileStorage() : nullptr;
  if (!fileStorage)
    Fail(operation, dataClass,
         fmt::format("Cannot archive files to the storage {} as it does not file storage defined!",
                     primary ? primary->GetName() : std::string()));
  return fileStorage;
}

// Puts the content of an item into a local file and sets the item's path, hash and size from the
// bytes actually read. False means that the item brought no content, which DocumentAdd refuses and
// DocumentEdit accepts for content archived before. Only files created here are added to
// `written`; a file that the request layer left is not in that list, so the callers' clean-up
// after a failure does not touch it.
bool TDocumentService::TakeContent(const Ref<IDataClass>& dataClass, const char* operation, TFileTransferItem& item,
                                   std::vector<std::string>& written) const {
  // The item stores its size as 32 bits, so 4294967295 bytes is the most it can state; without the
  // limit the casts below would silently cut a larger size down.
  constexpr uint64_t kMaxSize = std::numeric_limits<uint32_t>::max();
  const auto tooLarge = [&] {
    Fail(operation, dataClass, fmt::format("The file {} is larger than {} bytes.", item.GetFileName(), kMaxSize));
  };
  // Inline data takes precedence over a path. The test is on the encoded text, so an item with
  // empty data goes on to the path check below.
  if (!item.GetData().empty()) {
    std::vector<uint8_t> bytes;
    try {
      // A decoding error is turned into an error of this operation that names the file, so the
      // caller can tell which of several items was bad.
      bytes = DecodeBase64(item.GetData());
    } catch (const EEncryptionError&) {
      Fail(operation, dataClass, fmt::format("The content of the file {} is not valid Base64.", item.GetFileName()));
    }
    if (bytes.size() > kMaxSize) tooLarge();
    const std::string path = Environment().TemporaryFile();
    // Noted before the file is created, so that a write that fails halfway still leaves the path
    // for the caller's catch block to remove.
    written.push_back(path);
    {
      // The inner scope closes the file before its path is handed on; otherwise the archive might
      // move or read a file whose last bytes are not written yet.
      TFileStream file(path, fmCreate);
      if (!bytes.empty()) file.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    }
    item.SetFilePath(path);
    item.SetHash(HexDigest(GetHashBytes(bytes)));
    item.SetSize(static_cast<uint32_t>(bytes.size()));
    return true;
  }
  // The file is used where it lies and not copied. Its hash and size are computed from the stream,
  // so whatever values the item arrived with are overwritten.
  if (IsServerTemporaryFile(item.GetFilePath())) {
    TFileStream file(item.GetFilePath(), fmOpenRead);
    uint64_t size = 0;
    const std::vector<uint8_t> digest = GetStreamHashBytes(file, size);
    if (size > kMaxSize) tooLarge();
    item.SetHash(HexDigest(digest));
    item.SetSize(static_cast<uint32_t>(size));
    return true;
  }
  // A path from anywhere else is not read: only what the request carried is
  // the client's.
  item.SetFilePath({});
  // With the path cleared, no later step can archive a file the client merely named.
  return false;
}

// Moves one prepared content into the file storage. TakeContent must have returned true for the
// item, and the caller must build the file row afterwards, since the archive ID is set on the item
// only here.
void TDocumentService::ArchiveContent(IFileStorage& fileStorage, TFileTransferItem& item,
                                      std::vector<std::string>& archived) const {
  std::string archiveID;
  fileStorage.FileArchive(item.GetFilePath(), archiveID);
  // Recorded directly after the archiving, before anything else can fail: a rollback of the
  // transaction does not take the content out of the file storage, and this list is what
  // LogOrphans reports.
  archived.push_back(archiveID);
  item.SetArchiveID(archiveID);
  // The built-in archive moves the file in; a driver that copies leaves it.
  RemoveFile(item.GetFilePath());
}

// Runs inside the callers' catch blocks. The inner catch swallows a failure of the logging itself,
// so the callers' plain rethrow still passes on the original error.
void TDocumentService::LogOrphans(const Ref<IDataClass>& dataClass, const std::vector<std::string>& archived) const {
  if (archived.empty()) return;
  try {
    // The session's own log is preferred; the general log is the fallback when there is no session
    // or the session has none.
    const Ref<ILog> log = Session() && Session()->GetLog() ? Session()->GetLog() : Log();
    log->LogError(fmt::format("Warning: contents archived for a change of data class {} that failed are left in the "
                              "file storage: {}",
                              dataClass->GetName(), TStringArrayHelper::Join(archived, ", ")),
                  "");
  } catch (...) {
    // The failure of the change is what the caller needs.
  }
}

// Defers the removal of contents until the transaction has committed. A rollback brings the file
// rows back, and they would then need the contents that an immediate deletion had already
// destroyed.
void TDocumentService::DeleteUnreferencedAfterCommit(const Ref<ITransaction>& transaction,
                                                     const Ref<IDataClass>& dataClass, const Ref<IStorage>& primary,
                                                     const Ref<IFileStorage>& fileStorage,
                                                     std::vector<std::string> archiveIDs) const {
  // This return also covers the nil file storage that DocumentPack passes when it released
  // nothing.
  if (archiveIDs.empty()) return;
  // What the callback needs is gathered into local values now. The lambda captures these and not
  // the service object, so it does not depend on the service still being there when the commit
  // happens.
  const Ref<IServerSession> session = Session();
  const std::string files = DocumentTablesOf(dataClass).Files;
  const std::string className = ServiceClassName();
  transaction->AfterCommit([session, primary, fileStorage, files, className, archiveIDs = std::move(archiveIDs)] {
    // What was committed decides: a row of any document, of any version,
    // keeps the content.
    const Ref<ITransaction> check = session->AcquireTransaction();
    // Errors are collected instead of thrown at once, so one content that cannot be removed does
    // not keep the others from being tried.
    std::string failures;
    for (const std::string& archiveID : archiveIDs) {
      try {
        // Several rows may share one archive ID. If two rows point to the same content and one of
        // them was deleted, the other is found here and the content stays.
        if (check->Query({primary}, files, "", false)
                ->Where("ARCHID", TConditionOperator::coEqual, Variant(archiveID), {})
                ->Exists())
          continue;
        fileStorage->FileDelete(archiveID);
      } catch (const std::exception& error) {
        failures += fmt::format("{}: {}\r\n", archiveID, error.what());
      }
    }
    // Raised once after the loop, as a warning, because the document change itself is already
    // committed at this point.
    if (!failures.empty())
      throw EServerError(className, "FileDelete", 0, TErrorSeverity::esWarning,
                         "Contents no file row refers to any more were not removed:\r\n" + failures);
  });
}

// ---------------------------------------------------------------------------
// Add, edit, delete, finalize

void TDocumentService::DocumentAdd(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                   const std::string& id, const Ref<IParameters>& attributes,
                                   const Ref<IFileTransfer>& fileTransfer, bool checkIn) {
  constexpr const char* operation = "DocumentAdd";
  // Taken once, so that the version date, the working version date and the creation date of the
  // version row agree exactly.
  const TDateTime now = Session()->ServerTime();
  const Variant caller(Session()->Grantee()->GetID());
  // This is the caller's own parameter object when one is given, so the values completed below are
  // also visible to the caller afterwards.
  const Ref<IParameters> values = attributes ? attributes : ParametersFromArray({});
  const int32_t items = fileTransfer ? fileTransfer->Count() : 0;
  // Declared outside the try block because the catch block has to clean up after whatever the
  // transaction level had done so far.
  std::vector<std::string> written, archived;
  try {
    InTransactionLevel(transaction, [&] {
      const auto complete = [&](const char* name, const Variant& value) {
        // Only a missing name is filled in; a value the caller supplied stands, even if it is
        // Null.
        if (!values->Exists(name)) values->Add(name, value, false);
      };
      // Unless the caller names another version, the first version carries the ID of the document
      // itself.
      complete("VER", Variant(id));
      complete("VERC", caller);
      complete("VERD", Variant::FromDateTime(now));
      complete("MAJOR", Variant(kFirstVersionMajor));
      complete("MINOR", Variant(kFirstVersionMinor));
      // A document that is not checked in starts out checked out by the caller, with its first
      // version as both the current and the working version.
      if (!checkIn) {
        complete("STATUS", Variant(static_cast<int32_t>(dsCheckedOut)));
        complete("WVER", Variant(id));
        complete("WVERC", caller);
        complete("WVERD", Variant::FromDateTime(now));
      }
      // The record goes in before its version row, which refers to it by ID, and uses the
      // completed values, so both agree on version and dates.
      RecordAdd(transaction, dataClass, id, values);

      const TDocumentTables tables = DocumentTablesOf(dataClass);
      // A document that is checked in at once and has no files gets no version row, only its
      // record. File rows hang on a version, so with even one item the row is needed.
      if (!checkIn || items > 0)
        transaction->Query(WorkingStorages(dataClass), tables.Versions, "", true)
            ->Insert(std::vector<TParameterRec>{{"ID", Variant(id)},
                                                {"VER", values->Value("VER")},
                                                {"VERC", values->Value("VERC")},
                                                {"VERCD", values->Value("VERD")},
                                                {"VERD", values->Value("VERD")},
                                                {"MAJOR", values->Value("MAJOR")},
                                                {"MINOR", values->Value("MINOR")},
                                                {"CMNT", Variant::Null()}});
      // Leaving here means that a class without a file storage can still take documents that have
      // no files.
      if (items == 0) return;

      const Ref<IFileStorage> fileStorage = RequireFileStorage(dataClass, operation);
      // Every content is in hand before the first one is archived.
      for (int32_t index = 0; index < items; ++index) {
        // The first pass only prepares the contents. If the third of three items has none, the
        // call fails before anything reaches the file storage and no orphan is left there.
        TFileTransferItem& item = *fileTransfer->Get(index);
        if (!TakeContent(dataClass, operation, item, written))
          Fail(operation, dataClass, fmt::format("The file {} comes without content.", item.GetFileName()));
      }
      // Taken from the values and not from the document ID, because the caller may have supplied a
      // VER of its own.
      const std::string version = ClassRowText(values->Value("VER"));
      const Ref<IStorage> primary = dataClass->GetPrimaryStorage();
      for (int32_t index = 0; index < items; ++index) {
        TFileTransferItem& item = *fileTransfer->Get(index);
        // Archiving comes before the insert, because the row is built from the item and must hold
        // the archive ID it receives here.
        ArchiveContent(*fileStorage, item, archived);
        transaction->Query({primary}, tables.Files, "", true)->Insert(FileRowOf(item, version));
      }
    });
  } catch (...) {
    // On success ArchiveContent has already removed these files, so the list matters only here,
    // where some may never have got that far.
    for (const std::string& path : written) RemoveFile(path);
    LogOrphans(dataClass, archived);
    throw;
  }
}

// Changes the record, then the files of one version, then checks the document in if asked, all
// inside one transaction level: a failure in a later step also undoes the earlier ones. Without
// file items the version is not examined here and no file storage is needed.
void TDocumentService::DocumentEdit(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                    const std::string& id, const std::string& versionID,
                                    const Ref<IParameters>& attributes, const Ref<IFileTransfer>& fileTransfer,
                                    bool checkIn) {
  constexpr const char* operation = "DocumentEdit";
  const int32_t items = fileTransfer ? fileTransfer->Count() : 0;
  std::vector<std::string> written, archived;
  try {
    InTransactionLevel(transaction, [&] {
      RecordEdit(transaction, dataClass, id, attributes);
      if (items > 0) {
        const Ref<IFileStorage> fileStorage = RequireFileStorage(dataClass, operation);
        const Ref<IStorage> primary = dataClass->GetPrimaryStorage();
        const TDocumentTables tables = DocumentTablesOf(dataClass);

        // Only the caller's own working version, or the current version of
        // a checked-in document; the writes name it as stored.
        const Ref<IData> state =
            ReadState(transaction, dataClass, primary, id, {"VER", "WVER", "WVERC", "STATUS"});
        // A document without a row gives status 0 and empty texts; the record count test in the
        // second branch below keeps such a document from passing as checked in.
        const int64_t status = ValueAsInteger(Cell(state, 0, "STATUS"), 0);
        const std::string current = ClassRowText(Cell(state, 0, "VER"));
        const std::string working = ClassRowText(Cell(state, 0, "WVER"));
        std::string version;
        // Say VER is "A" and WVER is "B" on a document that the caller has checked out: "B" is
        // accepted, while "A" is refused, as the second branch excludes the checked-out status.
        // Once checked in, only the value of VER is accepted. The result is the stored text, not
        // the caller's spelling, because the queries below compare it with coEqual.
        if (status == dsCheckedOut && SameText(working, versionID) &&
            SameText(ClassRowText(Cell(state, 0, "WVERC")), Session()->Grantee()->GetID()))
          version = working;
        else if (state && state->GetRecordsCount() > 0 && status != dsCheckedOut && status != dsDeleted &&
                 status != dsFinalized && SameText(current, versionID))
          version = current;
        // Empty when neither branch applied, and also when the stored version that matched was
        // itself empty, so no file row is ever written without a version.
        if (version.empty())
          Fail(operation, dataClass,
               fmt::format("The files of version {} of the document {} cannot be changed: it is neither your "
                           "working version nor the current version of a checked-in document.",
                           versionID, id));

        // Every content is in hand before the first one is archived or a
        // row changes.
        std::vector<char> hasContent(static_cast<std::size_t>(items), 0);
        for (int32_t index = 0; index < items; ++index) {
          TFileTransferItem& item = *fileTransfer->Get(index);
          // A delete needs no content. An action that is none of the three known ones is passed
          // over here and in the second loop, without an error.
          if (item.GetAction() != kInsert && item.GetAction() != kUpdate) continue;
          if (TakeContent(dataClass, operation, item, written)) {
            // Remembered for the second loop, which archives only these items; the others keep the
            // archive ID they came with.
            hasContent[static_cast<std::size_t>(index)] = 1;
            continue;
          }
          // Content archived before, for this document only.
          const Ref<IData> known =
              IDataArrayHelper::First(transaction->Query({primary}, tables.Files, "", true)
                                          ->Join(tables.Versions, "", "inner join")
                                          ->On(tables.Files + ".VER", tables.Versions + ".VER")
                                          ->Where(tables.Versions + ".ID", TConditionOperator::coEqual, Variant(id), {})
                                          ->And(tables.Files + ".ARCHID", TConditionOperator::coEqual,
                                                Variant(item.GetArchiveID()), {})
                                          ->Select({tables.Files + ".FHASH", tables.Files + ".FSIZE"}));
          // The join above ties the archive ID to a version of this document, so an item cannot
          // attach the content of another document by naming its ID. An item that names no archive
          // ID is refused whatever the query found.
          if (item.GetArchiveID().empty() || !known || known->GetRecordsCount() == 0)
            Fail(operation, dataClass,
                 fmt::format("The file {} comes without content and names no content of this document.",
                             item.GetFileName()));
          // Hash and size are copied from the row that already describes the content, not taken
          // from the item, so the new row matches what is stored.
          item.SetHash(ClassRowText(known->GetValueByName(0, "FHASH")));
          item.SetSize(static_cast<uint32_t>(ValueAsInteger(known->GetValueByName(0, "FSIZE"), 0)));
        }

        // Filled only by the delete items below and handed over once, after the loop.
        std::vector<std::string> released;
        for (int32_t index = 0; index < items; ++index) {
          TFileTransferItem& item = *fileTransfer->Get(index);
          const std::string& action = item.GetAction();
          if (action == kInsert || action == kUpdate) {
            // Must come before either row is built, as it sets the archive ID that the row
            // records.
            if (hasContent[static_cast<std::size_t>(index)]) ArchiveContent(*fileStorage, item, archived);
            if (action == kInsert) {
              transaction->Query({primary}, tables.Files, "", true)->Insert(FileRowOf(item, version));
              continue;
            }
            // An update changes what the row says about the file but not which file, version or
            // link it is, so these four columns are dropped from the row.
            std::vector<TParameterRec> row = FileRowOf(item, version);
            std::erase_if(row, [](const TParameterRec& column) {
              return column.Name == "ID" || column.Name == "VER" || column.Name == "LINKC" || column.Name == "LINKD";
            });
            // The bracket matters: the file ID must match in any case, and in addition either the
            // version or LINKD. Without it the OR would admit rows of other files whose LINKD is
            // this document.
            transaction->Query({primary}, tables.Files, "", true)
                ->Where("ID", TConditionOperator::coEqual, Variant(item.GetFileID()), {})
                ->And()
                ->OpenBracket("VER", TConditionOperator::coEqual, Variant(version), {})
                ->Or("LINKD", TConditionOperator::coEqual, Variant(id), {})
                ->CloseBracket()
                ->Update(row);
          } else if (action == kDelete) {
            // The contents of the rows that go, not what the item claims.
            const Ref<IQuery> rows = transaction->Query({primary}, tables.Files, "", true);
            // The same condition as the deletion below, so exactly the contents of the rows about
            // to go are collected.
            rows->Where("VER", TConditionOperator::coEqual, Variant(version), {})
                ->And("ID", TConditionOperator::coEqual, Variant(item.GetFileID()), {});
            // Has to run before the deletion; afterwards the rows that name the contents are gone.
            CollectArchiveIDs(IDataArrayHelper::First(rows->Select({"ARCHID"})), released);
            transaction->Query({primary}, tables.Files, "", true)
                ->Where("VER", TConditionOperator::coEqual, Variant(version), {})
                ->And("ID", TConditionOperator::coEqual, Variant(item.GetFileID()), {})
                ->Delete();
          }
        }
        // The check after the commit also covers an edit that deletes one row and inserts another
        // for the same archive ID: the new row is found and the content is kept.
        DeleteUnreferencedAfterCommit(transaction, dataClass, primary, fileStorage, std::move(released));
      }
      // Done last and within the same level, so a check-in that fails also takes back the record
      // and file changes. It runs whether or not there were file items.
      if (checkIn) {
        const Ref<IParameters> values = attributes ? attributes : ParametersFromArray({});
        // An absent attribute yields the fallback, so an edit without MAJOR and MINOR asks for the
        // first version's numbers.
        const auto integer = [&](const char* name, int64_t fallback) {
          return static_cast<int32_t>(values->Exists(name) ? ValueAsInteger(values->Value(name), fallback)
                                                           : fallback);
        };
        const std::string comment = values->Exists("CMNT") ? VarToStr(values->Value("CMNT")) : std::string();
        DocumentCheckIn(transaction, dataClass, id, versionID, integer("MAJOR", kFirstVersionMajor),
                        integer("MINOR", kFirstVersionMinor), comment);
      }
    });
  } catch (...) {
    for (const std::string& path : written) RemoveFile(path);
    LogOrphans(dataClass, archived);
    throw;
  }
}

void TDocumentService::DocumentDelete(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                      const std::string& id) {
  RequireWorkingStorage(dataClass, "RecordDelete", "deleted");
  // A return from the lambda is not a failure: when the record is not found the level ends
  // normally and nothing is raised.
  InTransactionLevel(transaction, [&] {
    // A document of another class is left alone, version rows included.
    if (!OwnRecord(transaction, dataClass, dataClass->GetRootClass() ? dataClass->GetRootClass() : dataClass, id,
                   TRecordUse::Read)
             ->Exists())
      return;
    // Versions first: where the storage has no cascading key they would
    // stay behind the record.
    transaction->Query(WorkingStorages(dataClass), DocumentTablesOf(dataClass).Versions, "", true)
        ->Where("ID", TConditionOperator::coEqual, Variant(id), {})
        ->Delete();
    RecordDelete(transaction, dataClass, id);
  });
}

// Finalizing and packing share one level, so a version that DocumentPack refuses also undoes the
// finalizing. An empty version list only finalizes.
void TDocumentService::DocumentFinalize(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                        const std::string& id, const std::vector<std::string>& versionIDs) {
  RequireWorkingStorage(dataClass, "RecordFinalize", "finalized");
  InTransactionLevel(transaction, [&] {
    RecordFinalize(transaction, dataClass, id);
    DocumentPack(transaction, dataClass, id, versionIDs);
  });
}

// Removes older versions of a document with their file rows, and their contents after the commit.
// The order is fixed: check the list, reduce it to the document's own versions, collect the
// contents, delete file rows, then delete version rows.
void TDocumentService::DocumentPack(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                    const std::string& id, const std::vector<std::string>& versionIDs) {
  constexpr const char* operation = "DocumentPack";
  if (versionIDs.empty()) return;
  const Ref<IStorage> primary = dataClass->GetPrimaryStorage();
  if (!primary)
    Fail(operation, dataClass,
         fmt::format("Data class {} does not have any working storage attached!", dataClass->GetName()));
  const TDocumentTables tables = DocumentTablesOf(dataClass);
  InTransactionLevel(transaction, [&] {
    const Ref<IData> state = ReadState(transaction, dataClass, primary, id, {"VER", "WVER"});
    // A document that is not found ends the call quietly, before any listed version is looked at.
    if (!state || state->GetRecordsCount() == 0) return;
    const std::string current = ClassRowText(Cell(state, 0, "VER"));
    const std::string working = ClassRowText(Cell(state, 0, "WVER"));
    std::vector<Variant> listed;
    for (const std::string& version : versionIDs) {
      // One protected version in the list fails the whole call before anything is deleted. The
      // tests for empty text keep an unset VER or WVER from matching an empty entry in the list.
      if ((!current.empty() && SameText(version, current)) || (!working.empty() && SameText(version, working)))
        Fail(operation, dataClass,
             fmt::format("Cannot pack the current or working version {} of the document!", version));
      listed.emplace_back(version);
    }
    // Of the listed versions, those of this document, as stored.
    const Ref<IData> own = IDataArrayHelper::First(transaction->Query({primary}, tables.Versions, "", true)
                                                       ->Where("ID", TConditionOperator::coEqual, Variant(id), {})
                                                       ->And("VER", TConditionOperator::coIn,
                                                             Variant::ArrayOf(listed), {})
                                                       ->Select({"VER"}));
    // Listed "A", "B" and "C", where "B" belongs to another document, leave "A" and "C"; the
    // foreign version is dropped without an error. This matters because the file queries below
    // select by version alone.
    std::vector<Variant> versions;
    for (int32_t row = 0; own && row < own->GetRecordsCount(); ++row)
      versions.push_back(own->GetValueByName(row, "VER"));
    if (versions.empty()) return;

    std::vector<std::string> released;
    // Read while the file rows still exist; the deletion below removes the only link from version
    // to content.
    CollectArchiveIDs(IDataArrayHelper::First(transaction->Query({primary}, tables.Files, "", true)
                                                  ->Where("VER", TConditionOperator::coIn,
                                                          Variant::ArrayOf(versions), {})
                                                  ->Select({"ARCHID"})),
                      released);
    Ref<IFileStorage> fileStorage;
    // The file storage is demanded only when there is content to remove, so versions without files
    // can be packed in a storage that has none.
    if (!released.empty()) {
      fileStorage = primary->GetFileStorage();
      if (!fileStorage)
        Fail("DocumentDelete", dataClass,
             fmt::format("Cannot delete files from the storage {} as it does not file storage defined!",
                         primary->GetName()));
    }
    // The file rows by name too, for a storage without cascading keys.
    transaction->Query({primary}, tables.Files, "", true)
        ->Where("VER", TConditionOperator::coIn, Variant::ArrayOf(versions), {})
        ->Delete();
    // File rows go before this, so at no point does a file row refer to a version that has been
    // removed.
    transaction->Query({primary}, tables.Versions, "", true)
        ->Where("ID", TConditionOperator::coEqual, Variant(id), {})
        ->And("VER", TConditionOperator::coIn, Variant::ArrayOf(versions), {})
        ->Delete();
    // The file storage is nil here only if nothing was released, and in that case the call returns
    // at once.
    DeleteUnreferencedAfterCommit(transaction, dataClass, primary, fileStorage, std::move(released));
  });
}

// ---------------------------------------------------------------------------
// Reads and retrieval

namespace {

// The alias is the bare column name, so a caller of a joined query can read "ID" by that name
// whichever table it came from.
TQuerySelect Column(const std::string& table, const std::string& name) {
  TQuerySelect select;
  select.FieldSource = table;
  select.FieldName = name;
  select.FieldAlias = name;
  select.FieldAliasJS = name;
  return select;
}

}  // namespace

// Gives the IDs of the documents that own the file rows with this value, each once, in row order.
// The left join keeps a file row whose version row is missing; it shows up as an empty ID, which
// the caller has to reject, as FileRetrieve does.
std::vector<std::string> DocumentsOfFileRows(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                             const Ref<IStorage>& storage, const std::string& column,
                                             const Variant& value) {
  const Ref<IStorage> source = storage ? storage : dataClass->GetPrimaryStorage();
  // Without any storage the answer is an empty list and not an error, which FileRetrieve treats as
  // not found.
  if (!source) return {};
  const TDocumentTables tables = DocumentTablesOf(dataClass);
  const Ref<IData> rows =
      IDataArrayHelper::First(transaction->Query({source}, tables.Files, "", false)
                                  ->Join(tables.Versions, "", "left join")
                                  ->On(tables.Files + ".VER", tables.Versions + ".VER")
                                  ->Where(tables.Files + "." + column, TConditionOperator::coEqual, value, {})
                                  ->Select({Column(tables.Versions, "ID")}));
  std::vector<std::string> documents;
  for (int32_t row = 0; rows && row < rows->GetRecordsCount(); ++row) {
    std::string document = ClassRowText(rows->GetValueByName(row, "ID"));
    if (std::find(documents.begin(), documents.end(), document) == documents.end())
      documents.push_back(std::move(document));
  }
  return documents;
}

// Reads the given storage, or the primary one without it. Versions come newest first by number,
// not by date: 2.0, then 1.1, then 1.0.
std::vector<Ref<IData>> TDocumentService::DocumentVersionsRead(const Ref<ITransaction>& transaction,
                                                               const Ref<IDataClass>& dataClass,
                                                               const Ref<IStorage>& storage, const std::string& id) {
  const Ref<IStorage> source = storage ? storage : dataClass->GetPrimaryStorage();
  if (!source)
    Fail("DocumentVersionsRead", dataClass,
         fmt::format("Data class {} does not have any working storage attached!", dataClass->GetName()));
  const std::string versions = DocumentTablesOf(dataClass).Versions;
  std::vector<TQuerySelect> select;
  // The columns are named one by one with plain aliases, so the result keeps this set and these
  // names even if the table has more columns.
  for (const char* column : {"ID", "VER", "VERC", "VERCD", "VERD", "MAJOR", "MINOR", "CMNT"})
    select.push_back(Column(versions, column));
  return transaction->Query({source}, versions, "", true)
      ->Where(versions + ".ID", TConditionOperator::coEqual, Variant(id), {})
      ->OrderBy(versions + ".MAJOR", "desc")
      ->OrderBy(versions + ".MINOR", "desc")
      ->Select(select);
}

Ref<IData> TDocumentService::FilesRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                       const Ref<IStorage>& storage, const std::string& versionID) {
  const Ref<IStorage> source = storage ? storage : dataClass->GetPrimaryStorage();
  return IDataArrayHelper::First(transaction->Query({source}, DocumentTablesOf(dataClass).Files, "", true)
                                     ->Where("VER", TConditionOperator::coEqual, Variant(versionID), {})
                                     ->OrderBy("NAME", "asc")
                                     ->Select({"*"}));
}

// Lists the history of one file. A file keeps its ID across versions, so the join supplies the
// number and author of each version and orders the rows newest first; the inner join leaves out
// file rows that have no version row.
Ref<IData> TDocumentService::FileVersionsRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                              const Ref<IStorage>& storage, const std::string& fileID) {
  const Ref<IStorage> source = storage ? storage : dataClass->GetPrimaryStorage();
  const TDocumentTables tables = DocumentTablesOf(dataClass);
  return IDataArrayHelper::First(transaction->Query({source}, tables.Files, "", true)
                                     ->Join(tables.Versions, "", "inner join")
                                     ->On(tables.Files + ".VER", tables.Versions + ".VER")
                                     ->Where(tables.Files + ".ID", TConditionOperator::coEqual, Variant(fileID), {})
                                     ->OrderBy(tables.Versions + ".MAJOR", "desc")
                                     ->OrderBy(tables.Versions + ".MINOR", "desc")
                                     ->Select({tables.Files + ".*", tables.Versions + ".MAJOR",
                                               tables.Versions + ".MINOR", tables.Versions + ".VERC"}));
}

// Hands out a content only after proving that a document of the class refers to it. The archive ID
// comes from the caller, so the checks must stay ahead of the retrieval. The extension and flags
// are set only when asked for and otherwise left as they were.
void TDocumentService::FileRetrieve(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                    const Ref<IStorage>& storage, const std::string& archiveID, std::string& filePath,
                                    bool retrieveFileExt, std::string& fileExt, bool retrieveFileFlags,
                                    TDocumentFileFlags& fileFlags) {
  Ref<IStorage> source = storage ? storage : dataClass->GetPrimaryStorage();
  // A storage whose data storage is not a server one is exchanged for the server's storage of the
  // same name. If there is no registry or no such name, the source becomes nil and the call fails
  // below.
  if (source && !Supports<IServerDataStorage>(source->GetDataStorage())) {
    const Ref<IServerStorages> registry = Server() ? Server()->GetStorages() : nullptr;
    source = registry ? registry->GetByName(source->GetName()) : nullptr;
  }
  if (!source)
    throw EServerError(ServiceClassName(), "FileRetrieve Arh ID:" + archiveID, 0, TErrorSeverity::esError,
                       "File cannot be retrieved as specified storage does not exists!");
  const Ref<IFileStorage> fileStorage = source->GetFileStorage();
  if (!fileStorage)
    Fail("FileRetrieve", dataClass,
         fmt::format("Cannot retrieve files from the storage {} as it does not file storage defined!",
                     source->GetName()));
  // Only a content that a file row of this class refers to.
  const Ref<IData> row = IDataArrayHelper::First(
      transaction->Query({source}, DocumentTablesOf(dataClass).Files, "", true)
          ->Where("ARCHID", TConditionOperator::coEqual, Variant(archiveID), {})
          ->Select({"NAME", "FLAG"}));
  // Classes below one root share its file table: the content must belong
  // to a document of this class (or of a class derived from it).
  const Ref<IDataClass> root = dataClass->GetRootClass() ? dataClass->GetRootClass() : dataClass;
  // An empty ID, from a file row without a version row, never counts as belonging to the class.
  const auto ofThisClass = [&](const std::string& document) {
    return !document.empty() && OwnRecord(transaction, dataClass, root, document, TRecordUse::Read)->Exists();
  };
  // The owners are looked up only if a file row with this archive ID was found; otherwise the list
  // stays empty.
  const std::vector<std::string> documents = row && row->GetRecordsCount() > 0
                                                 ? DocumentsOfFileRows(transaction, dataClass, source, "ARCHID",
                                                                       Variant(archiveID))
                                                 : std::vector<std::string>{};
  // One owner in this class is enough when several documents share the content. For an empty list
  // none_of is true, so a missing row fails here too, and the code below can use the row without
  // testing it.
  if (std::none_of(documents.begin(), documents.end(), ofThisClass))
    Fail("FileRetrieve", dataClass, fmt::format("Document with archive id {} does not exist", archiveID));
  fileStorage->FileRetrieve(archiveID, filePath);
  // When several rows share the content, name and flags come from the first row of the read, which
  // has no set order.
  if (retrieveFileExt) fileExt = FileExtensionOf(ClassRowText(row->GetValueByName(0, "NAME")));
  if (retrieveFileFlags) fileFlags = FileFlagsFromNumber(ValueAsInteger(row->GetValueByName(0, "FLAG"), 0));
}

}  // namespace kz
