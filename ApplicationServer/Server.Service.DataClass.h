// The data-class service: reads the stored class records and the texts kept
// beside them (definition, attributes layout, script), as the class
// registry needs them at start-up and on a class's first use, and reads and
// writes the class dependencies of SYS$DEPENDENCY. It works in the caller's
// transaction on the primary storage of the registry's class SYS$CLASS and
// keeps nothing between calls. The document operations come with it.
//
// Threads: a service object serves one call on the caller's thread; the
// registry, its classes and the transaction guard their own state.
#pragma once

#include <string>

#include "Common.ClassDefinition.h"
#include "Server.Interfaces.h"
#include "Server.Service.Document.h"

namespace kz {

class TDataClassService final : public TDocumentService, public IDataClassService {
 public:
  TDataClassService(const Ref<IkzServer>& server, const Ref<IServerSession>& session);

  // The records of SYS$CLASS from its primary storage, the first record set
  // of the read (none when the read gives none); record security applies
  // unless `allClasses` is set and the session may read past it. Enters no
  // transaction level of its own. Raises EServerError "Data class SYS$CLASS
  // does not exist!" when the registry lacks the class.
  Ref<IData> DataClassesRead(const Ref<ITransaction>& transaction, bool allClasses) override;

  // One entry per class ID, in ascending ID order, with the texts of its
  // SYS$BINARIES rows of TYP 0 (definition), 1 (layout) and 2 (script);
  // a missing kind is empty text, and rows of any other TYP (saved searches
  // keep theirs there too) are not read. With `dataClass` only its entry;
  // with `modifiedAfter` other than 0 only classes whose SYS$DATA row's
  // MDAT is strictly later. Inside one level of `transaction`; a failure
  // rolls the level back and propagates.
  Ref<IClassMetadatas> DataClassGetMetadata(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                            TDateTime modifiedAfter) override;

  // Not part of this service yet: each raises EServerError "<operation> is
  // not available in this server."
  void DataClassAdd(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                    const Ref<IParameters>& attributes, TStream* definition, TStream* attributesLayout,
                    TStream* script, const Ref<IFileTransfer>& fileTransfer) override;
  void DataClassEdit(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                     const std::string& dataClassVersionID, const Ref<IParameters>& attributes, TStream* definition,
                     TStream* attributesLayout, TStream* script, const Ref<IFileTransfer>& fileTransfer) override;
  void DataClassDelete(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                       const std::string& dataClassName) override;
  void DataClassSetMetadata(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                            const std::string& definition, const std::string& attributesLayout,
                            const std::string& script) override;
  void DataClassSaveScript(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                           TStream* script) override;

  // The SYS$DEPENDENCY rows of the class, ordered by POS ascending, as one
  // record set with the columns CLASS_NAME, FIELD_NAME, REF_CLASS_NAME,
  // REF_FIELD_NAME, LABEL, JS, REF_TYPE, POS. IDependOnClasses: the rows
  // whose CLASS_NAME is the class. ClassesDependOnMe: the rows whose
  // REF_CLASS_NAME is the class, with the two sides swapped, so that
  // CLASS_NAME is the given class and REF_CLASS_NAME the dependent one.
  // Inside one level of the transaction; a failure rolls it back and
  // propagates.
  Ref<IData> DataClassDependencysRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                      TDataClassTypes::DependencyRelation relation) override;
  // Writes the one row of the dependent class and field (dataClass and
  // fieldName for IDependOnClasses; refDataClass and refFieldName for
  // ClassesDependOnMe), replacing the row of that key; REF_TYPE is `type`
  // in both directions. Inside one level of the transaction, as above.
  void DataClassDependencyEdit(const Ref<ITransaction>& transaction, const std::string& label,
                               const std::string& jsName, const Ref<IDataClass>& dataClass,
                               const std::string& fieldName, const Ref<IDataClass>& refDataClass,
                               const std::string& refFieldName, TDataClassTypes::DependencyType type,
                               TDataClassTypes::DependencyRelation relation, int32_t position) override;

  // Writes the dependencies that the class's definition declares, one edit
  // per lookup field in field order (REF_TYPE 1 for a "master" lookup, else
  // 0), at position i with empty label and JS name, unless `oldDependencies`
  // (the class's rows as DataClassDependencysRead gives them, may be nil)
  // holds a row of the field: its LABEL, JS and POS are kept. A reference
  // class the registry does not know is skipped with a logged warning.
  // Starts nothing itself and deletes no row; an edit's failure propagates
  // and ends the call.
  void DataClassDependenciesEdit(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                 const Ref<IData>& oldDependencies);

 private:
  // The registry's SYS$CLASS; raises when there is none.
  Ref<IDataClass> ClassClass(const std::string& method) const;
  // The primary storage of SYS$CLASS, which holds SYS$DEPENDENCY; raises
  // when there is none.
  Ref<IStorage> ClassStorage(const std::string& method) const;
};

}  // namespace kz
