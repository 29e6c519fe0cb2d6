#include "Common.ZipProtected.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "Common.Resources.h"

namespace kz {

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndOfDirectorySignature = 0x06054b50;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8Names = 0x0800;
constexpr int kEncryptionHeaderSize = 12;

constexpr auto kCrcTable = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}();

void PutLE(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint64_t GetLE(std::string_view data, size_t at, int bytes) {
  if (at + bytes > data.size()) throw EZipException("Zip: archive is truncated or corrupt!");
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(data[at + i]);
  return value;
}

// Raw deflate (no zlib header) at the default level.
std::string Deflate(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw EZipException("Zip: deflate could not start!");
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw EZipException("Zip: deflate failed!");
  return out;
}

std::string Inflate(std::string_view data, uint64_t expectedSize) {
  z_stream z{};
  // Deflate expands at most 1032-fold: a larger stored size is a lie, and
  // must not make the reader reserve that much memory.
  if (expectedSize > uint64_t{data.size()} * 1032 + 1024) throw EZipException("Zip: archive is truncated or corrupt!");
  if (inflateInit2(&z, -15) != Z_OK) throw EZipException("Zip: inflate could not start!");
  std::string out(expectedSize, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const uint64_t produced = z.total_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END || produced != expectedSize) throw EZipException("Zip: compressed data is corrupt!");
  return out;
}

uint32_t Crc32(std::string_view data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char c : data) crc = TCryptor::UpdateCRC32(crc, static_cast<uint8_t>(c));
  return ~crc;
}

void DosDateTime(uint16_t& date, uint16_t& time) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  date = static_cast<uint16_t>(((std::max(t.tm_year, 80) - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
  time = static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
}

}  // namespace

EZipNoPassword::EZipNoPassword() : EZipPasswordException(std::string(resZipNoPassword)) {}
EZipInvalidPassword::EZipInvalidPassword() : EZipPasswordException(std::string(resZipInvalidPassword)) {}
EZipInvalidOperation::EZipInvalidOperation() : EZipException("Zip: invalid stream operation!") {}

// ---- TCryptor

void TCryptor::InitKeys(std::string_view password) {
  fKey[0] = 0x12345678u;
  fKey[1] = 0x23456789u;
  fKey[2] = 0x34567890u;
  for (char c : password) UpdateKeys(static_cast<uint8_t>(c));
}

uint32_t TCryptor::UpdateCRC32(uint32_t crc, uint8_t byte) { return kCrcTable[(crc ^ byte) & 0xFF] ^ (crc >> 8); }

void TCryptor::UpdateKeys(uint8_t plain) {
  fKey[0] = UpdateCRC32(fKey[0], plain);
  fKey[1] = (fKey[1] + (fKey[0] & 0xFF)) * 134775813u + 1;
  fKey[2] = UpdateCRC32(fKey[2], static_cast<uint8_t>(fKey[1] >> 24));
}

uint8_t TCryptor::CalcDecryptByte() const {
  const uint32_t temp = (fKey[2] | 2) & 0xFFFF;
  return static_cast<uint8_t>((temp * (temp ^ 1)) >> 8);
}

uint8_t TCryptor::EncryptByte(uint8_t plain) {
  const uint8_t cipher = plain ^ CalcDecryptByte();
  UpdateKeys(plain);
  return cipher;
}

uint8_t TCryptor::DecryptByte(uint8_t cipher) {
  const uint8_t plain = cipher ^ CalcDecryptByte();
  UpdateKeys(plain);
  return plain;
}

// ---- TCryptStream

TCryptStream::TCryptStream(TStream& stream, std::string password, const TZipHeader& header)
    : fPassword(std::move(password)), fStream(&stream), fZipHeader(header) {
  if (fPassword.empty()) throw EZipNoPassword();
  fStreamStartPos = fStream->GetPosition();
  fCryptor.InitKeys(fPassword);
}

int64_t TCryptStream::Read(void*, int64_t) { throw EZipInvalidOperation(); }
int64_t TCryptStream::Write(const void*, int64_t) { throw EZipInvalidOperation(); }
void TCryptStream::SetSize(int64_t) { throw EZipInvalidOperation(); }

int64_t TCryptStream::Seek(int64_t offset, TSeekOrigin origin) {
  if (offset == 0 && origin == TSeekOrigin::soCurrent) return fStream->GetPosition();
  throw EZipInvalidOperation();
}

// With a data descriptor the CRC is not known when the header is written, so
// writers use the high byte of the modification time instead, and so must we.
uint8_t TCryptStream::CheckByte() const {
  if (fZipHeader.Flag & kFlagDataDescriptor) return static_cast<uint8_t>(fZipHeader.ModifiedTime >> 8);
  return static_cast<uint8_t>(fZipHeader.CRC32 >> 24);
}

// ---- TDecryptStream

TDecryptStream::TDecryptStream(TStream& stream, std::string password, const TZipHeader& header)
    : TCryptStream(stream, std::move(password), header) {
  InitHeader();
}

void TDecryptStream::InitHeader() {
  if (fZipHeader.CompressedSize < kEncryptionHeaderSize) throw EZipException("Zip: archive is truncated or corrupt!");
  fStreamSize = static_cast<int64_t>(fZipHeader.CompressedSize) - kEncryptionHeaderSize;
  uint8_t header[kEncryptionHeaderSize];
  fStream->ReadBuffer(header, sizeof header);
  for (uint8_t& b : header) b = fCryptor.DecryptByte(b);
  if (header[kEncryptionHeaderSize - 1] != CheckByte()) throw EZipInvalidPassword();
}

int64_t TDecryptStream::Read(void* buffer, int64_t count) {
  const int64_t done = fStream->Read(buffer, count);
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (int64_t i = 0; i < done; ++i) bytes[i] = fCryptor.DecryptByte(bytes[i]);
  return done;
}

int64_t TDecryptStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t dataStart = fStreamStartPos + kEncryptionHeaderSize;
  const int64_t current = fStream->GetPosition() - dataStart;
  int64_t target = offset;
  if (origin == TSeekOrigin::soCurrent) target = current + offset;
  if (origin == TSeekOrigin::soEnd) target = fStreamSize + offset;
  if (target < 0) throw EZipInvalidOperation();
  int64_t at = current;
  if (target < current) {
    fStream->SetPosition(fStreamStartPos);
    fCryptor.InitKeys(fPassword);
    InitHeader();
    at = 0;
  }
  uint8_t chunk[61440];
  while (at < target) {
    const int64_t got = Read(chunk, std::min<int64_t>(sizeof chunk, target - at));
    if (got <= 0) break;
    at += got;
  }
  return fStream->GetPosition();
}

