/*
 * Moves bytes between callers and a malloc block, a file descriptor, or a descriptor behind a
 * buffer. TStream builds whole-count transfers and copies on the virtual Read, Write and Seek.
 * Memory streams pass large blocks through a thread-local spare: destroying or clearing one gives
 * its block back, and a later Reserve on the same thread may pick it up. File streams keep their
 * own position and use positioned system calls, so the kernel's file offset plays no part. The
 * buffered stream lays one run of cached bytes over that, and must flush or drop the run before it
 * works elsewhere in the file.
 */
#include "Common.Streams.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

namespace kz {

namespace {

constexpr int64_t kCopyBufferSize = 1 << 20;
// The first block of a memory stream that grows.
constexpr int64_t kMinMemoryCapacity = 256;

std::string SystemReason(int code) { return std::strerror(code); }

// Overflow and a negative sum are refused alike: base 10 with offset -11 gives -1 and raises.
// Callers assign the result after the call, so a throw leaves their position as it was.
int64_t CheckedPosition(int64_t base, int64_t offset) {
  int64_t result = 0;
  if (__builtin_add_overflow(base, offset, &result) || result < 0)
    throw EStreamError("Invalid stream position " + std::to_string(base) + " + " + std::to_string(offset));
  return result;
}

// Blocks from this size on are backed by huge pages where the system
// allows: far fewer page faults when a large stream is first written.
constexpr std::size_t kHugePagesFrom = std::size_t{4} << 20;

// Owns one malloc block and frees it at thread exit. Capacity is 0 whenever Block is null.
struct TSpare {
  void* Block = nullptr;
  std::size_t Capacity = 0;
  ~TSpare() { std::free(Block); }
};
thread_local TSpare tSpare;

}  // namespace

// The advice covers every page the block lies on, not only the huge pages
// inside it. malloc maps a large block by itself, and advice on part of a
// mapping splits it; realloc cannot move a split mapping and copies the
// block into new pages instead, faulting each of them in as a small page.
void AdviseHugePages(void* block, std::size_t size) noexcept {
  if (size < kHugePagesFrom) return;
  static const auto pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  // madvise needs a page-aligned start, so the range is rounded outward. With 4096-byte pages, a
  // block of 0x400000 bytes at 0x10010 gives 0x10000 to 0x411000. The masks rely on the page size
  // being a power of two.
  const std::uintptr_t from = start & ~(pageSize - 1);
  const std::uintptr_t to = (start + size + pageSize - 1) & ~(pageSize - 1);
  // Only a hint: a system without huge pages refuses it, and that is fine.
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// ---------------------------------------------------------------------------
// Spare blocks

void* TakeSpareBlock(std::size_t atLeast, std::size_t& capacity) noexcept {
  if (!tSpare.Block || tSpare.Capacity < atLeast) return nullptr;
  // Emptying both fields passes ownership to the caller; otherwise thread exit would free a block
  // still in use.
  capacity = std::exchange(tSpare.Capacity, 0);
  return std::exchange(tSpare.Block, nullptr);
}

// Takes ownership in every case: the block ends as the spare or is freed, so the caller must not
// touch it again. With a 1 MiB spare held, a 256 KiB block is freed, while a 4 MiB block replaces
// the spare.
void GiveSpareBlock(void* block, std::size_t capacity) noexcept {
  // A block past the limit leaves its first kSpareBlockUpTo bytes as the
  // spare: they are mapped already, and the next large buffer on the thread
  // faults in only what it needs beyond them.
  if (block && capacity > kSpareBlockUpTo && tSpare.Capacity < kSpareBlockUpTo) {
    // If the cut fails, the block is still valid at its full size; it then misses the limit test
    // below and is freed.
    if (void* cut = std::realloc(block, kSpareBlockUpTo)) {
      block = cut;
      capacity = kSpareBlockUpTo;
    }
  }
  if (block && capacity >= kSpareBlockFrom && capacity <= kSpareBlockUpTo && capacity > tSpare.Capacity) {
    // After the swap, block holds the former spare or null, and that is what the free below
    // releases.
    std::swap(block, tSpare.Block);
    tSpare.Capacity = capacity;
  }
  std::free(block);
}

// When realloc fails, the old block stays valid and with its owner. The advice comes after realloc
// because the block may have moved.
void* ResizeBlock(void* block, std::size_t capacity) {
  void* resized = std::realloc(block, capacity);
  if (!resized) throw std::bad_alloc();
  AdviseHugePages(resized, capacity);
  return resized;
}

// ---------------------------------------------------------------------------
// TStream

int64_t TStream::GetSize() {
  // The position must be read before the jump to the end, since it is the way back.
  const int64_t position = Seek(0, TSeekOrigin::soCurrent);
  const int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(position, TSeekOrigin::soBeginning);
  return size;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  // Returning early lets an empty memory stream pass its null block here.
  if (count <= 0) return;
  auto* at = static_cast<uint8_t*>(buffer);
  // Streams may hand out less than asked before their end; only a read that
  // gives nothing ends the attempt.
  while (count > 0) {
    const int64_t got = Read(at, count);
    if (got <= 0) throw EReadError("Stream read error");
    at += got;
    count -= got;
  }
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count <= 0) return;
  // One Write has to take the whole count; unlike ReadBuffer, there is no second try for the rest.
  if (Write(buffer, count) != count) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count <= 0) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  const int64_t total = count;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(count, kCopyBufferSize)));
  while (count > 0) {
    // A copy of 2.5 MiB goes over as chunks of 1, 1 and 0.5 MiB. If the source runs short, the
    // earlier chunks are already in the target when ReadBuffer raises.
    const int64_t chunk = std::min(count, kCopyBufferSize);
    source.ReadBuffer(buffer.data(), chunk);
    WriteBuffer(buffer.data(), chunk);
    count -= chunk;
  }
  return total;
}

