// The exports of a driver library, written once over the library's own
// driver, transaction and result objects. Each body is guarded: a failure
// becomes the transaction's error text and the call's failure value, and
// nothing leaves the library. A library expands KZ_DRIVER_EXPORTS(Binding)
// in one of its source files, with a binding of this shape:
//
//   struct TBinding {
//     using Driver = ...;       // Describe(TDriverInfo&), NextSequenceValue(PWideChar)
//     using Transaction = ...;  // ErrorText() (nil or empty when none), ExecuteSQL,
//                               // ExecuteProcedure, ExecuteDDL, ReadSchema
//     using Result = ...;       // Read(TValue* cells, int32_t* fetched)
//     static std::unique_ptr<Driver> NewDriver(const TDriverCreateParameters&);
//     static std::unique_ptr<Transaction> NewTransaction(Driver&);
//     static void Abandon(Transaction&) noexcept;  // before a transaction is freed
//     static void SetError(Transaction&, const std::string& message);
//     static int32_t Start(Transaction&);  // the id, or 0
//     static bool Phase1(Transaction&);
//     static bool Phase2(Transaction&);
//     static bool Rollback(Transaction&);
//   };
//
// A library whose objects can also carry global identifiers and recover
// in-doubt branches expands KZ_DRIVER_RECOVERY_EXPORTS(Binding) as well, for
// the four optional exports; its Transaction then has SetGlobalID(PWideChar)
// and its Driver InDoubt(std::string_view), Resolve(std::string_view, bool),
// ConnectionLost() and KeepAnswer(std::u16string), as TSqlDriver does.
#pragma once

#include <memory>
#include <string>

#include "Common.Text.h"
#include "Driver.Framework.h"

namespace kz {

// Holds no state: every function is static and works on the handle it is given. A handle is the
// bare pointer of an object released from its unique_ptr, so the caller owns it and must give it
// back to the matching Free function once. All functions are noexcept, which would end the process
// if an exception got out; hence the catch blocks, even where there is nothing to report.
template <class Binding>
struct TDriverExports {
  using Driver = typename Binding::Driver;
  using Transaction = typename Binding::Transaction;
  using Result = typename Binding::Result;

  // The type behind the handle is not checked. It must be a pointer that CreateTransaction of the
  // same binding returned; null stays null.
  static Transaction* AsTransaction(void* handle) { return static_cast<Transaction*>(handle); }

  // Runs `body`; a failure becomes the transaction's error text and the
  // result is `failed`.
  template <class R, class F>
  static R Guarded(void* handle, R failed, F&& body) noexcept {
    // With no transaction there is nowhere to keep an error text, so a null handle yields just the
    // failure value.
    Transaction* transaction = AsTransaction(handle);
    if (!transaction) return failed;
    try {
      return body(*transaction);
    } catch (...) {
      // Reading the message and storing it can fail as well, for instance when memory runs out.
      // This inner catch gives up the text to keep the failure value.
      try {
        // Called inside the handler, while the exception is still the current one.
        Binding::SetError(*transaction, CurrentExceptionMessage());
      } catch (...) {
      }
      return failed;
    }
  }

  // A statement that failed hands its text to the caller's result record.
  static void* WithStatementError(void* handle, TDriverResult* info, void* result) noexcept {
    // Looks at the result, not at whether something was raised. A null result without an error
    // text leaves info->Error as it was, as does a successful call.
    if (!result && handle && info) {
      const PWideChar error = AsTransaction(handle)->ErrorText();
      if (error && *error) info->Error = error;
    }
    return result;
  }

  // Null means that no driver object exists. A driver that catches its own connection failure, as
  // TFirebirdDriver does, still comes back as a handle, and the caller has to look at its state
  // and error text.
  static void* CreateDriver(TDriverCreateParameters* parameters, TDriverInfo* info) noexcept {
    if (!parameters) return nullptr;
    try {
      std::unique_ptr<Driver> driver = Binding::NewDriver(*parameters);
      // Still under the unique_ptr: if Describe raises, the driver is destroyed and not leaked.
      // Ownership passes to the caller only with the release below.
      if (info) driver->Describe(*info);
      return driver.release();
    } catch (...) {
      return nullptr;
    }
  }

  static void FreeDriver(void* driver) noexcept {
    try {
      // Deleting a null pointer does nothing, so no check is needed. Transactions that refer to
      // the driver, as TFirebirdTransaction does, must be freed before it.
      delete static_cast<Driver*>(driver);
    } catch (...) {
    }
  }

