// Password-protected ZIP archives with the traditional PKWARE encryption
// (three 32-bit keys, a 12-byte header per entry, general-purpose flag bit 0).
// That cipher is weak against known-plaintext attacks; it is offered only so
// that archives stay readable by every common ZIP tool. Entries are stored
// with raw deflate; archives are classic ZIP (no ZIP64: at most 65535 entries
// and 4 GiB per size or offset). TEncryptedZipFile reads and writes the
// archive through libzip; the cipher classes stand on their own for callers
// that handle an entry's bytes themselves.
//
// Objects of this unit are used by one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Streams.h"
#include "Common.System.h"

// libzip's handles, so that this header does not pull in <zip.h>.
struct zip;
struct zip_source;

namespace kz {

class EZipException : public Exception {
 public:
  using Exception::Exception;
};
class EZipPasswordException : public EZipException {
 public:
  using EZipException::EZipException;
};
// "Archive requires password!"
class EZipNoPassword : public EZipPasswordException {
 public:
  EZipNoPassword();
};
// "Invalid archive password!"
class EZipInvalidPassword : public EZipPasswordException {
 public:
  EZipInvalidPassword();
};
// "Zip: invalid stream operation!"
class EZipInvalidOperation : public EZipException {
 public:
  EZipInvalidOperation();
};
// "Zip: entry \"%s\" unpacks to more than %d bytes!"
class EZipEntryTooLarge : public EZipException {
 public:
  EZipEntryTooLarge(std::string_view entryName, uint64_t maxSize);
};

// The header fields of an entry the cipher needs.
struct TZipHeader {
  uint16_t Flag = 0;  // general-purpose flag; bit 0 = encrypted, bit 3 = data descriptor
  uint16_t ModifiedTime = 0;  // MS-DOS time
  uint32_t CRC32 = 0;         // of the uncompressed data
  uint64_t CompressedSize = 0;  // including the 12-byte encryption header
};

// The cipher state. The password is taken byte by byte as given (UTF-8).
class TCryptor {
 public:
  void InitKeys(std::string_view password);
  uint8_t EncryptByte(uint8_t plain);
  uint8_t DecryptByte(uint8_t cipher);

  void UpdateKeys(uint8_t plain);
  uint8_t CalcDecryptByte() const;
  static uint32_t UpdateCRC32(uint32_t crc, uint8_t byte);

 private:
  uint32_t fKey[3] = {};
};

// Base of the two cipher streams over an entry's data in `stream`, which the
// caller keeps alive longer than this stream. Creation with an empty password
// raises EZipNoPassword. Read, Write and every Seek other than asking for the
// current position raise EZipInvalidOperation; SetSize always does.
class TCryptStream : public TStream {
 public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t size) override;

 protected:
  TCryptStream(TStream& stream, std::string password, const TZipHeader& header);
  // Runs once the keys are set; writes or reads the encryption header.
  virtual void InitHeader() = 0;
  // The byte the encryption header ends with.
  uint8_t CheckByte() const;

  TCryptor fCryptor;
  std::string fPassword;
  TStream* fStream;  // not counted: the caller keeps it alive
  int64_t fStreamStartPos = 0;
  int64_t fStreamSize = 0;  // encrypted data after the header
  TZipHeader fZipHeader;
};

// Reading side, positioned at the start of the entry's encrypted data. Raises
// EZipInvalidPassword from the constructor when the check byte differs.
class TDecryptStream final : public TCryptStream {
 public:
  TDecryptStream(TStream& stream, std::string password, const TZipHeader& header);
  int64_t Read(void* buffer, int64_t count) override;
  // Moving back restarts the entry; moving forward decrypts what it skips.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

 private:
  void InitHeader() override;
};

// Writing side: the constructor writes the encryption header (11 bytes from
// a cryptographically secure generator and the check byte).
class TEncryptStream final : public TCryptStream {
 public:
  TEncryptStream(TStream& stream, std::string password, const TZipHeader& header);
  int64_t Write(const void* buffer, int64_t count) override;

 private:
  void InitHeader() override;
};

// A ZIP archive with a password. An empty password writes entries without
// encryption; reading an encrypted entry then raises EZipNoPassword.
class TEncryptedZipFile final : public TObject {
 public:
  explicit TEncryptedZipFile(std::string password = {});

  const std::string& GetPassword() const noexcept { return fPassword; }
  void SetPassword(std::string password) { fPassword = std::move(password); }
  static bool HasPassword(const TObject* archive) noexcept;

  // Reading: loads an existing archive and its central directory; a
  // directory entry that cannot be read refuses the whole archive.
  void OpenForReading(const std::string& fileName);
  // The same over the bytes of an archive held in memory, which the object
  // takes over; `name` stands for the archive in messages.
  void OpenBytesForReading(std::string bytes, std::string_view name);
  const std::vector<std::string>& FileNames() const noexcept { return fNames; }
  // The uncompressed bytes of the entry. An unknown name, an unsupported
  // method or a CRC mismatch raise EZipException; a wrong password raises
  // EZipInvalidPassword. An entry whose stored size exceeds `maxSize`
  // raises EZipEntryTooLarge before anything is allocated for it, and the
  // read never takes more bytes than the stored size: data that goes on
  // beyond it raises as corrupt.
  std::string Read(std::string_view entryName, uint64_t maxSize = UINT64_MAX);
  // Whether entry `index` of FileNames() is a symbolic link: an entry made
  // on Unix whose mode (the high half of its external attributes) says so.
  // Raises EZipException for an index past the end or an archive not open
  // for reading.
  bool IsSymbolicLink(size_t index) const;

  // Writing: Create creates (replaces) the file at once; Add keeps a copy of
  // the bytes (every entry stays in memory until Close) together with the
  // password set at that moment; Close deflates and encrypts every entry and
  // writes the whole archive (an archive left unclosed stays empty and is
  // unreadable). Add refuses a name already added and names or passwords
  // with a NUL byte; Close refuses an archive that would reach 4 GiB.
  void Create(const std::string& fileName);
  void Add(std::string_view entryName, std::string_view data);
  void Close();

  // Replaces `archiveFileName` with an archive of every regular file below
  // `folder`, named by its path relative to the folder with "/" separators.
  // Symbolic links are neither stored nor followed.
  static void ZipDirectoryContents(const std::string& archiveFileName, const std::string& folder,
                                   const std::string& password);

 private:
  struct TArchiveDiscard {
    void operator()(zip* archive) const noexcept;
  };
  struct TSourceFree {
    void operator()(zip_source* source) const noexcept;
  };
  void DiscardWriting() noexcept;

  std::string fPassword;
  std::string fFileName;
  std::vector<std::string> fNames;
  // Reading: the whole archive, which fReader reads in place.
  std::string fData;
  std::unique_ptr<zip, TArchiveDiscard> fReader;
  // Writing: libzip reads the entries' bytes from fPendingData (a deque, so
  // they never move) at Close and builds the archive in fArchiveBuffer, which
  // Close then copies to fOut. fWriter is declared last so that it goes
  // before what it refers to.
  std::unique_ptr<TFileStream> fOut;
  std::deque<std::string> fPendingData;
  std::unique_ptr<zip_source, TSourceFree> fArchiveBuffer;
  std::unique_ptr<zip, TArchiveDiscard> fWriter;
};

}  // namespace kz