// ---------------------------------------------------------------------------
// TMemoryStream

TMemoryStream::~TMemoryStream() { GiveSpareBlock(fData, static_cast<std::size_t>(fCapacity)); }

// Leaves fSize alone: Write and SetSize raise it afterwards, so a failed allocation leaves them
// with the old content intact. From a capacity of 256, a request for 300 gives 512 and a request
// for 1000 gives 1000, unless a larger spare is taken.
void TMemoryStream::Reserve(int64_t size) {
  if (size <= fCapacity) return;
  if (static_cast<uint64_t>(size) > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
  // Doubling keeps the copies, where the allocator must copy, to about the
  // final size in all.
  const int64_t capacity = std::max<int64_t>({size, 2 * fCapacity, kMinMemoryCapacity});
  std::size_t spareCapacity = 0;
  // Growth below 64 KiB does not touch the spare, so a small stream cannot tie up a block of up to
  // 64 MiB.
  if (static_cast<std::size_t>(capacity) >= kSpareBlockFrom) {
    if (void* spare = TakeSpareBlock(static_cast<std::size_t>(capacity), spareCapacity)) {
      if (fSize > 0) std::memcpy(spare, fData, static_cast<std::size_t>(fSize));
      std::free(fData);
      fData = static_cast<uint8_t*>(spare);
      // The spare may be larger than asked. Its real size is recorded, because the block is later
      // given back with this figure.
      fCapacity = static_cast<int64_t>(spareCapacity);
      return;
    }
  }
  fData = static_cast<uint8_t*>(ResizeBlock(fData, static_cast<std::size_t>(capacity)));
  fCapacity = capacity;
}

void TMemoryStream::Assign(const void* bytes, int64_t count) {
  // With the size at 0, a move to a spare block copies none of the old bytes, which are about to
  // be replaced. The position is not touched.
  fSize = 0;
  Reserve(count);
  if (count > 0) std::memcpy(fData, bytes, static_cast<size_t>(count));
  fSize = count;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  // A position beyond the end counts as the end, which also keeps the subtraction below positive.
  if (count <= 0 || fPosition >= fSize) return 0;
  const int64_t n = std::min(count, fSize - fPosition);
  std::memcpy(buffer, fData + fPosition, static_cast<size_t>(n));
  fPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t end = CheckedPosition(fPosition, count);
  // Overwriting inside the content needs no room. With size 4, position 6 and count 3, end is 9:
  // bytes 4 and 5 become zero, and bytes 6 to 8 come from the caller.
  if (end > fSize) {
    Reserve(end);
    // A gap between the end and the position reads as zero bytes.
    if (fPosition > fSize) std::memset(fData + fSize, 0, static_cast<size_t>(fPosition - fSize));
    fSize = end;
  }
  std::memcpy(fData + fPosition, buffer, static_cast<size_t>(count));
  fPosition = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning: fPosition = CheckedPosition(0, offset); break;
    case TSeekOrigin::soCurrent: fPosition = CheckedPosition(fPosition, offset); break;
    case TSeekOrigin::soEnd: fPosition = CheckedPosition(fSize, offset); break;
  }
  return fPosition;
}