// ---- TEncryptStream

TEncryptStream::TEncryptStream(TStream& stream, std::string password, const TZipHeader& header)
    : TCryptStream(stream, std::move(password), header) {
  InitHeader();
}

void TEncryptStream::InitHeader() {
  uint8_t header[kEncryptionHeaderSize];
  if (RAND_bytes(header, kEncryptionHeaderSize - 1) != 1) throw EZipException("Zip: no random bytes for the encryption header!");
  header[kEncryptionHeaderSize - 1] = CheckByte();
  for (uint8_t& b : header) b = fCryptor.EncryptByte(b);
  fStream->WriteBuffer(header, sizeof header);
}

int64_t TEncryptStream::Write(const void* buffer, int64_t count) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  std::vector<uint8_t> chunk(static_cast<size_t>(std::clamp<int64_t>(count, 0, 65536)));
  int64_t done = 0;
  while (done < count) {
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(chunk.size()), count - done);
    for (int64_t i = 0; i < n; ++i) chunk[i] = fCryptor.EncryptByte(in[done + i]);
    fStream->WriteBuffer(chunk.data(), n);
    done += n;
  }
  return done;
}

// ---- TEncryptedZipFile

TEncryptedZipFile::TEncryptedZipFile(std::string password) : fPassword(std::move(password)) {}

bool TEncryptedZipFile::HasPassword(const TObject* archive) noexcept {
  const auto* zip = dynamic_cast<const TEncryptedZipFile*>(archive);
  return zip != nullptr && !zip->fPassword.empty();
}

