/*
 * Keeps data classes as rows that describe them: a SYS$CLASS document, up to three texts in
 * SYS$BINARIES, and one SYS$DEPENDENCY row per dependent field. Add and edit check the values and
 * definition text first, write the record, then the texts, and last the dependencies, which are
 * derived from a class object built for that purpose. These writes go through the caller's
 * transaction, while the shared class registry changes in AfterCommit callbacks, so a rollback
 * leaves it as it was. The metadata and dependency readers turn the same rows back into objects
 * and tables.
 */
#include "Server.Service.DataClass.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

#include "Common.ClassFields.h"
#include "Common.ClassIndices.h"
#include "Common.Condition.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Sorting.h"
#include "Common.Streams.h"
#include "Common.Text.h"
#include "Common.Utils.h"
#include "Server.DataClass.h"
#include "Server.Service.Storage.h"

namespace kz {

namespace {

// The class whose records are the data classes themselves. Its primary storage also receives the
// text and dependency rows, see ClassStorage.
constexpr std::string_view kClassClass = "SYS$CLASS";
constexpr std::string_view kTexts = "SYS$BINARIES";
constexpr std::string_view kDependencies = "SYS$DEPENDENCY";

// The kinds of class texts in SYS$BINARIES.
constexpr int64_t kDefinitionText = 0;
constexpr int64_t kLayoutText = 1;
constexpr int64_t kScriptText = 2;

// A TYP cell as a number: integers as they are, floating values truncated
// toward zero, a decimal text parsed; -1 for anything else, so that an
// unreadable kind is skipped rather than failing the read.
int64_t TextKind(const Variant& cell) {
  // The conversions below may throw as well, and the catch turns that into -1, so a caller never
  // has to handle an error from here.
  try {
    switch (cell.VarType()) {
      case varShortInt:
      case varSmallint:
      case varInteger:
      case varInt64:
      case varByte:
      case varWord:
      case varUInt32:
      case varUInt64:
        return cell.AsInt64();
      case varSingle:
      case varDouble:
      case varCurrency: {
        // A floating cell of 2.7 becomes 2, which reads as a script text. The range test comes
        // before the cast because casting NaN, an infinity or a value beyond int64_t is undefined;
        // 9.2e18 lies just under the largest int64_t, about 9.223e18.
        const double value = std::trunc(cell.AsDouble());
        return std::isfinite(value) && std::fabs(value) < 9.2e18 ? static_cast<int64_t>(value) : -1;
      }
      case varOleStr:
      case varString:
      case varUString: {
        const std::string_view text = cell.TextView();
        int64_t value = -1;
        // The number must fill the whole text: "2" gives 2, but "2.0" stops at the point and "2 "
        // at the blank, so both give -1. An empty text gives -1 too.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return error == std::errc() && end == text.data() + text.size() && !text.empty() ? value : -1;
      }
      default:
        return -1;
    }
  } catch (const std::exception&) {
    return -1;
  }
}

// A class name must reach table names, a file name of the rebuild export
// and SQL text unchanged.
void RequireIdentifier(const std::string& className, const std::string& method, const char* what,
                       const std::string& name) {
  if (TClassField::IsPlainIdentifier(name)) return;
  throw EServerError(className, method, 0, TErrorSeverity::esError,
                     fmt::format("{} is not a valid {} name: use letters, digits, _ and $, not a digit first, at "
                                 "most {} characters.",
                                 name, what, TClassField::kMaxNameLength));
}

// A new class name may not be one of the tables the schema operations of
// a class would then reach: a companion table of another class, or a
// system table.
void RequireFreeName(const std::string& className, const std::string& method, const std::string& name) {
  // The suffix is compared without regard to case, so Order$v is refused like Order$V. The length
  // test comes first so that the substr offset cannot run below zero; a name of two characters or
  // fewer is not tested for a suffix.
  for (const char* suffix : {"$V", "$F", "$A"})
    if (name.size() > 2 && SameText(std::string_view(name).substr(name.size() - 2), suffix))
      throw EServerError(className, method, 0, TErrorSeverity::esError,
                         fmt::format("The data class name {} ends in {}, which names a version, file or access "
                                     "table.",
                                     name, suffix));
  for (const std::string& table : TStorageService::SystemTableNames())
    if (SameText(table, name))
      throw EServerError(className, method, 0, TErrorSeverity::esError,
                         fmt::format("The data class name {} is the name of the system table {}.", name, table));
}

// Raises what the parse or the verification of the definition text finds.
void VerifyDefinitionText(const std::string& text) {
  // The definition is a throwaway object: FromString has to fill it before its fields and indices
  // can be verified, and nothing of it outlives the call. What the callers store is the text
  // itself.
  TClassDefinition definition;
  definition.FromString(text);
  definition.GetFields()->Verify();
  definition.GetIndices()->Verify();
}

// The text a stream stores: all of it from its start, as UTF-8.
std::string StreamText(TStream& stream) {
  return TVarUtils::VariantToString(TVarUtils::StreamToVariantString(stream, false));
}

// A class definition not loaded yet loads through a transaction of the
// root session. Loaded before the caller's transaction holds a driver of
// the storage, a pool of one driver does not wait on itself.
void LoadDefinitions(const Ref<IDataClass>& dataClass) {
  // GetDefinition is called for its loading effect and its result is dropped. The walk goes from
  // the class up through its bases, and a null class does nothing.
  for (Ref<IDataClass> level = dataClass; level; level = level->GetBaseClass()) level->GetDefinition();
}

// BASE as the class record stores it: Null for a class without base, so
// that a root class does not reference a class named "".
void StoreEmptyBaseAsNull(IParameters& attributes) {
  // Only a BASE that is in the list is touched, so an edit that leaves BASE out does not start to
  // write that column.
  if (attributes.Exists("BASE") && ClassRowText(attributes.Value("BASE")).empty())
    attributes.Add("BASE", Variant::Null(), false);
}

}  // namespace

TDataClassService::TDataClassService(const Ref<IkzServer>& server, const Ref<IServerSession>& session)
    : TDocumentService(server, session) {}

// Looks the class up in the registry on each call instead of keeping it, and raises both when
// there is no registry and when the class is not in it. The result is therefore never null.
// `method` only goes into the error.
Ref<IDataClass> TDataClassService::ClassClass(const std::string& method) const {
  const Ref<IServerDataClasses> classes = Server() ? Server()->GetDataClasses() : nullptr;
  Ref<IDataClass> found = classes ? classes->GetByName(std::string(kClassClass)) : nullptr;
  if (!found)
    throw EServerError(ServiceClassName(), method, 0, TErrorSeverity::esError,
                       fmt::format("Data class {} does not exist!", kClassClass));
  return found;
}

// The flag is inverted on its way to RecordsRead, where it becomes `checkSecurity`: with
// allClasses false the caller gets only the classes its grantee holds rights on. Asking for all
// classes does not by itself lift the check, since RecordsRead decides for which sessions turning
// it off counts.
Ref<IData> TDataClassService::DataClassesRead(const Ref<ITransaction>& transaction, bool allClasses) {
  const std::vector<Ref<IData>> results = RecordsRead(transaction, ClassClass("DataClassesRead"), nullptr, false,
                                                      nullptr, nullptr, -1, !allClasses);
  // Of the data sets read only the first is handed on; no data set at all gives null, which
  // callers have to expect.
  return results.empty() ? nullptr : results.front();
}

// Reads the stored texts and groups them into one entry per class. Both filters are optional: a
// modifiedAfter of 0 means any date, and a null dataClass means every class.
Ref<IClassMetadatas> TDataClassService::DataClassGetMetadata(const Ref<ITransaction>& transaction,
                                                             const Ref<IDataClass>& dataClass,
                                                             TDateTime modifiedAfter) {
  const Ref<TClassMetadatas> result = New<TClassMetadatas>();
  const Ref<IStorage> storage = ClassClass("DataClassGetMetadata")->GetPrimaryStorage();
  if (!storage)
    throw EServerError(ServiceClassName(), "DataClassGetMetadata", 0, TErrorSeverity::esError,
                       fmt::format("Cannot read records as data-class {} does not have any working storage attached!",
                                   kClassClass));
  InTransactionLevel(transaction, [&] {
    const Ref<IQuery> query = transaction->Query({storage}, kTexts, "", true);
    // The key is qualified with its table because the join below brings in a second ID column,
    // that of SYS$DATA.
    const std::string key = fmt::format("{}.ID", kTexts);
    if (modifiedAfter != 0) {
      // The modification date is taken from the SYS$DATA row with the same ID. The inner join
      // drops texts without such a row, and the comparison is strict, so a class modified exactly
      // at modifiedAfter is not returned.
      query->Join("SYS$DATA", "", "inner join")->On(key, "SYS$DATA.ID");
      query->Where("SYS$DATA.MDAT", TConditionOperator::coGreaterThan, Variant::FromDateTime(modifiedAfter), {});
    }
    if (dataClass) {
      // The connective is needed only when the date condition stands before this one; without it
      // the ID condition opens the where clause.
      if (modifiedAfter != 0) query->And();
      query->Where(key, TConditionOperator::coEqual, Variant(dataClass->GetID()), {});
    }
    // The grouping below depends on this order: it compares a row only with the one before it, so
    // rows of one class that were not adjacent would produce several entries.
    query->OrderBy(key, "asc");
    const std::vector<Ref<IData>> found = query->Select({fmt::format("{}.*", kTexts)});

    if (!found.empty() && found.front()) {
      const Ref<IData>& rows = found.front();
      std::string currentID;
      TClassMetadata* current = nullptr;
      for (int32_t row = 0; row < rows->GetRecordsCount(); ++row) {
        // Only the three class texts make an entry: other objects (saved
        // searches) keep texts of their own kinds in the same table.
        const int64_t kind = TextKind(rows->GetValueByName(row, "TYP"));
        if (kind != kDefinitionText && kind != kLayoutText && kind != kScriptText) continue;
        const std::string id = ClassRowText(rows->GetValueByName(row, "ID"));
        // A change of ID starts a new entry. Rows (A,0), (A,2), (B,0) give two entries: A with
        // definition and script, B with a definition only. The null test makes the first usable
        // row start an entry even if its ID is empty.
        if (!current || id != currentID) {
          currentID = id;
          current = result->Add();
          current->SetId(id);
        }
        // Each kind fills its own part of the entry, and a part without a row stays unset. Should
        // an ID have two rows of one kind, the later one read wins.
        std::string text = TVarUtils::VariantToString(rows->GetValueByName(row, "BIN"));
        if (kind == kDefinitionText) current->SetDefinition(std::move(text));
        if (kind == kLayoutText) current->SetLayout(std::move(text));
        if (kind == kScriptText) current->SetScript(std::move(text));
      }
    }
  });
  return Ref<IClassMetadatas>(result.get());
}

// Adds a row without looking for one of the same ID and kind. A caller either knows that there is
// none, as after adding a new record, or deletes it first, as ReplaceText does.
void TDataClassService::InsertText(const Ref<ITransaction>& transaction, const Ref<IStorage>& storage,
                                   const std::string& id, int64_t kind, const std::string& text) const {
  transaction->Query({storage}, kTexts, "", true)
      ->Insert(std::vector<TParameterRec>{{"ID", Variant(id)}, {"TYP", Variant(kind)}, {"BIN", Variant(text)}});
}

// Delete followed by insert stores the text whether or not a row was there, where an update would
// need an existing row. It opens no transaction level itself, so callers run it inside theirs to
// keep the two statements together.
void TDataClassService::ReplaceText(const Ref<ITransaction>& transaction, const Ref<IStorage>& storage,
                                    const std::string& id, int64_t kind, const std::string& text) const {
  transaction->Query({storage}, kTexts, "", true)
      ->Where("ID", TConditionOperator::coEqual, Variant(id), {})
      ->And("TYP", TConditionOperator::coEqual, Variant(kind), {})
      ->Delete();
  InsertText(transaction, storage, id, kind, text);
}

// Returns the values the class will have, without writing anything. A null `current` means a new
// class, whose values all come from the list. Otherwise the result starts as a copy of `current`
// and only the attributes present replace parts of it: a list with just LABEL keeps base, name and
// flags.
TDataClassService::TClassValues TDataClassService::CheckedValues(const std::string& method, IParameters& attributes,
                                                                 const TClassValues* current) const {
  TClassValues values;
  if (current) {
    values = *current;
    if (attributes.Exists("BASE")) values.Base = ClassRowText(attributes.Value("BASE"));
    if (attributes.Exists("NAME")) values.Name = ClassRowText(attributes.Value("NAME"));
    if (attributes.Exists("LABEL")) values.Label = ClassRowText(attributes.Value("LABEL"));
    // A value that does not convert is refused, never taken as 0: that
    // would clear every flag of the class.
    if (attributes.Exists("FLAGS")) values.Flags = attributes.Value("FLAGS").AsInteger();
  } else {
    values.Base = ClassRowText(attributes.Value("BASE"));
    values.Name = ClassRowText(attributes.Value("NAME"));
    values.Label = ClassRowText(attributes.Value("LABEL"));
    values.Flags = attributes.Value("FLAGS").AsInteger();
  }
  // On an edit the syntax of a name is checked only if the list brings that name, so changing just
  // a label is not refused over the name the class already has. An empty base passes, as it stands
  // for a class without base.
  if (!current || attributes.Exists("NAME")) RequireIdentifier(ServiceClassName(), method, "data class", values.Name);
  if (!values.Base.empty() && (!current || attributes.Exists("BASE")))
    RequireIdentifier(ServiceClassName(), method, "base class", values.Base);
  // This comparison is exact, so changing only the case of a name counts as a new name and is
  // checked against the reserved ones.
  if (!current || values.Name != current->Name) RequireFreeName(ServiceClassName(), method, values.Name);
  return values;
}

// Reads the stream once and returns its text after verification. The callers store this text and
// build their class objects from it, so what is stored is exactly what was verified. A null stream
// is an error here, unlike the optional layout and script.
std::string TDataClassService::CheckedDefinition(const std::string& method, TStream* definition) const {
  if (!definition)
    throw EServerError(ServiceClassName(), method, 0, TErrorSeverity::esError, "Data class definition is missing!");
  std::string text = StreamText(*definition);
  VerifyDefinitionText(text);
  return text;
}

// Writes the record, its texts and its dependencies, grants the creator rights, and registers the
// class after the commit. An exception at any step before the commit leaves the registry without
// the new class.
void TDataClassService::DataClassAdd(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                                     const Ref<IParameters>& attributes, TStream* definition, TStream* attributesLayout,
                                     TStream* script, const Ref<IFileTransfer>& fileTransfer) {
  InTransactionLevel(transaction, [&] {
    const Ref<IDataClass> classClass = ClassClass("DataClassAdd");
    LoadDefinitions(classClass);
    const Ref<IStorage> storage = ClassStorage("DataClassAdd");
    // A null list is replaced by an empty one, so the checks below have a list to work on. A list
    // that was passed is used directly, and the change to BASE below is then visible to the
    // caller.
    const Ref<IParameters> values = attributes ? attributes : ParametersFromArray({});
    const std::string method = "DataClassAdd " + ClassRowText(values->Value("NAME", Variant()));
    // Everything is checked before the first row is written.
    const TClassValues checked = CheckedValues(method, *values, nullptr);
    const std::string definitionText = CheckedDefinition(method, definition);
    // This comes after CheckedValues, which needs BASE as text, and before DocumentAdd, which
    // writes the list.
    StoreEmptyBaseAsNull(*values);

    DocumentAdd(transaction, classClass, dataClassID, values, fileTransfer, true);
    // The texts reference the record's SYS$DATA row, which exists now.
    InsertText(transaction, storage, dataClassID, kDefinitionText, definitionText);
    // A missing layout or script makes no row at all, which is different from storing an empty
    // text.
    if (attributesLayout) InsertText(transaction, storage, dataClassID, kLayoutText, StreamText(*attributesLayout));
    if (script) InsertText(transaction, storage, dataClassID, kScriptText, StreamText(*script));

    // The new class serves the steps below before any other session may
    // see it; it joins the registry when the outermost level commits.
    const Ref<IServerDataClasses> registry = Server()->GetDataClasses();
    TStringStream definitionStream(definitionText);
    const Ref<IDataClass> created =
        registry->Create(dataClassID, checked.Base, checked.Name, checked.Label, checked.Flags, &definitionStream);
    // There are no earlier dependencies to take over, so labels and JS names are empty and
    // positions count from 0 in the order of the definition.
    DataClassDependenciesEdit(transaction, created, nullptr);

    const Ref<IGrantee> grantee = Session()->Grantee();
    // A creator other than root gets rights on the new class's record; without this grant a
    // secured read might not show them their own class. The rights name is built from the
    // grantee's name: a grantee named editor gets "editor:Full".
    if (grantee->GetName() != "root")
      Session()->Service()->New()->SecurityManagementService()->RightsOnObjectGrant(
          transaction, classClass, dataClassID, grantee->GetID(), grantee->GetName() + ":Full");

    // The callback can run long after this function has returned, when an outer level commits, so
    // it holds its own references to the registry and the class.
    transaction->AfterCommit([registry, created] { registry->Register(created); });
  });
}

// Updates the record, texts and dependencies, then changes the registry and verifies the class's
// storages after the commit. Until then other sessions keep working with the class as the registry
// has it.
void TDataClassService::DataClassEdit(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                                      const std::string& dataClassVersionID, const Ref<IParameters>& attributes,
                                      TStream* definition, TStream* attributesLayout, TStream* script,
                                      const Ref<IFileTransfer>& fileTransfer) {
  InTransactionLevel(transaction, [&] {
    const Ref<IDataClass> classClass = ClassClass("DataClassEdit");
    LoadDefinitions(classClass);
    const Ref<IStorage> storage = ClassStorage("DataClassEdit");
    const Ref<IServerDataClasses> registry = Server()->GetDataClasses();
    const Ref<IDataClass> edited = registry->GetByID(dataClassID);
    if (!edited)
      throw EServerError(ServiceClassName(), "DataClassEdit", 0, TErrorSeverity::esError,
                         fmt::format("Data class {} does not exist!", dataClassID));
    const std::string method = "DataClassEdit " + edited->GetName();
    // The values before the edit. They fill whatever the list leaves out, and the old name is
    // still needed to find the dependency rows after a rename.
    const TClassValues current{edited->GetBaseClassName(), edited->GetName(), edited->GetLabel(), edited->GetFlags()};
    const Ref<IParameters> values = attributes ? attributes : ParametersFromArray({});
    const TClassValues checked = CheckedValues(method, *values, &current);
    const std::string definitionText = CheckedDefinition(method, definition);
    StoreEmptyBaseAsNull(*values);

    // This has to be read before the delete below: the old rows are the only source of the labels,
    // JS names and positions that the rebuilt dependencies take over.
    const Ref<IData> oldDependencies =
        DataClassDependencysRead(transaction, edited, TDataClassTypes::DependencyRelation::IDependOnClasses);
    // The class's rows reference its NAME, which the record update may
    // change.
    transaction->Query({storage}, kDependencies, "", true)
        ->Where("CLASS_NAME", TConditionOperator::coEqual, Variant(current.Name), {})
        ->Delete();
    DocumentEdit(transaction, classClass, dataClassID, dataClassVersionID, values, fileTransfer, false);
    // An update: a class without a definition row keeps having none.
    transaction->Query({storage}, kTexts, "", true)
        ->Where("ID", TConditionOperator::coEqual, Variant(dataClassID), {})
        ->And("TYP", TConditionOperator::coEqual, Variant(kDefinitionText), {})
        ->Update(std::vector<TParameterRec>{{"BIN", Variant(definitionText)}});
    // A null layout or script leaves the stored text as it is, so an edit can change the
    // definition alone.
    if (attributesLayout) ReplaceText(transaction, storage, dataClassID, kLayoutText, StreamText(*attributesLayout));
    if (script) ReplaceText(transaction, storage, dataClassID, kScriptText, StreamText(*script));

    // The dependencies are those of the class as it will stand: its new
    // name and definition, on an object no other session sees.
    TStringStream definitionStream(definitionText);
    const Ref<IDataClass> pending =
        registry->Create(dataClassID, checked.Base, checked.Name, checked.Label, checked.Flags, &definitionStream);
    // All rows of the old name were deleted above, so dependencies that the new definition no
    // longer has disappear simply by not being written again.
    DataClassDependenciesEdit(transaction, pending, oldDependencies);

    const Ref<IServerSession> session = Session();
    const std::string className = ServiceClassName();
    // Everything is captured by value, including the session and the service's class name, because
    // this service object and the parameters may be gone by the time the outermost level commits.
    transaction->AfterCommit([registry, edited, checked, definitionText, session, className] {
      TStringStream committedDefinition(definitionText);
      registry->Edit(edited->GetID(), checked.Base, checked.Name, checked.Label, checked.Flags, &committedDefinition);
      // After the registry change, so that the new definition is checked.
      // The edit stands whatever a verification finds or raises.
      std::vector<Ref<IStorage>> storages = edited->GetWorkingStorages()->ToArray();
      // Archive storages are verified along with the working ones, since their tables follow the
      // same class definition. A class without storages has nothing to verify.
      for (const Ref<IStorage>& archive : edited->GetArchiveStorages()->ToArray()) storages.push_back(archive);
      if (storages.empty()) return;
      const Ref<IStorageService> storageService = session->Service()->New()->StorageService();
      for (const Ref<IStorage>& storage : storages) {
        // Each storage has its own try, so a failure in the first does not keep the second from
        // being verified. It is logged rather than raised because the commit has already happened
        // and cannot be undone here.
        try {
          storageService->DataClassStorageVerify(edited, storage);
        } catch (const std::exception& error) {
          try {
            Log()->LogError(fmt::format("{}.DataClassEdit: the verification of data class {} in storage {} after "
                                        "its edit failed",
                                        className, checked.Name, storage->GetName()),
                            error.what());
          } catch (...) {
            // Nothing is left to tell; the other storages are still verified.
          }
        }
      }
    });
  });
}

// Deletes the class's record and its SYS$LOCAL rows, and takes the class out of the registry once
// the deletion is committed. The last parameter is ignored.
void TDataClassService::DataClassDelete(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                                        const std::string&) {
  InTransactionLevel(transaction, [&] {
    const Ref<IDataClass> classClass = ClassClass("DataClassDelete");
    LoadDefinitions(classClass);
    const Ref<IServerDataClasses> registry = Server()->GetDataClasses();
    // The name is the one the registry holds for the ID, never the
    // caller's: that could name another class's rows.
    const Ref<IDataClass> deleted = registry->GetByID(dataClassID);
    RecordDelete(transaction, classClass, dataClassID);
    // An ID the registry does not know still goes through RecordDelete, but there is no name to
    // find SYS$LOCAL rows by. These rows are in the system storage, not in the storage of the
    // class records.
    if (deleted)
      transaction->Query({Server()->GetSystemStorage()}, "SYS$LOCAL", "", true)
          ->Where("TEXTOBJ", TConditionOperator::coEqual, Variant(deleted->GetName()), {})
          ->Delete();
    // The ID is copied into the callback, since the parameter is a reference that may no longer be
    // valid when the outermost level commits.
    transaction->AfterCommit([registry, dataClassID] { registry->Delete(dataClassID); });
  });
}

// Replaces the texts in storage only; the record, the dependency rows and the registry's class
// object are not touched here.
void TDataClassService::DataClassSetMetadata(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                             const std::string& definition, const std::string& attributesLayout,
                                             const std::string& script) {
  InTransactionLevel(transaction, [&] {
    if (!dataClass)
      throw EServerError(ServiceClassName(), "DataClassSetMetadata", 0, TErrorSeverity::esError,
                         "Data class  does not exist!");
    // Verified before the delete, so a definition that does not parse leaves the stored texts
    // alone.
    VerifyDefinitionText(definition);
    const Ref<IStorage> storage = ClassStorage("DataClassSetMetadata");
    const std::string id = dataClass->GetID();
    // There is no condition on TYP, so rows of every kind under this ID go. Three rows are then
    // written even for empty strings, where DataClassAdd leaves out a text that was not given.
    transaction->Query({storage}, kTexts, "", true)
        ->Where("ID", TConditionOperator::coEqual, Variant(id), {})
        ->Delete();
    InsertText(transaction, storage, id, kDefinitionText, definition);
    InsertText(transaction, storage, id, kLayoutText, attributesLayout);
    InsertText(transaction, storage, id, kScriptText, script);
  });
}

void TDataClassService::DataClassSaveScript(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                            TStream* script) {
  InTransactionLevel(transaction, [&] {
    // A null script means nothing to save and returns before the class is looked at, so it raises
    // nothing even with a null class. Definition and layout rows are not affected.
    if (!script) return;
    if (!dataClass)
      throw EServerError(ServiceClassName(), "DataClassSaveScript", 0, TErrorSeverity::esError,
                         "Data class  does not exist!");
    ReplaceText(transaction, ClassStorage("DataClassSaveScript"), dataClass->GetID(), kScriptText, StreamText(*script));
  });
}

// The one place that decides where text and dependency rows live: the primary storage of
// SYS$CLASS, not a storage of the class being described. The result is never null.
Ref<IStorage> TDataClassService::ClassStorage(const std::string& method) const {
  const Ref<IStorage> storage = ClassClass(method)->GetPrimaryStorage();
  if (!storage)
    throw EServerError(
        ServiceClassName(), method, 0, TErrorSeverity::esError,
        fmt::format("Cannot read records as data-class {} does not have any working storage attached!", kClassClass));
  return storage;
}

// Reads the dependencies in either direction, ordered by POS, as a table of the same shape:
// CLASS_NAME is the class asked about and REF_CLASS_NAME the other side.
Ref<IData> TDataClassService::DataClassDependencysRead(const Ref<ITransaction>& transaction,
                                                       const Ref<IDataClass>& dataClass,
                                                       TDataClassTypes::DependencyRelation relation) {
  return InTransactionLevel(transaction, [&]() -> Ref<IData> {
    const Ref<IQuery> query = transaction->Query({ClassStorage("DataClassDependencysRead")}, kDependencies, "", true);
    const bool mine = relation == TDataClassTypes::DependencyRelation::IDependOnClasses;
    query->Where(mine ? "CLASS_NAME" : "REF_CLASS_NAME", TConditionOperator::coEqual, Variant(dataClass->GetName()),
                 {});
    query->OrderBy("POS", "asc");
    // For the reverse direction the aliases swap the two sides. A stored row Order.CUSTOMER to
    // Client.ID, read for Client, comes back as CLASS_NAME Client, FIELD_NAME ID, REF_CLASS_NAME
    // Order, REF_FIELD_NAME CUSTOMER. The condition above still names the stored columns.
    const std::vector<Ref<IData>> found =
        mine ? query->Select(TArrayString{"CLASS_NAME", "FIELD_NAME", "REF_CLASS_NAME", "REF_FIELD_NAME", "LABEL", "JS",
                                          "REF_TYPE", "POS"})
             : query->Select(TArrayString{"REF_CLASS_NAME AS CLASS_NAME", "REF_FIELD_NAME AS FIELD_NAME",
                                          "CLASS_NAME AS REF_CLASS_NAME", "FIELD_NAME AS REF_FIELD_NAME", "LABEL", "JS",
                                          "REF_TYPE", "POS"});
    return found.empty() ? nullptr : found.front();
  });
}

void TDataClassService::DataClassDependencyEdit(const Ref<ITransaction>& transaction, const std::string& label,
                                                const std::string& jsName, const Ref<IDataClass>& dataClass,
                                                const std::string& fieldName, const Ref<IDataClass>& refDataClass,
                                                const std::string& refFieldName, TDataClassTypes::DependencyType type,
                                                TDataClassTypes::DependencyRelation relation, int32_t position) {
  InTransactionLevel(transaction, [&] {
    // The relation tells which of the two classes passed depends on the other. Called for
    // Client.ID with Order.CUSTOMER as reference and a relation other than IDependOnClasses, the
    // sides are swapped and the row still starts with Order.CUSTOMER.
    const bool mine = relation == TDataClassTypes::DependencyRelation::IDependOnClasses;
    // A row always stands the dependent side first.
    const std::string dependent = (mine ? dataClass : refDataClass)->GetName();
    const std::string& dependentField = mine ? fieldName : refFieldName;
    const std::string target = (mine ? refDataClass : dataClass)->GetName();
    const std::string& targetField = mine ? refFieldName : fieldName;
    const Ref<IStorage> storage = ClassStorage("DataClassDependencyEdit");
    // A dependency is identified by the dependent class and field alone. Writing one for a field
    // that already has a row therefore replaces it, even if it pointed to another class.
    transaction->Query({storage}, kDependencies, "", true)
        ->Where("CLASS_NAME", TConditionOperator::coEqual, Variant(dependent), {})
        ->And("FIELD_NAME", TConditionOperator::coEqual, Variant(dependentField), {})
        ->Delete();
    transaction->Query({storage}, kDependencies, "", true)
        ->Insert(std::vector<TParameterRec>{{"CLASS_NAME", Variant(dependent)},
                                            {"FIELD_NAME", Variant(dependentField)},
                                            {"REF_CLASS_NAME", Variant(target)},
                                            {"REF_FIELD_NAME", Variant(targetField)},
                                            {"LABEL", Variant(label)},
                                            {"JS", Variant(jsName)},
                                            {"REF_TYPE", Variant(static_cast<int32_t>(type))},
                                            {"POS", Variant(position)}});
  });
}

// Writes one row for each dependence the class's definition yields, and does nothing for a null
// class or one without a definition. It removes no rows of fields that have dropped out;
// DataClassEdit clears them beforehand.
void TDataClassService::DataClassDependenciesEdit(const Ref<ITransaction>& transaction,
                                                  const Ref<IDataClass>& dataClass, const Ref<IData>& oldDependencies) {
  if (!dataClass) return;
  const TClassDefinition* definition = dataClass->GetDefinition();
  if (!definition) return;
  const std::vector<TDataClassDependence> dependences = definition->Dependences();
  const Ref<IServerDataClasses> classes = Server() ? Server()->GetDataClasses() : nullptr;
  for (std::size_t i = 0; i < dependences.size(); ++i) {
    const TDataClassDependence& dependence = dependences[i];
    std::string label, jsName;
    int32_t position = static_cast<int32_t>(i);
    if (oldDependencies)
      for (int32_t row = 0; row < oldDependencies->GetRecordsCount(); ++row) {
        // Old and new dependencies are matched by field name without regard to case. A field at
        // index 2 whose old row has POS 5 keeps 5, while a new field gets its index. The search
        // does not stop at a match, so the last matching row counts.
        if (!SameText(ClassRowText(oldDependencies->GetValueByName(row, "FIELD_NAME")), dependence.SrcField)) continue;
        label = ClassRowText(oldDependencies->GetValueByName(row, "LABEL"));
        jsName = ClassRowText(oldDependencies->GetValueByName(row, "JS"));
        position = static_cast<int32_t>(ValueAsInteger(oldDependencies->GetValueByName(row, "POS"), position));
      }
    Ref<IDataClass> refClass = classes ? classes->GetByName(dependence.RefClass) : nullptr;
    // A class may refer to itself, and the registry cannot answer for it then: a new class is not
    // registered yet, and a renamed one is still known by its old name. The object passed in
    // stands for it instead.
    if (SameText(dependence.RefClass, dataClass->GetName())) refClass = dataClass;
    // A reference to an unknown class is logged and skipped, so the add or edit goes on with the
    // remaining dependencies.
    if (!refClass) {
      Log()->LogError(fmt::format("Warning: the dependency of data class {} through field {} on the unknown data "
                                  "class {} is not written",
                                  dataClass->GetName(), dependence.SrcField, dependence.RefClass),
                      "");
      continue;
    }
    DataClassDependencyEdit(transaction, label, jsName, dataClass, dependence.SrcField, refClass, dependence.RefField,
                            dependence.Type, TDataClassTypes::DependencyRelation::IDependOnClasses, position);
  }
}

}  // namespace kz
