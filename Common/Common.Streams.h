// The stream family: the abstract TStream and the memory, byte, string, file
// and buffered file streams, with the stream error classes.
//
// Streams are plain objects owned by whoever created them (std::unique_ptr,
// or TSmartPointer<T> where ownership is shared). A stream is used by one
// thread at a time; nothing here takes a lock.
//
// Positions and sizes are signed 64-bit byte counts. A position may lie
// beyond the end: reading there gives nothing, writing there first fills the
// gap with zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Common.System.h"

namespace kz {

class EStreamError : public Exception {
 public:
  using Exception::Exception;
};
// ReadBuffer got fewer bytes than asked, or the system failed a read.
class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
// WriteBuffer wrote fewer bytes than asked, or the system failed a write.
class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFileStreamError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
// The message names the file and the system's reason.
class EFCreateError : public EFileStreamError {
 public:
  using EFileStreamError::EFileStreamError;
};
class EFOpenError : public EFileStreamError {
 public:
  using EFileStreamError::EFileStreamError;
};

// A failed file operation re-raised with the path it concerned; the message
// is that of the first error.
class EInOutError : public Exception {
 public:
  EInOutError(std::string message, std::string path) : Exception(std::move(message)), fPath(std::move(path)) {}
  const std::string& Path() const noexcept { return fPath; }

 private:
  std::string fPath;
};

enum class TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

// Large memory buffers (memory streams, the JSON text buffer) hand their
// block from malloc to a per-thread spare when they are done with it, and
// the next large buffer on the thread starts from it: memory already mapped
// is reused instead of fresh pages being faulted in, which costs more than
// writing into them. One block per thread, from kSpareBlockFrom up to
// kSpareBlockUpTo bytes; the larger is kept, and a larger block given back
// is cut to kSpareBlockUpTo.
inline constexpr std::size_t kSpareBlockFrom = std::size_t{64} << 10;
inline constexpr std::size_t kSpareBlockUpTo = std::size_t{64} << 20;
// The thread's spare when it holds at least `atLeast` bytes (its size in
// `capacity`), else nullptr.
void* TakeSpareBlock(std::size_t atLeast, std::size_t& capacity) noexcept;
// Keeps the block as the thread's spare, or frees it.
void GiveSpareBlock(void* block, std::size_t capacity) noexcept;
// Resizes a block from malloc (nullptr for a new one), asking the system to
// back a large one with huge pages; raises std::bad_alloc.
void* ResizeBlock(void* block, std::size_t capacity);
// Asks the system to back a large block from malloc (4 MiB and more) with
// huge pages; call it before the block's memory is first written.
void AdviseHugePages(void* block, std::size_t size) noexcept;

class TStream : public TObject {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // Reads up to `count` bytes at the position and advances it; returns the
  // number read, 0 at the end. A negative count reads nothing.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writes `count` bytes at the position and advances it; returns the number
  // written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Returns the new position. A resulting negative position raises
  // EStreamError and leaves the position unchanged.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

  virtual int64_t GetSize();
  // Cuts or extends the stream; the position is kept (a memory stream clamps
  // it to the new end).
  virtual void SetSize(int64_t size) = 0;

  int64_t GetPosition() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }

  // Exactly `count` bytes or EReadError "Stream read error".
  void ReadBuffer(void* buffer, int64_t count);
  // Exactly `count` bytes or EWriteError "Stream write error".
  void WriteBuffer(const void* buffer, int64_t count);

  // Copies `count` bytes from the source's position to this stream's. A count
  // of 0 (or below) copies the whole source from position 0. Returns the
  // number of bytes copied; a short source raises EReadError.
  int64_t CopyFrom(TStream& source, int64_t count);
};

// Bytes held in one contiguous block (Memory()). The block grows
// geometrically, so that a stream written piece by piece costs time linear
// in its size; it is resized in place where the allocator can (a large block
// is remapped rather than copied).
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  ~TMemoryStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return fSize; }
  void SetSize(int64_t size) override;

  // The first byte; valid until the size changes. May be null when empty.
  uint8_t* Memory() noexcept { return fData; }
  const uint8_t* Memory() const noexcept { return fData; }
  int64_t Size() const noexcept { return fSize; }
  // The position, as GetPosition answers it, for readers of Memory().
  int64_t Position() const noexcept { return fPosition; }

  // Size and position 0.
  void Clear() noexcept;
  // Takes over a block from malloc whose first `size` of `capacity` bytes
  // become the whole content, with the position at their end, as writing
  // them into an empty stream would leave it; the block is freed with the
  // stream. The former content is dropped.
  void AdoptBlock(void* block, int64_t size, int64_t capacity) noexcept;

  // Writes all bytes (whatever the position) at the target's position.
  void SaveToStream(TStream& target) const;
  // Replaces the content by the whole source from its position 0; this
  // stream's position is kept, clamped to the new size.
  void LoadFromStream(TStream& source);
  void SaveToFile(const std::string& fileName) const;
  void LoadFromFile(const std::string& fileName);

 protected:
  // Replaces the content by a copy of these bytes.
  void Assign(const void* bytes, int64_t count);
  void Advance(int64_t count) noexcept { fPosition += count; }

 private:
  // Makes room for `size` bytes in all; the bytes from fSize on are not
  // initialised.
  void Reserve(int64_t size);

  uint8_t* fData = nullptr;  // from malloc, fCapacity bytes
  int64_t fSize = 0;
  int64_t fCapacity = 0;
  int64_t fPosition = 0;
};

