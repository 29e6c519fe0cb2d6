// The request vocabulary and the native frame.
//
// TRequestMappings holds the one table of request numbers and names (the
// names are the HTTP paths) that both protocols share; the server's rows
// come from Server.Socket.h. TSocketRequest and TSocketResponse are the
// request and response of the native protocol, each travelling as one
// frame: a 4-byte big-endian length and the object's compact JSON text,
// then one length-prefixed block per payload item (TLargeData) of its
// "data" list. TransferToPrettyJSON and TransferToInternalJSON render a
// parameter or result list with its payloads as the JSON answers of HTTP.
//
// Threads: the mapping table is written once at start-up, before any
// connection thread runs, and only read afterwards (readers take no lock).
// The transfer objects take no locks: one thread uses an object at a time,
// and frames on one connection do not interleave because every user holds
// the connection's request lock from Receive to Send; Send holds the
// connection's write lock for the whole frame, so a message pushed from
// another thread cannot land inside it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Common.Exception.h"
#include "Common.Interfaces.h"
#include "Common.Parameters.h"
#include "Common.Persistent.h"
#include "Common.Streams.h"
#include "Common.Types.h"
#include "Socket.Request.Interfaces.h"

namespace kz {

class TTcpConnection;

// ---------------------------------------------------------------------------
// Request-mapping table

enum class TRequestMappingOption : uint8_t {
  // An HTTP body that arrives under the row is decoded into the request's
  // parameters; without it the body reaches the request operation untouched.
  rmoDecodeBodyToParams
};
using TRequestMappingOptions = TSet<TRequestMappingOption>;

struct TRequestMapping {
  TRequestMapping() = default;
  TRequestMapping(int32_t id, std::string name, TRequestMappingOptions options)
      : ID(id), Name(std::move(name)), Options(options) {}

  int32_t ID = 0;
  // The request name, identical to its HTTP path; begins with "/". A name
  // ending in "/*" is a prefix pattern of HTTP paths.
  std::string Name;
  TRequestMappingOptions Options;
};

// All state is the process's one table. Lookups compare numbers and names
// exactly (letter case matters).
class TRequestMappings final {
 public:
  TRequestMappings() = delete;

  // Installs the rows in their order. A duplicate number or name raises
  // kz::Exception naming it, and the table in force stays as it was.
  static void InitMappings(std::span<const TRequestMapping> rows);
  // Empties the table.
  static void ClearMappings();

  static const std::vector<TRequestMapping>& Map();
  static const std::unordered_map<int32_t, std::string>& SocketRequest2String();
  static const std::unordered_map<std::string, int32_t>& String2SocketRequest();
  static const std::unordered_map<int32_t, TRequestMapping>& HTTPRequest2String();
  static const std::unordered_map<std::string, TRequestMapping>& String2HTTPRequest();

  // The name of a native request number; raises kz::Exception
  // "Unrecoginzed TSocketRequest.Request" for a number without a row.
  static const std::string& SocketRequestName(int32_t id);
  // The number of a native request name; -1 for a name without a row.
  static int32_t SocketRequestID(const std::string& name);
};

// ---------------------------------------------------------------------------
// Errors

// The frame errors of this unit, and the class a peer's structured error
// text naming "ETransferError" is raised again as (registered when the
// program starts).
class ETransferError : public EBaseError {
 public:
  using EBaseError::EBaseError;
};

// What Receive accepts of a peer; each is checked before anything is
// allocated for the length or count it limits.
struct TFrameLimits {
  int32_t MaxJsonLength = 16 << 20;
  int32_t MaxItems = 1024;
  // The sum of the payload block lengths of one frame.
  int64_t MaxPayload = int64_t{1} << 30;
};

// ---------------------------------------------------------------------------
// Payloads

class TLargeDataList;

// One payload. Its bytes live in a stream that the item may own; a stream it
// created in a temporary file is deleted with the item (FileDelete). Not
// thread-safe.
class TLargeData final : public TKzCollectionItem {
 public:
  // Declared sizes up to and including this stay in memory; and on the
  // native frame, received blocks longer than this go to a temporary file.
  static constexpr int32_t SwitchSize = 262144;