void TMemoryStream::SetSize(int64_t size) {
  if (size < 0) throw EStreamError("Invalid stream size " + std::to_string(size));
  if (size > fSize) {
    Reserve(size);
    // Reserve leaves new bytes uninitialised, and a reused block may still hold an earlier
    // stream's data, so the grown part is cleared here.
    std::memset(fData + fSize, 0, static_cast<size_t>(size - fSize));
  }
  fSize = size;
  if (fPosition > size) fPosition = size;
}

void TMemoryStream::Clear() noexcept {
  GiveSpareBlock(fData, static_cast<std::size_t>(fCapacity));
  // The block now belongs to the spare or is freed. Keeping the pointer would give it back a
  // second time in the destructor.
  fData = nullptr;
  fSize = 0;
  fCapacity = 0;
  fPosition = 0;
}

// The capacity must be the block's real allocated size, since later writes fill up to it without
// asking the allocator.
void TMemoryStream::AdoptBlock(void* block, int64_t size, int64_t capacity) noexcept {
  GiveSpareBlock(fData, static_cast<std::size_t>(fCapacity));
  fData = static_cast<uint8_t*>(block);
  fSize = size;
  fCapacity = capacity;
  fPosition = size;
}

void TMemoryStream::SaveToStream(TStream& target) const { target.WriteBuffer(fData, fSize); }

void TMemoryStream::LoadFromStream(TStream& source) {
  // Without this, rewinding the source would move this stream's own position.
  if (&source == this) return;
  source.SetPosition(0);
  const int64_t count = source.GetSize();
  // Room is made first so that ReadBuffer can fill the block directly. If the source then fails,
  // the stream already has the new size, with its content partly replaced.
  SetSize(count);
  source.ReadBuffer(fData, count);
}

void TMemoryStream::SaveToFile(const std::string& fileName) const {
  TFileStream file(fileName, fmCreate);
  SaveToStream(file);
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
  TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(file);
}

TBytesStream::TBytesStream(std::vector<uint8_t> bytes) { Assign(bytes.data(), static_cast<int64_t>(bytes.size())); }

const std::vector<uint8_t>& TBytesStream::Bytes() const {
  fBytes.assign(Memory(), Memory() + Size());
  return fBytes;
}

TStringStream::TStringStream(std::string_view text) { Assign(text.data(), static_cast<int64_t>(text.size())); }

std::string TStringStream::ReadString(int64_t count) {
  // With size 10 and position 7, asking for 5 gives 3 bytes. A position of 12 makes the difference
  // -2, which is clamped to 0, as is a negative count.
  const int64_t n = std::clamp<int64_t>(Size() - Position(), 0, std::max<int64_t>(count, 0));
  std::string result(reinterpret_cast<const char*>(Memory()) + Position(), static_cast<size_t>(n));
  Advance(n);
  return result;
}

// ---------------------------------------------------------------------------
// TFileStream

