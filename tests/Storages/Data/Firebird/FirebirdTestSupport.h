// Embedded Firebird databases in a temporary folder per test, reached both
// through the server's own driver classes and through the raw exports of
// the driver library.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "Common.Environment.h"
#include "Common.Parameters.h"
#include "Common.Text.h"
#include "Server.Storage.DataDriver.Transaction.h"
#include "Support/EmbeddedFirebird.h"

namespace kz::firebird_test {

// The exports of the library as built, bound once; the library stays loaded.
struct TRawExports {
  TCreateDriverFunc CreateDriver;
  TFreeDriverFunc FreeDriver;
  TCreateTransactionFunc CreateTransaction;
  TFreeTransactionFunc FreeTransaction;
  TStartTransactionFunc StartTransaction;
  TCommitTransactionPhase2Func CommitTransactionPhase2;
  TTransactionErrorFunc TransactionError;
  TExecuteSQLFunc ExecuteSQL;
  TExecuteProcedureFunc ExecuteProcedure;
  TFreeSQLResultFunc FreeSQLResult;
  TGetSchemaFunc GetSchema;
  TFreeSchemaFunc FreeSchema;
  TResolveInDoubtTransactionFunc ResolveInDoubtTransaction;
};

inline const TRawExports& Raw() {
  static const TRawExports exports = [] {
    void* library = ::dlopen(KZ_FIREBIRD_DRIVER_LIBRARY, RTLD_NOW);
    if (!library) throw std::runtime_error(::dlerror());
    auto bind = [library](const char* name) {
      void* symbol = ::dlsym(library, name);
      if (!symbol) throw std::runtime_error(std::string("missing export ") + name);
      return symbol;
    };
    TRawExports e{};
    e.CreateDriver = reinterpret_cast<TCreateDriverFunc>(bind("CreateDriver"));
    e.FreeDriver = reinterpret_cast<TFreeDriverFunc>(bind("FreeDriver"));
    e.CreateTransaction = reinterpret_cast<TCreateTransactionFunc>(bind("CreateTransaction"));
    e.FreeTransaction = reinterpret_cast<TFreeTransactionFunc>(bind("FreeTransaction"));
    e.StartTransaction = reinterpret_cast<TStartTransactionFunc>(bind("StartTransaction"));
    e.CommitTransactionPhase2 = reinterpret_cast<TCommitTransactionPhase2Func>(bind("CommitTransactionPhase2"));
    e.TransactionError = reinterpret_cast<TTransactionErrorFunc>(bind("TransactionError"));
    e.ExecuteSQL = reinterpret_cast<TExecuteSQLFunc>(bind("ExecuteSQL"));
    e.ExecuteProcedure = reinterpret_cast<TExecuteProcedureFunc>(bind("ExecuteProcedure"));
    e.FreeSQLResult = reinterpret_cast<TFreeSQLResultFunc>(bind("FreeSQLResult"));
    e.GetSchema = reinterpret_cast<TGetSchemaFunc>(bind("GetSchema"));
    e.FreeSchema = reinterpret_cast<TFreeSchemaFunc>(bind("FreeSchema"));
    e.ResolveInDoubtTransaction = reinterpret_cast<TResolveInDoubtTransactionFunc>(bind("ResolveInDoubtTransaction"));
    return e;
  }();
  return exports;
}

inline std::string Text(PWideChar text) { return WideText(text); }

// One driver instance made through the raw CreateDriver export.
class TRawDriver {
 public:
  explicit TRawDriver(const std::string& database, const std::string& charset = "UTF8", const std::string& host = "")
      : fName(Utf8ToUtf16(database)), fHost(Utf8ToUtf16(host)), fCharset(Utf8ToUtf16(charset)) {
    fParameters.Name = fName.c_str();
    fParameters.Host = fHost.c_str();
    fParameters.User = fUser.c_str();
    fParameters.Password = fPassword.c_str();
    fParameters.Charset = fCharset.c_str();
    fParameters.PoolSize = 1;
    fParameters.Config = u"";
    fHandle = Raw().CreateDriver(fName.c_str(), &fParameters, &Info);
  }
  ~TRawDriver() { Raw().FreeDriver(fHandle); }
  TRawDriver(const TRawDriver&) = delete;
  TRawDriver& operator=(const TRawDriver&) = delete;

  void* Handle() const { return fHandle; }
  std::string Error() const { return Text(Info.Error); }
  std::string Kind() const {
    char16_t kind[sizeof(TDriverInfo::Kind) / sizeof(char16_t) + 1] = {};
    std::memcpy(kind, &Info.Kind, sizeof Info.Kind);
    return Utf16ToUtf8(std::u16string_view(kind));
  }

  TDriverInfo Info{};

 private:
  std::u16string fName, fHost, fUser = u"SYSDBA", fPassword = u"masterkey", fCharset;
  TDriverCreateParameters fParameters{};
  void* fHandle = nullptr;
};

// A transaction handle of a raw driver, freed with it.
class TRawTransaction {
 public:
  explicit TRawTransaction(const TRawDriver& driver) : fHandle(Raw().CreateTransaction(driver.Handle())) {}
  ~TRawTransaction() { Raw().FreeTransaction(fHandle); }
  TRawTransaction(const TRawTransaction&) = delete;
  TRawTransaction& operator=(const TRawTransaction&) = delete;
  void* Handle() const { return fHandle; }
  std::string Error() const { return Text(Raw().TransactionError(fHandle)); }

 private:
  void* fHandle;
};

// A temporary folder for the database files and the driver library in the
// test program's drivers folder, where the server's classes look for it.
class TEmbeddedTest : public testing::TEmbeddedFirebirdTest {
 protected:
  static constexpr const char* kDriverName = kFirebirdDriverName;

  // A driver instance through the server's loader; the database is created
  // when it does not exist.
  Ref<TDataDriver> ServerDriver(const std::string& database) {
    return New<TDataDriver>(kDriverName, database, "", "SYSDBA", "masterkey", "UTF8", true, 1, "", nullptr);
  }
  Ref<IDataDriverTransaction> Transaction(const Ref<TDataDriver>& driver) {
    return driver->AcquireTransaction(nullptr);
  }

  // Runs one statement in a transaction of its own on `driver`.
  Ref<IData> Sql(const Ref<TDataDriver>& driver, const std::string& sql, const Ref<IParameters>& parameters = nullptr) {
    return Transaction(driver)->ExecuteSQL(sql, parameters);
  }
  void Ddl(const Ref<TDataDriver>& driver, const std::string& sql) { Transaction(driver)->ExecuteDDL(sql, nullptr); }

  static Ref<IParameters> Parameters(std::initializer_list<std::pair<const char*, Variant>> values) {
    Ref<IParameters> parameters = New<TParameters>();
    for (const auto& [name, value] : values) parameters->Add(name, value);
    return parameters;
  }
};

}  // namespace kz::firebird_test
