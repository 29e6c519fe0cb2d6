// The server's registry of data classes: one TDataClass per row of the class
// table, with base classes resolved by name and the working and archive
// storages of each class attached.
//
// Thread-safety: every call may come from any thread. Lookups take the
// list's lock as readers; Add, Register and Delete as the writer (Create
// does not touch the list); Init holds the writer lock for its whole load,
// so other threads never see a half-loaded registry. The lock is re-entrant for its holder, so the services that
// Init calls may look classes up on the same thread.
#pragma once

#include <cstdint>
#include <string>

#include "Common.Classes.h"
#include "Common.Containers.h"
#include "Common.Interfaces.h"
#include "Server.DataClass.h"
#include "Server.Interfaces.h"

namespace kz {

class TDataClasses final : public TInterfacedObject, public IServerDataClasses {
 public:
  // The identifiers and definition files of the two classes that describe
  // the class table itself, built before it can be read.
  static constexpr std::string_view kDataClassID = "00000000000000000000000000000002";
  static constexpr std::string_view kClassClassID = "00000000000000000000000000000000";

  explicit TDataClasses(const Ref<IkzServer>& server);
  ~TDataClasses() override;

  int32_t Count() override;
  // Raises EArgumentOutOfRangeException outside 0 to Count - 1.
  Ref<IDataClass> Get(int32_t index) override;
  Ref<IDataClass> GetByID(const std::string& id) override;
  Ref<IDataClass> GetByName(const std::string& name) override;

  // Appends a class without checking for an existing identifier or name;
  // the base class is the registered one of that name, if any.
  Ref<IDataClass> Add(const std::string& id, const std::string& baseName, const std::string& name,
                      const std::string& label, int32_t flags, TStream* definition) override;
  Ref<IDataClass> Create(const std::string& id, const std::string& baseName, const std::string& name,
                         const std::string& label, int32_t flags, TStream* definition) override;
  // Raises EServerError for an object that is not a class Create made.
  void Register(const Ref<IDataClass>& dataClass) override;
  // Changes the first class with that identifier in place. A definition is
  // read only into a class whose definition is already loaded; one that is
  // not yet loaded loads the stored metadata at its first use instead.
  Ref<IDataClass> Edit(const std::string& id, const std::string& baseName, const std::string& name,
                       const std::string& label, int32_t flags, TStream* definition) override;
  // Removes every class with that identifier and renumbers the rest.
  void Delete(const std::string& id) override;
  // Bootstraps the class-table classes from "$data.def" and "$class.def" in
  // the application folder, reads the class rows and the class-storage
  // attachments through the root session's services, replaces the
  // bootstrap classes by the rows' classes and resolves every base class.
  // The classes added before a failure stay; the error propagates.
  void Init() override;

 private:
  TDataClass* AddClass(const std::string& id, const std::string& baseName, const std::string& name,
                       const std::string& label, int32_t flags, TStream* definition);
  Ref<TDataClass> NewClass(const std::string& id, const std::string& baseName, const std::string& name,
                           const std::string& label, int32_t flags, TStream* definition);
  void AddBootstrapClass(std::string_view id, const std::string& baseName, const std::string& name, int32_t flags,
                         const std::string& fileName, const std::string& selectText);
  Ref<IDataClass> BaseClassNamed(const std::string& name);
  void ResolveBaseClasses();

  TThreadInterfacedObjectList<TDataClass> fList;
  Ref<IkzServer> fServer;
};

}  // namespace kz