// A memory stream over a byte array, positioned at 0.
class TBytesStream : public TMemoryStream {
 public:
  TBytesStream() = default;
  explicit TBytesStream(std::vector<uint8_t> bytes);

  // Exactly the stream's bytes (no spare capacity at the end): a copy,
  // renewed by each call and valid until the next one.
  const std::vector<uint8_t>& Bytes() const;

 private:
  mutable std::vector<uint8_t> fBytes;
};

// A memory stream whose bytes are seen as 8-bit text (UTF-8 in this system).
class TStringStream : public TBytesStream {
 public:
  TStringStream() = default;
  explicit TStringStream(std::string_view text);

  // All bytes of the stream, whatever the position.
  std::string DataString() const {
    return std::string(reinterpret_cast<const char*>(Memory()), static_cast<std::size_t>(Size()));
  }
  // Writes the bytes of the text at the position.
  void WriteString(std::string_view text) { WriteBuffer(text.data(), static_cast<int64_t>(text.size())); }
  // Up to `count` bytes from the position.
  std::string ReadString(int64_t count);
};

// Open modes of TFileStream: one access mode, optionally or-ed with one share
// mode. fmCreate creates the file or truncates an existing one and opens it
// for reading and writing.
inline constexpr uint16_t fmOpenRead = 0x0000;
inline constexpr uint16_t fmOpenWrite = 0x0001;
inline constexpr uint16_t fmOpenReadWrite = 0x0002;
inline constexpr uint16_t fmCreate = 0xFF00;
// Share modes are advisory locks (flock) taken without waiting: they keep
// out other openers that also ask for a share mode, in this process or
// another, and an opener that conflicts fails with EFOpenError. Openers
// without a share mode are not kept out.
inline constexpr uint16_t fmShareExclusive = 0x0010;  // exclusive lock
inline constexpr uint16_t fmShareDenyWrite = 0x0020;  // shared lock
inline constexpr uint16_t fmShareDenyNone = 0x0040;   // no lock

// A file opened for the stream's lifetime. Reads and writes go straight to
// the system at the stream's own position.
class TFileStream : public TStream {
 public:
  // Raises EFCreateError (fmCreate) or EFOpenError, naming the file and the
  // reason, when the file cannot be opened; a directory is refused too.
  TFileStream(const std::string& fileName, uint16_t mode);
  ~TFileStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t size) override;

  const std::string& FileName() const noexcept { return fFileName; }
  int Handle() const noexcept { return fHandle; }

 protected:
  // Positioned transfers that leave the stream position alone. ReadAt stops
  // early only at the end of the file; both raise on system errors.
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count);
  void WriteAt(int64_t offset, const void* buffer, int64_t count);
  int64_t FileSize();
  int64_t NewPosition(int64_t base, int64_t offset) const;

  std::string fFileName;
  int fHandle = -1;
  int64_t fPosition = 0;
};

// A file stream that reads and writes through a buffer, for the many small
// transfers of the serializer. Bytes written stay in the buffer until it is
// flushed: by FlushBuffer, by a transfer or resize that needs the buffer
// elsewhere, or by the destructor. The destructor cannot report a failure, so
// a writer that must know its data reached the file calls FlushBuffer first.
class TBufferedFileStream : public TFileStream {
 public:
  static constexpr int64_t kDefaultBufferSize = 32768;

  TBufferedFileStream(const std::string& fileName, uint16_t mode, int64_t bufferSize = kDefaultBufferSize);
  ~TBufferedFileStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t size) override;

  // Writes changed buffered bytes to the file; raises EWriteError on failure.
  void FlushBuffer();

 private:
  // The buffer mirrors the file bytes [fBufferStart, fBufferStart +
  // fBufferLength), changed ones included when fDirty.
  std::vector<uint8_t> fBuffer;
  int64_t fBufferStart = 0;
  int64_t fBufferLength = 0;
  bool fDirty = false;
};

}  // namespace kz