void TEncryptedZipFile::OpenForReading(const std::string& fileName) {
  TMemoryStream file;
  file.LoadFromFile(fileName);
  fData.assign(reinterpret_cast<const char*>(file.Memory()), static_cast<size_t>(file.Size()));
  fFileName = fileName;
  fEntries.clear();
  fNames.clear();
  const std::string_view data = fData;
  // The end record is the last 22 bytes unless a comment (at most 65535) follows.
  size_t end = std::string_view::npos;
  if (data.size() >= 22) {
    const size_t lowest = data.size() > 22 + 65535 ? data.size() - 22 - 65535 : 0;
    for (size_t at = data.size() - 22 + 1; at-- > lowest;) {
      if (GetLE(data, at, 4) == kEndOfDirectorySignature) {
        end = at;
        break;
      }
    }
  }
  if (end == std::string_view::npos) throw EZipException(fmt::format("Zip: \"{}\" is not a ZIP archive!", fileName));
  const uint64_t count = GetLE(data, end + 10, 2);
  size_t at = GetLE(data, end + 16, 4);
  for (uint64_t i = 0; i < count; ++i) {
    if (GetLE(data, at, 4) != kCentralHeaderSignature) throw EZipException("Zip: archive is truncated or corrupt!");
    TEntry e;
    e.Header.Flag = static_cast<uint16_t>(GetLE(data, at + 8, 2));
    e.Method = static_cast<uint16_t>(GetLE(data, at + 10, 2));
    e.Header.ModifiedTime = static_cast<uint16_t>(GetLE(data, at + 12, 2));
    e.ModifiedDate = static_cast<uint16_t>(GetLE(data, at + 14, 2));
    e.Header.CRC32 = static_cast<uint32_t>(GetLE(data, at + 16, 4));
    e.Header.CompressedSize = GetLE(data, at + 20, 4);
    e.Size = GetLE(data, at + 24, 4);
    const size_t nameLength = GetLE(data, at + 28, 2);
    const size_t extraLength = GetLE(data, at + 30, 2);
    const size_t commentLength = GetLE(data, at + 32, 2);
    e.LocalHeaderOffset = GetLE(data, at + 42, 4);
    if (at + 46 + nameLength > data.size()) throw EZipException("Zip: archive is truncated or corrupt!");
    e.Name.assign(data.substr(at + 46, nameLength));
    at += 46 + nameLength + extraLength + commentLength;
    fNames.push_back(e.Name);
    fEntries.push_back(std::move(e));
  }
}

std::string TEncryptedZipFile::Read(std::string_view entryName) {
  const auto found = std::find_if(fEntries.begin(), fEntries.end(), [&](const TEntry& e) { return e.Name == entryName; });
  if (found == fEntries.end()) throw EZipException(fmt::format("Zip: no entry \"{}\" in the archive!", entryName));
  const TEntry& e = *found;
  if (e.Method != kMethodDeflate && e.Method != kMethodStored)
    throw EZipException(fmt::format("Zip: compression method {} is not supported!", e.Method));
  const std::string_view data = fData;
  if (GetLE(data, e.LocalHeaderOffset, 4) != kLocalHeaderSignature) throw EZipException("Zip: archive is truncated or corrupt!");
  const uint64_t start = e.LocalHeaderOffset + 30 + GetLE(data, e.LocalHeaderOffset + 26, 2) +
                         GetLE(data, e.LocalHeaderOffset + 28, 2);
  if (start + e.Header.CompressedSize > data.size()) throw EZipException("Zip: archive is truncated or corrupt!");
  std::string stored(data.substr(start, e.Header.CompressedSize));
  if (e.Header.Flag & kFlagEncrypted) {
    TStringStream source(stored);
    TDecryptStream plain(source, fPassword, e.Header);
    std::string decrypted(static_cast<size_t>(e.Header.CompressedSize - kEncryptionHeaderSize), '\0');
    plain.ReadBuffer(decrypted.data(), static_cast<int64_t>(decrypted.size()));
    stored = std::move(decrypted);
  }
  std::string out = e.Method == kMethodDeflate ? Inflate(stored, e.Size) : std::move(stored);
  if (out.size() != e.Size || Crc32(out) != e.Header.CRC32)
    throw EZipException(fmt::format("Zip: CRC error in entry \"{}\"!", e.Name));
  return out;
}

void TEncryptedZipFile::Create(const std::string& fileName) {
  fOut = std::make_unique<TFileStream>(fileName, fmCreate);
  fFileName = fileName;
  fEntries.clear();
  fNames.clear();
}

