#include "Server.Service.Data.h"

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <unordered_map>

#include "Common.ClassChanges.h"
#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Condition.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Query.h"
#include "Common.Sorting.h"
#include "Common.System.h"
#include "Common.Text.h"
#include "Server.Transaction.h"

namespace kz {

namespace {

constexpr const char* kMask = "******";

std::string Qualified(const std::string& qualifier, std::string_view name) {
  return qualifier.empty() ? std::string(name) : fmt::format("{}.{}", qualifier, name);
}

// The part of "qualifier.name" after the first ".".
std::string_view NameOf(std::string_view field) {
  const size_t dot = field.find('.');
  return dot == std::string_view::npos ? field : field.substr(dot + 1);
}

// The secret columns of one class chain, without lookups.
void AddOwnSecrets(const Ref<IDataClass>& dataClass, bool storagePasswords, std::set<std::string>& secrets) {
  for (Ref<IDataClass> level = dataClass; level; level = level->GetBaseClass()) {
    const std::string name = AsciiUpperCase(level->GetName());
    if (name == "SYS$GRANTEE" || name == "SYS$DSGRANTEE") secrets.insert("PWD");
    if (name == "SYS$STORAGE" && storagePasswords) {
      secrets.insert("DSPWD");
      secrets.insert("FSPWD");
    }
    if (TClassFields* fields = level->GetFields())
      for (TClassField* field : *fields)
        if (field->GetDataType() == TDataClassField::DataType::dtPassword)
          secrets.insert(AsciiUpperCase(field->GetName()));
  }
}

// Columns that hold stored secrets: fixed columns of the system tables and
// every password field of the class chain, and those a lookup shows of its
// target (under their own name, as a condition on the lookup's join names
// them, and as <lookup>_<name>, the result column). `storagePasswords`
// says whether the storage passwords count for this session.
void AddSecrets(const Ref<IDataClass>& dataClass, bool storagePasswords, std::set<std::string>& secrets,
                std::set<TObject*>& visited) {
  if (!visited.insert(ObjectOf(dataClass)).second) return;
  AddOwnSecrets(dataClass, storagePasswords, secrets);
  for (Ref<IDataClass> level = dataClass; level; level = level->GetBaseClass()) {
    TClassFields* fields = level->GetFields();
    if (!fields) continue;
    for (TClassField* field : *fields) {
      if (!field->IsLookup()) continue;
      const Ref<IDataClass> target = field->GetLookUp()->GetDataClassObject();
      if (!target) continue;
      std::set<std::string> shown;
      AddSecrets(target, storagePasswords, shown, visited);
      for (const std::string& secret : shown) {
        secrets.insert(secret);
        secrets.insert(AsciiUpperCase(field->GetName()) + "_" + secret);
      }
    }
  }
}

std::set<std::string> SecretColumns(const Ref<IDataClass>& dataClass, bool storagePasswords) {
  std::set<std::string> secrets;
  std::set<TObject*> visited;
  AddSecrets(dataClass, storagePasswords, secrets, visited);
  return secrets;
}

bool IsSecret(const std::set<std::string>& secrets, std::string_view field) {
  return secrets.count(AsciiUpperCase(std::string(NameOf(field)))) > 0;
}

// The refusal names the secret as the query's validation names a field it
// cannot resolve, so the answer says nothing about what the column holds.
[[noreturn]] void RefuseField(std::string_view part, std::string_view field) {
  throw Exception(fmt::format("Query {} field \"{}\" is not found in any of the query's classes.", part, field));
}

void CheckConditionSecrets(ICondition& condition, const std::set<std::string>& secrets) {
  for (int32_t i = 0; i < condition.Count(); ++i) {
    const Ref<IConditionItem> item = condition.Get(i);
    if (item->IsItemList()) {
      if (Ref<ICondition> sub = item->GetSubCondition()) CheckConditionSecrets(*sub, secrets);
      continue;
    }
    const std::string field = item->GetFieldName();
    if (IsSecret(secrets, field)) RefuseField("where", field);
    if (item->GetReference()) {
      const std::string other = VarToStr(item->Value());
      if (IsSecret(secrets, other)) RefuseField("where", other);
    }
  }
}

void CheckSortingSecrets(ISorting& sorting, const std::set<std::string>& secrets) {
  for (int32_t i = 0; i < sorting.Count(); ++i) {
    const std::string field = sorting.Get(i)->GetField();
    if (IsSecret(secrets, field)) RefuseField("order", field);
  }
}

void MaskSecrets(const std::vector<Ref<IData>>& results, const std::set<std::string>& secrets) {
  for (const Ref<IData>& data : results) {
    if (!data) continue;
    TStrings& fields = data->GetFields();
    for (int32_t column = 0; column < fields.Count(); ++column) {
      if (!IsSecret(secrets, fields.Get(column))) continue;
      for (int32_t row = 0; row < data->GetRecordsCount(); ++row)
        if (!VarToStr(data->GetValue(row, column)).empty()) data->SetValue(row, column, Variant(kMask));
    }
  }
}

bool HoldsStorage(const Ref<IStorages>& storages, const Ref<IStorage>& storage) {
  if (!storages) return false;
  const std::string name = storage->GetName();
  for (const Ref<IStorage>& attached : storages->ToArray())
    if (SameObject(attached, storage) || SameText(attached->GetName(), name)) return true;
  return false;
}

bool IsSqlNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// The words of an SQL text that can be names, in order.
std::vector<std::string> SqlWords(std::string_view sql) {
  std::vector<std::string> words;
  for (size_t at = 0; at < sql.size();) {
    if (!IsSqlNameChar(sql[at])) {
      ++at;
      continue;
    }
    const size_t begin = at;
    while (at < sql.size() && IsSqlNameChar(sql[at])) ++at;
    words.emplace_back(sql.substr(begin, at - begin));
  }
  return words;
}

}  // namespace

std::string RootQualifier(const Ref<IDataClass>& dataClass) {
  const Ref<IDataClass> root = dataClass->GetRootClass();
  const std::string rootName = (root ? root : dataClass)->GetName();
  if (!ReadsThroughQueryText(*dataClass)) return rootName;
  static const std::set<std::string> kNotAliases = {"INNER", "LEFT",  "RIGHT", "FULL",  "OUTER", "CROSS", "JOIN",
                                                    "WHERE", "ON",    "ORDER", "GROUP", "UNION", "LIMIT", "NATURAL"};
  const std::vector<std::string> words = SqlWords(dataClass->GetDefinition()->GetSQL()->GetSelect());
  for (size_t i = 1; i < words.size(); ++i) {
    if (!SameText(words[i], rootName) || !(SameText(words[i - 1], "from") || SameText(words[i - 1], "join")))
      continue;
    size_t next = i + 1;
    if (next < words.size() && SameText(words[next], "as")) ++next;
    if (next < words.size() && !kNotAliases.count(AsciiUpperCase(words[next]))) return words[next];
    return rootName;
  }
  return rootName;
}

namespace {

// The key column of the single-record reads, qualified as the query
// qualifies its own key joins, so that it stays unambiguous beside the
// security and lookup joins.
std::string QualifiedKey(const Ref<IDataClass>& dataClass) { return Qualified(RootQualifier(dataClass), TQuery::kKeyField); }

Ref<IData> FirstOf(const std::vector<Ref<IData>>& results) { return results.empty() ? nullptr : results.front(); }

// Single-record reads as built from their class, kept per class, driver
// kind and what of the session the text depends on (the grantee written
// into security joins, the administrator's lookups, record security), and
// used again while no class definition changes: building a read from its
// class costs more than running it. The record key is a bound value, the
// only one that differs between two reads of one entry.
class TKeyReads {
 public:
  struct TKey {
    const TObject* DataClass = nullptr;
    std::string Driver;
    std::string Grantee;
    bool Administrator = false;
    bool Security = false;
    bool operator==(const TKey&) const = default;
  };

