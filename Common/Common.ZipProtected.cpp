#include "Common.ZipProtected.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <system_error>

#include "Common.Resources.h"

namespace kz {

namespace {

constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr int kEncryptionHeaderSize = 12;
// What an entry's header holds as its method when it is AES-encrypted;
// libzip reports the method inside instead.
constexpr uint16_t kMethodAes = 99;
// zlib's default level, which the archives have always been written with
// (libzip's own default for deflate is the slowest level).
constexpr zip_uint32_t kDeflateLevel = 6;
constexpr zip_uint32_t kRegularFileAttributes = 0100644u << 16;
// What libzip leaves of an archive without entries is no file at all; a
// classic empty archive is its end record alone.
constexpr std::string_view kEmptyArchive("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);
constexpr const char* kCorrupt = "Zip: archive is truncated or corrupt!";
constexpr const char* kTooLarge = "Zip: entry too large for a classic ZIP archive!";

std::string CrcError(std::string_view entryName) { return fmt::format("Zip: CRC error in entry \"{}\"!", entryName); }

// libzip takes names and passwords as C strings: a NUL byte would cut them
// short without a word.
void RequireNoNul(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos)
    throw EZipException(fmt::format("Zip: {} contains a NUL character!", what));
}

[[noreturn]] void RaiseReadError(int code, std::string_view entryName) {
  switch (code) {
    case ZIP_ER_WRONGPASSWD: throw EZipInvalidPassword();
    case ZIP_ER_NOPASSWD: throw EZipNoPassword();
    case ZIP_ER_CRC: throw EZipException(CrcError(entryName));
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA: throw EZipException("Zip: compressed data is corrupt!");
    case ZIP_ER_MEMORY: throw std::bad_alloc();
    default: throw EZipException(kCorrupt);
  }
}

// Copied out of libzip's error record, which goes with the handle it
// belongs to.
struct TZipErrorCodes {
  int Zip;
  int System;
};
TZipErrorCodes CodesOf(const zip_error_t* error) { return {zip_error_code_zip(error), zip_error_code_system(error)}; }

[[noreturn]] void RaiseWriteError(TZipErrorCodes codes) {
  switch (codes.Zip) {
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA: throw EZipException("Zip: deflate failed!");
    case ZIP_ER_MEMORY: throw std::bad_alloc();
    default: {
      zip_error_t error;
      zip_error_init(&error);
      zip_error_set(&error, codes.Zip, codes.System);
      const std::string text = zip_error_strerror(&error);
      zip_error_fini(&error);
      throw EZipException(fmt::format("Zip: the archive could not be written ({})!", text));
    }
  }
}

struct TEntryClose {
  void operator()(zip_file_t* entry) const noexcept { zip_fclose(entry); }
};

}  // namespace

EZipNoPassword::EZipNoPassword() : EZipPasswordException(std::string(resZipNoPassword)) {}
EZipInvalidPassword::EZipInvalidPassword() : EZipPasswordException(std::string(resZipInvalidPassword)) {}
EZipInvalidOperation::EZipInvalidOperation() : EZipException("Zip: invalid stream operation!") {}
EZipEntryTooLarge::EZipEntryTooLarge(std::string_view entryName, uint64_t maxSize)
    : EZipException(fmt::format("Zip: entry \"{}\" unpacks to more than {} bytes!", entryName, maxSize)) {}

// ---- TCryptor

void TCryptor::InitKeys(std::string_view password) {
  fKey[0] = 0x12345678u;
  fKey[1] = 0x23456789u;
  fKey[2] = 0x34567890u;
  for (char c : password) UpdateKeys(static_cast<uint8_t>(c));
}

// One step of the CRC register without the pre- and post-inversion zlib's
// crc32 wraps around it; the keys are kept in that raw form.
uint32_t TCryptor::UpdateCRC32(uint32_t crc, uint8_t byte) {
  return static_cast<uint32_t>(crc32(~crc, &byte, 1)) ^ 0xFFFFFFFFu;
}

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

void TEncryptedZipFile::TArchiveDiscard::operator()(zip* archive) const noexcept { zip_discard(archive); }
void TEncryptedZipFile::TSourceFree::operator()(zip_source* source) const noexcept { zip_source_free(source); }

TEncryptedZipFile::TEncryptedZipFile(std::string password) : fPassword(std::move(password)) {}

bool TEncryptedZipFile::HasPassword(const TObject* archive) noexcept {
  const auto* zip = dynamic_cast<const TEncryptedZipFile*>(archive);
  return zip != nullptr && !zip->fPassword.empty();
}

void TEncryptedZipFile::OpenForReading(const std::string& fileName) {
  TMemoryStream file;
  file.LoadFromFile(fileName);
  OpenBytesForReading(std::string(reinterpret_cast<const char*>(file.Memory()), static_cast<size_t>(file.Size())),
                      fileName);
}

void TEncryptedZipFile::OpenBytesForReading(std::string bytes, std::string_view name) {
  fReader.reset();
  fData = std::move(bytes);
  fFileName = name;
  fNames.clear();
  const auto notZip = [&] { return EZipException(fmt::format("Zip: \"{}\" is not a ZIP archive!", name)); };
  // libzip takes a file too short for the end record as an empty archive.
  if (fData.size() < kEmptyArchive.size()) throw notZip();
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source, TSourceFree> source(zip_source_buffer_create(fData.data(), fData.size(), 0, &error));
  if (source) fReader.reset(zip_open_from_source(source.get(), ZIP_RDONLY, &error));
  const int code = zip_error_code_zip(&error);
  zip_error_fini(&error);
  if (!fReader) {
    if (code == ZIP_ER_NOZIP) throw notZip();
    RaiseReadError(code, {});
  }
  source.release();  // the archive owns it now
  const zip_int64_t count = zip_get_num_entries(fReader.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(fReader.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) throw EZipException(kCorrupt);
    fNames.emplace_back(name);
  }
}

std::string TEncryptedZipFile::Read(std::string_view entryName, uint64_t maxSize) {
  // The first of equal names, as libzip's own lookup does not promise.
  const auto found = std::find(fNames.begin(), fNames.end(), entryName);
  if (found == fNames.end()) throw EZipException(fmt::format("Zip: no entry \"{}\" in the archive!", entryName));
  if (!fReader) throw EZipException(kCorrupt);
  const auto index = static_cast<zip_uint64_t>(found - fNames.begin());
  zip_stat_t st;
  if (zip_stat_index(fReader.get(), index, 0, &st) != 0) throw EZipException(kCorrupt);
  const bool aes = st.encryption_method == ZIP_EM_AES_128 || st.encryption_method == ZIP_EM_AES_192 ||
                   st.encryption_method == ZIP_EM_AES_256;
  const uint16_t method = aes ? kMethodAes : st.comp_method;
  if (method != ZIP_CM_DEFLATE && method != ZIP_CM_STORE)
    throw EZipException(fmt::format("Zip: compression method {} is not supported!", method));
  const bool encrypted = st.encryption_method != ZIP_EM_NONE;
  if (encrypted) {
    if (fPassword.empty()) throw EZipNoPassword();
    RequireNoNul(fPassword, "password");
  }
  // Opening checks the password against the encryption header.
  std::unique_ptr<zip_file_t, TEntryClose> entry(
      zip_fopen_index_encrypted(fReader.get(), index, 0, encrypted ? fPassword.c_str() : nullptr));
  if (!entry) RaiseReadError(zip_error_code_zip(zip_get_error(fReader.get())), entryName);

  // A stored size the entry's bytes cannot hold must not make the reader
  // reserve that much memory: deflate expands at most 1032-fold.
  const uint64_t storedSize = st.comp_size - (encrypted ? kEncryptionHeaderSize : 0);
  const auto wrongLength = [&] {
    return EZipException(method == ZIP_CM_DEFLATE ? std::string("Zip: compressed data is corrupt!") : CrcError(entryName));
  };
  if (method == ZIP_CM_DEFLATE && st.size > storedSize * 1032 + 1024) throw EZipException(kCorrupt);
  if (method == ZIP_CM_STORE && st.size != storedSize) throw wrongLength();
  if (st.size > maxSize) throw EZipEntryTooLarge(entryName, maxSize);
  std::string out(st.size, '\0');
  uint64_t got = 0;
  // libzip checks the CRC when a read meets the end, so read until it does.
  for (;;) {
    char probe;
    const bool full = got == out.size();
    const zip_int64_t n = zip_fread(entry.get(), full ? &probe : out.data() + got, full ? 1 : out.size() - got);
    if (n < 0) {
      const int code = zip_error_code_zip(zip_file_get_error(entry.get()));
      // The CRC and length checks at the end say the data stopped short.
      if (!full && (code == ZIP_ER_CRC || code == ZIP_ER_INCONS)) throw wrongLength();
      RaiseReadError(code, entryName);
    }
    if (n == 0) break;
    if (full) throw wrongLength();
    got += static_cast<uint64_t>(n);
  }
  if (got != out.size()) throw wrongLength();
  return out;
}

bool TEncryptedZipFile::IsSymbolicLink(size_t index) const {
  if (!fReader || index >= fNames.size()) throw EZipException(kCorrupt);
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(fReader.get(), static_cast<zip_uint64_t>(index), 0, &system, &attributes) != 0)
    throw EZipException(kCorrupt);
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

void TEncryptedZipFile::DiscardWriting() noexcept {
  fWriter.reset();
  fArchiveBuffer.reset();
  fPendingData.clear();
  fOut.reset();
}

void TEncryptedZipFile::Create(const std::string& fileName) {
  DiscardWriting();
  fReader.reset();
  fData.clear();
  fOut = std::make_unique<TFileStream>(fileName, fmCreate);
  fFileName = fileName;
  fNames.clear();
  zip_error_t error;
  zip_error_init(&error);
  fArchiveBuffer.reset(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (fArchiveBuffer) fWriter.reset(zip_open_from_source(fArchiveBuffer.get(), ZIP_TRUNCATE, &error));
  const TZipErrorCodes codes = CodesOf(&error);
  zip_error_fini(&error);
  if (!fWriter) {
    DiscardWriting();
    RaiseWriteError(codes);
  }
  // The archive holds one reference and frees it at zip_close; Close still
  // reads the bytes through ours.
  zip_source_keep(fArchiveBuffer.get());
}

// libzip encrypts while it deflates, before the CRC is known, so it writes
// data descriptors and takes the check byte from the modification time.
void TEncryptedZipFile::Add(std::string_view entryName, std::string_view data) {
  if (!fWriter) throw EZipException("Zip: archive is not open for writing!");
  if (entryName.size() > 0xFFFF || data.size() >= 0xFFFFFFFFu || fNames.size() >= 0xFFFF) throw EZipException(kTooLarge);
  RequireNoNul(entryName, "entry name");
  if (!fPassword.empty()) RequireNoNul(fPassword, "password");
  zip_t* archive = fWriter.get();
  const std::string name(entryName);
  const std::string& bytes = fPendingData.emplace_back(data);
  zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
  if (source == nullptr) {
    fPendingData.pop_back();
    RaiseWriteError(CodesOf(zip_get_error(archive)));
  }
  // Names that are not UTF-8 are stored as they are, without the UTF-8 flag.
  zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0 && zip_error_code_zip(zip_get_error(archive)) == ZIP_ER_INVAL)
    index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_CP437);
  if (index < 0) {
    const TZipErrorCodes codes = CodesOf(zip_get_error(archive));
    zip_source_free(source);
    fPendingData.pop_back();
    // libzip cannot write two entries of one name.
    if (codes.Zip == ZIP_ER_EXISTS) throw EZipException(fmt::format("Zip: entry \"{}\" is already in the archive!", name));
    RaiseWriteError(codes);
  }
  const auto at = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, kRegularFileAttributes) != 0 ||
      (!fPassword.empty() && zip_file_set_encryption(archive, at, ZIP_EM_TRAD_PKWARE, fPassword.c_str()) != 0)) {
    const TZipErrorCodes codes = CodesOf(zip_get_error(archive));
    zip_delete(archive, at);
    RaiseWriteError(codes);
  }
  fNames.push_back(name);
}

