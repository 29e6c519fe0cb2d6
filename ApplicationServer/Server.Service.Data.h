// The record service: reads the records of data classes through the
// caller's server transaction, one query over the storages of the class per
// call. It keeps nothing between calls.
//
// Record security: with `checkSecurity` a secured class yields only the
// records the session's grantee holds rights on; turning it off is honoured
// for the server's root session and administrators only. Stored secrets
// (grantee passwords, storage passwords, password fields) are masked for
// every session but the root session, and a client condition or sorting
// that names one is refused for such a session before any SQL is built.
//
// Threads: a service object serves one call on the caller's thread; the
// class objects, storages and the transaction guard their own state.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "Common.Parameters.h"
#include "Common.Query.Interfaces.h"
#include "Server.Interfaces.h"
#include "Server.Service.h"

namespace kz {

class TServerTransaction;

// What qualifies the root table's columns where `dataClass` is read: for a
// class read through its query text, the alias the text gives the root
// table ("from SYS$DATA DATA", "join SYS$DATA as DATA"), else the root
// table's own name.
std::string RootQualifier(const Ref<IDataClass>& dataClass);

class TDataService : public TBaseService, public IDataService {
 public:
  TDataService(const Ref<IkzServer>& server, const Ref<IServerSession>& session);

  // Raises EServerError "Cannot read records as data-class %s does not have
  // any working storage attached!" when the primary storage is needed and
  // the class has none, and "Data class %s does not have a storage %s
  // attached!" for a storage that is not one of the class's.
  std::vector<Ref<IData>> RecordsRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                      const Ref<IStorage>& storage, bool searchArchive,
                                      const Ref<ICondition>& condition, const Ref<ISorting>& sorting,
                                      int32_t maxRecordCount, bool checkSecurity) override;
  Ref<IData> RecordRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                        const Ref<IStorage>& storage, const std::string& id) override;
  // Brackets its work in Start and Commit of the transaction; rolls back and
  // raises again on failure.
  Ref<IData> RecordRead(const Ref<ITransaction>& transaction, const Ref<IStorage>& storage, const std::string& id,
                        Ref<IDataClass>& dataClass) override;
  Ref<IData> RecordRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, bool searchArchive,
                        const std::string& id) override;

  // The writes go to every working storage of the class, each inside Start
  // and Commit of the transaction (rolled back and raised again on a
  // failure; RecordFinalize brackets nothing). Add, edit, delete and
  // finalize without a working storage raise EServerError "Record cannot be
  // <added|changed|deleted|finalized> as data-class does not have any
  // working storage attached!" before the start.
  //
  // Who and when are the server's: on add ID is `id` (another ID in the list
  // is refused), OUSR and CUSR the grantee's ID, CDAT the server time and CLS
  // the class's name; on edit MUSR and MDAT are the server's and ID, CLS,
  // OUSR, CUSR, CDAT (and a document's status and version columns) are left
  // out of the update. Only the root session keeps the caller's values.
  // The caller's list gets the filled values; the statements leave out a
  // secret column that holds the read mask "******", and a password of
  // SYS$GRANTEE is refused. Edit, delete and finalize reach only a record of
  // the class or of a class derived from it; another ID changes nothing.
  void RecordAdd(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                 const Ref<IParameters>& attributes) override;
  void RecordEdit(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                  const Ref<IParameters>& attributes) override;
  // With the record's ACL and rights rows for a secured class.
  void RecordDelete(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                    const std::string& id) override;
  // Does nothing.
  void RecordReplace(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                     const std::string& newID, bool takeOver) override;
  // Replaces the grantee's read mark of the record in <root class>$A.
  void RecordMarkAsRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                        const std::string& id, TDateTime accessDate) override;
  // STATUS 8 and MDAT now.
  void RecordFinalize(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                      const std::string& id) override;

  // The upper-cased names of the columns that hold stored secrets in the
  // class chain: PWD, PASSWORD, DSPWD, FSPWD and every password field.
  static std::set<std::string> SecretColumnsOf(const Ref<IDataClass>& dataClass);

  // Appends the select entries of the class chain, root class first: each
  // field but the calculated ones, a lookup field (not faSystem) followed
  // by its lookup selection.
  static void RecordsRead_ProcessSelect(std::vector<TQuerySelect>& select, const Ref<IDataClass>& dataClass);

 protected:
  // RecordsRead; with `id`, limited to the record with that key.
  std::vector<Ref<IData>> ReadRecords(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                      const Ref<IStorage>& storage, bool searchArchive,
                                      const Ref<ICondition>& condition, const Ref<ISorting>& sorting,
                                      int32_t maxRecordCount, bool checkSecurity, const std::string* id);
  // The query of a read before its select list is applied: the storages'
  // query of the class with the server's conditions, the client's condition
  // and sorting and the limit; `select` gets the select list.
  Ref<IQuery> BuildRead(const Ref<ITransaction>& transaction, const std::vector<Ref<IStorage>>& storages,
                        const Ref<IDataClass>& dataClass, const Ref<ICondition>& condition,
                        const Ref<ISorting>& sorting, int32_t maxRecordCount, bool security, const std::string* id,
                        std::vector<TQuerySelect>& select) const;
  // The read of one record by key, through the statements kept per class,
  // driver and kind of session while no class definition changes.
  std::vector<Ref<IData>> ReadByKey(TServerTransaction& transaction, const Ref<IServerSession>& owner,
                                    const std::vector<Ref<IStorage>>& storages, const Ref<IDataClass>& dataClass,
                                    bool security, const std::string& id) const;
  // The sub-query that limits a secured custom class to the records the
  // session's grantee holds rights on.
  Ref<IQuery> CustomClassRights(const Ref<ITransaction>& transaction, const std::vector<Ref<IStorage>>& storages,
                                const Ref<IDataClass>& dataClass) const;
  // What an own-record query is for: a class read through its query text
  // is written to its tables, where the root table goes by its own name.
  enum class TRecordUse { Read, Write };
  // The record `id` of `queried` (the class or its root) as far as it is a
  // record of `dataClass` or of a class derived from it, over the working
  // storages.
  Ref<IQuery> OwnRecord(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                        const Ref<IDataClass>& queried, const std::string& id, TRecordUse use) const;
  // Binds to the query's conditions, with AND, the condition that limits a
  // class rooted in a table of many classes to the records of the class and
  // of the classes derived from it; nothing for a root class. `qualifier`
  // names the root table, by default by its name.
  void AndOfClass(IQuery& query, const Ref<IDataClass>& dataClass, const std::string& qualifier = {}) const;
  void RequireWorkingStorage(const Ref<IDataClass>& dataClass, const char* operation, const char* verb) const;
  void RefuseGranteePasswords(const Ref<IDataClass>& dataClass, IParameters& attributes) const;
  // The class name of the running service object, for its errors.
  std::string ServiceClassName() const;
  // The service runs for the server's own root session.
  bool IsRootSession() const;
  bool IsAdministrator() const;
};

}  // namespace kz
