/*
 * Converts, compares, prints and stores values whose type is known only at run time. Scalars and
 * short texts sit inside the Variant itself, while longer texts, arrays and interfaces live behind
 * a reference count that AddRefCounted and ReleaseCounted keep in step. Conversions run through
 * TVariantAccess, which reads the stored scalar by its type code; VarAsType picks the routine by
 * target type, and the As methods call the same routines. Array writes convert the value to the
 * element type, clone a block that is shared and then store the element. Conversions that fail
 * raise an Exception, whereas V2Int and V2Bool fall back to a default.
 */
#include "Common.Variant.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>

#include "Common.Text.h"

namespace kz {

namespace {

// Wide enough for every integer kind and their products with 10000, so
// integer comparisons and range checks are exact.
using TWideInt = __int128;

[[noreturn]] void RaiseCast(TVarType from, TVarType to) {
  throw Exception(
      fmt::format("Could not convert variant of type ({}) into type ({})", VarTypeName(from), VarTypeName(to)));
}

[[noreturn]] void RaiseOverflow(TVarType from, TVarType to) {
  throw Exception(
      fmt::format("Overflow while converting variant of type ({}) into type ({})", VarTypeName(from), VarTypeName(to)));
}

[[noreturn]] void RaiseInvalidOperation() { throw Exception("Invalid variant operation"); }

[[noreturn]] void RaiseNotArray() { throw Exception("Variant is not an array"); }

[[noreturn]] void RaiseArrayIndex(int32_t index) {
  throw Exception(fmt::format("Variant array index {} out of bounds", index));
}

// The codes are compared whole, so an array of integers (varArray plus the element code) is not an
// integer here. Currency is left out although it is also stored as a signed 64-bit number, because
// its value is scaled by 10000.
bool IsSignedCode(TVarType t) noexcept {
  return t == varSmallint || t == varInteger || t == varShortInt || t == varInt64;
}
bool IsUnsignedCode(TVarType t) noexcept { return t == varByte || t == varWord || t == varUInt32 || t == varUInt64; }
bool IsIntegerCode(TVarType t) noexcept { return IsSignedCode(t) || IsUnsignedCode(t); }

// The size of one value of a base type as GetVarTypeSize counts it; texts
// have no fixed size (-1 here).
int64_t FixedSizeOf(TVarType base) noexcept {
  switch (base) {
    case varError:
      return 4;
    case varDispatch:
    case varUnknown:
      return 8;
    default:
      // VarRawElementSize answers 0 for kinds it does not know, which lets the test fall through
      // to the remaining codes. Empty and Null end up at -1 as well.
      if (const int64_t size = VarRawElementSize(base)) return size;
      return base >= 512 && base <= 518 ? 8 : -1;
  }
}

// ---- Text to number -------------------------------------------------------

// A decimal integer with an optional sign; `overflow` is set (and the
// value saturated) past 39 digits' worth.
bool ParseInteger(std::string_view text, TWideInt& value, bool& overflow) noexcept {
  text = Trim(text, kWhiteSpace);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  // A value below 2^100 (about 1.27e30) grows to at most about 1.27e31 in one more step.
  // ToCurrencyScaled can therefore multiply the result by 10000 before it looks at the overflow
  // flag and still stay within 128 bits (about 1.7e38).
  constexpr TWideInt kLimit = static_cast<TWideInt>(1) << 100;
  value = 0;
  overflow = false;
  for (char c : text) {
    // A failure here leaves the digits read so far in value: "2.5" returns false with 2 stored.
    // Callers must use value only after a true result.
    if (c < '0' || c > '9') return false;
    if (value < kLimit)
      value = value * 10 + (c - '0');
    else
      overflow = true;
  }
  if (negative) value = -value;
  return true;
}

// A decimal floating-point number ("." separator, optional exponent);
// no infinities, no NaN, nothing else around it but blanks.
bool ParseFloat(std::string_view text, double& value) noexcept {
  text = Trim(text, kWhiteSpace);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The sign was taken off above because from_chars accepts no "+". Requiring a digit or a point
  // next rejects "inf" and "nan", which from_chars would accept, and also a second sign as in
  // "--1".
  if (text.empty() || !((text.front() >= '0' && text.front() <= '9') || text.front() == '.')) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "1.5x" fails. A number outside the range of double, such
  // as "1e999", reports an error and counts as unreadable text rather than as infinity.
  if (error != std::errc() || end != text.data() + text.size()) return false;
  if (negative) value = -value;
  return true;
}

// ---- Heap blocks ----------------------------------------------------------

// Whether the releasing holder is the block's only one, so that it may free
// the block without a locked decrement: no other holder is left to copy it
// meanwhile. The acquire pairs with the releases of earlier holders.
bool SoleReference(const std::atomic<int32_t>& refs) noexcept { return refs.load(std::memory_order_acquire) == 1; }

// Text blocks of up to kLargestPooled bytes are allocated in steps of
// kPoolStep bytes, and a thread keeps up to kPooledBytes of freed ones for
// its next texts: a read makes and frees a block for each longer text of a
// record set, thousands at a time, where the C library's allocator costs
// many times a list. Under the sanitizers every block goes to the
// allocator, which checks it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPoolTextBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kPoolTextBlocks = false;
#else
constexpr bool kPoolTextBlocks = true;
#endif
#else
constexpr bool kPoolTextBlocks = true;
#endif
// kLargestPooled must stay a multiple of kPoolStep: the pool has 128 / 16 = 8 lists, and step n
// holds blocks of (n + 1) * 16 bytes. Each step must also be large enough to hold a TFree link.
constexpr std::size_t kPoolStep = 16;
constexpr std::size_t kLargestPooled = 128;
constexpr std::size_t kPooledBytes = 256 * 1024;

// The freed blocks of one thread, by size step.
class TTextBlockPool {
 public:
  TTextBlockPool() = default;
  TTextBlockPool(const TTextBlockPool&) = delete;
  TTextBlockPool& operator=(const TTextBlockPool&) = delete;
  ~TTextBlockPool();

  // Set once the thread's pool is destroyed: frees after it (destructors
  // of later thread or static objects) go to the allocator.
  static bool& Gone() noexcept {
    // A plain bool has no destructor, so it stays readable while the thread's other objects are
    // torn down, after the pool itself is gone.
    static thread_local bool gone = false;
    return gone;
  }
  static TTextBlockPool& OfThread() noexcept {
    static thread_local TTextBlockPool pool;
    return pool;
  }

  // Hands out the block freed last for this step, or null when the list is empty. The byte count
  // drops by the rounded size, the same amount that Keep added.
  void* Take(std::size_t step) noexcept {
    TFree* block = fHeads[step];
    if (!block) return nullptr;
    fHeads[step] = block->Next;
    fBytes -= (step + 1) * kPoolStep;
    return block;
  }
  // The link to the next free block is written into the freed memory itself, so keeping a block
  // allocates nothing. The limit covers all steps together: 262144 bytes hold, for example, 5461
  // blocks of 48 bytes. On false the caller still owns the memory and has to delete it.
  bool Keep(void* memory, std::size_t step) noexcept {
    const std::size_t bytes = (step + 1) * kPoolStep;
    if (fBytes + bytes > kPooledBytes) return false;
    fHeads[step] = ::new (memory) TFree{fHeads[step]};
    fBytes += bytes;
    return true;
  }