  explicit TLargeData(TKzCollectionBase* list);
  ~TLargeData() override;

  // The stream, created on first use after the stream type: "memory" a
  // memory stream; "file" the file FilePath (opened for reading) or, without
  // one, a new temporary file; empty type: memory up to SwitchSize declared
  // bytes, a temporary file above; any other type ("none") has no stream and
  // answers nullptr. File streams read and write through a 32,768-byte
  // buffer. Raises the file error when a file cannot be created or opened.
  TStream* GetStream();
  // The stream's size when one exists, else the declared size.
  int64_t GetStreamSize() const;
  // Frees the stream the item owns (deleting its file when FileDelete is
  // set), then holds `stream` without owning it.
  void SetStream(TStream* stream);
  // Hands the owned stream to the caller and forgets it; nullptr when the
  // item owns none (a stream it does not own is only forgotten). The file
  // flags stay: a caller that keeps the file clears FileDelete.
  std::unique_ptr<TStream> DetachStream();
  // Frees the stream the item owns, deleting its file when FileDelete is
  // set, and forgets any stream.
  void CloseStream();
  bool IsStreamCreated() const noexcept { return fStream != nullptr; }
  // FilePath when the type is "file", or the type is empty and the declared
  // size exceeds SwitchSize; else empty.
  std::string GetFilePath() const;

  const std::string& GetStreamType() const { return fStreamType; }
  void SetStreamType(std::string type) { fStreamType = std::move(type); }
  int32_t GetDeclaredSize() const noexcept { return fDeclaredSize; }
  void SetDeclaredSize(int32_t size) noexcept { fDeclaredSize = size; }
  bool GetEncoded() const { return fEncoded; }
  void SetEncoded(bool encoded) noexcept { fEncoded = encoded; }
  bool GetStreamDelete() const noexcept { return fOwnedStream != nullptr; }
  void SetFilePath(std::string path) { fFilePath = std::move(path); }
  bool GetFileDelete() const noexcept { return fFileDelete; }
  void SetFileDelete(bool fileDelete) noexcept { fFileDelete = fileDelete; }
  bool GetFileServe() const noexcept { return fFileServe; }
  void SetFileServe(bool serve) noexcept { fFileServe = serve; }
  const std::string& GetFileExt() const noexcept { return fFileExt; }
  void SetFileExt(std::string ext) { fFileExt = std::move(ext); }
  const std::string& GetFileMime() const noexcept { return fFileMime; }
  void SetFileMime(std::string mime) { fFileMime = std::move(mime); }

  const TClassInfo* GetClassInfo() const override;

 private:
  friend class TTransferBase;
  friend class TLargeDataList;

  // Makes `stream` the item's own stream; with `filePath` it is that
  // temporary file, deleted with the stream.
  void Own(std::unique_ptr<TStream> stream, std::string filePath);
  void ReleaseStream() noexcept;
  // "size" on the wire: the stream size within the 4-byte range.
  int32_t PublishedSize() const;
  TStream* PublishedData() const;
  bool TypeStored() const;
  bool DataStored() const;
  TLargeDataList* List() const;

  std::string fStreamType;
  TStream* fStream = nullptr;  // fOwnedStream, or a stream its giver keeps alive
  std::unique_ptr<TStream> fOwnedStream;
  int32_t fDeclaredSize = 0;
  std::string fFilePath;
  bool fFileDelete = false;
  bool fFileServe = false;
  std::string fFileExt;
  std::string fFileMime;
  bool fEncoded = false;
};

// The payloads of one transfer, in order. With StoreStream off (native
// frames) the JSON text carries each item's "type", "size" and "encoded" and
// the bytes follow as blocks; with it on (HTTP) the bytes are the item's
// "data" member and "type" is left out.
class TLargeDataList final : public TKzCollection<TLargeData> {
 public:
  explicit TLargeDataList(bool storeStream = false) : fStoreStream(storeStream) {}

  bool GetStoreStream() const noexcept { return fStoreStream; }