  // One read, unchanged once stored. The class is held weakly: an entry of
  // a class that is gone is never used, also when another class takes its
  // address.
  class TRead final : public TInterfacedObject {
   public:
    TRead(const Ref<IDataClass>& dataClass, TSQL statement, int32_t keyIndex)
        : fDataClass(dataClass), fStatement(std::move(statement)), fKeyIndex(keyIndex) {}
    bool Alive() const noexcept { return !fDataClass.Expired(); }
    // The statement with `id` as the record key, on a list of its own.
    TSQL For(const std::string& id) const {
      const Ref<IParameters> params = New<TParameters>();
      params->Assign(fStatement.Params);
      *params->PValue(fKeyIndex) = Variant(id);
      Ref<IParameters> additional;
      if (fStatement.AdditionalParams) {
        additional = New<TParameters>();
        additional->Assign(fStatement.AdditionalParams);
      }
      return TSQL{fStatement.SQL, params, additional};
    }

   private:
    Weak<IDataClass> fDataClass;
    TSQL fStatement;
    int32_t fKeyIndex;
  };

  // The read stored under `key` while the definitions stood at `changes`.
  Ref<TRead> Find(const TKey& key, uint64_t changes) {
    std::lock_guard hold(fLock);
    if (changes != fChanges) return nullptr;
    const auto found = fReads.find(key);
    if (found == fReads.end() || !found->second->Alive()) return nullptr;
    return found->second;
  }