 private:
  struct TFree {
    TFree* Next;
  };
  TFree* fHeads[kLargestPooled / kPoolStep] = {};
  std::size_t fBytes = 0;
};

TTextBlockPool::~TTextBlockPool() {
  // The flag goes up before the lists are emptied, so that no later free on this thread puts a
  // block into a pool that is being destroyed.
  Gone() = true;
  for (TFree*& head : fHeads)
    while (TFree* block = head) {
      head = block->Next;
      ::operator delete(block);
    }
}

// A pooled size is always rounded up to its step, wherever the block is
// freed later: any thread's pool may hand it out again for its step.
void* AllocateTextBlock(std::size_t bytes) {
  if (!kPoolTextBlocks || bytes > kLargestPooled) return ::operator new(bytes);
  // Sizes 1 to 16 give step 0 and 113 to 128 give step 7. A text of 20 bytes needs 16 + 20 + 1 =
  // 37 bytes, hence step 2 and a 48-byte block. A size of 0 would wrap around, but the header
  // keeps every request above that.
  const std::size_t step = (bytes - 1) / kPoolStep;
  if (!TTextBlockPool::Gone())
    if (void* memory = TTextBlockPool::OfThread().Take(step)) return memory;
  return ::operator new((step + 1) * kPoolStep);
}

// The size must be the one given to AllocateTextBlock, since it alone decides which list the block
// joins. A different size could later hand out a block that is too small for its step.
void FreeTextBlock(void* memory, std::size_t bytes) noexcept {
  if (kPoolTextBlocks && bytes <= kLargestPooled && !TTextBlockPool::Gone() &&
      TTextBlockPool::OfThread().Keep(memory, (bytes - 1) / kPoolStep))
    return;
  ::operator delete(memory);
}

// An immutable text shared by the Variants that hold it. The bytes follow
// the header, ended by a zero byte for C callers.
struct TTextBlock {
  std::atomic<int32_t> Refs;
  // Length without the closing zero byte. Release computes the block's size from it, so it must
  // not change after Create.
  std::size_t Size;

  char* Data() noexcept { return reinterpret_cast<char*>(this + 1); }

  // The new block starts with a count of 1, which belongs to the caller; storing the pointer in a
  // Variant takes that reference over without another AddRef.
  static TTextBlock* Create(std::string_view text) {
    void* memory = AllocateTextBlock(sizeof(TTextBlock) + text.size() + 1);
    auto* block = ::new (memory) TTextBlock{{1}, text.size()};
    std::memcpy(block->Data(), text.data(), text.size());
    block->Data()[text.size()] = '\0';
    return block;
  }
  // Relaxed order is enough, because whoever adds a reference already holds one and the block
  // cannot vanish meanwhile.
  void AddRef() noexcept { Refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept {
    // A sole holder skips the atomic decrement. Otherwise the holder whose decrement sees 1 was
    // the last; acquire-release order makes the other holders' use of the block finish before it
    // is freed.
    if (SoleReference(Refs) || Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // Size has to be read before the destructor ends the header's life.
      const std::size_t bytes = sizeof(TTextBlock) + Size + 1;
      this->~TTextBlock();
      FreeTextBlock(this, bytes);
    }
  }
};

// A one-dimensional array: header, then the elements in one block. Shared
// between copies until one of them changes it (MutableArrayData clones).
struct TArrayBlock {
  std::atomic<int32_t> Refs;
  // Type code of one element, without the varArray bit, which FromArray adds to the Variant's own
  // code.
  TVarType ElementType;
  bool HoldsVariants;  // elements are Variant objects, else raw values
  // Index of the first element as callers count it; the element at index i is stored at position i
  // - LowBound.
  int32_t LowBound;
  std::size_t Count;
  std::size_t ElementSize;

  // Elements start at this fixed offset. The assertions after the struct check that the header
  // fits in it and that Variant elements are aligned there.
  static constexpr std::size_t kHeaderSize = 32;

  void* Data() noexcept { return reinterpret_cast<unsigned char*>(this) + kHeaderSize; }
  Variant* Elements() noexcept { return static_cast<Variant*>(Data()); }

  // Element types an array can hold, with the bytes each takes in the block.
  static std::size_t StorageSize(TVarType type, bool& holdsVariants) noexcept {
    // The flag is always set, even when the result is 0 for a type that arrays cannot hold. Texts
    // and interfaces are kept as whole Variants, so their own reference counting works inside the
    // array.
    holdsVariants = false;
    switch (type) {
      case varOleStr:
      case varString:
      case varUString:
      case varVariant:
      case varUnknown:
        holdsVariants = true;
        return sizeof(Variant);
      default: {
        const int64_t size = FixedSizeOf(type);
        return size > 0 && type != varDispatch ? static_cast<std::size_t>(size) : 0;
      }
    }
  }

  // Leaves the elements uninitialised. When HoldsVariants is set, the caller must construct all of
  // them before the block can be released, since Release runs Count destructors.
  static TArrayBlock* Allocate(TVarType type, int32_t lowBound, std::size_t count) {
    bool holdsVariants;
    const std::size_t elementSize = StorageSize(type, holdsVariants);
    if (elementSize == 0) throw Exception(fmt::format("Variant arrays cannot hold {}", VarTypeName(type)));
    // Dividing instead of multiplying keeps the check itself from overflowing.
    if (count > (std::numeric_limits<std::size_t>::max() - kHeaderSize) / elementSize)
      throw Exception("Variant array too large");
    void* memory = ::operator new(kHeaderSize + count * elementSize);
    return ::new (memory) TArrayBlock{{1}, type, holdsVariants, lowBound, count, elementSize};
  }

  // A new block with default elements (0, empty, or the empty text of the
  // element type).
  static TArrayBlock* Create(TVarType type, int32_t lowBound, std::size_t count) {
    TArrayBlock* block = Allocate(type, lowBound, count);
    if (!block->HoldsVariants) {
      std::memset(block->Data(), 0, count * block->ElementSize);
    } else {
      // One initial value is built and then copied into each slot. Placement new is needed because
      // the slots are raw memory, where an assignment would treat garbage as an old value to
      // release.
      const Variant initial = VarTypeIsStr(type) ? VarAsType(Variant(""), type) : Variant();
      for (std::size_t i = 0; i < count; ++i) ::new (block->Elements() + i) Variant(initial);
    }
    return block;
  }

  // Gives a separate block with a count of 1 and the same type and bounds, so indexes stay valid.
  // Variant elements are copied one by one to take their own references; raw ones are copied as
  // bytes.
  TArrayBlock* Clone() {
    TArrayBlock* copy = Allocate(ElementType, LowBound, Count);
    if (!HoldsVariants) {
      if (Count) std::memcpy(copy->Data(), Data(), Count * ElementSize);
    } else {
      for (std::size_t i = 0; i < Count; ++i) ::new (copy->Elements() + i) Variant(Elements()[i]);
    }
    return copy;
  }

