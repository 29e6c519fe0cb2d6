// The number-generator service: the rows of SYS$GENERATOR (ID, NAME,
// STARTWITH, INCREMENTBY, CODE) in the system storage, each with a database
// sequence of the row's NAME in the system storage's database. SYS$GENERATOR
// is the list of what may be drawn and dropped: a sequence it does not name
// is never read or dropped through this service.
//
// Row statements run through a new, unstarted transaction of the session and
// commit one by one; sequence statements run through a driver transaction
// of the system storage that writes to the process log, and take effect at
// once. The service checks no rights: the session facade must require an
// administrative right for add, edit and delete.
//
// Names reach SQL text only after the identifier check (letters, digits, _
// and $, no digit first, at most 31 characters); other names are refused
// with EServerError before any statement is built.
//
// Threads: a service object serves one call on the caller's thread. Nothing
// orders two sessions that change the same generator at once.
#pragma once

#include <cstdint>
#include <string>

#include "Server.Interfaces.h"
#include "Server.Service.h"

namespace kz {

class TGeneratorService final : public TBaseService, public IGeneratorService {
 public:
  using TBaseService::TBaseService;

  // Every row, every column; none when the storage gave no record set.
  Ref<IData> GeneratorsRead() override;
  // Creates the sequence, restarts it at `start` with `increment` when start
  // > 0 or increment > 1, then inserts the row. When the restart or the
  // insert fails the new sequence is dropped again (a failing drop is
  // logged) and the failure raised; a sequence that already exists fails
  // the call before anything is written.
  void GeneratorAdd(const std::string& id, const std::string& name, const std::string& code, int32_t start,
                    int32_t increment) override;
  // Raises EServerError "Cannot change generator %s. It does not exist."
  // (the name passed) for an unknown ID. A rename keeps the counter: the
  // sequence `name` is created and restarted at the old sequence's next
  // value (with the stored increment where the dialect can set one), then
  // the row is updated, and only then the old sequence dropped; when `name`
  // exists already the call fails before anything changed, and a later
  // failure drops the new sequence again. Then, when `forceUpdate` is set or
  // the start or increment differs from the row, the sequence restarts at
  // `start` with `increment`.
  void GeneratorEdit(const std::string& id, const std::string& name, const std::string& code, int32_t start,
                     int32_t increment, bool forceUpdate) override;
  // Drops the sequence named by the stored row of `id` (`name` is not used)
  // and deletes the row. A failing drop is logged as "Error deleting
  // generator/sequence %s ignored" and the row deleted all the same; an
  // unknown ID changes nothing.
  void GeneratorDelete(const std::string& id, const std::string& name) override;
  // The next value of the sequence of the row named `name` (exact
  // comparison); raises EServerError "Generator %s does not exist." for a
  // name SYS$GENERATOR does not hold, and when the database gives no value.
  Variant GeneratorNextValue(const std::string& name) override;

 private:
  [[noreturn]] void Fail(const std::string& operation, const std::string& message) const;
  void RequireName(const std::string& operation, const std::string& name) const;
  struct TStoredRow {
    bool Found = false;
    std::string Name;
    int64_t Start = 0;
    int64_t Increment = 0;
  };
  Ref<IQuery> Rows(const Ref<ITransaction>& transaction) const;
  // The first row of SYS$GENERATOR whose `column` equals `value`; for NAME
  // the stored name must equal `value` exactly (a database may compare
  // texts ignoring case).
  TStoredRow RowWhere(const Ref<ITransaction>& transaction, const char* column, const std::string& value) const;
  // A driver transaction of the system storage for sequence statements.
  // Callers hold it for one statement only: the row statements and
  // NextSequenceValue need a driver of the same pool, which may have one.
  Ref<IDataDriverTransaction> SequenceStatements() const;
  // The next value of the sequence as an integer; raises when the database
  // answers no number.
  int64_t DrawNumber(const std::string& operation, const std::string& sequence) const;
  // Drops the sequence; a failure (also of getting a driver) is logged as
  // "Error deleting generator/sequence %s ignored", never raised.
  void DropQuietly(const std::string& sequence) const noexcept;
};

}  // namespace kz