  static void* CreateTransaction(void* driver) noexcept {
    if (!driver) return nullptr;
    // The driver has no transaction to carry an error text, so a failure here is told by the null
    // handle alone.
    try {
      return Binding::NewTransaction(*static_cast<Driver*>(driver)).release();
    } catch (...) {
      return nullptr;
    }
  }

  static void FreeTransaction(void* transaction) noexcept {
    // Checked here because Abandon takes a reference, which must not be made from null.
    if (!transaction) return;
    try {
      // Runs while the object is still whole; once the delete has begun, the parts of the derived
      // class are gone by the time the base class is destroyed.
      Binding::Abandon(*AsTransaction(transaction));
      delete AsTransaction(transaction);
    } catch (...) {
    }
  }

  // 0 is the failure value, so a driver must not return it for a started transaction. This is why
  // the Firebird DoStart turns an id whose low part is 0 into 1.
  static int32_t StartTransaction(void* transaction) noexcept {
    return Guarded(transaction, int32_t{0}, [](Transaction& t) { return Binding::Start(t); });
  }
  // False stands for a null handle, a phase that reported its own failure and one that raised.
  // Only in the last case does Guarded set the error text; otherwise that is up to the binding.
  static bool CommitTransactionPhase1(void* transaction) noexcept {
    return Guarded(transaction, false, [](Transaction& t) { return Binding::Phase1(t); });
  }
  // Takes the same handle as phase 1 and does not check that phase 1 came before; that order is
  // left to the caller and the binding.
  static bool CommitTransactionPhase2(void* transaction) noexcept {
    return Guarded(transaction, false, [](Transaction& t) { return Binding::Phase2(t); });
  }
  static bool RollbackTransaction(void* transaction) noexcept {
    return Guarded(transaction, false, [](Transaction& t) { return Binding::Rollback(t); });
  }

  // Goes around Guarded, which would write a new error text while the old one is being asked for.
  // Null is returned for a null handle and may also mean that there is no error.
  static PWideChar TransactionError(void* transaction) noexcept {
    return transaction ? AsTransaction(transaction)->ErrorText() : nullptr;
  }

  static void* ExecuteSQL(void* transaction, PWideChar sql, TDriverParameter* parameters, int32_t count,
                          TDriverResult* info) noexcept {
    // The lambda captures by reference, which is fine as Guarded runs it before returning. The
    // released result belongs to the caller until FreeSQLResult.
    void* result = Guarded(transaction, static_cast<void*>(nullptr), [&](Transaction& t) {
      return static_cast<void*>(t.ExecuteSQL(sql, parameters, count, info).release());
    });
    // Done after Guarded, when the error text of a raised failure has already been stored in the
    // transaction and can be copied to the caller's record.
    return WithStatementError(transaction, info, result);
  }

  static void* ExecuteProcedure(void* transaction, PWideChar name, TDriverParameter* parameters, int32_t count,
                                TDriverResult* info) noexcept {
    // Same path as ExecuteSQL, with a procedure name in place of the statement text; the result is
    // freed through FreeSQLResult too.
    void* result = Guarded(transaction, static_cast<void*>(nullptr), [&](Transaction& t) {
      return static_cast<void*>(t.ExecuteProcedure(name, parameters, count, info).release());
    });
    return WithStatementError(transaction, info, result);
  }

  static void ExecuteDDL(void* transaction, PWideChar sql, TDriverParameter* parameters, int32_t count) noexcept {
    // Guarded needs a value to return, so true and false are mere fillers that are dropped here.
    // The caller learns of a failure through TransactionError.
    Guarded(transaction, false, [&](Transaction& t) {
      t.ExecuteDDL(sql, parameters, count);
      return true;
    });
  }

  static void ReadSQLResult(void* result, TValue* cells, int32_t* fetched) noexcept {
    // A null result leaves both outputs untouched, so the caller should give *fetched a value
    // before the call.
    if (!result) return;
    try {
      // The result handle comes without its transaction, so a failure cannot be reported: the
      // outputs keep whatever Read had written before it raised.
      static_cast<Result*>(result)->Read(cells, fetched);
    } catch (...) {
    }
  }

  static void FreeSQLResult(void* result) noexcept {
    try {
      delete static_cast<Result*>(result);
    } catch (...) {
    }
  }

  // Works on the driver, not on a transaction, so there is no error text to set. A null driver and
  // a raised failure both return the same error variant.
  static TVarData NextSequenceValue(void* driver, PWideChar name) noexcept {
    if (!driver) return SequenceErrorVariant();
    try {
      return static_cast<Driver*>(driver)->NextSequenceValue(name);
    } catch (...) {
      return SequenceErrorVariant();
    }
  }

