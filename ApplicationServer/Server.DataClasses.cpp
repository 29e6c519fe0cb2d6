// The data-class registry and its start-up load.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Common.Data.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Streams.h"
#include "Common.Text.h"
#include "Common.Variant.h"
#include "Server.DataClasses.h"

namespace kz {

namespace {

// Keeps the server's data classes in one lockable list, searchable by identifier or name, and
// fills that list at start-up. A class is built outside the list and then appended under the
// writer lock, taking its position as its index, so an index of -1 marks an object that was never
// listed. A base class is held as a name plus a weak reference, which lets a later pass look the
// reference up again once more classes have arrived. The start-up load depends on its order: two
// classes built from local files come first, then the rows are read, the two are dropped, and one
// class per row takes their place.
constexpr int64_t kDefinitionBufferSize = 32768;

// The list's lock held as the writer for a scope.
class TListWriteHold {
 public:
  // The release in the destructor also runs when an exception leaves the scope, so a load that
  // raises halfway does not keep the list locked.
  explicit TListWriteHold(TThreadInterfacedObjectList<TDataClass>& list) : fList(list) { fList.Lock(false); }
  ~TListWriteHold() { fList.Unlock(false); }
  TListWriteHold(const TListWriteHold&) = delete;
  TListWriteHold& operator=(const TListWriteHold&) = delete;

