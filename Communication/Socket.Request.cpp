/*
 * Turns requests and responses into frames on a TCP connection and back, and renders them as JSON
 * text. A frame is a JSON part followed by one block for each payload, each behind a 4-byte
 * big-endian length. Send checks everything, then writes under the connection's write lock;
 * Receive reads the JSON, lets the walker fill the object through its class info, then reads the
 * blocks into the announced payload items. Large blocks go to temporary files owned by their item.
 * Request names and numbers are translated through one process-wide mapping table.
 */
#include "Socket.Request.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "Common.Environment.h"
#include "Common.Json.h"
#include "Common.Serialization.JSON.h"
#include "Common.Utils.h"
#include "Socket.Connection.h"

namespace kz {

namespace {

// A peer's error text naming this class is raised again as it.
const bool gTransferErrorRegistered = (EBaseError::RegisterException<ETransferError>(), true);

// Lengths travel as signed 32-bit numbers, so 2147483647 is the longest part a frame can announce.
constexpr int64_t kMaxPartLength = std::numeric_limits<int32_t>::max();
// The buffer of payload files and of block copies.
constexpr int64_t kCopyBufferSize = 32768;
// Option value 295: compact JSON values, bare variants, characters outside
// ASCII escaped.
constexpr TSerializationOptions kRenderingOptions{
    TSerializationOption::soPreferText, TSerializationOption::soIgnoreDefaults,
    TSerializationOption::soIgnoreEmptyValues, TSerializationOption::soJSON, TSerializationOption::soSimpleVariant};

// ---------------------------------------------------------------------------
// The table's state: built on first use, so that a static initializer of
// another unit (Server.Socket) may install rows before main.

struct TMappingTables {
  // The rows in the order given; the four maps below index the same rows by number and by name.
  std::vector<TRequestMapping> Map;
  std::unordered_map<int32_t, std::string> SocketRequest2String;
  std::unordered_map<std::string, int32_t> String2SocketRequest;
  std::unordered_map<int32_t, TRequestMapping> HTTPRequest2String;
  std::unordered_map<std::string, TRequestMapping> String2HTTPRequest;
};

// No lock guards the tables, so rows are to be installed or cleared while no other thread reads
// them.
TMappingTables& Tables() {
  static TMappingTables tables;
  return tables;
}

// emplace leaves an existing entry alone and reports it, so a duplicate key raises instead of
// replacing the earlier row.
template <class Map, class Key, class Value>
void AddUnique(Map& map, const Key& key, Value value, std::string_view what) {
  if (!map.emplace(key, std::move(value)).second)
    throw Exception(fmt::format("Duplicate request {} {} in the request-mapping table", what, key));
}

// ---------------------------------------------------------------------------
// Frame helpers

std::array<char, 4> BigEndian(int32_t value) {
  // Goes through unsigned so that the shifts are plain bit moves: 258 becomes the bytes 00 01 02
  // in the last three places, after a 00.
  const auto bits = static_cast<uint32_t>(value);
  return {static_cast<char>(bits >> 24), static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
          static_cast<char>(bits)};
}

// Each byte is widened before its shift, so a high first byte does not overflow an int. FF FF FF
// FF comes back as -1, which ReceiveFrame refuses as a negative length.
int32_t FromBigEndian(const uint8_t* bytes) {
  return static_cast<int32_t>(uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
                              uint32_t{bytes[3]});
}

// The view does not own the bytes: the array must stay where it is as long as the view is used.
std::string_view View(const std::array<char, 4>& bytes) { return {bytes.data(), bytes.size()}; }

template <class... Args>
[[noreturn]] void RaiseTransferError(const char* method, fmt::format_string<Args...> format, Args&&... args) {
  throw ETransferError("TTransferBase", method, 0, TErrorSeverity::esError, format, std::forward<Args>(args)...);
}

// A new file of its own in the temporary folder: created exclusively with
// mode 0600, so no other file or link of that name is ever opened instead.
std::unique_ptr<TBufferedFileStream> NewTemporaryFile(std::string& path) {
  std::error_code ignored;
  // A failure here is dropped on purpose of the next step: if the folder is missing, the exclusive
  // open fails and raises with the path.
  std::filesystem::create_directories(Environment().TemporaryDir(), ignored);
  path = Environment().TemporaryFile();
  const int handle = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (handle < 0) {
    // Kept at once, because building the message may change errno.
    const int error = errno;
    throw EFCreateError(fmt::format("Cannot create file \"{}\". {}", path, std::strerror(error)));
  }
  ::close(handle);
  // The file exists from here on, so if the stream cannot be opened on it, it is removed before
  // the error goes on.
  try {
    return std::make_unique<TBufferedFileStream>(path, fmOpenReadWrite, kCopyBufferSize);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
}

// All bytes of the stream from position 0; the stream is left at 0.
std::string StreamBytes(TStream& stream) {
  // A negative size is treated as an empty stream.
  const int64_t size = stream.GetSize();
  std::string bytes(static_cast<std::size_t>(std::max<int64_t>(size, 0)), '\0');
  stream.SetPosition(0);
  if (size > 0) stream.ReadBuffer(bytes.data(), size);
  stream.SetPosition(0);
  return bytes;
}

std::span<const uint8_t> BytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string Quoted(std::string_view text) { return TJsonValue::String(text).ToString(); }

// The payload as a quoted Base64 text whose line breaks are escaped.
std::string Base64Value(TLargeData& item) {
  // A payload without a stream (type "none", for example) gives the empty JSON string.
  TStream* stream = item.GetStream();
  return Quoted(stream ? EncodeBase64(BytesOf(StreamBytes(*stream))) : std::string());
}

// The parsed value is thrown away; a parse error means no, and any other exception passes to the
// caller.
bool IsOneJsonValue(std::string_view text) {
  try {
    TJsonValue::Parse(text);
    return true;
  } catch (const EJsonParseError&) {
    return false;
  }
}

// Raw JSON when the bytes are one complete JSON value, so that a stored
// text can neither break the answer nor add members to it.
std::string PrettyValue(TLargeData& item) {
  // Encoded payloads are rendered as Base64 without looking at the bytes. Otherwise the bytes
  // {"a":1} go in as they are, and the bytes hello become "hello" in quotes.
  if (item.GetEncoded()) return Base64Value(item);
  TStream* stream = item.GetStream();
  if (!stream) return Quoted("");
  std::string bytes = StreamBytes(*stream);
  if (IsOneJsonValue(bytes)) return bytes;
  return Quoted(bytes);
}

}  // namespace

// ---------------------------------------------------------------------------
// TRequestMappings

void TRequestMappings::InitMappings(std::span<const TRequestMapping> rows) {
  // The new tables are built aside and moved in at the end, so a duplicate raises with the
  // installed rows untouched.
  TMappingTables tables;
  tables.Map.assign(rows.begin(), rows.end());
  for (const TRequestMapping& row : rows) {
    // Number and name must each be unique over all rows. The HTTP maps use the same keys but keep
    // the whole row.
    AddUnique(tables.SocketRequest2String, row.ID, row.Name, "number");
    AddUnique(tables.String2SocketRequest, row.Name, row.ID, "name");
    AddUnique(tables.HTTPRequest2String, row.ID, row, "number");
    AddUnique(tables.String2HTTPRequest, row.Name, row, "name");
  }
  Tables() = std::move(tables);
}

void TRequestMappings::ClearMappings() { Tables() = TMappingTables(); }

// This and the following accessors return references into the one shared object: a later
// InitMappings or ClearMappings changes what a holder sees.
const std::vector<TRequestMapping>& TRequestMappings::Map() { return Tables().Map; }

const std::unordered_map<int32_t, std::string>& TRequestMappings::SocketRequest2String() {
  return Tables().SocketRequest2String;
}

const std::unordered_map<std::string, int32_t>& TRequestMappings::String2SocketRequest() {
  return Tables().String2SocketRequest;
}

const std::unordered_map<int32_t, TRequestMapping>& TRequestMappings::HTTPRequest2String() {
  return Tables().HTTPRequest2String;
}

const std::unordered_map<std::string, TRequestMapping>& TRequestMappings::String2HTTPRequest() {
  return Tables().String2HTTPRequest;
}

// Raises for a number without a row; the returned reference is good until the tables are replaced.
const std::string& TRequestMappings::SocketRequestName(int32_t id) {
  const auto& names = Tables().SocketRequest2String;
  const auto found = names.find(id);
  if (found == names.end()) throw Exception("Unrecoginzed TSocketRequest.Request");
  return found->second;
}

// An unknown name gives -1 rather than an exception, so the caller decides what to do with it.
int32_t TRequestMappings::SocketRequestID(const std::string& name) {
  const auto& numbers = Tables().String2SocketRequest;
  const auto found = numbers.find(name);
  return found == numbers.end() ? -1 : found->second;
}

// ---------------------------------------------------------------------------
// TLargeData

TLargeData::TLargeData(TKzCollectionBase* list) : TKzCollectionItem(list) {}

// The stream is closed before the file is unlinked. Unlike ReleaseStream, this deletes a file
// marked for deletion even when the item holds no stream of its own, because it was never opened
// or was detached.
TLargeData::~TLargeData() {
  fOwnedStream.reset();
  fStream = nullptr;
  if (fFileDelete && !fFilePath.empty()) ::unlink(fFilePath.c_str());
}

void TLargeData::ReleaseStream() noexcept {
  // Noted before the reset: a file is removed here together with a stream the item owns, while a
  // borrowed stream is merely forgotten.
  const bool owned = fOwnedStream != nullptr;
  fOwnedStream.reset();
  fStream = nullptr;
  // The stream is closed before its file goes.
  if (owned && fFileDelete && !fFilePath.empty()) ::unlink(fFilePath.c_str());
}

// The old stream is released first, while fFilePath still names the old file; afterwards a
// non-empty path marks the new file for deletion with the item.
void TLargeData::Own(std::unique_ptr<TStream> stream, std::string filePath) {
  ReleaseStream();
  fOwnedStream = std::move(stream);
  fStream = fOwnedStream.get();
  fFilePath = std::move(filePath);
  fFileDelete = !fFilePath.empty();
}

// Opens or creates the stream on first use. Type "file", or no type with a declared size above
// SwitchSize, means a file; "memory", or no type with a smaller size, means memory. Any other type
// without a stream gives null, which callers must test for.
TStream* TLargeData::GetStream() {
  if (fStream) return fStream;
  const bool file = fStreamType == "file" || (fStreamType.empty() && fDeclaredSize > SwitchSize);
  if (file) {
    if (fFilePath.empty()) {
      std::string path;
      std::unique_ptr<TStream> stream = NewTemporaryFile(path);
      Own(std::move(stream), std::move(path));
    } else {
      // A file that was named beforehand is opened for reading and set directly, not through Own,
      // which would mark it for deletion.
      fOwnedStream = std::make_unique<TBufferedFileStream>(fFilePath, fmOpenRead, kCopyBufferSize);
      fStream = fOwnedStream.get();
    }
  } else if (fStreamType.empty() || fStreamType == "memory") {
    Own(std::make_unique<TMemoryStream>(), std::string());
  }
  return fStream;
}

// Does not open anything: until there is a stream, the declared size is the answer.
int64_t TLargeData::GetStreamSize() const { return fStream ? fStream->GetSize() : fDeclaredSize; }

// The item borrows the stream and will not free it. The delete flag is cleared after the release,
// which still needs its old value.
void TLargeData::SetStream(TStream* stream) {
  ReleaseStream();
  fStream = stream;
  fFileDelete = false;
}

// Ownership passes to the caller; for a borrowed stream the result is null and the item just
// forgets it. The delete flag stays, so a temporary file is still unlinked when the item dies.
std::unique_ptr<TStream> TLargeData::DetachStream() {
  fStream = nullptr;
  return std::move(fOwnedStream);
}

void TLargeData::CloseStream() { ReleaseStream(); }

// Applies the same file test as GetStream, so a path stored on an item of another type is not
// reported.
std::string TLargeData::GetFilePath() const {
  if (fStreamType == "file" || (fStreamType.empty() && fDeclaredSize > SwitchSize)) return fFilePath;
  return {};
}

// Null for an item outside a list, which the callers below test.
TLargeDataList* TLargeData::List() const { return static_cast<TLargeDataList*>(Collection()); }

// The published member is 32 bits wide, so the size is clamped: 3000000000 is announced as
// 2147483647, and a negative size as 0.
int32_t TLargeData::PublishedSize() const {
  return static_cast<int32_t>(std::clamp<int64_t>(GetStreamSize(), 0, kMaxPartLength));
}

TStream* TLargeData::PublishedData() const {
  // Only lists that carry the bytes inside the JSON text have this member;
  // a native frame that brings one anyway has it ignored.
  if (!List() || !List()->GetStoreStream()) return nullptr;
  // The published getter is const, but the stream may have to be created on this first use.
  return const_cast<TLargeData*>(this)->GetStream();
}

// The counterpart of DataStored: either the type is written and the bytes travel elsewhere, or the
// list stores the bytes as "data" and leaves the type out.
bool TLargeData::TypeStored() const { return !List() || !List()->GetStoreStream(); }

bool TLargeData::DataStored() const { return List() && List()->GetStoreStream() && fStreamType != "none"; }

const TClassInfo* TLargeData::GetClassInfo() const {
  using L = TLargeData;
  // Built once and shared by all items. The names are the JSON member names, so changing one
  // changes the format that peers exchange.
  static const TClassInfo info(nullptr,
                               {
                                   Published<L>("type", &L::GetStreamType, &L::SetStreamType).Stored(&L::TypeStored),
                                   Published<L>("size", &L::PublishedSize, &L::SetDeclaredSize),
                                   Published<L>("data", &L::PublishedData).Stored(&L::DataStored),
                                   Published<L>("encoded", &L::GetEncoded, &L::SetEncoded),
                               });
  return &info;
}

// ---------------------------------------------------------------------------
// TLargeDataList

TLargeData* TLargeDataList::Add(TStream* stream, bool encoded, bool deleteStream, std::string filePath,
                                std::string fileExt, std::string fileMime, bool serve, std::string streamType) {
  // deleteStream has two meanings: with a stream, the item takes ownership of it and the named
  // file is left alone; without one, it marks the file at filePath for deletion.
  TLargeData* item = Add();
  item->fStreamType = std::move(streamType);
  item->fEncoded = encoded;
  bool fileDelete = false;
  if (stream) {
    item->SetStream(stream);
    // SetStream has stored the pointer as borrowed; this makes the item its owner as well.
    if (deleteStream) item->fOwnedStream.reset(stream);
  } else {
    // With neither stream nor path the item stays bare, and extension, MIME type and serve flag
    // are not stored. GetStream can still create a stream for it by its type.
    if (filePath.empty()) return item;
    item->fStreamType = "file";
    fileDelete = deleteStream;
  }
  item->fFilePath = std::move(filePath);
  item->fFileExt = std::move(fileExt);
  item->fFileMime = std::move(fileMime);
  // Set after SetStream, which clears the flag.
  item->fFileDelete = fileDelete;
  item->fFileServe = serve;
  return item;
}

TLargeData* TLargeDataList::Add(bool encoded, std::string streamType) {
  TLargeData* item = Add();
  item->fEncoded = encoded;
  item->fStreamType = std::move(streamType);
  return item;
}

// An index past the end appends one item, whatever the distance: Get(5) on a list of two returns a
// new item at index 2. Loops bounded by Count therefore do not grow the list.
TLargeData* TLargeDataList::Get(int32_t index) {
  if (index >= Count()) return Add();
  return TKzCollection<TLargeData>::Get(index);
}

// Items not opened yet count with their declared size.
int64_t TLargeDataList::Size() const {
  int64_t size = 0;
  for (const TLargeData* item : *this) size += item->GetStreamSize();
  return size;
}

// ---------------------------------------------------------------------------
// TTransferBase

TTransferBase::~TTransferBase() = default;

TLargeDataList& TTransferBase::GetData() {
  if (!fData) fData = std::make_unique<TLargeDataList>(false);
  return *fData;
}

// Creates the list even though the getter is const, since the class info publishes "data" without
// a setter and a reader needs a list to fill.
TLargeDataList* TTransferBase::DataForReading() const {
  if (!fData) fData = std::make_unique<TLargeDataList>(false);
  return fData.get();
}

std::string TTransferBase::FrameJson() {
  // The walker drives the context as ObjectToString would. Option 39 leaves
  // an empty list out, but a frame whose payload list exists announces its
  // (zero) blocks by an empty "data", so that one is added after the walk.
  TJSONSerializationContext context(kJsonWriteOptions);
  TStringStream stream;
  context.Clear();
  context.Prepare(stream, this);
  context.SetSignature(TSerializationSignature{"4.0", ClassName()});
  context.WriteObject(nullptr, this);
  if (fData && fData->Count() == 0)
    context.WriteListEnd(
        context.WriteListBegin(nullptr, "data", 0, TSerializationAtributes{TSerializationAtribute::saCollection}));
  std::string json = context.WriteToString(stream, this);
  context.Clear();
  return json;
}

// The rendering adds a transactionId entry to the list it is given when the id is not 0. Send
// calls this after the frame JSON is made, so the entry does not get into that frame.
std::string TTransferBase::DiagnosticsText() { return TransferToPrettyJSON(fTID, DiagnosticsList(), fData.get()); }

// Everything that can be refused is checked before the first byte is written, so a refused frame
// leaves the connection in step. With 100 bytes of JSON and a 5-byte memory payload, 113 bytes go
// out in one write, while fSize is 105: the length prefixes are not counted.
void TTransferBase::Send() {
  if (!fConnection) throw EAssertionFailed("TCP Connection is not set");
  fSize = 0;
  const std::string json = FrameJson();
  if (static_cast<int64_t>(json.size()) > kMaxPartLength)
    RaiseTransferError("Send", "Frame JSON length {} exceeds the limit of {} bytes", json.size(), kMaxPartLength);
  std::vector<TStream*> streams;
  if (fData) {
    streams.reserve(static_cast<std::size_t>(fData->Count()));
    for (int32_t i = 0; i < fData->Count(); ++i) {
      TLargeData* item = fData->Get(i);
      // May open a file or create an empty stream, so an item that has none yet can still be sent
      // as long as its type allows one.
      TStream* stream = item->GetStream();
      if (!stream)
        RaiseTransferError("Send", "Payload {} of type \"{}\" has no stream and cannot travel in a frame", i,
                           item->GetStreamType());
      if (stream->GetSize() > kMaxPartLength)
        RaiseTransferError("Send", "Payload {} length {} exceeds the limit of {} bytes", i, stream->GetSize(),
                           kMaxPartLength);
      streams.push_back(stream);
    }
  }

  // Runs before the write lock is taken: a slow sink holds up no other writer, and one that throws
  // does so with nothing written.
  if (fDiagnostics) {
    TStringStream view(json);
    fDiagnostics->TransferSent(view, DiagnosticsName(), DiagnosticsText());
  }

  const auto lock = fConnection->LockWrites();
  // The frame goes in as few sends as it can: the JSON and every payload
  // held in memory gathered into one, so that the peer gets a small answer
  // in one segment; a payload of another stream is copied through in
  // chunks after what was gathered before it.
  std::vector<std::array<char, 4>> lengths;
  // Needed for correctness, not just speed: pieces holds views into these arrays, and a
  // reallocation would leave them dangling. One slot for the JSON and one per payload is exactly
  // what is added.
  lengths.reserve(streams.size() + 1);
  lengths.push_back(BigEndian(static_cast<int32_t>(json.size())));
  std::vector<std::string_view> pieces{View(lengths.back()), json};
  fSize = static_cast<int64_t>(json.size());
  std::vector<char> buffer;
  for (TStream* stream : streams) {
    const int64_t size = stream->GetSize();
    lengths.push_back(BigEndian(static_cast<int32_t>(size)));
    pieces.push_back(View(lengths.back()));
    // The whole stream is sent, wherever its last user left the position.
    stream->SetPosition(0);
    if (auto* memory = dynamic_cast<TMemoryStream*>(stream)) {
      // Only a view of the stream's memory, so the stream must not change until the pieces are
      // written.
      pieces.emplace_back(reinterpret_cast<const char*>(memory->Memory()), static_cast<std::size_t>(size));
    } else {
      // Flushes what was gathered, this payload's own length included, so that its bytes follow
      // directly behind it.
      fConnection->Write(pieces);
      pieces.clear();
      buffer.resize(static_cast<std::size_t>(kCopyBufferSize));
      // 70000 bytes go out as 32768, 32768 and 4464; an empty stream writes no chunk.
      for (int64_t left = size; left > 0;) {
        const int64_t chunk = std::min(left, kCopyBufferSize);
        stream->ReadBuffer(buffer.data(), chunk);
        fConnection->Write(std::string_view(buffer.data(), static_cast<std::size_t>(chunk)));
        left -= chunk;
      }
      stream->SetPosition(0);
    }
    fSize += size;
  }
  // Empty when the last payload was copied through in chunks, since everything before it has been
  // flushed.
  if (!pieces.empty()) fConnection->Write(pieces);
}

void TTransferBase::Receive(int timeoutMs, const TFrameLimits& limits) {
  if (!fConnection) throw EAssertionFailed("TCP Connection is not set");
  fSize = 0;
  fConnection->SetReadTimeout(timeoutMs);
  // Waiting for the first byte is waiting between frames: a time-out there
  // leaves the connection in step.
  uint8_t first = 0;
  // Stands outside the try block below, so a failure here does not close the connection.
  fConnection->ReadBytes(&first, 1);
  std::vector<TLargeData*> filled;
  TMemoryStream json;
  try {
    ReceiveFrame(first, limits, json, filled);
  } catch (...) {
    // A started frame cannot be resumed: the next read would begin in the middle of it. So the
    // connection is closed, and closing the payload streams also removes their temporary files.
    for (TLargeData* item : filled) item->CloseStream();
    fConnection->Close(false);
    throw;
  }
  // The frame is complete: a failing sink leaves the connection in step.
  if (fDiagnostics) {
    // The walker has read this stream, so it is rewound for the sink.
    json.SetPosition(0);
    fDiagnostics->TransferReceived(json, DiagnosticsName(), DiagnosticsText());
  }
}

void TTransferBase::ReceiveFrame(uint8_t first, const TFrameLimits& limits, TMemoryStream& json,
                                 std::vector<TLargeData*>& filled) {
  // Receive has already taken the first length byte; it goes in front of the three read here.
  std::array<uint8_t, 4> prefix{first};
  fConnection->ReadBytes(prefix.data() + 1, 3);
  const int32_t jsonLength = FromBigEndian(prefix.data());
  if (jsonLength < 0) RaiseTransferError("Receive", "Frame JSON length {} is negative", jsonLength);
  // Checked before the buffer is sized, so an announced length cannot allocate more than the
  // limit.
  if (jsonLength > limits.MaxJsonLength)
    RaiseTransferError("Receive", "Frame JSON length {} exceeds the limit of {} bytes", jsonLength,
                       limits.MaxJsonLength);
  json.SetSize(jsonLength);
  if (jsonLength > 0) fConnection->ReadBytes(json.Memory(), static_cast<std::size_t>(jsonLength));
  json.SetPosition(0);
  fSize = jsonLength;

  // As StreamToObject, with the item count checked on the parsed text before
  // the walker creates a single item.
  TJSONSerializationContext context(kJsonReadOptions);
  context.Clear();
  context.Prepare(json, this);
  context.Read(json, this);
  int32_t items = 0;
  if (context.ReadListBegin(nullptr, "data", items) && items > limits.MaxItems)
    RaiseTransferError("Receive", "Frame has {} payload items, more than the limit of {}", items, limits.MaxItems);
  TSerializationSignature signature;
  context.GetSignature(signature);
  context.ReadObject(nullptr, this);
  context.Clear();
  // Without a payload list no blocks follow the JSON.
  if (!fData) return;

  // Running total over all blocks in 64 bits. With a limit of 100 and 60 bytes read, a block of 50
  // raises at 110, before any memory or file is made for it.
  int64_t payload = 0;
  std::vector<uint8_t> buffer;
  for (int32_t i = 0; i < fData->Count(); ++i) {
    const int32_t blockLength = fConnection->ReadInt32();
    if (blockLength < 0) RaiseTransferError("Receive", "Frame payload {} length {} is negative", i, blockLength);
    if (payload + blockLength > limits.MaxPayload)
      RaiseTransferError("Receive", "Frame payload blocks reach {} bytes, more than the limit of {}",
                         payload + blockLength, limits.MaxPayload);
    payload += blockLength;
    TLargeData* item = fData->Get(i);
    // Registered before its bytes arrive, so that Receive also cleans up an item that fails
    // halfway.
    filled.push_back(item);
    if (blockLength <= TLargeData::SwitchSize) {
      auto memory = std::make_unique<TMemoryStream>();
      memory->SetSize(blockLength);
      if (blockLength > 0) fConnection->ReadBytes(memory->Memory(), static_cast<std::size_t>(blockLength));
      item->Own(std::move(memory), std::string());
    } else {
      std::string path;
      std::unique_ptr<TBufferedFileStream> file = NewTemporaryFile(path);
      // Taken before the move, which empties the pointer. The item owns the file before the
      // copying starts, so a broken read still gets it deleted.
      TBufferedFileStream& target = *file;
      item->Own(std::move(file), std::move(path));
      buffer.resize(static_cast<std::size_t>(kCopyBufferSize));
      for (int64_t left = blockLength; left > 0;) {
        const int64_t chunk = std::min(left, kCopyBufferSize);
        fConnection->ReadBytes(buffer.data(), static_cast<std::size_t>(chunk));
        target.WriteBuffer(buffer.data(), chunk);
        left -= chunk;
      }
      // Pushes the last buffered bytes into the file before the item is handed on.
      target.FlushBuffer();
    }
    item->GetStream()->SetPosition(0);
    // The bytes read supersede what the item announced.
    item->SetDeclaredSize(blockLength);
    fSize += blockLength;
  }
}

// ---------------------------------------------------------------------------
// TSocketRequest

TSocketRequest::TSocketRequest(TTcpConnection* connection, Ref<ISessionDiagnostics> diagnostics)
    : TTransferBase(connection, std::move(diagnostics)), fParams(New<TParameters>()) {
  // A request has its payload list from the start, so FrameJson announces "data" even when it is
  // empty; a response gets its list on first use.
  TTransferBase::GetData();
}

// Raises when the number has no row, as with the -1 that SetRequest stores for an unknown name.
const std::string& TSocketRequest::GetRequest() const { return TRequestMappings::SocketRequestName(fRequest); }

// No name gives 0 and an unknown one -1. Neither raises, so the rest of the frame is still read
// and the connection stays in step.
void TSocketRequest::SetRequest(const std::string& name) {
  fRequest = name.empty() ? 0 : TRequestMappings::SocketRequestID(name);
}

const TClassInfo* TSocketRequest::GetClassInfo() const {
  using R = TSocketRequest;
  // The request travels by name, not by number: the getter and setter translate through the
  // mapping table on each side.
  static const TClassInfo info(nullptr, {
                                            Published<R>("time", &R::GetTime, &R::SetTime),
                                            Published<R>("tid", &R::GetTID, &R::SetTID),
                                            Published<R>("cid", &R::GetCID, &R::SetCID),
                                            Published<R>("sid", &R::GetSID, &R::SetSID),
                                            Published<R>("app", &R::GetApp, &R::SetApp),
                                            Published<R>("request", &R::GetRequest, &R::SetRequest),
                                            Published<R>("params", &R::GetParamsRef),
                                            Published<R>("data", &R::DataForReading).Stored(&R::IsDataStored),
                                        });
  return &info;
}

// ---------------------------------------------------------------------------
// TSocketResponse

TSocketResponse::TSocketResponse(TTcpConnection* connection, Ref<ISessionDiagnostics> diagnostics)
    : TTransferBase(connection, std::move(diagnostics)), fResults(New<TParameters>()) {}

const TClassInfo* TSocketResponse::GetClassInfo() const {
  using R = TSocketResponse;
  static const TClassInfo info(nullptr, {
                                            Published<R>("tid", &R::GetTID, &R::SetTID),
                                            Published<R>("cid", &R::GetCID, &R::SetCID),
                                            Published<R>("sid", &R::GetSID, &R::SetSID),
                                            Published<R>("app", &R::GetApp, &R::SetApp),
                                            Published<R>("time", &R::GetTime, &R::SetTime),
                                            Published<R>("results", &R::GetResultsRef),
                                            Published<R>("data", &R::DataForReading).Stored(&R::IsDataStored),
                                        });
  return &info;
}

// ---------------------------------------------------------------------------
// Renderings

std::string TransferToPrettyJSON(int64_t transactionId, TParameters& list, TLargeDataList* payloads) {
  // The id is put into the caller's own list, so the loop below renders it like any other entry,
  // and it stays there afterwards.
  if (transactionId != 0) list.Add("transactionId", Variant(transactionId));
  std::string body;
  // Called before each member; writes nothing before the first one.
  const auto separate = [&body] {
    if (!body.empty()) body += ",\n";
  };
  for (int32_t i = 0; i < list.Count(); ++i) {
    TParameter* entry = list.Parameter(i);
    separate();
    body += "  " + Quoted(entry->Name()) + ": " + VariantToString(*entry->GetPValue(), kRenderingOptions);
  }
  if (payloads && payloads->Count() > 0) {
    separate();
    body += "  \"data\": ";
    // One payload stands alone as the value, several become an array, so a reader has to expect
    // both shapes.
    const bool several = payloads->Count() > 1;
    if (several) body += "[ ";
    for (int32_t i = 0; i < payloads->Count(); ++i) {
      if (i > 0) body += ",\n";
      body += PrettyValue(*payloads->Get(i));
    }
    if (several) body += " ]";
  }
  return "{\n" + body + "\n}";
}

std::string TransferToInternalJSON(int64_t transactionId, std::string_view key, TParameters& list,
                                   TLargeDataList* payloads) {
  // The serializer writes an empty list as "{}", which is no array to
  // append to.
  std::string array = list.Count() == 0 ? "[" : TrimShortRight(list.ToString(kRenderingOptions), ']');
  // The list was cut open at its closing bracket, and the payload joins it as one more entry named
  // "data". An empty list with the single payload abc gives [{ "name": "data", "value": "YWJj" }
  // and, after a line break, the closing bracket.
  if (payloads && payloads->Count() > 0) {
    // A comma is needed only when the list brought entries of its own.
    if (array != "[") array += ",";
    std::string value;
    if (payloads->Count() == 1) {
      // Payloads are Base64 here whether or not they are marked encoded, unlike in
      // TransferToPrettyJSON.
      value = Base64Value(*payloads->Get(0));
    } else {
      value = "[";
      for (int32_t i = 0; i < payloads->Count(); ++i) {
        if (i > 0) value += ", ";
        value += Base64Value(*payloads->Get(i));
      }
      value += "]";
    }
    array += "{ \"name\": \"data\", \"value\": " + value + " }\n";
  }
  // Closes the array in every case; with no entries and no payloads the result is "[ ]".
  array += " ]";
  std::string text = "{\n";
  // Written straight into the text and left out when 0; the caller's list is not changed.
  if (transactionId != 0) text += fmt::format(" \"transactionId\": {},\n", transactionId);
  text += " \"time\": " + Quoted(DateToISO8601(NowUtc())) + ",\n";
  text += " " + Quoted(key) + ": " + array + " }";
  return text;
}

}  // namespace kz