  static void* GetSchema(void* transaction, PWideChar table, const TSchemaOutputs& outputs) noexcept {
    // Done before anything can fail, so the caller finds cleared outputs also for a null
    // transaction or a failed read.
    outputs.Clear();
    // The return type is spelled out because the body returns nullptr in one place and a
    // TSqlSchema pointer in another, from which the compiler could not deduce a single type.
    return Guarded(transaction, static_cast<void*>(nullptr), [&](Transaction& t) -> void* {
      std::unique_ptr<TSqlSchema> schema = t.ReadSchema(table);
      // No schema and no exception: the caller gets null with the outputs cleared, and Guarded
      // sets no error text.
      if (!schema) return nullptr;
      // Filled in before the release, so a failure here still destroys the schema. The caller then
      // holds the schema through the returned handle until FreeSchema.
      outputs.Publish(*schema);
      return schema.release();
    });
  }

  static void FreeSchema(void* schema) noexcept {
    try {
      delete static_cast<TSqlSchema*>(schema);
    } catch (...) {
    }
  }

  // True says that the identifier was accepted without an exception. With null or a raised failure
  // it is false, and in the latter case the reason is the transaction's error text.
  static bool SetTransactionGlobalID(void* transaction, PWideChar id) noexcept {
    return Guarded(transaction, false, [id](Transaction& t) {
      t.SetGlobalID(id);
      return true;
    });
  }

  // Runs `body(driver)`, which returns the answer text on success; *text
  // is then that text, kept by the driver, or its failure's text.
  template <class F>
  static bool Answered(void* handle, PWideChar* text, F&& body) noexcept {
    // Without a place for the text the body is not run at all, so a resolve cannot take effect
    // with its outcome unreported. Past this point *text is set on every path, starting with the
    // message for a null handle.
    if (!text) return false;
    *text = u"No driver instance";
    if (!handle) return false;
    Driver& driver = *static_cast<Driver*>(handle);
    try {
      *text = driver.KeepAnswer(body(driver));
      // Reached after both the body and KeepAnswer succeeded. If only keeping the answer fails,
      // the call reports failure although the body has done its work.
      return true;
    } catch (...) {
      // Keeping the failure text needs memory too. If that fails as well, the answer is a literal,
      // which needs no allocation and stays valid for the life of the library.
      try {
        *text = driver.KeepAnswer(DriverErrorText(CurrentExceptionMessage()));
      } catch (...) {
        *text = u"Out of memory in the data driver";
      }
      return false;
    }
  }

  static bool InDoubtTransactions(void* driver, PWideChar prefix, PWideChar* text) noexcept {
    // The prefix goes from UTF-16 to UTF-8 for the driver and the answer back again. With the
    // Firebird driver an answer line such as 300, a tab and the description gives "300" as the
    // branch for ResolveInDoubtTransaction.
    return Answered(driver, text, [prefix](Driver& d) { return Utf8ToUtf16(d.InDoubt(WideToUtf8(prefix))); });
  }

  // Commits the branch when commit is true and rolls it back otherwise. On success *text is an
  // empty text, not null; on failure it holds the reason.
  static bool ResolveInDoubtTransaction(void* driver, PWideChar branch, bool commit, PWideChar* text) noexcept {
    return Answered(driver, text, [branch, commit](Driver& d) {
      d.Resolve(WideToUtf8(branch), commit);
      return std::u16string();
    });
  }

  static bool ConnectionLost(void* driver) noexcept {
    // Bypasses Answered, so it does not touch the driver's kept answer, which another thread may
    // be using. A null driver counts as not lost.
    return driver && static_cast<const Driver*>(driver)->ConnectionLost();
  }
};

}  // namespace kz

// extern "C" keeps the plain function names, by which a host can look them up in the loaded
// library; the visibility attribute exports them even when the library is built with hidden
// symbols. As the names are fixed, a library can expand each macro below for one binding only. The
// two macros use different alias names, so both fit in the same source file.
#define KZ_DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

