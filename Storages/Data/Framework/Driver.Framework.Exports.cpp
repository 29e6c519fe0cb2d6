// The exports of a SQL driver library. Compiled into each library (the
// framework's archive would not pull them in); each body is guarded so that
// no failure leaves the library.
#include "Driver.Framework.h"

#define KZ_DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace kz {
namespace {

std::u16string CurrentErrorText() { return DriverErrorText(CurrentExceptionMessage()); }

// Runs `body`; a failure becomes the transaction's error text and the
// result is `failed`.
template <class R, class F>
R Guarded(TSqlTransaction* transaction, R failed, F&& body) noexcept {
  if (!transaction) return failed;
  try {
    return body(*transaction);
  } catch (...) {
    try {
      transaction->SetError(CurrentErrorText());
    } catch (...) {
    }
    return failed;
  }
}

TSqlTransaction* AsTransaction(void* handle) { return static_cast<TSqlTransaction*>(handle); }

// A failed statement's text also goes into the caller's result record.
void* WithStatementError(void* transaction, TDriverResult* info, void* result) {
  if (transaction && info && *AsTransaction(transaction)->ErrorText())
    info->Error = AsTransaction(transaction)->ErrorText();
  return result;
}

}  // namespace
}  // namespace kz

using namespace kz;

KZ_DRIVER_EXPORT void* CreateDriver(PWideChar, TDriverCreateParameters* parameters, TDriverInfo* info) {
  if (!parameters) return nullptr;
  try {
    std::unique_ptr<TSqlDriver> driver = CreateDatabaseDriver(*parameters);
    if (info) driver->Describe(*info);
    return driver.release();
  } catch (...) {
    return nullptr;
  }
}

KZ_DRIVER_EXPORT void FreeDriver(void* driver) {
  try {
    delete static_cast<TSqlDriver*>(driver);
  } catch (...) {
  }
}

KZ_DRIVER_EXPORT void* CreateTransaction(void* driver) {
  if (!driver) return nullptr;
  try {
    return static_cast<TSqlDriver*>(driver)->NewTransaction().release();
  } catch (...) {
    return nullptr;
  }
}

KZ_DRIVER_EXPORT void FreeTransaction(void* transaction) {
  if (!transaction) return;
  try {
    AsTransaction(transaction)->Abandon();
    delete AsTransaction(transaction);
  } catch (...) {
  }
}

KZ_DRIVER_EXPORT int32_t StartTransaction(void* transaction) {
  return Guarded(AsTransaction(transaction), int32_t{0}, [](TSqlTransaction& t) { return t.Start(); });
}

KZ_DRIVER_EXPORT bool CommitTransactionPhase1(void* transaction) {
  return Guarded(AsTransaction(transaction), false, [](TSqlTransaction& t) {
    t.CommitPhase1();
    return true;
  });
}

KZ_DRIVER_EXPORT bool CommitTransactionPhase2(void* transaction) {
  return Guarded(AsTransaction(transaction), false, [](TSqlTransaction& t) {
    t.CommitPhase2();
    return true;
  });
}

KZ_DRIVER_EXPORT bool RollbackTransaction(void* transaction) {
  return Guarded(AsTransaction(transaction), false, [](TSqlTransaction& t) {
    t.Rollback();
    return true;
  });
}

KZ_DRIVER_EXPORT PWideChar TransactionError(void* transaction) {
  return transaction ? AsTransaction(transaction)->ErrorText() : u"";
}

KZ_DRIVER_EXPORT void* ExecuteSQL(void* transaction, PWideChar sql, TDriverParameter* parameters,
                                  int32_t parametersCount, TDriverResult* info) {
  void* result = Guarded(AsTransaction(transaction), static_cast<void*>(nullptr), [&](TSqlTransaction& t) {
    return static_cast<void*>(t.ExecuteSQL(sql, parameters, parametersCount, info).release());
  });
  return WithStatementError(transaction, info, result);
}

KZ_DRIVER_EXPORT void* ExecuteProcedure(void* transaction, PWideChar proc, TDriverParameter* parameters,
                                        int32_t parametersCount, TDriverResult* info) {
  void* result = Guarded(AsTransaction(transaction), static_cast<void*>(nullptr), [&](TSqlTransaction& t) {
    return static_cast<void*>(t.ExecuteProcedure(proc, parameters, parametersCount, info).release());
  });
  return WithStatementError(transaction, info, result);
}

KZ_DRIVER_EXPORT void ExecuteDDL(void* transaction, PWideChar sql, TDriverParameter* parameters,
                                 int32_t parametersCount) {
  Guarded(AsTransaction(transaction), false, [&](TSqlTransaction& t) {
    t.ExecuteDDL(sql, parameters, parametersCount);
    return true;
  });
}

KZ_DRIVER_EXPORT void ReadSQLResult(void* sqlResult, TValue* data, int32_t* fetched) {
  if (!sqlResult) return;
  try {
    static_cast<TSqlResult*>(sqlResult)->Read(data, fetched);
  } catch (...) {
  }
}

KZ_DRIVER_EXPORT void FreeSQLResult(void* sqlResult) {
  try {
    delete static_cast<TSqlResult*>(sqlResult);
  } catch (...) {
  }
}

KZ_DRIVER_EXPORT TVarData NextSequenceValue(void* driver, PWideChar name) {
  TVarData failed{};
  failed.VType = varError;
  failed.VError = 1;
  if (!driver) return failed;
  try {
    return static_cast<TSqlDriver*>(driver)->NextSequenceValue(name);
  } catch (...) {
    return failed;
  }
}

KZ_DRIVER_EXPORT void* GetSchema(void* transaction, PWideChar table, TDriverTableField** fields, int32_t* fieldsCount,
                                 TDriverTableIndex** indices, int32_t* indicesCount,
                                 TDriverTableConstraint** constraints, int32_t* constraintsCount) {
  const TSchemaOutputs outputs{fields, fieldsCount, indices, indicesCount, constraints, constraintsCount};
  outputs.Clear();
  return Guarded(AsTransaction(transaction), static_cast<void*>(nullptr), [&](TSqlTransaction& t) -> void* {
    std::unique_ptr<TSqlSchema> schema = t.ReadSchema(table);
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