TFileStream::TFileStream(const std::string& fileName, uint16_t mode) : fFileName(fileName) {
  // fmCreate is a pattern of eight bits, so the whole pattern is compared, not just one of its
  // bits.
  const bool create = (mode & fmCreate) == fmCreate;
  // Both branches raise, so nothing after a call to fail runs; the checks below depend on that.
  const auto fail = [&](const std::string& reason) -> void {
    if (create) throw EFCreateError("Cannot create file \"" + fileName + "\". " + reason);
    throw EFOpenError("Cannot open file \"" + fileName + "\". " + reason);
  };
  // A NUL would silently cut the name the system sees.
  if (fileName.find('\0') != std::string::npos) fail("The file name contains a NUL character");
  if (fileName.empty()) fail(SystemReason(ENOENT));

  int flags = O_CLOEXEC;
  if (create)
    flags |= O_RDWR | O_CREAT;  // truncated only once the lock is held
  else if ((mode & 3) == fmOpenWrite)
    flags |= O_WRONLY;
  else if ((mode & 3) == fmOpenReadWrite)
    flags |= O_RDWR;
  else
    flags |= O_RDONLY;

  int handle;
  // The permission bits apply when the file is created, and the process umask narrows them. A
  // signal can interrupt open, in which case it is repeated.
  do handle = ::open(fileName.c_str(), flags, 0666);
  while (handle < 0 && errno == EINTR);
  if (handle < 0) fail(SystemReason(errno));

  // Zeroed so that S_ISDIR is false when fstat itself fails, and errno is then reported. The
  // directory test is needed because open accepts a directory for reading.
  struct stat info {};
  if (::fstat(handle, &info) != 0 || S_ISDIR(info.st_mode)) {
    // The code is saved first because close may change errno. The handle is closed by hand here
    // and below, since the destructor does not run when the constructor throws.
    const int code = S_ISDIR(info.st_mode) ? EISDIR : errno;
    ::close(handle);
    fail(SystemReason(code));
  }

  const uint16_t share = mode & 0x00F0;
  const int lock = share == fmShareExclusive ? LOCK_EX : share == fmShareDenyWrite ? LOCK_SH : 0;
  if (lock != 0 && ::flock(handle, lock | LOCK_NB) != 0) {
    const int code = errno;
    ::close(handle);
    fail(code == EWOULDBLOCK ? std::string("The file is in use by another opener") : SystemReason(code));
  }
  // Truncating here rather than with O_TRUNC leaves a file that another opener has locked
  // untouched when the lock is refused.
  if (create && ::ftruncate(handle, 0) != 0) {
    const int code = errno;
    ::close(handle);
    fail(SystemReason(code));
  }
  fHandle = handle;
}

TFileStream::~TFileStream() {
  if (fHandle >= 0) ::close(fHandle);
}

// pread may return less than asked, so the loop moves on by what came. Asking for 10 bytes at
// offset 95 of a 100-byte file gives 5, then 0, and the result is 5.
int64_t TFileStream::ReadAt(int64_t offset, void* buffer, int64_t count) {
  auto* at = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fHandle, at + done, static_cast<size_t>(count - done), offset + done);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw EReadError("Cannot read file \"" + fFileName + "\". " + SystemReason(errno));
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

// A short pwrite is followed by another for the rest. If a later one fails, the bytes before it
// are already in the file.
void TFileStream::WriteAt(int64_t offset, const void* buffer, int64_t count) {
  const auto* at = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const ssize_t put = ::pwrite(fHandle, at + done, static_cast<size_t>(count - done), offset + done);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw EWriteError("Cannot write file \"" + fFileName + "\". " + SystemReason(errno));
    }
    done += put;
  }
}

// Asks the descriptor, so bytes still waiting in a derived class's buffer are not counted.
int64_t TFileStream::FileSize() {
  struct stat info {};
  if (::fstat(fHandle, &info) != 0)
    throw EStreamError("Cannot get the size of file \"" + fFileName + "\". " + SystemReason(errno));
  return static_cast<int64_t>(info.st_size);
}

int64_t TFileStream::NewPosition(int64_t base, int64_t offset) const { return CheckedPosition(base, offset); }

int64_t TFileStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t got = ReadAt(fPosition, buffer, count);
  fPosition += got;
  return got;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // Called for its check alone: a range that would overflow is refused before a byte reaches the
  // file.
  CheckedPosition(fPosition, count);
  WriteAt(fPosition, buffer, count);
  fPosition += count;
  return count;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning: fPosition = NewPosition(0, offset); break;
    case TSeekOrigin::soCurrent: fPosition = NewPosition(fPosition, offset); break;
    case TSeekOrigin::soEnd: fPosition = NewPosition(FileSize(), offset); break;
  }
  return fPosition;
}

int64_t TFileStream::GetSize() { return FileSize(); }

void TFileStream::SetSize(int64_t size) {
  if (size < 0) throw EStreamError("Invalid stream size " + std::to_string(size));
  if (::ftruncate(fHandle, size) != 0)
    throw EWriteError("Cannot resize file \"" + fFileName + "\". " + SystemReason(errno));
}

// ---------------------------------------------------------------------------
// TBufferedFileStream

TBufferedFileStream::TBufferedFileStream(const std::string& fileName, uint16_t mode, int64_t bufferSize)
    : TFileStream(fileName, mode) {
  // The vector's size serves as the buffer's capacity, while fBufferLength tells how much of it is
  // valid. A request of 0 becomes 1 byte, and the ceiling is 1 GiB.
  fBuffer.resize(static_cast<size_t>(std::clamp<int64_t>(bufferSize, 1, int64_t(1) << 30)));
}

