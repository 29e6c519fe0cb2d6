// Stand-ins shared by the tests of the request families that work on data
// classes: a registry that finds classes by name, numbered transactions, a
// connection a test logs in with its session, and the summary of a native
// answer. Test-only; not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../Support/FakeServer.h"
#include "../Support/FakeTransaction.h"
#include "Common.Data.h"
#include "Common.Environment.h"
#include "Common.Serialization.h"
#include "Common.Streams.h"
#include "Common.Text.h"
#include "ErrorText.h"
#include "Server.Socket.ServerConnection.h"
#include "Socket.HTTP.h"
#include "Socket.Request.h"
#include "Server.Socket.h"

namespace kz::testing {

// Looks classes up by name ignoring case, and by ID exactly, as the
// server's registry does.
class ClassRegistry final : public TInterfacedObject, public IServerDataClasses {
 public:
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  Ref<IDataClass> Get(int32_t index) override { return fItems.at(static_cast<std::size_t>(index)); }
  Ref<IDataClass> GetByID(const std::string& id) override {
    for (const Ref<IDataClass>& item : fItems)
      if (!id.empty() && item->GetID() == id) return item;
    return nullptr;
  }
  Ref<IDataClass> GetByName(const std::string& name) override {
    for (const Ref<IDataClass>& item : fItems)
      if (SameText(item->GetName(), name)) return item;
    return nullptr;
  }
  Ref<IDataClass> Add(const std::string&, const std::string&, const std::string&, const std::string&, int32_t,
                      TStream*) override {
    NotUsed();
  }
  Ref<IDataClass> Create(const std::string&, const std::string&, const std::string&, const std::string&, int32_t,
                         TStream*) override {
    NotUsed();
  }
  void Register(const Ref<IDataClass>&) override { NotUsed(); }
  Ref<IDataClass> Edit(const std::string&, const std::string&, const std::string&, const std::string&, int32_t,
                       TStream*) override {
    NotUsed();
  }
  void Delete(const std::string&) override { NotUsed(); }
  void Init() override { NotUsed(); }

  std::vector<Ref<IDataClass>> fItems;

 private:
  [[noreturn]] static void NotUsed() { throw Exception("not used"); }
};

class NumberedTransaction final : public FakeTransactionBase {
 public:
  explicit NumberedTransaction(int64_t id) : fID(id) {}
  int64_t ID() override { return fID; }

 private:
  int64_t fID;
};

class FamilyConnection final : public TKzSocketServerConnection {
 public:
  using TKzSocketServerConnection::TKzSocketServerConnection;
  void LogIn(const Ref<IServerSession>& session) { SetLoggedIn(session, "alice", "digest"); }
};

// A class of that name with the one storage "Archive".
class ArchivedClass final : public FakeDataClassBase {
 public:
  explicit ArchivedClass(std::string name) : FakeDataClassBase(std::move(name)) {}
  Ref<IStorage> GetStorageByName(const std::string& name) override {
    return name == fArchive->GetName() ? Ref<IStorage>(fArchive.get()) : nullptr;
  }
  Ref<FakeStorage> fArchive = New<FakeStorage>("Archive", "A");
};

// A family's fixture: a connection logged in with a recording session
// (TSession keeps its open transactions in fTransactions), over a server
// whose registry holds the one class `dataClass`.
template <class TSession>
class TFamilyTest : public ::testing::Test {
 protected:
  explicit TFamilyTest(const Ref<IDataClass>& dataClass) {
    InstallServerRequestMappings();
    registry->fItems.push_back(dataClass);
    server->fDataClasses = Ref<IServerDataClasses>(registry.get());
    connection = dynamic_cast<FamilyConnection*>(list.Add("korv.ella.client").get());
    connection->SetComputer("PC-7");
    connection->LogIn(Ref<IServerSession>(session.get()));
  }
  ~TFamilyTest() override {
    list.Clear();
    session->fTransactions->Clear();
    server->fDataClasses = nullptr;
  }

  Ref<FakeServer> server = New<FakeServer>();
  Ref<ClassRegistry> registry = New<ClassRegistry>();
  Ref<TSession> session = New<TSession>();
  TSocketServerConnections list{[this](TSocketServerConnections* owner) -> Ref<TSocketServerConnection> {
    return New<FamilyConnection>(owner, server.get());
  }};
  FamilyConnection* connection;  // the list holds it
};

class TDiscardedOutput final : public THTTPOutput {
 public:
  void Write(std::span<const std::string_view>) override {}
};

using Params = std::vector<std::pair<std::string, Variant>>;

// What a request answered: the error's structured text ("" on success),
// the result names other than "success", and the payloads.
struct TAnswer {
  std::string error;
  std::vector<std::string> results;
  int32_t payloads = 0;
  std::string Description() const { return ErrorDescription(error); }
};

inline TAnswer AnswerOf(TSocketResponse& response) {
  TAnswer answer;
  if (!response.Result("success", Variant(false)).AsBoolean())
    answer.error = VarToStr(response.Result("error", Variant()));
  for (int32_t i = 0; i < response.GetResults().Count(); ++i)
    if (const std::string name = response.GetResults().Get(i)->GetName(); name != "success" && name != "error")
      answer.results.push_back(name);
  answer.payloads = response.GetData().Count();
  return answer;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The regular files directly in the temporary folder.
inline std::set<std::string> TemporaryFiles() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Environment().TemporaryDir()))
    if (entry.is_regular_file()) names.insert(entry.path().string());
  return names;
}

inline std::string ObjectText(TObject* object) { return ObjectToString(object, TParameter::kParameterOptions); }

// The rows of a record set; the number tells the sets apart.
inline Ref<IData> RecordSet(int32_t rows) {
  std::vector<std::vector<Variant>> values;
  for (int32_t i = 0; i < rows; ++i) values.push_back({Variant(i)});
  return NewRecordSet({"ID"}, values);
}

inline int32_t RowsOf(TLargeData& payload, TDataSerializationFormat format) {
  TStream& stream = *payload.GetStream();
  stream.SetPosition(0);
  const Ref<TData> data = New<TData>();
  data->LoadFromStream(stream, format);
  return data->GetRecordsCount();
}

}  // namespace kz::testing