// Defines the 17 exports over `Binding` (a type of namespace kz, named
// without it).
#define KZ_DRIVER_EXPORTS(Binding)                                                                                   \
  using KzExports = ::kz::TDriverExports<::kz::Binding>;                                                           \
  KZ_DRIVER_EXPORT void* CreateDriver(::kz::PWideChar, ::kz::TDriverCreateParameters* parameters,                  \
                                      ::kz::TDriverInfo* info) {                                                   \
    return KzExports::CreateDriver(parameters, info);                                                              \
  }                                                                                                                \
  KZ_DRIVER_EXPORT void FreeDriver(void* driver) { KzExports::FreeDriver(driver); }                                \
  KZ_DRIVER_EXPORT void* CreateTransaction(void* driver) { return KzExports::CreateTransaction(driver); }          \
  KZ_DRIVER_EXPORT void FreeTransaction(void* transaction) { KzExports::FreeTransaction(transaction); }            \
  KZ_DRIVER_EXPORT int32_t StartTransaction(void* transaction) { return KzExports::StartTransaction(transaction); } \
  KZ_DRIVER_EXPORT bool CommitTransactionPhase1(void* transaction) {                                               \
    return KzExports::CommitTransactionPhase1(transaction);                                                        \
  }                                                                                                                \
  KZ_DRIVER_EXPORT bool CommitTransactionPhase2(void* transaction) {                                               \
    return KzExports::CommitTransactionPhase2(transaction);                                                        \
  }                                                                                                                \
  KZ_DRIVER_EXPORT bool RollbackTransaction(void* transaction) { return KzExports::RollbackTransaction(transaction); } \
  KZ_DRIVER_EXPORT ::kz::PWideChar TransactionError(void* transaction) {                                           \
    return KzExports::TransactionError(transaction);                                                               \
  }                                                                                                                \
  KZ_DRIVER_EXPORT void* ExecuteSQL(void* transaction, ::kz::PWideChar sql, ::kz::TDriverParameter* parameters,   \
                                    int32_t count, ::kz::TDriverResult* info) {                                    \
    return KzExports::ExecuteSQL(transaction, sql, parameters, count, info);                                       \
  }                                                                                                                \
  KZ_DRIVER_EXPORT void* ExecuteProcedure(void* transaction, ::kz::PWideChar name,                                 \
                                          ::kz::TDriverParameter* parameters, int32_t count,                       \
                                          ::kz::TDriverResult* info) {                                             \
    return KzExports::ExecuteProcedure(transaction, name, parameters, count, info);                                \
  }                                                                                                                \
  KZ_DRIVER_EXPORT void ExecuteDDL(void* transaction, ::kz::PWideChar sql, ::kz::TDriverParameter* parameters,    \
                                   int32_t count) {                                                                \
    KzExports::ExecuteDDL(transaction, sql, parameters, count);                                                    \
  }                                                                                                                \
  KZ_DRIVER_EXPORT void ReadSQLResult(void* result, ::kz::TValue* cells, int32_t* fetched) {                       \
    KzExports::ReadSQLResult(result, cells, fetched);                                                              \
  }                                                                                                                \
  KZ_DRIVER_EXPORT void FreeSQLResult(void* result) { KzExports::FreeSQLResult(result); }                          \
  KZ_DRIVER_EXPORT ::kz::TVarData NextSequenceValue(void* driver, ::kz::PWideChar name) {                          \
    return KzExports::NextSequenceValue(driver, name);                                                             \
  }                                                                                                                \
  KZ_DRIVER_EXPORT void* GetSchema(void* transaction, ::kz::PWideChar table, ::kz::TDriverTableField** fields,    \
                                   int32_t* fieldsCount, ::kz::TDriverTableIndex** indices, int32_t* indicesCount, \
                                   ::kz::TDriverTableConstraint** constraints, int32_t* constraintsCount) {        \
    return KzExports::GetSchema(transaction, table,                                                                \
                                {fields, fieldsCount, indices, indicesCount, constraints, constraintsCount});      \
  }                                                                                                                \
  KZ_DRIVER_EXPORT void FreeSchema(void* schema) { KzExports::FreeSchema(schema); }

// Defines the four optional exports over `Binding`, beside KZ_DRIVER_EXPORTS.
#define KZ_DRIVER_RECOVERY_EXPORTS(Binding)                                                                       \
  using KzRecoveryExports = ::kz::TDriverExports<::kz::Binding>;                                                \
  KZ_DRIVER_EXPORT bool SetTransactionGlobalID(void* transaction, ::kz::PWideChar globalID) {                   \
    return KzRecoveryExports::SetTransactionGlobalID(transaction, globalID);                                    \
  }                                                                                                             \
  KZ_DRIVER_EXPORT bool InDoubtTransactions(void* driver, ::kz::PWideChar prefix, ::kz::PWideChar* text) {      \
    return KzRecoveryExports::InDoubtTransactions(driver, prefix, text);                                        \
  }                                                                                                             \
  KZ_DRIVER_EXPORT bool ResolveInDoubtTransaction(void* driver, ::kz::PWideChar branch, bool commit,            \
                                                  ::kz::PWideChar* text) {                                      \
    return KzRecoveryExports::ResolveInDoubtTransaction(driver, branch, commit, text);                          \
  }                                                                                                             \
  KZ_DRIVER_EXPORT bool ConnectionLost(void* driver) { return KzRecoveryExports::ConnectionLost(driver); }