// The entry's data is deflated as a whole, then encrypted with the CRC known,
// so no data descriptor is needed and the check byte is the CRC's top byte.
void TEncryptedZipFile::Add(std::string_view entryName, std::string_view data) {
  if (!fOut) throw EZipException("Zip: archive is not open for writing!");
  if (entryName.size() > 0xFFFF || data.size() >= 0xFFFFFFFFu || fEntries.size() >= 0xFFFF)
    throw EZipException("Zip: entry too large for a classic ZIP archive!");
  TEntry e;
  e.Name = entryName;
  e.Method = kMethodDeflate;
  e.Size = data.size();
  e.Header.CRC32 = Crc32(data);
  DosDateTime(e.ModifiedDate, e.Header.ModifiedTime);
  if (std::any_of(e.Name.begin(), e.Name.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; }))
    e.Header.Flag |= kFlagUtf8Names;
  const std::string compressed = Deflate(data);
  TStringStream body;
  if (!fPassword.empty()) {
    e.Header.Flag |= kFlagEncrypted;
    TEncryptStream cipher(body, fPassword, e.Header);
    cipher.WriteBuffer(compressed.data(), static_cast<int64_t>(compressed.size()));
  } else {
    body.WriteString(compressed);
  }
  e.Header.CompressedSize = static_cast<uint64_t>(body.Size());
  e.LocalHeaderOffset = static_cast<uint64_t>(fOut->GetPosition());
  if (e.Header.CompressedSize >= 0xFFFFFFFFu || e.LocalHeaderOffset >= 0xFFFFFFFFu)
    throw EZipException("Zip: entry too large for a classic ZIP archive!");
  std::string local;
  PutLE(local, kLocalHeaderSignature, 4);
  PutLE(local, 20, 2);
  PutEntryFields(local, e);
  PutLE(local, 0, 2);
  local += e.Name;
  fOut->WriteBuffer(local.data(), static_cast<int64_t>(local.size()));
  fOut->WriteBuffer(body.Memory(), body.Size());
  fNames.push_back(e.Name);
  fEntries.push_back(std::move(e));
}

void TEncryptedZipFile::PutEntryFields(std::string& out, const TEntry& e) {
  PutLE(out, e.Header.Flag, 2);
  PutLE(out, e.Method, 2);
  PutLE(out, e.Header.ModifiedTime, 2);
  PutLE(out, e.ModifiedDate, 2);
  PutLE(out, e.Header.CRC32, 4);
  PutLE(out, e.Header.CompressedSize, 4);
  PutLE(out, e.Size, 4);
  PutLE(out, e.Name.size(), 2);
}

void TEncryptedZipFile::Close() {
  if (!fOut) return;
  const uint64_t directoryStart = static_cast<uint64_t>(fOut->GetPosition());
  std::string directory;
  for (const TEntry& e : fEntries) {
    PutLE(directory, kCentralHeaderSignature, 4);
    PutLE(directory, (3u << 8) | 20, 2);  // made by Unix, so the attributes below count
    PutLE(directory, 20, 2);
    PutEntryFields(directory, e);
    PutLE(directory, 0, 2);  // extra
    PutLE(directory, 0, 2);  // comment
    PutLE(directory, 0, 2);  // disk
    PutLE(directory, 0, 2);  // internal attributes
    PutLE(directory, uint64_t{0100644} << 16, 4);
    PutLE(directory, e.LocalHeaderOffset, 4);
    directory += e.Name;
  }
  PutLE(directory, kEndOfDirectorySignature, 4);
  PutLE(directory, 0, 4);
  PutLE(directory, fEntries.size(), 2);
  PutLE(directory, fEntries.size(), 2);
  PutLE(directory, directory.size() - 4 - 4 - 2 - 2, 4);
  PutLE(directory, directoryStart, 4);
  PutLE(directory, 0, 2);
  fOut->WriteBuffer(directory.data(), static_cast<int64_t>(directory.size()));
  fOut.reset();
}

void TEncryptedZipFile::ZipDirectoryContents(const std::string& archiveFileName, const std::string& folder,
                                             const std::string& password) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  fs::remove(archiveFileName, ignored);
  const fs::path root = fs::path(folder).lexically_normal();
  const fs::path archivePath = fs::absolute(archiveFileName).lexically_normal();
  std::vector<std::string> names;
  // The iterator does not descend into linked folders; linked files are
  // skipped below, so nothing outside the folder is read.
  for (const fs::directory_entry& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file() || item.is_symlink()) continue;
    if (fs::absolute(item.path()).lexically_normal() == archivePath) continue;
    names.push_back(item.path().lexically_relative(root).generic_string());
  }
  std::sort(names.begin(), names.end());
  TEncryptedZipFile zip(password);
  zip.Create(archiveFileName);
  for (const std::string& name : names) {
    TMemoryStream content;
    content.LoadFromFile((root / name).string());
    zip.Add(name, std::string_view(reinterpret_cast<const char*>(content.Memory()), static_cast<size_t>(content.Size())));
  }
  zip.Close();
}

}  // namespace kz
