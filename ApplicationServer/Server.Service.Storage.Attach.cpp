// The attachments of classes to storages: the SYS$CLASS_STORAGE rows, the
// classes' storage lists and the class tables in the storages.
#include <fmt/format.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Query.Interfaces.h"
#include "Common.Variant.h"
#include "Server.Service.Storage.h"

namespace kz {

namespace {

using enum TSchemaKind;

constexpr const char* kClassStorageTable = "SYS$CLASS_STORAGE";

// Appends the text when the caller gave a list.
void AddMessage(TArrayString* messages, std::string text) {
  if (messages) messages->push_back(std::move(text));
}

// Appends the message of the exception being handled.
void AddCurrentError(TArrayString* messages) {
  try {
    // A bare throw raises the exception being handled once more, so the handlers below can sort it
    // by type. This works only while a catch block is running; with no exception in flight it
    // would end the program through std::terminate.
    throw;
  } catch (const std::exception& error) {
    AddMessage(messages, error.what());
  } catch (...) {
    // A thrown value that is no std::exception carries no text to show, so a fixed one still tells
    // the caller that the step failed.
    AddMessage(messages, "unknown exception");
  }
}

// Type "A" picks the class's archive list, any other type its working list. Attach appends and
// detach deletes through this same choice, so both look in the same list as long as the storage's
// type stays as it was.
Ref<IStorages> ListFor(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage) {
  return storage->GetType() == "A" ? dataClass->GetArchiveStorages() : dataClass->GetWorkingStorages();
}

std::string Unsupported(const Ref<IStorage>& storage, const char* what) {
  return fmt::format("Storage {} does not support schema {}.", storage->GetName(), what);
}

// The attachment row of the pair, in the system storage.
Ref<IQuery> AttachmentRow(IServerSession& session, IkzServer& server, const Ref<IDataClass>& dataClass,
                          const Ref<IStorage>& storage) {
  const Ref<IQuery> query =
      session.AcquireTransaction()->Query({server.GetSystemStorage()}, kClassStorageTable, "", true);
  // Both conditions are needed. CLS and STORAGE together are the table's primary key, so an update
  // or delete reaches at most one row; with one of them left out it would reach every storage of
  // the class or every class of the storage.
  query->Where("CLS", TConditionOperator::coEqual, Variant(dataClass->GetID()), {})
      ->And("STORAGE", TConditionOperator::coEqual, Variant(storage->GetID()), {});
  return query;
}

// A schema of the class in the storage, read: reading tells whether the
// storage's driver can do schemas at all.
Ref<ISchema> ReadSchema(IServerSession& session, const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage) {
  const Ref<ISchema> schema = session.AcquireTransaction()->Schema(storage, dataClass);
  schema->Read();
  return schema;
}

// One protected schema step on a read schema of the class: `prepare` and
// write it, or, when the storage cannot do schemas, say so with
// `unsupported` ("creation" ...). A failure becomes a message; false then.
bool ProtectedSchemaStep(IServerSession& session, const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                         TArrayString* messages, const char* unsupported,
                         const std::function<void(ISchema&)>& prepare) {
  try {
    const Ref<ISchema> schema = ReadSchema(session, dataClass, storage);
    if (schema->IsSupported()) {
      prepare(*schema);
      schema->Write();
    } else {
      AddMessage(messages, Unsupported(storage, unsupported));
    }
    // An unsupported storage ends here too, with its message added. True therefore means that
    // nothing was raised, not that a table was written.
    return true;
  } catch (...) {
    AddCurrentError(messages);
    return false;
  }
}

}  // namespace

// The row and the list entry come first and are unprotected, so a failure there raises before any
// schema work starts. Failures of the schema steps and of the verification run become messages,
// and the class stays attached even when its table could not be made.
Ref<ISchemaVerifies> TStorageService::DataClassStorageAttach(const Ref<IDataClass>& dataClass,
                                                             const Ref<IStorage>& storage, bool createSchema,
                                                             bool active, TArrayString* messages) {
  // STATE starts as "-", which is none of the letters RecordVerification writes ("V", "O", "I"),
  // so an attachment without a recorded check can be told apart.
  Session()
      ->AcquireTransaction()
      ->Query({Server()->GetSystemStorage()}, kClassStorageTable, "", true)
      ->Insert(std::vector<TParameterRec>{{"CLS", Variant(dataClass->GetID())},
                                          {"STORAGE", Variant(storage->GetID())},
                                          {"ACTV", Variant(std::string(active ? "T" : "F"))},
                                          {"STATE", Variant(std::string("-"))},
                                          {"VERIFY", Variant(std::string())}});
  // An insert that raises, for instance on a pair that is attached already, leaves the list as it
  // was.
  ListFor(dataClass, storage)->Append(storage);
  if (!createSchema) return nullptr;

  if (ProtectedSchemaStep(*Session(), dataClass, storage, messages, "creation",
                          [](ISchema& schema) { schema.Schema_Create(kAllSchemaKinds); })) {
    try {
      // Written before the verification so that the row has a state even if that run raises. A
      // verification that gives a result overwrites it.
      AttachmentRow(*Session(), *Server(), dataClass, storage)
          ->Update(
              std::vector<TParameterRec>{{"STATE", Variant(std::string("V"))}, {"VERIFY", Variant(std::string())}});
    } catch (...) {
      AddCurrentError(messages);
    }
  }

  // The companion tables are schema work like the class table: a failure,
  // the migration of existing rows included, becomes a message. They come
  // before the verification, which would otherwise report them missing.
  try {
    DataClassDocumentSchema(dataClass, storage);
  } catch (...) {
    AddCurrentError(messages);
  }
  // A try of its own, so that a failure with the document tables does not keep the access table
  // from being made.
  try {
    DataClassAccessSchema(dataClass, storage);
  } catch (...) {
    AddCurrentError(messages);
  }

  Ref<ISchemaVerifies> result;
  try {
    // DataClassStorageVerify is not used here, because it turns an exception into a finding and
    // records "I". Here an exception only adds a message and the row keeps its state.
    result = RunVerification(Session()->AcquireTransaction()->Schema(storage, dataClass));
  } catch (...) {
    AddCurrentError(messages);
  }
  if (result) RecordVerification(dataClass, storage, result, false, messages);
  return result;
}

// The result speaks for the schema step alone. The row and the list entry go even when deleting
// the table failed, so the class can leave a storage whose table stays behind.
bool TStorageService::DataClassStorageDetach(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                             bool deleteSchema, TArrayString* messages) {
  bool result = true;
  if (deleteSchema)
    result = ProtectedSchemaStep(*Session(), dataClass, storage, messages, "deletition",
                                 [](ISchema& schema) { schema.Delete(); });
  AttachmentRow(*Session(), *Server(), dataClass, storage)->Delete();
  // Last, so that a row deletion that raises leaves the storage in the class's list.
  ListFor(dataClass, storage)->Delete(storage);
  return result;
}

Ref<ISchemaVerifies> TStorageService::DataClassStorageCreate(const Ref<IDataClass>& dataClass,
                                                             const Ref<IStorage>& storage, TSchemaKinds createKinds,
                                                             TArrayString* messages) {
  CheckSchemaNames("DataClassStorageCreate", dataClass, {}, {});
  // The returned flag is not needed: a failure is in the messages already, and the verification
  // that follows reports what the storage really holds.
  ProtectedSchemaStep(*Session(), dataClass, storage, messages, "creation",
                      [&](ISchema& schema) { schema.Schema_Create(createKinds); });
  return DataClassStorageVerify(dataClass, storage, messages);
}

std::string TStorageService::DataClassStorageCreateDDL(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                                       TSchemaKinds createKinds) {
  CheckSchemaNames("DataClassStorageCreateDDL", dataClass, {}, {});
  const Ref<ISchema> schema = Session()->AcquireTransaction()->Schema(storage, dataClass);
  // The change is only prepared and its statements returned as text. Write is not called, so the
  // storage keeps its tables.
  schema->Schema_Create(createKinds);
  return schema->DDL();
}

std::string TStorageService::DataClassStorageAlterDDL(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                                      TSchemaKinds alterKinds) {
  CheckSchemaNames("DataClassStorageAlterDDL", dataClass, {}, {});
  const Ref<ISchema> schema = Session()->AcquireTransaction()->Schema(storage, dataClass);
  schema->Alter(alterKinds);
  return schema->DDL();
}

void TStorageService::DataClassStorageUpdate(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                             bool active) {
  // Only ACTV changes; the STATE and VERIFY of the last verification stay in the row.
  AttachmentRow(*Session(), *Server(), dataClass, storage)
      ->Update(std::vector<TParameterRec>{{"ACTV", Variant(std::string(active ? "T" : "F"))}});
}

Ref<ISchemaVerifies> TStorageService::DataClassSchemaAlter(const Ref<IDataClass>& dataClass,
                                                           const Ref<IStorage>& storage, const TArrayString& fields,
                                                           const TArrayString& indices, TArrayString* messages) {
  return ChangeAttachedSchema("DataClassSchemaAlter", dataClass, storage, fields, indices, messages);
}

Ref<ISchemaVerifies> TStorageService::DataClassSchemaDrop(const Ref<IDataClass>& dataClass,
                                                          const Ref<IStorage>& storage, const TArrayString& fields,
                                                          const TArrayString& indices, TArrayString* messages) {
  return ChangeAttachedSchema("DataClassSchemaDrop", dataClass, storage, fields, indices, messages);
}

Ref<ISchemaVerifies> TStorageService::ChangeAttachedSchema(const char* operation, const Ref<IDataClass>& dataClass,
                                                           const Ref<IStorage>& storage, const TArrayString& fields,
                                                           const TArrayString& indices, TArrayString* messages) {
  // The operation name also chooses the action, so this literal must stay equal to the one
  // DataClassSchemaDrop passes. With any other text the fields and indices would be altered
  // instead of dropped, without an error.
  const bool drop = std::string_view(operation) == "DataClassSchemaDrop";
  if (!dataClass->GetStorageByName(storage->GetName())) {
    AddMessage(messages, fmt::format("Data class {} does not have a storage {} attached!", dataClass->GetName(),
                                     storage->GetName()));
    return nullptr;
  }
  // Nothing was asked for, so null comes back without a message and without a verification.
  if (fields.empty() && indices.empty()) return nullptr;
  // Bad names raise to the caller instead of becoming messages, and do so before the schema is
  // read.
  CheckSchemaNames(operation, dataClass, fields, indices);
  ProtectedSchemaStep(*Session(), dataClass, storage, messages, drop ? "deletition" : "modification",
                      [&](ISchema& schema) { drop ? schema.Drop(fields, indices) : schema.Alter(fields, indices); });
  return DataClassStorageVerify(dataClass, storage, messages);
}

}  // namespace kz
