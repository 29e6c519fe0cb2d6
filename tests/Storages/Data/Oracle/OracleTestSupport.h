// The Oracle driver of this build over the fake ODPI-C library: the raw
// exports of the driver library, a driver made through them, and a fixture
// that resets the fake before each test and fails a test whose driver
// misused the fake's handles.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common.Text.h"
#include "FakeOdpi/FakeOdpi.h"
#include "Server.Storage.DataDriver.Interface.h"

namespace kz::oracle_test {

namespace fake = kz::fakeodpi;

inline std::string Text(PWideChar text) { return WideText(text); }

// The driver library's exports. Loading it points the driver at the fake
// ODPI-C library this program links.
struct TOracleExports {
  TOracleExports() {
    ::setenv(odpi::kOdpiLibraryVariable, KZ_FAKE_ODPIC_LIBRARY, 1);
    library = ::dlopen(KZ_ORACLE_DRIVER_LIBRARY, RTLD_NOW);
    if (!library) throw std::runtime_error(::dlerror());
    Bind(CreateDriver, "CreateDriver");
    Bind(FreeDriver, "FreeDriver");
    Bind(CreateTransaction, "CreateTransaction");
    Bind(FreeTransaction, "FreeTransaction");
    Bind(StartTransaction, "StartTransaction");
    Bind(CommitTransactionPhase1, "CommitTransactionPhase1");
    Bind(CommitTransactionPhase2, "CommitTransactionPhase2");
    Bind(RollbackTransaction, "RollbackTransaction");
    Bind(TransactionError, "TransactionError");
    Bind(ExecuteSQL, "ExecuteSQL");
    Bind(ExecuteProcedure, "ExecuteProcedure");
    Bind(ExecuteDDL, "ExecuteDDL");
    Bind(ReadSQLResult, "ReadSQLResult");
    Bind(FreeSQLResult, "FreeSQLResult");
    Bind(NextSequenceValue, "NextSequenceValue");
    Bind(GetSchema, "GetSchema");
    Bind(FreeSchema, "FreeSchema");
  }
  ~TOracleExports() { ::dlclose(library); }
  TOracleExports(const TOracleExports&) = delete;
  TOracleExports& operator=(const TOracleExports&) = delete;

  void* library = nullptr;
  TCreateDriverFunc CreateDriver = nullptr;
  TFreeDriverFunc FreeDriver = nullptr;
  TCreateTransactionFunc CreateTransaction = nullptr;
  TFreeTransactionFunc FreeTransaction = nullptr;
  TStartTransactionFunc StartTransaction = nullptr;
  TCommitTransactionPhase1Func CommitTransactionPhase1 = nullptr;
  TCommitTransactionPhase2Func CommitTransactionPhase2 = nullptr;
  TRollbackTransactionFunc RollbackTransaction = nullptr;
  TTransactionErrorFunc TransactionError = nullptr;
  TExecuteSQLFunc ExecuteSQL = nullptr;
  TExecuteProcedureFunc ExecuteProcedure = nullptr;
  TExecuteDDLFunc ExecuteDDL = nullptr;
  TReadSQLResultFunc ReadSQLResult = nullptr;
  TFreeSQLResultFunc FreeSQLResult = nullptr;
  TNextSequenceValueFunc NextSequenceValue = nullptr;
  TGetSchemaFunc GetSchema = nullptr;
  TFreeSchemaFunc FreeSchema = nullptr;

 private:
  template <class F>
  void Bind(F& function, const char* name) {
    function = reinterpret_cast<F>(::dlsym(library, name));
    if (!function) throw std::runtime_error(std::string("missing export ") + name);
  }
};

inline TOracleExports& Exports() {
  static TOracleExports exports;
  return exports;
}

// The create parameters of a storage, with texts owned here.
struct TOracleSettings {
  std::u16string Name = u"ORCLPDB1";
  std::u16string Host = u"127.0.0.1:1521";
  std::u16string User = u"KZ_APP";
  std::u16string Password = u"s3cret";
  std::u16string Charset = u"UTF8";
  int32_t PoolSize = 4;
  std::u16string Config;  // the driver's configuration file, or empty
};

// A driver made through CreateDriver and freed with FreeDriver.
class TOracleDriver {
 public:
  explicit TOracleDriver(TOracleSettings settings = {}) : fSettings(std::move(settings)) {
    fParameters.Name = fSettings.Name.c_str();
    fParameters.Host = fSettings.Host.c_str();
    fParameters.User = fSettings.User.c_str();
    fParameters.Password = fSettings.Password.c_str();
    fParameters.Charset = fSettings.Charset.c_str();
    fParameters.PoolSize = fSettings.PoolSize;
    fParameters.Config = fSettings.Config.c_str();
    fHandle = Exports().CreateDriver(u"oracle", &fParameters, &fInfo);
  }
  ~TOracleDriver() { Exports().FreeDriver(fHandle); }
  TOracleDriver(const TOracleDriver&) = delete;
  TOracleDriver& operator=(const TOracleDriver&) = delete;

  void* Handle() const { return fHandle; }
  const TDriverInfo& Info() const { return fInfo; }
  std::string Kind() const {
    char16_t kind[sizeof fInfo.Kind / sizeof(char16_t) + 1] = {};
    std::memcpy(kind, &fInfo.Kind, sizeof fInfo.Kind);
    return Utf16ToUtf8(std::u16string_view(kind));
  }
  std::string Error() const { return Text(fInfo.Error); }
  // The members of the packed record, copied out (a reference to them would
  // be misaligned).
  int32_t Flags() const { return fInfo.Flags; }
  bool Valid() const { return fInfo.Valid; }
  PWideChar ErrorPointer() const { return fInfo.Error; }
  const TDriverSyntax* Syntax() const { return fInfo.Syntax; }

 private:
  TOracleSettings fSettings;
  TDriverCreateParameters fParameters{};
  TDriverInfo fInfo{};
  void* fHandle = nullptr;
};

// A transaction handle of a driver, freed at the end of its scope.
class TOracleTransactionHandle {
 public:
  explicit TOracleTransactionHandle(const TOracleDriver& driver)
      : fHandle(Exports().CreateTransaction(driver.Handle())) {}
  ~TOracleTransactionHandle() { Exports().FreeTransaction(fHandle); }
  TOracleTransactionHandle(const TOracleTransactionHandle&) = delete;
  TOracleTransactionHandle& operator=(const TOracleTransactionHandle&) = delete;

  void* Handle() const { return fHandle; }
  std::string Error() const { return Text(Exports().TransactionError(fHandle)); }

 private:
  void* fHandle;
};

// The journal lines that begin with `prefix`.
inline std::vector<std::string> JournalLines(const std::string& prefix) {
  std::vector<std::string> lines;
  for (const std::string& line : fake::Journal())
    if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
  return lines;
}

class TOracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Exports();
    fake::Reset();
  }
  void TearDown() override {
    const std::vector<std::string> faults = fake::Faults();
    for (const std::string& fault : faults) ADD_FAILURE() << "fake ODPI-C: " << fault;
  }
};

}  // namespace kz::oracle_test
