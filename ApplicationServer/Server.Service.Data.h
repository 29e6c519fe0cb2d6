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

#include <string>
#include <vector>

#include "Common.Query.Interfaces.h"
#include "Server.Interfaces.h"
#include "Server.Service.h"

namespace kz {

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

  // Record writing is not part of this service yet: each raises EServerError.
  void RecordAdd(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                 const Ref<IAttributes>& attributes) override;
  void RecordEdit(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                  const Ref<IAttributes>& attributes) override;
  void RecordDelete(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                    const std::string& id) override;
  void RecordReplace(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id,
                     const std::string& newID, bool takeOver) override;
  void RecordMarkAsRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                        const std::string& id, TDateTime accessDate) override;
  void RecordFinalize(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                      const std::string& id) override;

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
  // The sub-query that limits a secured custom class to the records the
  // session's grantee holds rights on.
  Ref<IQuery> CustomClassRights(const Ref<ITransaction>& transaction, const std::vector<Ref<IStorage>>& storages,
                                const Ref<IDataClass>& dataClass) const;
  // The class name of the running service object, for its errors.
  std::string ServiceClassName() const;
  // The service runs for the server's own root session.
  bool IsRootSession() const;
  bool IsAdministrator() const;
};

}  // namespace kz