// The flush has to happen here, because the base destructor that runs next closes the handle.
TBufferedFileStream::~TBufferedFileStream() {
  try {
    FlushBuffer();
  } catch (...) {
    // Nothing can be reported from here; see the class comment.
  }
}

// Writes the whole cached run, including bytes that were merely read. The flag is cleared after
// WriteAt returns, so a failed flush keeps the bytes for another attempt. The run stays valid for
// reading.
void TBufferedFileStream::FlushBuffer() {
  if (!fDirty) return;
  WriteAt(fBufferStart, fBuffer.data(), fBufferLength);
  fDirty = false;
}

int64_t TBufferedFileStream::Read(void* buffer, int64_t count) {
  auto* at = static_cast<uint8_t*>(buffer);
  const int64_t capacity = static_cast<int64_t>(fBuffer.size());
  int64_t done = 0;
  while (done < count) {
    if (fPosition >= fBufferStart && fPosition < fBufferStart + fBufferLength) {
      const int64_t offset = fPosition - fBufferStart;
      const int64_t n = std::min(count - done, fBufferLength - offset);
      std::memcpy(at + done, fBuffer.data() + offset, static_cast<size_t>(n));
      done += n;
      fPosition += n;
      continue;
    }
    // Changed bytes must reach the file before it is read again, or the read would miss them.
    FlushBuffer();
    // Emptied before ReadAt, so that a read that raises leaves an empty run rather than one that
    // no longer matches its start.
    fBufferLength = 0;
    // A rest at least as large as the buffer goes straight into the caller's memory. ReadAt falls
    // short just at the end of the file, so there is no second pass.
    if (count - done >= capacity) {
      const int64_t got = ReadAt(fPosition, at + done, count - done);
      done += got;
      fPosition += got;
      break;
    }
    fBufferStart = fPosition;
    fBufferLength = ReadAt(fPosition, fBuffer.data(), capacity);
    if (fBufferLength == 0) break;
  }
  return done;
}

int64_t TBufferedFileStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  CheckedPosition(fPosition, count);
  const auto* at = static_cast<const uint8_t*>(buffer);
  const int64_t capacity = static_cast<int64_t>(fBuffer.size());
  int64_t done = 0;
  while (done < count) {
    // Bytes join the buffer only where they keep it one gapless run.
    if (fPosition >= fBufferStart && fPosition <= fBufferStart + fBufferLength &&
        fPosition < fBufferStart + capacity) {
      // With a capacity of 8 and 4 bytes buffered from 0, a write of 10 at position 2 copies 6 and
      // makes the run 8 long. The other 4 go round again: the run is flushed and a new one starts
      // at 8.
      const int64_t offset = fPosition - fBufferStart;
      const int64_t n = std::min(count - done, capacity - offset);
      std::memcpy(fBuffer.data() + offset, at + done, static_cast<size_t>(n));
      // An overwrite inside the run must not shorten it, hence the maximum.
      fBufferLength = std::max(fBufferLength, offset + n);
      fDirty = true;
      done += n;
      fPosition += n;
      continue;
    }
    FlushBuffer();
    if (count - done >= capacity) {
      // The direct write may cover file bytes that the run also holds, so the run is dropped
      // rather than left to serve old values.
      fBufferLength = 0;
      WriteAt(fPosition, at + done, count - done);
      fPosition += count - done;
      break;
    }
    // An empty run at the position meets the condition at the top of the loop, so the next pass
    // can copy.
    fBufferStart = fPosition;
    fBufferLength = 0;
  }
  return count;
}

// The end must include unflushed bytes, which the base class would not see. With 100 bytes in the
// file and 40 buffered after them, offset 0 from soEnd gives 140. Moving the position does not
// flush.
int64_t TBufferedFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  if (origin == TSeekOrigin::soEnd) {
    fPosition = NewPosition(GetSize(), offset);
    return fPosition;
  }
  return TFileStream::Seek(offset, origin);
}

int64_t TBufferedFileStream::GetSize() {
  const int64_t size = FileSize();
  return fDirty ? std::max(size, fBufferStart + fBufferLength) : size;
}

void TBufferedFileStream::SetSize(int64_t size) {
  // Changed bytes flushed after a cut could grow the file again, and a run kept across it would
  // let Read serve bytes that are gone.
  FlushBuffer();
  fBufferLength = 0;
  TFileStream::SetSize(size);
}

}  // namespace kz