  // Keeps `read`, built from the definitions as they stood at `changes`,
  // unless they have changed since.
  void Store(const TKey& key, uint64_t changes, const Ref<TRead>& read) {
    std::lock_guard hold(fLock);
    if (changes != ClassDefinitionChanges()) return;
    if (changes != fChanges || fReads.size() >= kMaxReads) {
      fReads.clear();
      fChanges = changes;
    }
    fReads[key] = read;
  }

 private:
  struct THash {
    size_t operator()(const TKey& key) const noexcept {
      size_t hash = std::hash<const void*>()(key.DataClass);
      for (const std::string* text : {&key.Driver, &key.Grantee})
        hash = hash * 31 + std::hash<std::string>()(*text);
      return hash * 4 + (key.Administrator ? 2 : 0) + (key.Security ? 1 : 0);
    }
  };
  // Enough for every class of a server read by its sessions; a full map
  // starts again.
  static constexpr size_t kMaxReads = 4096;

  std::mutex fLock;
  uint64_t fChanges = 0;
  std::unordered_map<TKey, Ref<TRead>, THash> fReads;
};

TKeyReads& KeyReads() {
  static TKeyReads reads;
  return reads;
}

// The position of the one parameter that carries `id` as text; -1 when none
// or more than one does, so the key cannot be told apart.
int32_t KeyParameterIndex(const Ref<IParameters>& params, const std::string& id) {
  int32_t index = -1;
  for (int32_t i = 0; params && i < params->Count(); ++i) {
    const Variant value = params->Value(i);
    if (value.VarType() != varUString || VarToStr(value) != id) continue;
    if (index >= 0) return -1;
    index = i;
  }
  return index;
}

}  // namespace

// A custom class reads through its own SQL text, beside which the query
// joins nothing, so its record security is a condition: a rights row pairs
// the record's key with the session's grantee.
Ref<IQuery> TDataService::CustomClassRights(const Ref<ITransaction>& transaction,
                                            const std::vector<Ref<IStorage>>& storages,
                                            const Ref<IDataClass>& dataClass) const {
  const Ref<IGrantee> grantee = Session() ? Session()->Grantee() : nullptr;
  if (!grantee)
    throw EServerError(ServiceClassName(), "RecordsRead " + dataClass->GetName(), 0, TErrorSeverity::esError,
                       fmt::format("Cannot read the secured data-class {} without a grantee.", dataClass->GetName()));
  const Ref<IQuery> rights = transaction->Query(storages, "V_RIGHTS", "", false);
  rights->Where("V_RIGHTS.ID", TConditionOperator::coEqual, Variant(QualifiedKey(dataClass)),
                {TConditionValue::Flag::Field})
      ->And("V_RIGHTS.GRANTEE", TConditionOperator::coEqual, Variant(grantee->GetID()), {});
  return rights;
}

TDataService::TDataService(const Ref<IkzServer>& server, const Ref<IServerSession>& session)
    : TBaseService(server, session) {}

std::string TDataService::ServiceClassName() const { return ClassNameOf(typeid(*this)); }

bool TDataService::IsRootSession() const {
  return Server() && Session() && SameObject(Server()->GetSession(), Session());
}

bool TDataService::IsAdministrator() const {
  if (!Session()) return false;
  const Ref<IGrantee> grantee = Session()->Grantee();
  return grantee && grantee->IsAdministrator();
}

std::vector<Ref<IData>> TDataService::RecordsRead(const Ref<ITransaction>& transaction,
                                                  const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                                  bool searchArchive, const Ref<ICondition>& condition,
                                                  const Ref<ISorting>& sorting, int32_t maxRecordCount,
                                                  bool checkSecurity) {
  return ReadRecords(transaction, dataClass, storage, searchArchive, condition, sorting, maxRecordCount,
                     checkSecurity, nullptr);
}

std::vector<Ref<IData>> TDataService::ReadRecords(const Ref<ITransaction>& transaction,
                                                  const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                                  bool searchArchive, const Ref<ICondition>& condition,
                                                  const Ref<ISorting>& sorting, int32_t maxRecordCount,
                                                  bool checkSecurity, const std::string* id) {
  const std::string method = "RecordsRead " + dataClass->GetName();
  const auto fail = [&](const std::string& message) {
    throw EServerError(ServiceClassName(), method, 0, TErrorSeverity::esError, message);
  };

  std::vector<Ref<IStorage>> storages;
  if (searchArchive || !storage) {
    const Ref<IStorage> primary = dataClass->GetPrimaryStorage();
    if (!primary)
      fail(fmt::format("Cannot read records as data-class {} does not have any working storage attached!",
                       dataClass->GetName()));
    storages.push_back(primary);
    if (searchArchive)
      if (const Ref<IStorages> archives = dataClass->GetArchiveStorages())
        for (const Ref<IStorage>& archive : archives->ToArray()) storages.push_back(archive);
  } else {
    if (!HoldsStorage(dataClass->GetWorkingStorages(), storage) &&
        !HoldsStorage(dataClass->GetArchiveStorages(), storage))
      fail(fmt::format("Data class {} does not have a storage {} attached!", dataClass->GetName(),
                       storage->GetName()));
    storages.push_back(storage);
  }

  const bool root = IsRootSession();
  // Only the server itself and administrators may read past record security.
  const bool security = checkSecurity || !(root || IsAdministrator());
  std::set<std::string> secrets;
  if (!root) {
    secrets = SecretColumns(dataClass, !IsAdministrator());
    if (condition) CheckConditionSecrets(*condition, secrets);
    if (sorting) CheckSortingSecrets(*sorting, secrets);
  }

  std::vector<Ref<IData>> results;
  auto* server = dynamic_cast<TServerTransaction*>(ObjectOf(transaction));
  const Ref<IServerSession> owner = server ? server->Session() : nullptr;
  if (id && !condition && !sorting && maxRecordCount == 1 && owner) {
    results = ReadByKey(*server, owner, storages, dataClass, security, *id);
  } else {
    std::vector<TQuerySelect> select;
    results = BuildRead(transaction, storages, dataClass, condition, sorting, maxRecordCount, security, id, select)
                  ->Select(select);
  }
  if (!secrets.empty()) MaskSecrets(results, secrets);
  return results;
}

Ref<IQuery> TDataService::BuildRead(const Ref<ITransaction>& transaction, const std::vector<Ref<IStorage>>& storages,
                                    const Ref<IDataClass>& dataClass, const Ref<ICondition>& condition,
                                    const Ref<ISorting>& sorting, int32_t maxRecordCount, bool security,
                                    const std::string* id, std::vector<TQuerySelect>& select) const {
  const Ref<IQuery> query = transaction->Query(storages, dataClass, "", security);
  // The server's own conditions come first: their names are built here and
  // their values bound. The client's condition follows in brackets.
  bool restricted = false;
  if (security && ReadsThroughQueryText(*dataClass) && dataClass->HasSecurity()) {
    query->WhereExists(CustomClassRights(transaction, storages, dataClass));
    restricted = true;
  }
  if (id) {
    if (restricted) query->And();
    query->Where(QualifiedKey(dataClass), TConditionOperator::coEqual, Variant(*id), {});
    restricted = true;
  }
  if (restricted && condition && condition->Count() > 0) {
    query->And()->OpenBracket()->Where(condition)->CloseBracket();
  } else if (!restricted) {
    query->Where(condition);
  }
  query->OrderBy(sorting);
  if (maxRecordCount >= 1) query->Limit(maxRecordCount);

  if (!ReadsThroughQueryText(*dataClass)) RecordsRead_ProcessSelect(select, dataClass);
  if (dataClass->HasSecurity()) select.push_back(Select(nullptr, "", "ACL", "", "", ""));
  return query;
}

// The statement of a read by key is what BuildRead gives for the class, the
// driver's dialect and the transaction's grantee, with only the key bound
// differently; it is built once and then taken from KeyReads.
std::vector<Ref<IData>> TDataService::ReadByKey(TServerTransaction& transaction, const Ref<IServerSession>& owner,
                                                const std::vector<Ref<IStorage>>& storages,
                                                const Ref<IDataClass>& dataClass, bool security,
                                                const std::string& id) const {
  const Ref<IGrantee> grantee = owner->Grantee();
  TKeyReads::TKey key{ObjectOf(dataClass), {}, grantee ? grantee->GetID() : std::string(),
                      grantee && grantee->IsAdministrator(), security};
  const uint64_t changes = ClassDefinitionChanges();
  Ref<IQuery> query;  // built for the first driver without a stored read
  const Ref<ITransaction> self(&transaction);
  return transaction.ReadManyData(storages, [&](IDataDriverTransaction& driver) {
    key.Driver = driver.Kind();
    if (const Ref<TKeyReads::TRead> read = KeyReads().Find(key, changes)) return read->For(id);
    if (!query) {
      std::vector<TQuerySelect> select;
      query = BuildRead(self, storages, dataClass, nullptr, nullptr, 1, security, &id, select);
      query->PrepareSelect(select);
      if (auto* built = dynamic_cast<kz::TQuery*>(ObjectOf(query))) {
        built->VerifyClientInput();
        // The statement is kept for later reads, which must see the groups
        // of their own moment.
        built->KeepRecordRightsSelfContained();
      }
    }
    TSQL statement = driver.ReadDataSQL(Supports<IQueryReader>(query), true);
    const int32_t keyIndex = KeyParameterIndex(statement.Params, id);
    if (keyIndex < 0) return statement;
    const Ref<TKeyReads::TRead> read = New<TKeyReads::TRead>(dataClass, std::move(statement), keyIndex);
    KeyReads().Store(key, changes, read);
    return read->For(id);
  });
}

void TDataService::RecordsRead_ProcessSelect(std::vector<TQuerySelect>& select, const Ref<IDataClass>& dataClass) {
  if (const Ref<IDataClass> base = dataClass->GetBaseClass()) RecordsRead_ProcessSelect(select, base);
  TClassFields* fields = dataClass->GetFields();
  if (!fields) return;
  for (TClassField* field : *fields) {
    if (field->IsCalculated()) continue;
    const std::string source = field->GetSource();
    const std::string& name = field->GetName();
    select.push_back(Select(field, source, name, name, "", ""));
    if (field->IsLookup() && !field->IsSystem()) {
      std::vector<TQuerySelect> lookup = SelectLookup(field, source, name, name);
      select.insert(select.end(), lookup.begin(), lookup.end());
    }
  }
}

Ref<IData> TDataService::RecordRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                    const Ref<IStorage>& storage, const std::string& id) {
  return FirstOf(ReadRecords(transaction, dataClass, storage, false, nullptr, nullptr, 1, true, &id));
}