  void AddRef() noexcept { Refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept {
    if (SoleReference(Refs) || Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // Only Variant elements have destructors to run. This must come before the header is
      // destroyed, because Count and HoldsVariants are read from it.
      if (HoldsVariants)
        for (std::size_t i = 0; i < Count; ++i) Elements()[i].~Variant();
      this->~TArrayBlock();
      ::operator delete(this);
    }
  }
};

static_assert(sizeof(TArrayBlock) <= TArrayBlock::kHeaderSize);
static_assert(TArrayBlock::kHeaderSize % alignof(Variant) == 0);

// ---- Text forms -----------------------------------------------------------

template <class T>
std::string NumberText(T value) {
  // The longest 64-bit number has 20 characters, so the buffer cannot run out. to_chars writes no
  // closing zero, hence the explicit end in the result.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// The shortest digits that read back to the same value, laid out as the
// platform's general format does: fixed notation while the decimal exponent
// lies in -5 .. precision - 1, else one digit, the rest and "E" with the
// exponent ("1E20", "-1.5E-7").
template <class T>
std::string FloatText(T value, int precision) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  char scientific[48];  // "-d.ddde-XXX"
  // Called with T itself, not widened to double, so a float gives the digits that identify it as a
  // float: 0.1f yields 1e-01 and not the longer expansion of its double value.
  const char* end = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
  char out[kDecimalLayoutSize];
  char* outEnd = LayOutDecimal(std::string_view(scientific, static_cast<std::size_t>(end - scientific)),
                               TDecimalLayout{-5, precision, false}, out);
  return std::string(out, outEnd);
}

std::string CurrencyText(int64_t scaled) {
  const bool negative = scaled < 0;
  // Negating in unsigned arithmetic also works for the lowest int64_t, whose positive counterpart
  // does not fit in a signed value.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  char out[32];
  char* o = out;
  if (negative) *o++ = '-';
  o = std::to_chars(o, out + sizeof out, magnitude / 10000).ptr;
  // Whole amounts get no decimal point. For -12500 the whole part prints as "-1", the fraction
  // 2500 gives the digits 2, 5, 0, 0, and dropping the trailing zeros leaves "-1.25". A nonzero
  // fraction ensures that the trimming loop stops.
  if (uint64_t fraction = magnitude % 10000) {
    char decimals[4];
    // Filling from the right keeps leading zeros: 10050 has the fraction 50, stored as "0050", and
    // the text becomes "1.005".
    for (int i = 3; i >= 0; --i, fraction /= 10) decimals[i] = static_cast<char>('0' + fraction % 10);
    int count = 4;
    while (decimals[count - 1] == '0') --count;
    *o++ = '.';
    o = std::copy(decimals, decimals + count, o);
  }
  return std::string(out, o);
}

// Expects a value from 0 to 99 and returns the position after the two characters, so that calls
// can be chained.
char* TwoDigits(char* o, int value) noexcept {
  *o++ = static_cast<char>('0' + value / 10);
  *o++ = static_cast<char>('0' + value % 10);
  return o;
}

std::string DateText(TDateTime value) {
  const TDateTimeParts p = DecodeDateTime(value);
  // The buffer below has room for a four-digit year only. Years outside 0 to 9999 are formatted
  // separately and come without a time of day.
  if (p.Year < 0 || p.Year > 9999) return fmt::format("{}-{:02d}-{:02d}", p.Year, p.Month, p.Day);
  char out[19];  // "yyyy-mm-dd hh:nn:ss"
  char* o = TwoDigits(TwoDigits(out, p.Year / 100), p.Year % 100);
  *o++ = '-';
  o = TwoDigits(o, p.Month);
  *o++ = '-';
  o = TwoDigits(o, p.Day);
  // A pure date prints without a time. Milliseconds are never printed, but they do count here: 5
  // ms after midnight prints as "00:00:00" after the date.
  if (p.Hour != 0 || p.Minute != 0 || p.Second != 0 || p.Millisecond != 0) {
    *o++ = ' ';
    o = TwoDigits(o, p.Hour);
    *o++ = ':';
    o = TwoDigits(o, p.Minute);
    *o++ = ':';
    o = TwoDigits(o, p.Second);
  }
  return std::string(out, o);
}

// Rounds half to even: floating values convert to integers this way
// (2.5 gives 2, 3.5 gives 4).
double RoundHalfEven(double value) noexcept {
  const double rounded = std::round(value);
  // std::round moves halves away from zero, so an exact half is rounded at half its size and
  // doubled: 2.5 becomes 1.25, then 1, then 2, and -2.5 becomes -2 likewise.
  if (std::fabs(value - std::trunc(value)) == 0.5) return 2.0 * std::round(value / 2.0);
  return rounded;
}

// Rounds half to even in integers, without the loss a double could bring. Division truncates
// toward zero and leaves a remainder with the sign of the amount: 25000 gives 2 with twice = 10000
// and stays 2, 35000 gives 3 and goes up to 4, -15000 gives -1 and goes down to -2.
TWideInt CurrencyToInteger(int64_t scaled) noexcept {
  TWideInt quotient = scaled / 10000;
  const int64_t remainder = scaled % 10000;
  const int64_t twice = remainder * 2;
  if (twice > 10000 || (twice == 10000 && (quotient % 2 != 0))) ++quotient;
  if (twice < -10000 || (twice == -10000 && (quotient % 2 != 0))) --quotient;
  return quotient;
}

// Besides the two words, any readable number counts, with zero as false: "0" is false and "-1" is
// true. On a false result value is not set.
bool TextToBoolean(std::string_view text, bool& value) noexcept {
  if (SameText(text, "True")) {
    value = true;
  } else if (SameText(text, "False")) {
    value = false;
  } else {
    double number;
    if (!ParseFloat(text, number)) return false;
    value = number != 0;
  }
  return true;
}

bool TextToDateTime(std::string_view text, TDateTime& value) noexcept {
  return ISO8601ToDate(Trim(text, kWhiteSpace), value);
}

// The identity of the object behind an interface, for comparisons.
const void* IdentityOf(IInterface* intf) noexcept {
  // One object may be reached through several interface pointers with different addresses, so the
  // pointers alone cannot tell whether it is the same. A null interface yields null, which makes
  // two null interfaces equal.
  if (auto* base = dynamic_cast<IBaseInterface*>(intf)) return base->_obj();
  return intf;
}

}  // namespace

// ---- Access to the private layout for the free functions ------------------

struct TVariantAccess {
  // None of these readers check the type code; the caller must have done so. Signed and Unsigned
  // read the full 64 bits for the narrow integer kinds too, and Signed also returns the scaled
  // amount of a Currency.
  static int64_t Signed(const Variant& v) noexcept { return v.fStorage.Scalar.I64; }
  static uint64_t Unsigned(const Variant& v) noexcept { return v.fStorage.Scalar.U64; }
  static double Double(const Variant& v) noexcept { return v.fStorage.Scalar.Double; }
  static float Single(const Variant& v) noexcept { return v.fStorage.Scalar.Single; }
  static bool Boolean(const Variant& v) noexcept { return v.fStorage.Scalar.Boolean; }
  static int32_t I32(const Variant& v) noexcept { return v.fStorage.Scalar.I32; }
  static IInterface* Interface(const Variant& v) noexcept {
    return static_cast<IInterface*>(v.fStorage.Scalar.Pointer);
  }
  static TArrayBlock* Array(const Variant& v) noexcept { return static_cast<TArrayBlock*>(v.fStorage.Scalar.Pointer); }
  static TTextBlock* Text(const Variant& v) noexcept { return static_cast<TTextBlock*>(v.fStorage.Scalar.Pointer); }

