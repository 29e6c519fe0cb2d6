// The interfaces that the data model uses of the storage subsystem (data
// classes, storages) and of the sessions subsystem (sessions, grantees).
// They are declared here once; later subsystems implement them and extend
// these same declarations. Every getter takes no arguments, raises nothing
// and returns references the implementing object keeps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common.Classes.h"
#include "Common.Types.h"

namespace kz {

class TClassDefinition;
class TClassFields;

// ---------------------------------------------------------------------------
// Storages and data classes

// A storage: a data side and a file side. The data model only holds and
// hands back references to it.
class IStorage : public virtual IBaseInterface {};

class IStorages : public virtual IBaseInterface {
 public:
  // The storages of the list, in list order.
  virtual std::vector<Ref<IStorage>> ToArray() = 0;
};

class IDataClassDependency : public virtual IBaseInterface {
 public:
  virtual TDataClassTypes::DependencyType Type() = 0;
  // The referenced class name and its referenced field.
  virtual std::string RefDataClass() = 0;
  virtual std::string RefField() = 0;
};

class IDataClassDependencies : public virtual IBaseInterface {
 public:
  virtual int32_t Count() = 0;
  // 0 to Count - 1.
  virtual Ref<IDataClassDependency> Get(int32_t index) = 0;
};

class IDataClass : public virtual IBaseInterface {
 public:
  // The class name as stored; also the name of its main table.
  virtual std::string GetName() = 0;
  virtual std::string GetLabel() = 0;
  // Empty for a class without base.
  virtual Ref<IDataClass> GetBaseClass() = 0;
  // The topmost class of the base chain (the class itself without base).
  virtual Ref<IDataClass> GetRootClass() = 0;
  // The class's own definition, owned by the class and shared: its fields
  // and indices only (not its bases'). Built at the first call.
  virtual TClassDefinition* GetDefinition() = 0;
  // The field list of GetDefinition, the same object.
  virtual TClassFields* GetFields() = 0;
  // Each field followed by its lookup display fields; built at the first
  // call and kept.
  virtual TClassFields* GetNormalizedFields() = 0;
  virtual Ref<IDataClassDependencies> GetIDependOnClasses() = 0;
  // The first working storage; empty when the class has none.
  virtual Ref<IStorage> GetPrimaryStorage() = 0;
  virtual Ref<IStorages> GetArchiveStorages() = 0;
  virtual bool HasSecurity() = 0;
  virtual bool IsDocumentClass() = 0;
  virtual bool IsMonitoredUserAccess() = 0;
  virtual bool IsMemoryClass() = 0;
  virtual bool IsCustomClass() = 0;
};

// The registry of data classes; its operations come with the storage
// subsystem.
class IDataClasses : public virtual IBaseInterface {};

// ---------------------------------------------------------------------------
// Sessions and grantees

class IGrantee : public virtual IBaseInterface {
 public:
  // 32 hexadecimal digits.
  virtual std::string GetID() = 0;
  virtual std::string GetName() = 0;
  // True when the grantee belongs to the group "admin".
  virtual bool IsAdministrator() = 0;
};

class ISession : public virtual IBaseInterface {
 public:
  // The logged-in grantee.
  virtual Ref<IGrantee> Grantee() = 0;
};

}  // namespace kz