void TEncryptedZipFile::Close() {
  if (!fWriter) return;
  if (zip_close(fWriter.get()) != 0) {
    const TZipErrorCodes codes = CodesOf(zip_get_error(fWriter.get()));
    DiscardWriting();
    RaiseWriteError(codes);
  }
  fWriter.release();  // zip_close freed it
  fPendingData.clear();
  zip_source_t* archive = fArchiveBuffer.get();
  if (zip_source_is_deleted(archive)) {
    fOut->WriteBuffer(kEmptyArchive.data(), static_cast<int64_t>(kEmptyArchive.size()));
  } else {
    zip_stat_t st;
    if (zip_source_stat(archive, &st) != 0 || zip_source_open(archive) != 0) {
      const TZipErrorCodes codes = CodesOf(zip_source_error(archive));
      DiscardWriting();
      RaiseWriteError(codes);
    }
    // Below 4 GiB every offset and compressed size fits in its classic field
    // (Add has bounded the rest), so libzip wrote no ZIP64 records.
    if (st.size >= 0xFFFFFFFFu) {
      zip_source_close(archive);
      DiscardWriting();
      throw EZipException(kTooLarge);
    }
    char chunk[65536];
    zip_int64_t n;
    while ((n = zip_source_read(archive, chunk, sizeof chunk)) > 0) fOut->WriteBuffer(chunk, n);
    if (n < 0) {
      const TZipErrorCodes codes = CodesOf(zip_source_error(archive));
      DiscardWriting();
      RaiseWriteError(codes);
    }
    zip_source_close(archive);
  }
  DiscardWriting();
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