  static Variant FromArray(TVarType elementType, TArrayBlock* block) noexcept {
    Variant v;
    // Takes over the reference that the caller holds on the block, so the count is not raised.
    // Marking the slot as counted is what tells that there is a reference to give back.
    v.fStorage.Scalar = {static_cast<TVarType>(varArray | elementType), Variant::kSlotCounted, 0, 0, {0}};
    v.fStorage.Scalar.Pointer = block;
    return v;
  }
  static TArrayBlock* ArrayOf(const Variant& v) {
    if (!v.IsArray()) RaiseNotArray();
    return Array(v);
  }

  // The whole value as an exact integer, for ordinal kinds (Boolean -1/0).
  static bool ExactInteger(const Variant& v, TWideInt& value) noexcept {
    const TVarType t = v.VarType();
    if (IsSignedCode(t)) {
      value = Signed(v);
    } else if (IsUnsignedCode(t)) {
      value = Unsigned(v);
    } else if (t == varBoolean) {
      value = Boolean(v) ? -1 : 0;
    } else {
      return false;
    }
    return true;
  }

  // An integer for the target type code in [low, high]: exact from the
  // integer kinds, rounded half to even from floating kinds and texts.
  static TWideInt ToIntegerIn(const Variant& v, TVarType target, TWideInt low, TWideInt high) {
    // The source is brought either into value (exact) or into floating, which is rounded at the
    // end, and the range is checked once for both. An Empty counts as 0; Null, arrays, errors and
    // interfaces raise a cast error.
    const TVarType t = v.VarType();
    TWideInt value = 0;
    double floating = 0;
    bool isFloating = false;
    if (ExactInteger(v, value)) {
    } else if (t == varEmpty) {
      value = 0;
    } else if (t == varSingle) {
      floating = Single(v);
      isFloating = true;
    } else if (t == varDouble || t == varDate) {
      floating = Double(v);
      isFloating = true;
    } else if (t == varCurrency) {
      value = CurrencyToInteger(Signed(v));
    } else if (VarTypeIsStr(t)) {
      bool overflow;
      // Whole numbers are tried first to keep all their digits: "9007199254740993" would lose its
      // last digit in a double. A text such as "2.5" then goes through ParseFloat and rounds to 2.
      if (ParseInteger(v.TextView(), value, overflow)) {
        if (overflow) RaiseOverflow(t, target);
      } else if (ParseFloat(v.TextView(), floating)) {
        isFloating = true;
      } else {
        RaiseCast(t, target);
      }
    } else {
      RaiseCast(t, target);
    }
    if (isFloating) {
      // The check precedes the cast because casting a double that does not fit is undefined. It is
      // written as a negated "less than" so that NaN, for which every comparison is false, raises
      // too.
      const double rounded = RoundHalfEven(floating);
      // 2^100 bounds every target; beyond it (or NaN) is an overflow anyway.
      if (!(std::fabs(rounded) < 1.2676506002282294e30)) RaiseOverflow(t, target);
      value = static_cast<TWideInt>(rounded);
    }
    if (value < low || value > high) RaiseOverflow(t, target);
    return value;
  }