 private:
  TThreadInterfacedObjectList<TDataClass>& fList;
};

// Hands the reference straight back, so a check can sit inside a chain of calls; an empty one
// raises with the missing thing's name, such as "No root session".
template <class T>
T Required(T ref, std::string_view what) {
  if (!ref) throw EServerError("TDataClasses", "Init", 0, TErrorSeverity::esError, "No " + std::string(what));
  return ref;
}

}  // namespace

TDataClasses::TDataClasses(const Ref<IkzServer>& server) : fServer(server) {}

TDataClasses::~TDataClasses() = default;

int32_t TDataClasses::Count() { return fList.GetCount(); }

Ref<IDataClass> TDataClasses::Get(int32_t index) { return Ref<IDataClass>(fList.Item(index).get()); }

// Identifiers must match exactly, while the lookup by name ignores case. Both give an empty
// reference when nothing matches.
Ref<IDataClass> TDataClasses::GetByID(const std::string& id) {
  return Ref<IDataClass>(fList.Find([&](TDataClass* item) { return item->GetID() == id; }).get());
}

Ref<IDataClass> TDataClasses::GetByName(const std::string& name) {
  return Ref<IDataClass>(fList.Find([&](TDataClass* item) { return SameText(item->GetName(), name); }).get());
}

Ref<IDataClass> TDataClasses::BaseClassNamed(const std::string& name) {
  // A class without base must not pick up a class without name.
  return name.empty() ? nullptr : GetByName(name);
}

// The object keeps index -1 here, which Register tests. A base that is not listed yet leaves its
// name stored with an empty reference.
Ref<TDataClass> TDataClasses::NewClass(const std::string& id, const std::string& baseName, const std::string& name,
                                       const std::string& label, int32_t flags, TStream* definition) {
  const Ref<TDataClass> dataClass = New<TDataClass>(fServer);
  dataClass->SetBaseClass(baseName, BaseClassNamed(baseName));
  dataClass->SetID(id);
  dataClass->SetName(name);
  dataClass->SetLabel(label);
  dataClass->SetFlags(flags);
  // False forces the read: a new object has no definition loaded, so true would skip it. Without a
  // stream the definition waits for the first GetDefinition.
  if (definition) dataClass->LoadDefinition(*definition, false);
  return dataClass;
}

TDataClass* TDataClasses::AddClass(const std::string& id, const std::string& baseName, const std::string& name,
                                   const std::string& label, int32_t flags, TStream* definition) {
  const Ref<TDataClass> dataClass = NewClass(id, baseName, name, label, flags, definition);
  // Taken before the count is read, so no other thread can append between numbering and adding.
  // With five classes listed, the new one gets index 5, its own position.
  TListWriteHold hold(fList);
  dataClass->SetIndex(Count());
  fList.Add(dataClass.get());
  return dataClass.get();
}

Ref<IDataClass> TDataClasses::Create(const std::string& id, const std::string& baseName, const std::string& name,
                                     const std::string& label, int32_t flags, TStream* definition) {
  return Ref<IDataClass>(NewClass(id, baseName, name, label, flags, definition).get());
}

void TDataClasses::Register(const Ref<IDataClass>& dataClass) {
  TDataClass* own = dynamic_cast<TDataClass*>(dataClass.get());
  // A null reference fails the cast and is refused as well. So is a class that was listed and
  // later deleted, because it keeps its last index instead of returning to -1.
  if (!own || own->GetIndex() != -1)
    throw EServerError("TDataClasses", "Register", 0, TErrorSeverity::esError,
                       "Only a new data class object can be registered");
  // The base may have been registered since the object was made.
  const std::string baseName = own->GetBaseClassName();
  own->SetBaseClass(baseName, BaseClassNamed(baseName));
  TListWriteHold hold(fList);
  own->SetIndex(Count());
  fList.Add(own);
  NoteClassDefinitionChange();
}

Ref<IDataClass> TDataClasses::Add(const std::string& id, const std::string& baseName, const std::string& name,
                                  const std::string& label, int32_t flags, TStream* definition) {
  return Ref<IDataClass>(AddClass(id, baseName, name, label, flags, definition));
}

Ref<IDataClass> TDataClasses::Edit(const std::string& id, const std::string& baseName, const std::string& name,
                                   const std::string& label, int32_t flags, TStream* definition) {
  const TSmartPointer<TDataClass> found = fList.Find([&](TDataClass* item) { return item->GetID() == id; });
  TDataClass* dataClass = found.get();
  if (!dataClass) return nullptr;
  dataClass->SetName(name);
  dataClass->SetBaseClass(baseName, BaseClassNamed(baseName));
  dataClass->SetLabel(label);
  dataClass->SetFlags(flags);
  // The default rights catalogue is cached, so without this the class would go on handing out the
  // one built before the edit.
  dataClass->ResetAvailableRights();
  if (definition) dataClass->LoadDefinition(*definition, true);
  return Ref<IDataClass>(dataClass);
}

void TDataClasses::Delete(const std::string& id) {
  fList.Delete([&](TDataClass* item) { return item->GetID() == id; });
  // Keeps each index equal to the list position: after removing index 1 of three classes, the
  // former 2 becomes 1. An unknown identifier changes no index.
  fList.ForEach([](TDataClass* item, int32_t index) { item->SetIndex(index); });
  // Lookups of other classes may still reach the removed one.
  NoteClassDefinitionChange();
}

void TDataClasses::ResolveBaseClasses() {
  fList.ForEach([this](TDataClass* item, int32_t) {
    const std::string baseName = item->GetBaseClassName();
    item->SetBaseClass(baseName, BaseClassNamed(baseName));
  });
}

void TDataClasses::AddBootstrapClass(std::string_view id, const std::string& baseName, const std::string& name,
                                     int32_t flags, const std::string& fileName, const std::string& selectText) {
  TBufferedFileStream stream(Environment().ApplicationDir() + fileName, fmOpenRead, kDefinitionBufferSize);
  TDataClass* dataClass = AddClass(std::string(id), baseName, name, std::string(), flags, &stream);
  // The definition was already read from the stream, so GetDefinition returns it without turning
  // to the stored metadata.
  dataClass->GetDefinition()->GetSQL()->SetSelect(selectText);
  dataClass->GetWorkingStorages()->Append(Required(fServer->GetSystemStorage(), "system storage"));
}

void TDataClasses::Init() {
  // Adding and deleting below take the same lock again, which works only because it is re-entrant
  // for this thread.
  TListWriteHold hold(fList);
  Log()->LogOperation("Loading data classes...");

  AddBootstrapClass(kDataClassID, std::string(), "SYS$DATA", 0x2000, "$data.def",
                    "select * from SYS$DATA as DATA");
  // 0x82800 combines kIsLoggingChanges (0x80000), kIsCustomClass (0x2000) and kHasRecordIntegrity
  // (0x800); the class above has kIsCustomClass alone.
  AddBootstrapClass(kClassClassID, "SYS$DATA", "SYS$CLASS", 0x82800, "$class.def",
                    "select * from SYS$DATA DATA inner join SYS$CLASS CLASS on (CLASS.ID = DATA.ID) left outer join "
                    "SYS$ACL ACL on (ACL.ID = CLASS.ID)");
  ResolveBaseClasses();

  const Ref<IServerSession> session = Required(fServer->GetSession(), "root session");
  const Ref<IServiceCreatorNew> services = Required(session->Service(), "service factory")->New();
  const Ref<IData> classRows =
      Required(services->DataClassService(), "data-class service")->DataClassesRead(session->AcquireTransaction(), true);
  const Ref<IData> attachmentRows = Required(services->StorageService(), "storage service")->DataClassStoragesRead();

  // Must follow both reads and precede the row loop. Adding does not check for duplicates, so a
  // row with one of these identifiers would otherwise be listed beside its bootstrap class.
  Delete(std::string(kDataClassID));
  Delete(std::string(kClassClassID));

  // The attachment rows of each class, in row order.
  std::unordered_map<std::string, std::vector<int32_t>> attachments;
  // Grouping once spares a scan of all attachment rows for each class. Without attachment rows the
  // map stays empty.
  if (attachmentRows)
    for (int32_t row = 0; row < attachmentRows->GetRecordsCount(); ++row)
      attachments[ClassRowText(attachmentRows->GetValueByName(row, "CLS"))].push_back(row);

  const Ref<IServerStorages> storages = fServer->GetStorages();
  const Ref<IStorage> systemStorage = fServer->GetSystemStorage();
  const int32_t rowCount = classRows ? classRows->GetRecordsCount() : 0;
  for (int32_t row = 0; row < rowCount; ++row) {
    // No definition is passed, so each class loads its own at first use rather than during
    // start-up.
    TDataClass* dataClass = AddClass(
        ClassRowText(classRows->GetValueByName(row, "ID")), ClassRowText(classRows->GetValueByName(row, "BASE")),
        ClassRowText(classRows->GetValueByName(row, "NAME")), ClassRowText(classRows->GetValueByName(row, "LABEL")),
        classRows->GetValueByName(row, "FLAGS").AsInteger(), nullptr);

    const Ref<IStorages> working = dataClass->GetWorkingStorages();
    // Sort belongs to the concrete list and is not an override, hence the cast.
    const Ref<TDataClassStorages> archive(dynamic_cast<TDataClassStorages*>(dataClass->GetArchiveStorages().get()));
    const auto found = attachments.find(dataClass->GetID());
    if (found != attachments.end() && storages)
      for (const int32_t attachment : found->second) {
        const std::string type = ClassRowText(attachmentRows->GetValueByName(attachment, "TYP"));
        // W goes to the working list and A to the archive list; any other text, including the
        // empty text of a cell without value, is skipped.
        if (type != "W" && type != "A") continue;
        // A storage the registry does not hold is left out: the lists hold
        // storages only.
        const Ref<IStorage> storage = storages->GetByID(ClassRowText(attachmentRows->GetValueByName(attachment, "ID")));
        if (!storage) continue;
        (type == "W" ? working.get() : static_cast<IStorages*>(archive.get()))->Append(storage);
      }
    // Orders archives by latest period start first: for starts in 2020 and 2015 the result is -1,
    // which puts 2020 ahead. The working list stays in row order, which matters because the
    // primary storage is its first entry.
    archive->Sort([](const Ref<IStorage>& a, const Ref<IStorage>& b) {
      const TDateTime first = a->GetArchivalPeriodStart();
      const TDateTime second = b->GetArchivalPeriodStart();
      return second < first ? -1 : (first < second ? 1 : 0);
    });
    // Appended last, so storages attached by rows stay ahead of it; the name check avoids listing
    // it twice.
    if (dataClass->GetName() == "SYS$CLASS" && systemStorage && !working->GetByName(systemStorage->GetName()))
      working->Append(systemStorage);
  }

  // A row can come before the row of its base. If row 0 names a base that only row 1 adds, the
  // lookup during row 0 finds nothing, and this pass fills the reference in.
  ResolveBaseClasses();
}

}  // namespace kz