  // Appends an item of that stream type and encoding. With a stream the item
  // holds it, owning it when `deleteStream` is set; without one and with a
  // file path the type becomes "file" and the file is deleted with the item
  // when `deleteStream` is set.
  TLargeData* Add(TStream* stream, bool encoded, bool deleteStream, std::string filePath, std::string fileExt,
                  std::string fileMime, bool serve, std::string streamType);
  TLargeData* Add(bool encoded, std::string streamType);
  using TKzCollection<TLargeData>::Add;
  // The item at the index; an index one or more past the last appends one
  // new item and returns it.
  TLargeData* Get(int32_t index);
  // The sum of GetStreamSize over the items.
  int64_t Size() const;

 private:
  bool fStoreStream;
};

// ---------------------------------------------------------------------------
// Native requests and responses

// Owned by whoever creates it (the request cycle); the interface views
// neither keep it alive nor free it.
class TTransferBase : public TObjectImplements {
 public:
  // `connection` is not owned; the request cycle keeps it alive while it
  // uses the object. It may be null for an object that is only rendered.
  // `diagnostics`, when given, is told of every frame sent and received.
  explicit TTransferBase(TTcpConnection* connection, Ref<ISessionDiagnostics> diagnostics = nullptr)
      : fConnection(connection), fDiagnostics(std::move(diagnostics)) {}
  ~TTransferBase() override;

  // Writes the object as one frame, holding the connection's write lock for
  // all of it. Everything that can fail before the wire is checked first
  // (no connection: EAssertionFailed "TCP Connection is not set"; a request
  // number without a name; an item without a stream, or a JSON text or
  // block longer than 2,147,483,647 bytes: ETransferError), so then no byte
  // is written.
  void Send();
  // Reads one frame into the object, waiting at most `timeoutMs` for each
  // arrival. A time-out or close before the frame's first byte propagates
  // with the connection left as it was. A limit violation (ETransferError
  // naming the length and the limit), a time-out, a close or an unreadable
  // JSON text once the frame has begun closes the connection, whose bytes
  // are out of step, and deletes the payload files of the frame before
  // the error propagates. Each block lands in memory up to SwitchSize bytes
  // and in a new temporary file above, whatever the item announced; the
  // item's declared size becomes its block length.
  void Receive(int timeoutMs, const TFrameLimits& limits = {});

  TTcpConnection* GetConnection() const noexcept { return fConnection; }
  // Another connection for the next Send or Receive (a client that
  // reconnected between two attempts of one request).
  void SetConnection(TTcpConnection* connection) noexcept { fConnection = connection; }
  // The payload list, created with StoreStream off on first use.
  TLargeDataList& GetData();
  // Whether the payload list exists, which decides whether "data" is
  // written.
  bool IsDataStored() const { return fData != nullptr; }

  // Bytes moved by the last Send or Receive: the JSON text and the blocks,
  // without their length prefixes.
  int64_t Size() const noexcept { return fSize; }
  int32_t GetSize() const noexcept { return static_cast<int32_t>(fSize); }
  int64_t GetTransactionID() const noexcept { return fTID; }
  double GetTime() const { return fTime; }
  void SetTime(double time) noexcept { fTime = time; }
  void SetServerTime(double time) noexcept { fTime = time; }
  const std::string& GetApp() const { return fApp; }
  void SetApp(std::string app) { fApp = std::move(app); }
  int64_t GetTID() const { return fTID; }
  void SetTID(int64_t id) noexcept { fTID = id; }
  int64_t GetCID() const { return fCID; }
  void SetCID(int64_t id) noexcept { fCID = id; }
  int64_t GetSID() const { return fSID; }
  void SetSID(int64_t id) noexcept { fSID = id; }

 protected:
  // What the diagnostics see of the object: the request's name or
  // "response", and the parameter or result list.
  virtual std::string DiagnosticsName() const = 0;
  virtual TParameters& DiagnosticsList() = 0;
  TLargeDataList* PublishedData() const { return fData.get(); }
  // The reader meets "data": the list is created then.
  TLargeDataList* DataForReading() const;

 private:
  std::string FrameJson();
  std::string DiagnosticsText();
  void ReceiveFrame(uint8_t first, const TFrameLimits& limits, TMemoryStream& json, std::vector<TLargeData*>& filled);