  template <class T>
  static T ToInteger(const Variant& v, TVarType target) {
    // The range check has already used the limits of T, so the narrowing cast loses nothing. Asked
    // for int8_t, 127 passes and 128 raises an overflow.
    return static_cast<T>(ToIntegerIn(v, target, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  }

  // Integers beyond 2^53 may be rounded to the nearest double. An Empty gives 0, a Boolean gives
  // -1 or 0, and Null raises a cast error.
  static double ToDouble(const Variant& v, TVarType target) {
    const TVarType t = v.VarType();
    TWideInt exact;
    if (ExactInteger(v, exact)) return static_cast<double>(exact);
    switch (t) {
      case varEmpty:
        return 0;
      case varSingle:
        return Single(v);
      case varDouble:
      case varDate:
        return Double(v);
      case varCurrency:
        return static_cast<double>(Signed(v)) / 10000.0;
      default:
        break;
    }
    double value;
    if (VarTypeIsStr(t) && ParseFloat(v.TextView(), value)) return value;
    RaiseCast(t, target);
  }

  static int64_t ToCurrencyScaled(const Variant& v) {
    const TVarType t = v.VarType();
    if (t == varCurrency) return Signed(v);
    constexpr TWideInt kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
    TWideInt exact;
    // Must start as false: for an integer source ParseInteger is not called and nothing else sets
    // it.
    bool overflow = false;
    if (ExactInteger(v, exact) || (VarTypeIsStr(t) && ParseInteger(v.TextView(), exact, overflow))) {
      // Whole numbers are scaled exactly: "12" becomes 120000. The rest goes through double below,
      // where "12.34567" becomes 123456.7 and rounds to 123457, that is 12.3457.
      exact *= 10000;
      if (overflow || exact < kMin || exact > kMax) RaiseOverflow(t, varCurrency);
      return static_cast<int64_t>(exact);
    }
    const double scaled = RoundHalfEven(ToDouble(v, varCurrency) * 10000.0);
    // The upper bound is exclusive because the largest int64_t has no exact double; 2^63 is the
    // first double that no longer fits. NaN fails the test and raises as well.
    if (!(scaled >= -9223372036854775808.0 && scaled < 9223372036854775808.0)) RaiseOverflow(t, varCurrency);
    return static_cast<int64_t>(scaled);
  }

  // Texts are read only as ISO 8601 dates and never as a day number, while numeric kinds are taken
  // as the date's floating value unchanged.
  static TDateTime ToDateTime(const Variant& v) {
    const TVarType t = v.VarType();
    if (VarTypeIsStr(t)) {
      TDateTime value;
      if (!TextToDateTime(v.TextView(), value)) RaiseCast(t, varDate);
      return value;
    }
    return ToDouble(v, varDate);
  }

  static bool ToBoolean(const Variant& v) {
    const TVarType t = v.VarType();
    if (t == varBoolean) return Boolean(v);
    if (VarTypeIsStr(t)) {
      bool value;
      if (!TextToBoolean(v.TextView(), value)) RaiseCast(t, varBoolean);
      return value;
    }
    return ToDouble(v, varBoolean) != 0;
  }

  // Unlike the numeric conversions this accepts Null, which gives the same empty result as Empty.
  // Arrays, errors and interfaces raise a cast error.
  static std::string ToText(const Variant& v) {
    switch (v.VarType()) {
      case varEmpty:
      case varNull:
        return {};
      case varSmallint:
      case varInteger:
      case varShortInt:
      case varInt64:
        return NumberText(Signed(v));
      case varByte:
      case varWord:
      case varUInt32:
      case varUInt64:
        return NumberText(Unsigned(v));
      case varSingle:
        return FloatText(Single(v), 7);
      case varDouble:
        return FloatText(Double(v), 15);
      case varCurrency:
        return CurrencyText(Signed(v));
      case varDate:
        return DateText(Double(v));
      case varBoolean:
        return Boolean(v) ? "True" : "False";
      case varOleStr:
      case varString:
      case varUString:
        return std::string(v.TextView());
      default:
        RaiseCast(v.VarType(), varUString);
    }
  }

  // The position counts from 0 and must already be checked against Count; GetElement does both.
  static Variant ReadElement(TArrayBlock* block, std::size_t i) {
    if (block->HoldsVariants) return block->Elements()[i];
    const unsigned char* at = static_cast<unsigned char*>(block->Data()) + i * block->ElementSize;
    // The argument serves only to name T. Copying the bytes reads the value without treating the
    // raw memory as an object of that type.
    const auto load = [at]<class T>(T) {
      T value;
      std::memcpy(&value, at, sizeof value);
      return value;
    };
    switch (block->ElementType) {
      case varSmallint:
        return Variant(load(int16_t()));
      case varInteger:
        return Variant(load(int32_t()));
      case varSingle:
        return Variant(load(float()));
      case varDouble:
        return Variant(load(double()));
      case varCurrency:
        return Variant(TCurrency{load(int64_t())});
      case varDate:
        return Variant::FromDateTime(load(double()));
      case varError:
        return Variant::Error(load(int32_t()));
      case varBoolean:
        return Variant(load(int16_t()) != 0);
      case varShortInt:
        return Variant(load(int8_t()));
      case varByte:
        return Variant(load(uint8_t()));
      case varWord:
        return Variant(load(uint16_t()));
      case varUInt32:
        return Variant(load(uint32_t()));
      case varInt64:
        return Variant(load(int64_t()));
      default:  // varUInt64, the last raw kind
        return Variant(load(uint64_t()));
    }
  }

  // `value` has already been converted to the element type.
  static void WriteElement(TArrayBlock* block, std::size_t i, const Variant& value) {
    // The block must not be shared, or the change would show in other Variants; SetElement calls
    // MutableArrayData first. The narrowing casts below lose nothing because the value already has
    // the element type.
    if (block->HoldsVariants) {
      block->Elements()[i] = value;
      return;
    }
    unsigned char* at = static_cast<unsigned char*>(block->Data()) + i * block->ElementSize;
    const auto store = [at](auto x) { std::memcpy(at, &x, sizeof x); };
    switch (block->ElementType) {
      case varSmallint:
        return store(static_cast<int16_t>(Signed(value)));
      case varInteger:
        return store(static_cast<int32_t>(Signed(value)));
      case varShortInt:
        return store(static_cast<int8_t>(Signed(value)));
      case varCurrency:
      case varInt64:
        return store(Signed(value));
      case varSingle:
        return store(Single(value));
      case varDouble:
      case varDate:
        return store(Double(value));
      case varError:
        return store(I32(value));
      case varBoolean:
        // Raw arrays hold a Boolean as a 16-bit -1 or 0, matching the two bytes in
        // VarRawElementSize; ReadElement takes any nonzero value as true.
        return store(static_cast<int16_t>(Boolean(value) ? -1 : 0));
      case varByte:
        return store(static_cast<uint8_t>(Unsigned(value)));
      case varWord:
        return store(static_cast<uint16_t>(Unsigned(value)));
      case varUInt32:
        return store(static_cast<uint32_t>(Unsigned(value)));
      default:
        return store(Unsigned(value));
    }
  }
};

// ---- Variant members ------------------------------------------------------

Variant::Variant(std::u16string_view utf16) { SetText(varUString, Utf16ToUtf8(utf16)); }

// Takes its own reference to the object. A null interface still has the type Unknown but is not
// marked as counted, since AddRefCounted and ReleaseCounted call through the pointer without a
// null test.
Variant::Variant(const Ref<IInterface>& intf) noexcept {
  fStorage.Scalar.Type = varUnknown;
  if (IInterface* p = intf.get()) {
    p->_AddRef();
    fStorage.Scalar.Slot = kSlotCounted;
    fStorage.Scalar.Pointer = p;
  } else {
    fStorage.Scalar.Pointer = nullptr;
  }
}

// Overwrites the storage without releasing what was there, so the Variant must not hold a counted
// value when this is called.
void Variant::SetText(TVarType type, std::string_view text) {
  if (text.size() <= kInlineCapacity) {
    fStorage.Inline = TInlineLayout{type, kSlotInline, static_cast<uint8_t>(text.size()), {}};
    if (!text.empty()) std::memcpy(fStorage.Inline.Text, text.data(), text.size());
  } else {
    // The block is created before the storage changes, so a failed allocation leaves the Variant
    // as it was.
    TTextBlock* block = TTextBlock::Create(text);
    fStorage.Scalar = TScalarLayout{type, kSlotCounted, 0, 0, {0}};
    fStorage.Scalar.Pointer = block;
  }
}

// Valid only for a slot marked as counted. The array bit is tested first because an array of any
// element type owns an array block; what is neither array nor interface must be a text block.
void Variant::AddRefCounted() const noexcept {
  const TVarType t = VarType();
  if (t & varArray)
    TVariantAccess::Array(*this)->AddRef();
  else if (t == varUnknown)
    TVariantAccess::Interface(*this)->_AddRef();
  else
    TVariantAccess::Text(*this)->AddRef();
}

// Mirrors AddRefCounted and needs the same order of tests. The stale pointer stays in the storage,
// so the caller has to overwrite it or let the Variant go.
void Variant::ReleaseCounted() noexcept {
  const TVarType t = VarType();
  if (t & varArray)
    TVariantAccess::Array(*this)->Release();
  else if (t == varUnknown)
    TVariantAccess::Interface(*this)->_Release();
  else
    TVariantAccess::Text(*this)->Release();
}

Variant Variant::CreateArray(TVarType elementType, int32_t lowBound, int32_t highBound) {
  // Computed in 64 bits, as the full int32_t range has more elements than an int32_t can count.
  // Bounds 1 to 0 give 0, which is a valid empty array; 1 to -1 raises.
  const int64_t count = int64_t{highBound} - lowBound + 1;
  if (count < 0) throw Exception("Variant array bounds: high bound below low bound - 1");
  return TVariantAccess::FromArray(elementType,
                                   TArrayBlock::Create(elementType, lowBound, static_cast<std::size_t>(count)));
}

Variant Variant::ByteArray(std::span<const uint8_t> bytes) {
  // Uses Allocate and not Create, since zeroing memory that is overwritten at once would be
  // wasted.
  TArrayBlock* block = TArrayBlock::Allocate(varByte, 0, bytes.size());
  if (!bytes.empty()) std::memcpy(block->Data(), bytes.data(), bytes.size());
  return TVariantAccess::FromArray(varByte, block);
}

Variant Variant::ArrayOf(std::span<const Variant> elements) {
  TArrayBlock* block = TArrayBlock::Allocate(varVariant, 0, elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) ::new (block->Elements() + i) Variant(elements[i]);
  return TVariantAccess::FromArray(varVariant, block);
}

// Null is refused, whereas Empty gives 0. Fractions round half to even, so both 2.5 and the text
// "2.5" give 2.
int32_t Variant::AsInteger() const {
  if (IsNull()) RaiseCast(varNull, varInteger);
  return TVariantAccess::ToInteger<int32_t>(*this, varInteger);
}

int64_t Variant::ConvertToInt64() const {
  if (IsNull()) RaiseCast(varNull, varInt64);
  return TVariantAccess::ToInteger<int64_t>(*this, varInt64);
}

// Negative values raise an overflow and do not wrap; that includes a Boolean true, which counts as
// -1.
uint64_t Variant::AsUInt64() const {
  if (IsNull()) RaiseCast(varNull, varUInt64);
  return TVariantAccess::ToInteger<uint64_t>(*this, varUInt64);
}

double Variant::ConvertToDouble() const {
  if (IsNull()) RaiseCast(varNull, varDouble);
  return TVariantAccess::ToDouble(*this, varDouble);
}

TCurrency Variant::AsCurrency() const {
  if (IsNull()) RaiseCast(varNull, varCurrency);
  return TCurrency{TVariantAccess::ToCurrencyScaled(*this)};
}

TDateTime Variant::AsDateTime() const {
  if (IsNull()) RaiseCast(varNull, varDate);
  return TVariantAccess::ToDateTime(*this);
}

bool Variant::AsBoolean() const {
  if (IsNull()) RaiseCast(varNull, varBoolean);
  return TVariantAccess::ToBoolean(*this);
}

std::string Variant::AsString() const { return TVariantAccess::ToText(*this); }

// The view owns nothing. For a short text it points into this Variant, for a longer one into the
// shared block, so it must not be used after the Variant is changed or destroyed.
std::string_view Variant::TextView() const {
  if (!VarTypeIsStr(VarType()) || IsArray())
    throw Exception(fmt::format("Variant of type ({}) is not a text", VarTypeName(VarType())));
  if (Slot() == kSlotInline) return {fStorage.Inline.Text, fStorage.Inline.InlineSize};
  TTextBlock* block = TVariantAccess::Text(*this);
  return {block->Data(), block->Size};
}

Ref<IInterface> Variant::AsInterface() const {
  // Empty stands for "no interface" and gives null, but Null and every other type raise a cast
  // error.
  if (IsEmpty()) return nullptr;
  if (VarType() != varUnknown) RaiseCast(VarType(), varUnknown);
  return Ref<IInterface>(TVariantAccess::Interface(*this));
}

int32_t Variant::ErrorCode() const {
  if (VarType() != varError) RaiseCast(VarType(), varError);
  return fStorage.Scalar.I32;
}

TVarType Variant::ArrayElementType() const { return TVariantAccess::ArrayOf(*this)->ElementType; }
int32_t Variant::ArrayLowBound() const { return TVariantAccess::ArrayOf(*this)->LowBound; }
int32_t Variant::ArrayHighBound() const {
  const TArrayBlock* block = TVariantAccess::ArrayOf(*this);
  // An empty array yields LowBound - 1, so a loop from low to high bound does not run.
  return static_cast<int32_t>(block->LowBound + static_cast<int64_t>(block->Count) - 1);
}
std::size_t Variant::ArrayCount() const { return TVariantAccess::ArrayOf(*this)->Count; }

const void* Variant::ArrayData() const {
  TArrayBlock* block = TVariantAccess::ArrayOf(*this);
  return block->Count ? block->Data() : nullptr;
}

// Makes the array this Variant's own before it can be written to. Call it again after the Variant
// has been copied: the copy shares the block, and writing through an older pointer would change
// both.
void* Variant::MutableArrayData() {
  TArrayBlock* block = TVariantAccess::ArrayOf(*this);
  if (block->Refs.load(std::memory_order_acquire) != 1) {
    // The clone is made before the old reference is given up, so a failed allocation leaves this
    // Variant intact.
    TArrayBlock* own = block->Clone();
    block->Release();
    fStorage.Scalar.Pointer = own;
    block = own;
  }
  return block->Count ? block->Data() : nullptr;
}

std::span<const uint8_t> Variant::ArrayBytes() const {
  TArrayBlock* block = TVariantAccess::ArrayOf(*this);
  // The exact element type is required: an array of varShortInt also has one-byte elements but is
  // refused.
  if (block->ElementType != varByte) throw Exception("Variant array is not a byte array");
  return {static_cast<const uint8_t*>(block->Data()), block->Count};
}

Variant Variant::GetElement(int32_t index) const {
  TArrayBlock* block = TVariantAccess::ArrayOf(*this);
  // The subtraction is done in 64 bits so that extreme bounds cannot overflow. In an array that
  // starts at 1, index 1 gives position 0 and index 0 gives -1, which is rejected.
  const int64_t i = int64_t{index} - block->LowBound;
  if (i < 0 || static_cast<std::size_t>(i) >= block->Count) RaiseArrayIndex(index);
  return TVariantAccess::ReadElement(block, static_cast<std::size_t>(i));
}

void Variant::SetElement(int32_t index, const Variant& value) {
  TArrayBlock* block = TVariantAccess::ArrayOf(*this);
  const int64_t i = int64_t{index} - block->LowBound;
  if (i < 0 || static_cast<std::size_t>(i) >= block->Count) RaiseArrayIndex(index);
  // Convert first: a failed conversion leaves the array untouched.
  const Variant converted = block->ElementType == varVariant ? value : VarAsType(value, block->ElementType);
  // May replace the block, so the local pointer can be stale afterwards and the write fetches the
  // block anew. The position stays right because a clone keeps the bounds. If a Variant array is
  // stored into itself, the converted copy still holds the old block, so the clone made here
  // contains that one and not itself.
  MutableArrayData();
  TVariantAccess::WriteElement(TVariantAccess::Array(*this), static_cast<std::size_t>(i), converted);
}

// ---- Free functions -------------------------------------------------------

std::string VarToStr(const Variant& v) { return TVariantAccess::ToText(v); }

// Decides what counts as "filled in": Empty, Null, an empty text and the dates NullDate and 0 do
// not, but the number 0 and a false Boolean do.
bool VarHasValue(const Variant& v) noexcept {
  const TVarType t = v.VarType();
  if (t == varEmpty || t == varNull) return false;
  if (t == varDate) {
    const double d = TVariantAccess::Double(v);
    return d != NullDate && d != 0.0;
  }
  if (VarTypeIsStr(t) && !v.IsArray()) return !v.TextView().empty();
  return true;
}

// Values without a useful text, such as interfaces, give an empty text. Arrays and error codes
// still raise from VarToStr.
std::string VarToDisplayText(const Variant& v) {
  if (!VarHasValue(v)) return {};
  const TVarType t = v.VarType();
  if (t == varUnknown || t == varDispatch || t == varObject || (t >= 512 && t <= 518)) return {};
  return VarToStr(v);
}

// Values of the same type are compared as stored and others after conversion; arrays always raise.
// Null equals Null and Empty equals Empty, but the two differ from each other and from every other
// value.
bool VarSameValue(const Variant& a, const Variant& b) {
  using A = TVariantAccess;
  const TVarType ta = a.VarType(), tb = b.VarType();
  if (a.IsArray() || b.IsArray()) RaiseInvalidOperation();
  if (ta == tb) {
    switch (ta) {
      case varEmpty:
      case varNull:
        return true;
      case varSingle:
        return A::Single(a) == A::Single(b);
      case varDouble:
      case varDate:
        return A::Double(a) == A::Double(b);
      case varBoolean:
        return A::Boolean(a) == A::Boolean(b);
      case varError:
        return A::I32(a) == A::I32(b);
      case varUnknown:
        return IdentityOf(A::Interface(a)) == IdentityOf(A::Interface(b));
      case varOleStr:
      case varString:
      case varUString:
        return a.TextView() == b.TextView();
      default:
        if (IsSignedCode(ta) || ta == varCurrency) return A::Signed(a) == A::Signed(b);
        if (IsUnsignedCode(ta)) return A::Unsigned(a) == A::Unsigned(b);
        RaiseInvalidOperation();
    }
  }
  // Comes before the check for comparable kinds, so Null against an interface is simply false and
  // does not raise.
  if (ta == varEmpty || ta == varNull || tb == varEmpty || tb == varNull) return false;
  const auto comparable = [](TVarType t) { return VarTypeIsNumeric(t) || t == varDate || VarTypeIsStr(t); };
  if (!comparable(ta) || !comparable(tb)) RaiseInvalidOperation();
  const bool textA = VarTypeIsStr(ta), textB = VarTypeIsStr(tb);
  // Two texts of different text types are compared as texts, so "10" and "10.0" differ here
  // although each of them equals the number 10.
  if (textA && textB) return a.TextView() == b.TextView();
  // A text takes the kind of the other side.
  const TVarType other = textA ? tb : ta;
  if (textA || textB) {
    const Variant& text = textA ? a : b;
    const Variant& value = textA ? b : a;
    if (other == varBoolean) return A::ToBoolean(text) == A::Boolean(value);
    if (other == varDate) return A::ToDateTime(text) == A::Double(value);
    TWideInt exactValue, exactText;
    bool overflow;
    // Integer against whole-number text is exact at any size. If the text is no plain integer, the
    // doubles below decide: "10.0" equals 10, while "abc" against a number raises a cast error.
    if (A::ExactInteger(value, exactValue) && ParseInteger(text.TextView(), exactText, overflow))
      return !overflow && exactText == exactValue;
    return A::ToDouble(text, value.VarType()) == A::ToDouble(value, value.VarType());
  }
  TWideInt x, y;
  // The wide integer keeps signed and unsigned apart: Int64 -1 and the largest UInt64 share the
  // same bits but are unequal. A Boolean true equals -1 and not 1.
  if (A::ExactInteger(a, x) && A::ExactInteger(b, y)) return x == y;
  return A::ToDouble(a, varDouble) == A::ToDouble(b, varDouble);
}

// Pairs that cannot be compared, including any array, count as different.
bool VarSameValueNoThrow(const Variant& a, const Variant& b) noexcept {
  try {
    return VarSameValue(a, b);
  } catch (...) {
    return false;
  }
}

Variant VarAsType(const Variant& v, TVarType type) {
  using A = TVariantAccess;
  const TVarType from = v.VarType();
  // The order of these tests matters: Null may turn into itself, a Variant, Empty or Null, and
  // only after those cases is it refused for every other target.
  if (from == type || type == varVariant) return v;
  if (type == varEmpty) return Variant();
  if (type == varNull) return Variant::Null();
  if (from == varNull) RaiseCast(from, type);
  switch (type) {
    case varSmallint:
      return Variant(A::ToInteger<int16_t>(v, type));
    case varInteger:
      return Variant(A::ToInteger<int32_t>(v, type));
    case varShortInt:
      return Variant(A::ToInteger<int8_t>(v, type));
    case varByte:
      return Variant(A::ToInteger<uint8_t>(v, type));
    case varWord:
      return Variant(A::ToInteger<uint16_t>(v, type));
    case varUInt32:
      return Variant(A::ToInteger<uint32_t>(v, type));
    case varInt64:
      return Variant(A::ToInteger<int64_t>(v, type));
    case varUInt64:
      return Variant(A::ToInteger<uint64_t>(v, type));
    case varSingle: {
      const double d = A::ToDouble(v, type);
      // A finite value too large for float is an overflow and must not turn silently into
      // infinity. Infinity and NaN themselves are passed on.
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) RaiseOverflow(from, type);
      return Variant(static_cast<float>(d));
    }
    case varDouble:
      return Variant(A::ToDouble(v, type));
    case varCurrency:
      return Variant(TCurrency{A::ToCurrencyScaled(v)});
    case varDate:
      return Variant::FromDateTime(A::ToDateTime(v));
    case varBoolean:
      return Variant(A::ToBoolean(v));
    case varOleStr:
      // The temporary text made by ToText lives until the end of the full expression, so the view
      // stays valid during the call. It must not be stored in a variable first.
      return Variant::WideText(VarTypeIsStr(from) ? v.TextView() : std::string_view(A::ToText(v)));
    case varString:
      return Variant::ByteText(VarTypeIsStr(from) ? v.TextView() : std::string_view(A::ToText(v)));
    case varUString:
      return VarTypeIsStr(from) ? Variant(v.TextView()) : Variant(A::ToText(v));
    case varUnknown:
      if (from == varEmpty) return Variant(Ref<IInterface>());
      break;
    case varArray | varByte:
      // Other arrays are not converted to byte arrays; they reach the cast error at the end.
      if (v.IsArray() && v.ArrayElementType() == varByte) return v;
      break;
    default:
      if ((type & varArray) && v.IsArray()) {
        // Element by element into a new array of the target element type.
        Variant result = Variant::CreateArray(type & varTypeMask, v.ArrayLowBound(), v.ArrayHighBound());
        // SetElement converts each element by calling back into VarAsType, so one element that
        // cannot be converted, such as a Null in an integer target, makes the whole conversion
        // raise. The source stays unchanged.
        for (int32_t i = v.ArrayLowBound(); i <= v.ArrayHighBound(); ++i) result.SetElement(i, v.GetElement(i));
        return result;
      }
      break;
  }
  RaiseCast(from, type);
}

std::size_t VarArrayElementCount(const Variant& v) { return v.ArrayCount(); }

// Currency counts as floating although it is stored as a scaled integer, because it can carry a
// fraction.
bool VarTypeIsFloat(TVarType type) noexcept { return type == varSingle || type == varDouble || type == varCurrency; }

// Array codes do not match in any of these tests, since the type is compared with the varArray bit
// included.
bool VarTypeIsOrdinal(TVarType type) noexcept { return type == varBoolean || IsIntegerCode(type); }

bool VarTypeIsNumeric(TVarType type) noexcept { return VarTypeIsOrdinal(type) || VarTypeIsFloat(type); }

bool VarTypeIsStr(TVarType type) noexcept { return type == varOleStr || type == varString || type == varUString; }

std::string VarTypeName(TVarType type) {
  // Indexed by type code, so the position of each entry matters; code 15 has a placeholder to keep
  // the later ones in place.
  static constexpr const char* kNames[] = {"Empty",    "Null",     "Smallint", "Integer",  "Single",   "Double",
                                           "Currency", "Date",     "OleStr",   "Dispatch", "Error",    "Boolean",
                                           "Variant",  "Unknown",  "Decimal",  "$000F",    "ShortInt", "Byte",
                                           "Word",     "Cardinal", "Int64",    "UInt64"};
  const TVarType base = type & varTypeMask;
  std::string name;
  if (base < std::size(kNames))
    name = kNames[base];
  else if (base == varObject)
    name = "Object";
  else if (base == varString)
    name = "String";
  else if (base == varUString)
    name = "UnicodeString";
  else
    name = fmt::format("${:04X}", base);
  return (type & varArray) ? "Array " + name : name;
}

int64_t GetVarTypeSize(const Variant& v) {
  const TVarType base = v.VarType() & varTypeMask;
  if (v.IsArray()) return FixedSizeOf(base) * static_cast<int64_t>(v.ArrayCount());
  // The two wide text kinds are counted as UTF-16, two bytes for each code unit, and varString by
  // its stored bytes: "abc" gives 6 for the former and 3 for the latter.
  if (base == varOleStr || base == varUString) return 2 * static_cast<int64_t>(Utf16Length(v.TextView()));
  if (base == varString) return static_cast<int64_t>(v.TextView().size());
  return FixedSizeOf(base);
}

// Never raises for a value that does not fit. Kinds not listed, among them Int64, UInt64,
// Currency, Boolean and Date, give the default even when their value would fit.
int32_t V2Int(const Variant& v, int32_t defaultValue) {
  using A = TVariantAccess;
  switch (v.VarType()) {
    case varSmallint:
    case varInteger:
    case varShortInt:
      return static_cast<int32_t>(A::Signed(v));
    case varByte:
    case varWord:
      return static_cast<int32_t>(A::Unsigned(v));
    case varUInt32:
      return A::Unsigned(v) <= INT32_MAX ? static_cast<int32_t>(A::Unsigned(v)) : defaultValue;
    case varSingle:
    case varDouble: {
      const double d = v.VarType() == varSingle ? A::Single(v) : A::Double(v);
      // The cast truncates, so 2.7 gives 2, unlike the rounding in AsInteger. The lower bound is
      // one below the minimum because -2147483648.5 still truncates to a valid value. NaN fails
      // both comparisons and gives the default.
      return d > -2147483649.0 && d < 2147483648.0 ? static_cast<int32_t>(d) : defaultValue;
    }
    case varOleStr:
    case varString:
    case varUString: {
      TWideInt value;
      bool overflow;
      // Only whole-number texts count: "2.5" gives the default. The overflow flag is read only
      // after a successful parse, which is what sets it.
      if (ParseInteger(v.TextView(), value, overflow) && !overflow && value >= INT32_MIN && value <= INT32_MAX)
        return static_cast<int32_t>(value);
      return defaultValue;
    }
    default:
      return defaultValue;
  }
}

std::string V2Str(const Variant& v) {
  // These are the kinds for which VarToDisplayText would raise, so they are sorted out first.
  if (v.IsArray() || v.VarType() == varError) return {};
  return VarToDisplayText(v);
}

// Reads Booleans and texts only; a numeric Variant gives the default, though the text "1" is true.
// "T" and "F" are the forms that Bool2V writes.
bool V2Bool(const Variant& v, bool defaultValue) {
  if (v.VarType() == varBoolean) return TVariantAccess::Boolean(v);
  if (!VarTypeIsStr(v.VarType()) || v.IsArray()) return defaultValue;
  const std::string text = VarToDisplayText(v);
  bool value;
  if (TextToBoolean(text, value)) return value;
  if (SameText(text, "T")) return true;
  if (SameText(text, "F")) return false;
  return defaultValue;
}

Variant Bool2V(bool value) { return Variant(value ? "T" : "F"); }

// Only self-contained values can be passed on. Texts, interfaces and arrays raise, which keeps
// counted references out of the record. The record starts zeroed, so the bytes a narrow value does
// not use are 0.
TVarData VariantToVarData(const Variant& v) {
  using A = TVariantAccess;
  TVarData data{};
  data.VType = v.VarType();
  switch (v.VarType()) {
    case varEmpty:
    case varNull:
      break;
    case varSmallint:
      data.VSmallInt = static_cast<int16_t>(A::Signed(v));
      break;
    case varInteger:
      data.VInteger = static_cast<int32_t>(A::Signed(v));
      break;
    case varShortInt:
      data.VShortInt = static_cast<int8_t>(A::Signed(v));
      break;
    case varInt64:
      data.VInt64 = A::Signed(v);
      break;
    case varCurrency:
      data.VCurrency = A::Signed(v);
      break;
    case varByte:
      data.VByte = static_cast<uint8_t>(A::Unsigned(v));
      break;
    case varWord:
      data.VWord = static_cast<uint16_t>(A::Unsigned(v));
      break;
    case varUInt32:
      data.VUInt32 = static_cast<uint32_t>(A::Unsigned(v));
      break;
    case varUInt64:
      data.VUInt64 = A::Unsigned(v);
      break;
    case varSingle:
      data.VSingle = A::Single(v);
      break;
    case varDouble:
      data.VDouble = A::Double(v);
      break;
    case varDate:
      data.VDate = A::Double(v);
      break;
    case varError:
      data.VError = A::I32(v);
      break;
    case varBoolean:
      // True sets all 16 bits, which is -1 as a signed number; VarDataToVariant accepts any
      // nonzero value as true.
      data.VBoolean = A::Boolean(v) ? 0xFFFF : 0;
      break;
    default:
      throw Exception(fmt::format("Variant of type ({}) cannot cross the driver interface", VarTypeName(v.VarType())));
  }
  return data;
}

// The counterpart of VariantToVarData for the same set of kinds; any other type code in the record
// raises.
Variant VarDataToVariant(const TVarData& data) {
  switch (data.VType) {
    case varEmpty:
      return Variant();
    case varNull:
      return Variant::Null();
    case varSmallint:
      return Variant(data.VSmallInt);
    case varInteger:
      return Variant(data.VInteger);
    case varShortInt:
      return Variant(data.VShortInt);
    case varInt64:
      return Variant(data.VInt64);
    case varCurrency:
      return Variant(TCurrency{data.VCurrency});
    case varByte:
      return Variant(data.VByte);
    case varWord:
      return Variant(data.VWord);
    case varUInt32:
      return Variant(data.VUInt32);
    case varUInt64:
      return Variant(data.VUInt64);
    case varSingle:
      return Variant(data.VSingle);
    case varDouble:
      return Variant(data.VDouble);
    case varDate:
      return Variant::FromDateTime(data.VDate);
    case varError:
      return Variant::Error(data.VError);
    case varBoolean:
      return Variant(data.VBoolean != 0);
    default:
      throw Exception(fmt::format("Unsupported variant type in a driver record: ${:04X}", data.VType));
  }
}

// ---- Declared in Common.Classes.h ------------------------------------------

Variant TInterfacedObject::AsVariant() { return Variant(Ref<IInterface>(static_cast<IInterface*>(this))); }

// The Variant takes its own reference, so the object is kept alive for as long as the Variant or a
// copy of it exists.
Variant TObjectImplements::AsVariant() { return Variant(Ref<IInterface>(static_cast<IInterface*>(this))); }

// A null object gives Empty, not an Unknown with a null pointer.
Variant AsVariant(TInterfacedObject* obj) { return obj ? obj->AsVariant() : Variant(); }

// A result of 0 means that the type has no entry here, a case FixedSizeOf depends on. The sizes
// must match what ReadElement and WriteElement copy for each type, or neighbouring elements would
// overlap.
int64_t VarRawElementSize(TVarType elementType) noexcept {
  switch (elementType) {
    case varShortInt:
    case varByte:
      return 1;
    case varSmallint:
    case varBoolean:
    case varWord:
      return 2;
    case varInteger:
    case varSingle:
    case varUInt32:
      return 4;
    case varDouble:
    case varCurrency:
    case varDate:
    case varInt64:
    case varUInt64:
      return 8;
    default:
      return 0;
  }
}

}  // namespace kz
