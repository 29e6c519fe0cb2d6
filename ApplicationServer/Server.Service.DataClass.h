// The data-class service: adds, edits and deletes data classes (a class
// record of SYS$CLASS, its texts in SYS$BINARIES and its dependencies in
// SYS$DEPENDENCY) and keeps the class registry in step with what is
// committed; reads the class records and texts, as the registry needs them
// at start-up and on a class's first use. It works in the caller's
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

  // The class changes below each run inside one level of `transaction`; a
  // failure rolls the level back and propagates. The registry follows only
  // what is committed: it changes when the outermost level commits, and a
  // rollback leaves it as it was, so no session sees a class whose rows are
  // not committed.
  //
  // A class name (NAME, and a non-empty BASE) passes the identifier rule;
  // a new name (an add, or an edit that changes it) may not end in "$V",
  // "$F" or "$A" nor be a system table's name in any letter case. The
  // definition stream is required ("Data class definition is missing!")
  // and must parse and verify. All of it is checked before anything is
  // written. An empty BASE is stored as Null.

  // The class record (a checked-in document of SYS$CLASS) from
  // `attributes`, which must hold BASE, NAME, LABEL and FLAGS ("Mandatory
  // parameter %s is missing"; FLAGS must convert to an integer), its texts
  // (layout and script only when given; an empty stream stores an empty
  // text), its dependency rows and, unless the session's grantee is named
  // exactly "root", the ACL "<grantee name>:Full".
  void DataClassAdd(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                    const Ref<IParameters>& attributes, TStream* definition, TStream* attributesLayout,
                    TStream* script, const Ref<IFileTransfer>& fileTransfer) override;
  // Updates the record of the registry's class `dataClassID` ("Data class
  // %s does not exist!" for another ID), its definition row (no row is
  // added), the layout and script when given, and rewrites its dependency
  // rows under the name it gets. An attribute that is absent keeps the
  // class's value; FLAGS that do not convert are refused. After the commit
  // the registry takes the new values and definition, and the class is
  // verified in each of its working and then archive storages, which
  // records each outcome; a failing verification is logged, not raised.
  void DataClassEdit(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                     const std::string& dataClassVersionID, const Ref<IParameters>& attributes, TStream* definition,
                     TStream* attributesLayout, TStream* script, const Ref<IFileTransfer>& fileTransfer) override;
  // Deletes the class record (its texts, dependency rows and attachments
  // go with it through the keys) and the SYS$LOCAL rows of the name the
  // registry holds for the ID; `dataClassName` is not used. An unknown ID
  // deletes nothing and raises nothing.
  void DataClassDelete(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                       const std::string& dataClassName) override;
  // Replaces every SYS$BINARIES row of the class by the three texts, the
  // definition parsed and verified first. A parsed definition the registry
  // holds is not refreshed. Without a class raises "Data class  does not
  // exist!".
  void DataClassSetMetadata(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                            const std::string& definition, const std::string& attributesLayout,
                            const std::string& script) override;
  // Replaces the script row; without a stream writes nothing.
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
  // class the registry does not know is skipped with a logged warning,
  // unless it is the class itself (which need not be registered yet).
  // Starts nothing itself and deletes no row; an edit's failure propagates
  // and ends the call.
  void DataClassDependenciesEdit(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                 const Ref<IData>& oldDependencies);

 private:
  // The registry values of a class.
  struct TClassValues {
    std::string Base, Name, Label;
    int32_t Flags = 0;
  };
  // The values of an add (`current` nil) or of an edit of a class with the
  // `current` values, checked as the class changes above require.
  TClassValues CheckedValues(const std::string& method, IParameters& attributes, const TClassValues* current) const;
  // The definition's text, once it parses and verifies.
  std::string CheckedDefinition(const std::string& method, TStream* definition) const;
  void InsertText(const Ref<ITransaction>& transaction, const Ref<IStorage>& storage, const std::string& id,
                  int64_t kind, const std::string& text) const;
  // Deletes the class's rows of that kind, then inserts the text.
  void ReplaceText(const Ref<ITransaction>& transaction, const Ref<IStorage>& storage, const std::string& id,
                   int64_t kind, const std::string& text) const;
  // The registry's SYS$CLASS; raises when there is none.
  Ref<IDataClass> ClassClass(const std::string& method) const;
  // The primary storage of SYS$CLASS, which holds SYS$DEPENDENCY; raises
  // when there is none.
  Ref<IStorage> ClassStorage(const std::string& method) const;
};

}  // namespace kz