  TTcpConnection* fConnection;  // not owned
  Ref<ISessionDiagnostics> fDiagnostics;
  mutable std::unique_ptr<TLargeDataList> fData;
  int64_t fSize = 0;
  double fTime = 0;
  std::string fApp;
  int64_t fTID = 0;
  int64_t fCID = 0;
  int64_t fSID = 0;
};

// JSON members, in order: "time", "tid", "cid", "sid", "app", "request",
// "params", "data". The payload list exists from creation, so "data" is
// always written, empty or not.
class TSocketRequest final : public TTransferBase, public IRequest {
 public:
  explicit TSocketRequest(TTcpConnection* connection = nullptr, Ref<ISessionDiagnostics> diagnostics = nullptr);

  // IRequest
  int64_t GetTransactionID() override { return TTransferBase::GetTransactionID(); }
  int32_t GetRequestID() override { return fRequest; }
  TParameters& GetParams() override { return *fParams; }
  TLargeDataList& GetData() override { return TTransferBase::GetData(); }
  int32_t GetSize() override { return TTransferBase::GetSize(); }

  void SetRequestID(int32_t id) noexcept { fRequest = id; }
  // The name of the request number (TRequestMappings::SocketRequestName).
  const std::string& GetRequest() const;
  // The number of the name; -1 for a name without a row, 0 (no request) for
  // an empty one.
  void SetRequest(const std::string& name);

  void AddParam(std::string_view name, const Variant& value, bool asBlob = false) { fParams->Add(name, value, asBlob); }
  void AddParam(std::string_view name, TStream& stream) { fParams->Add(name, stream); }
  void Clear() { fParams->Clear(); }
  bool IsEmpty() const noexcept { return fRequest == 0; }

  const TClassInfo* GetClassInfo() const override;

 protected:
  std::string DiagnosticsName() const override { return GetRequest(); }
  TParameters& DiagnosticsList() override { return *fParams; }

 private:
  Ref<TParameters> GetParamsRef() const { return fParams; }

  int32_t fRequest = 0;
  Ref<TParameters> fParams;
};

// JSON members, in order: "tid", "cid", "sid", "app", "time", "results",
// "data"; "data" only once the payload list exists.
class TSocketResponse final : public TTransferBase, public IResponse {
 public:
  explicit TSocketResponse(TTcpConnection* connection = nullptr, Ref<ISessionDiagnostics> diagnostics = nullptr);

  // IResponse
  int64_t GetTransactionID() override { return TTransferBase::GetTransactionID(); }
  TParameters& GetResults() override { return *fResults; }
  TLargeDataList& GetData() override { return TTransferBase::GetData(); }
  int32_t GetSize() override { return TTransferBase::GetSize(); }

  void AddResult(std::string_view name, const Variant& value) { fResults->Add(name, value); }
  void AddResult(std::string_view name, TStream& stream) { fResults->Add(name, stream); }
  bool IsEmpty() { return fResults->Count() == 0; }
  // As TParameters::Value: the first raises for a missing result.
  Variant Result(std::string_view name) { return fResults->Value(name); }
  Variant Result(std::string_view name, const Variant& defaultValue) { return fResults->Value(name, defaultValue); }

  const TClassInfo* GetClassInfo() const override;

 protected:
  std::string DiagnosticsName() const override { return "response"; }
  TParameters& DiagnosticsList() override { return *fResults; }

 private:
  Ref<TParameters> GetResultsRef() const { return fResults; }

  Ref<TParameters> fResults;
};

// ---------------------------------------------------------------------------
// JSON renderings

// One member per entry ("name": value, names escaped), then "data" with the
// payloads: encoded ones as Base64 strings, others raw when their bytes are
// one complete JSON value and as a JSON string otherwise; an item without a
// stream as "". A non-zero transaction id is first added to (or replaced in)
// the caller's list as "transactionId".
std::string TransferToPrettyJSON(int64_t transactionId, TParameters& list, TLargeDataList* payloads);
// The members "transactionId" (when not 0), "time" (UTC now) and `key`
// holding the list's own JSON array, with the payloads, all in Base64, as
// its last element {"name": "data", "value": ...}. The list is not changed.
std::string TransferToInternalJSON(int64_t transactionId, std::string_view key, TParameters& list,
                                   TLargeDataList* payloads);

}  // namespace kz
