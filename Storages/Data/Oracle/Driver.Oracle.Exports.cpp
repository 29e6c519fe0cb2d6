// The exports of the Oracle driver library. Each body is guarded: a failure
// becomes the transaction's error text and the call's failure value, and
// nothing leaves the library.
#include "Common.Text.h"
#include "Driver.Oracle.h"

#define KZ_DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace kz {
namespace {

TOracleTransaction* AsTransaction(void* handle) { return static_cast<TOracleTransaction*>(handle); }

template <class R, class F>
R Guarded(void* handle, R failed, F&& body) noexcept {
  TOracleTransaction* transaction = AsTransaction(handle);
  if (!transaction) return failed;
  try {
    return body(*transaction);
  } catch (...) {
    try {
      transaction->SetError(CurrentExceptionMessage());
    } catch (...) {
    }
    return failed;
  }
}

// A statement that failed hands its text to the caller's result record.
void* WithStatementError(void* handle, TDriverResult* info, void* result) {
  if (!result && handle && info && AsTransaction(handle)->HasError()) info->Error = AsTransaction(handle)->ErrorText();
  return result;
}

TVarData ErrorVariant() {
  TVarData failed{};
  failed.VType = varError;
  failed.VError = 1;
  return failed;
}

}  // namespace
}  // namespace kz

using namespace kz;

KZ_DRIVER_EXPORT void* CreateDriver(PWideChar, TDriverCreateParameters* parameters, TDriverInfo* info) {
  if (!parameters) return nullptr;
  try {
    auto driver = std::make_unique<TOracleDataDriver>(*parameters);
    if (info) driver->Describe(*info);
    return driver.release();
  } catch (...) {
    return nullptr;
  }
}

KZ_DRIVER_EXPORT void FreeDriver(void* driver) {
  try {
    delete static_cast<TOracleDataDriver*>(driver);
  } catch (...) {
  }
}

KZ_DRIVER_EXPORT void* CreateTransaction(void* driver) {
  if (!driver) return nullptr;
  try {
    return new TOracleTransaction(*static_cast<TOracleDataDriver*>(driver));
  } catch (...) {
    return nullptr;
  }
}

KZ_DRIVER_EXPORT void FreeTransaction(void* transaction) {
  try {
    delete AsTransaction(transaction);
  } catch (...) {
  }
}

KZ_DRIVER_EXPORT int32_t StartTransaction(void* transaction) {
  return Guarded(transaction, int32_t{0}, [](TOracleTransaction& t) { return t.Start(); });
}

KZ_DRIVER_EXPORT bool CommitTransactionPhase1(void* transaction) {
  return Guarded(transaction, false, [](TOracleTransaction& t) { return t.TryCommit(); });
}

KZ_DRIVER_EXPORT bool CommitTransactionPhase2(void* transaction) {
  return Guarded(transaction, false, [](TOracleTransaction& t) { return t.Commit(); });
}

KZ_DRIVER_EXPORT bool RollbackTransaction(void* transaction) {
  return Guarded(transaction, false, [](TOracleTransaction& t) { return t.Rollback(); });
}

KZ_DRIVER_EXPORT PWideChar TransactionError(void* transaction) {
  return transaction ? AsTransaction(transaction)->ErrorText() : nullptr;
}

KZ_DRIVER_EXPORT void* ExecuteSQL(void* transaction, PWideChar sql, TDriverParameter* parameters,
                                  int32_t parametersCount, TDriverResult* info) {
  void* result = Guarded(transaction, static_cast<void*>(nullptr), [&](TOracleTransaction& t) {
    return static_cast<void*>(t.ExecuteSQL(sql, parameters, parametersCount, info).release());
  });
  return WithStatementError(transaction, info, result);
}

KZ_DRIVER_EXPORT void* ExecuteProcedure(void* transaction, PWideChar proc, TDriverParameter* parameters,
                                        int32_t parametersCount, TDriverResult* info) {
  void* result = Guarded(transaction, static_cast<void*>(nullptr), [&](TOracleTransaction& t) {
    return static_cast<void*>(t.ExecuteProcedure(proc, parameters, parametersCount, info).release());
  });
  return WithStatementError(transaction, info, result);
}

KZ_DRIVER_EXPORT void ExecuteDDL(void* transaction, PWideChar sql, TDriverParameter* parameters,
                                 int32_t parametersCount) {
  Guarded(transaction, false, [&](TOracleTransaction& t) {
    t.ExecuteDDL(sql, parameters, parametersCount);
    return true;
  });
}

KZ_DRIVER_EXPORT void ReadSQLResult(void* sqlResult, TValue* data, int32_t* fetched) {
  if (!sqlResult) return;
  try {
    static_cast<TOraQuery*>(sqlResult)->Read(data, fetched);
  } catch (...) {
  }
}

KZ_DRIVER_EXPORT void FreeSQLResult(void* sqlResult) {
  try {
    delete static_cast<TOraQuery*>(sqlResult);
  } catch (...) {
  }
}

KZ_DRIVER_EXPORT TVarData NextSequenceValue(void* driver, PWideChar name) {
  if (!driver) return ErrorVariant();
  try {
    return static_cast<TOracleDataDriver*>(driver)->NextSequenceValue(name);
  } catch (...) {
    return ErrorVariant();
  }
}

KZ_DRIVER_EXPORT void* GetSchema(void* transaction, PWideChar table, TDriverTableField** fields, int32_t* fieldsCount,
                                 TDriverTableIndex** indices, int32_t* indicesCount,
                                 TDriverTableConstraint** constraints, int32_t* constraintsCount) {
  const TSchemaOutputs outputs{fields, fieldsCount, indices, indicesCount, constraints, constraintsCount};
  outputs.Clear();
  return Guarded(transaction, static_cast<void*>(nullptr), [&](TOracleTransaction& t) -> void* {
    std::unique_ptr<TSqlSchema> schema = t.GetSchema(table);
    if (!schema) return nullptr;
    outputs.Publish(*schema);
    return schema.release();
  });
}

KZ_DRIVER_EXPORT void FreeSchema(void* schema) {
  try {
    delete static_cast<TSqlSchema*>(schema);
  } catch (...) {
  }
}