Ref<IData> TDataService::RecordRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                    bool searchArchive, const std::string& id) {
  const std::vector<Ref<IData>> results = ReadRecords(transaction, dataClass, dataClass->GetPrimaryStorage(),
                                                      searchArchive, nullptr, nullptr, 1, true, &id);
  for (const Ref<IData>& data : results)
    if (data && data->GetRecordsCount() > 0) return data;
  return FirstOf(results);
}

Ref<IData> TDataService::RecordRead(const Ref<ITransaction>& transaction, const Ref<IStorage>& storage,
                                    const std::string& id, Ref<IDataClass>& dataClass) {
  dataClass = nullptr;
  transaction->Start();
  try {
    const Ref<IQuery> query = transaction->Query({storage}, "SYS$DATA", "", true);
    query->Where("ID", TConditionOperator::coEqual, Variant(id), {})->Limit(1);
    const std::vector<Ref<IData>> found = query->Select(TArrayString{"CLS"});
    std::string className;
    if (!found.empty() && found.front() && found.front()->GetRecordsCount() > 0)
      className = VarToStr(found.front()->GetValueByName(0, "CLS"));
    Ref<IData> result;
    if (!className.empty())
      if (const Ref<IServerDataClasses> classes = Server()->GetDataClasses()) dataClass = classes->GetByName(className);
    if (dataClass) result = RecordRead(transaction, dataClass, storage, id);
    transaction->Commit();
    return result;
  } catch (...) {
    dataClass = nullptr;
    try {
      transaction->Rollback();
    } catch (...) {
      // The first failure is the one the caller needs to see.
    }
    throw;
  }
}


}  // namespace kz
