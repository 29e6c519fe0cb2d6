// The tagged value of parameters, attributes, conditions and record sets,
// with the classic Variant type codes (0 empty, 1 null ... 0x2000 arrays:
// the wire forms depend on them) and its
// conversions, comparison and text form.
//
// A Variant is 16 bytes: the type code, a storage tag and an 8-byte payload.
// Scalars never allocate. Texts of up to 12 bytes live inline; longer texts
// and arrays live in immutable, reference-counted heap blocks, so copying a
// Variant never copies their contents (an array is copied when it is
// changed while shared). Interfaces hold one counted reference.
//
// Texts are UTF-8 inside for the wide (8) and Unicode (258) kinds; the byte
// text kind (256) holds raw 8-bit bytes.
//
// Thread-safety: a Variant is a value. Distinct Variants may be used on
// different threads even when they share a heap block (the counts are
// atomic); one Variant must not be changed while another thread reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Common.Classes.h"
#include "Common.DateUtils.h"
#include "Server.Storage.DataDriver.Interface.h"

namespace kz {

// The type codes (varEmpty ...) and TVarData are declared with the C driver
// interface, whose value records carry them.

// A currency amount: the value times 10000, exactly.
struct TCurrency {
  int64_t Scaled = 0;
  friend bool operator==(TCurrency, TCurrency) = default;
};

class Variant {
  template <class T>
  static constexpr bool IsCharacterType =
      std::is_same_v<T, bool> || std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
      std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

 public:
  Variant() noexcept = default;
  Variant(const Variant& other) noexcept : fStorage(other.fStorage) {
    if (Slot() == kSlotCounted) AddRefCounted();
  }
  Variant(Variant&& other) noexcept : fStorage(other.fStorage) { other.fStorage = TStorage(); }
  Variant& operator=(const Variant& other) noexcept {
    Variant(other).Swap(*this);
    return *this;
  }
  Variant& operator=(Variant&& other) noexcept {
    Variant(std::move(other)).Swap(*this);
    return *this;
  }
  ~Variant() {
    if (Slot() == kSlotCounted) ReleaseCounted();
  }

  // Integers take the code of their exact width and signedness (int8 16,
  // uint8 17, int16 2, uint16 18, int32 3, uint32 19, int64 20, uint64 21).
  // Character types are refused: they read as numbers to some and as texts
  // to others.
  template <class T>
  requires(std::is_integral_v<T> && !IsCharacterType<T>) Variant(T value)
  noexcept {
    if constexpr (std::is_signed_v<T>)
      SetSigned(kSignedCodes[Log2(sizeof(T))], static_cast<int64_t>(value));
    else
      SetUnsigned(kUnsignedCodes[Log2(sizeof(T))], static_cast<uint64_t>(value));
  }
  Variant(char) = delete;
  Variant(bool value) noexcept {
    TypeRef() = varBoolean;
    fStorage.Scalar.Boolean = value;
  }
  Variant(float value) noexcept {
    TypeRef() = varSingle;
    fStorage.Scalar.Single = value;
  }
  Variant(double value) noexcept {
    TypeRef() = varDouble;
    fStorage.Scalar.Double = value;
  }
  Variant(TCurrency value) noexcept { SetSigned(varCurrency, value.Scaled); }
  // Unicode text (258) from UTF-8.
  Variant(std::string_view utf8) { SetText(varUString, utf8); }
  Variant(const std::string& utf8) { SetText(varUString, utf8); }
  Variant(const char* utf8) { SetText(varUString, utf8 ? std::string_view(utf8) : std::string_view()); }
  Variant(std::u16string_view utf16);
  // An interface (13) holding one count; an empty reference gives an
  // interface variant without object.
  Variant(const Ref<IInterface>& intf) noexcept;
  template <class T>
  requires(std::is_convertible_v<T*, IInterface*> && !std::is_same_v<T, IInterface>) Variant(const Ref<T>& intf)
  noexcept : Variant(Ref<IInterface>(static_cast<IInterface*>(intf.get()))) {}

  static Variant Null() noexcept {
    Variant v;
    v.TypeRef() = varNull;
    return v;
  }
  static Variant FromDateTime(TDateTime value) noexcept {
    Variant v;
    v.TypeRef() = varDate;
    v.fStorage.Scalar.Double = value;
    return v;
  }
  static Variant Error(int32_t code) noexcept {
    Variant v;
    v.TypeRef() = varError;
    v.fStorage.Scalar.I32 = code;
    return v;
  }
  // Wide text (8) from UTF-8.
  static Variant WideText(std::string_view utf8) {
    Variant v;
    v.SetText(varOleStr, utf8);
    return v;
  }
  // Byte text (256): the bytes as they are, no encoding implied.
  static Variant ByteText(std::string_view bytes) {
    Variant v;
    v.SetText(varString, bytes);
    return v;
  }
  // A one-dimensional array with bounds lowBound..highBound (highBound =
  // lowBound - 1 gives an empty array). Elements start as 0 / empty.
  // Raises kz::Exception for an element type that arrays cannot hold.
  static Variant CreateArray(TVarType elementType, int32_t lowBound, int32_t highBound);
  // A byte array (0x2011, low bound 0) holding a copy of the bytes.
  static Variant ByteArray(std::span<const uint8_t> bytes);
  static Variant ByteArray(const void* data, std::size_t size) {
    return ByteArray(std::span(static_cast<const uint8_t*>(data), size));
  }
  // An array of Variants (0x200C, low bound 0).
  static Variant ArrayOf(std::span<const Variant> elements);
  static Variant ArrayOf(std::initializer_list<Variant> elements) {
    return ArrayOf(std::span(elements.begin(), elements.size()));
  }

  TVarType VarType() const noexcept { return fStorage.Scalar.Type; }
  bool IsEmpty() const noexcept { return VarType() == varEmpty; }
  bool IsNull() const noexcept { return VarType() == varNull; }
  bool IsArray() const noexcept { return (VarType() & varArray) != 0; }
  // Back to empty, releasing what the value held.
  void Clear() noexcept { Variant().Swap(*this); }
  void Swap(Variant& other) noexcept { std::swap(fStorage, other.fStorage); }

  // Conversions. Empty reads as 0, "", false or the
  // date 0; null and values that cannot be converted raise kz::Exception
  // ("Could not convert variant of type (Null) into type (Integer)"); a
  // number outside the target range raises an overflow error. Floating
  // values become integers rounded half to even; Boolean true is -1 as a
  // number; texts are read as numbers ("." decimal separator), as "True" /
  // "False" in any case or a number (Boolean), or as a date-time text
  // (ISO 8601 or the text form below).
  int32_t AsInteger() const;
  // The kinds that need no conversion are read in place.
  int64_t AsInt64() const {
    switch (VarType()) {
      case varShortInt:
      case varSmallint:
      case varInteger:
      case varInt64:
        return fStorage.Scalar.I64;
      default:
        return ConvertToInt64();
    }
  }
  uint64_t AsUInt64() const;
  double AsDouble() const {
    const TVarType type = VarType();
    return type == varDouble || type == varDate ? fStorage.Scalar.Double : ConvertToDouble();
  }
  TCurrency AsCurrency() const;
  TDateTime AsDateTime() const;
  bool AsBoolean() const;
  // VarToStr.
  std::string AsString() const;

  // The stored bytes of a text kind (8, 256, 258); valid while this Variant
  // is neither changed nor destroyed. Raises for other kinds.
  std::string_view TextView() const;
  // The interface of kind 13 (possibly empty); empty for an empty Variant;
  // raises for other kinds.
  Ref<IInterface> AsInterface() const;
  // The code of an error Variant (10); raises for other kinds.
  int32_t ErrorCode() const;

  // Arrays; all raise kz::Exception on a Variant that is not an array, and
  // the element operations on an index outside the bounds.
  TVarType ArrayElementType() const;
  int32_t ArrayLowBound() const;
  int32_t ArrayHighBound() const;
  std::size_t ArrayCount() const;
  // Contiguous element storage: for scalar element types the raw values
  // (a byte array's bytes), for the others Variant objects. Empty arrays
  // may give nullptr. ArrayData stays valid until this Variant changes;
  // MutableArrayData first unshares the block.
  const void* ArrayData() const;
  void* MutableArrayData();
  // A byte array's bytes (element type 17); raises for other arrays.
  std::span<const uint8_t> ArrayBytes() const;
  Variant GetElement(int32_t index) const;
  // Stores a copy converted to the element type (as VarAsType does).
  void SetElement(int32_t index, const Variant& value);

 private:
  friend struct TVariantAccess;

  static constexpr uint8_t kSlotPlain = 0;    // the payload is a value or unused
  static constexpr uint8_t kSlotInline = 1;   // text bytes inline
  static constexpr uint8_t kSlotCounted = 2;  // the payload is a counted pointer
  static constexpr std::size_t kInlineCapacity = 12;

  static constexpr TVarType kSignedCodes[4] = {varShortInt, varSmallint, varInteger, varInt64};
  static constexpr TVarType kUnsignedCodes[4] = {varByte, varWord, varUInt32, varUInt64};
  static constexpr int Log2(std::size_t n) { return n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3; }

  // Two layouts over the same 16 bytes sharing their first three fields, so
  // Type and Slot may be read through either. Signed integers are kept
  // sign-extended in I64, unsigned ones in U64.
  struct TScalarLayout {
    TVarType Type;
    uint8_t Slot;
    uint8_t InlineSize;
    uint32_t Unused;
    union {
      int64_t I64;
      uint64_t U64;
      double Double;
      float Single;
      int32_t I32;
      bool Boolean;
      void* Pointer;
    };
  };
  struct TInlineLayout {
    TVarType Type;
    uint8_t Slot;
    uint8_t InlineSize;
    char Text[kInlineCapacity];
  };
  union alignas(8) TStorage {
    TScalarLayout Scalar;
    TInlineLayout Inline;
    constexpr TStorage() noexcept : Scalar{varEmpty, kSlotPlain, 0, 0, {0}} {}
  };

  TVarType& TypeRef() noexcept { return fStorage.Scalar.Type; }
  uint8_t Slot() const noexcept { return fStorage.Scalar.Slot; }
  void SetSigned(TVarType type, int64_t value) noexcept {
    fStorage.Scalar.Type = type;
    fStorage.Scalar.I64 = value;
  }
  void SetUnsigned(TVarType type, uint64_t value) noexcept {
    fStorage.Scalar.Type = type;
    fStorage.Scalar.U64 = value;
  }
  void SetText(TVarType type, std::string_view text);
  int64_t ConvertToInt64() const;
  double ConvertToDouble() const;
  void AddRefCounted() const noexcept;
  void ReleaseCounted() noexcept;

  TStorage fStorage;
};

static_assert(sizeof(Variant) == 16);
static_assert(std::is_nothrow_move_constructible_v<Variant>);

// The standard Variant-to-text conversion: empty and null give
// ""; integers in decimal; Boolean "True" / "False"; single and double the
// shortest digits that read back to the same value, "." as decimal
// separator, in fixed notation while the decimal exponent lies in -5 .. 14
// (-5 .. 6 for single), else as "1.5E20" / "1E-6"; currency with up to 4 decimals and no
// trailing zeros ("1.25"); a date "yyyy-mm-dd hh:nn:ss", or "yyyy-mm-dd"
// when the time is exactly midnight (milliseconds are not shown); texts as
// they are. Interfaces, errors and arrays raise kz::Exception.
std::string VarToStr(const Variant& v);

// "Has no value": null, empty, an empty text, or a date equal to NullDate
// or to 0.0.
bool VarHasValue(const Variant& v) noexcept;
// The display text: "" for a Variant without value and for interfaces
// (9, 13), objects (73) and the custom codes 512..518; otherwise VarToStr.
std::string VarToDisplayText(const Variant& v);

// The same-value comparison. Equal codes compare by value (texts
// exactly, interfaces by object identity); empty and null match only
// themselves; otherwise texts are converted to the other side's kind
// (number, Boolean or date) and numbers compare by value. Raises
// kz::Exception when a side cannot be converted ("abc" against 3), and for
// arrays, errors and interfaces against other kinds.
bool VarSameValue(const Variant& a, const Variant& b);
// The same, answering false wherever VarSameValue raises.
bool VarSameValueNoThrow(const Variant& a, const Variant& b) noexcept;

// The value converted to another type code (scalar codes, texts, 0x2011 from
// a byte array); raises kz::Exception as the As… conversions do.
Variant VarAsType(const Variant& v, TVarType type);

inline bool VarIsEmpty(const Variant& v) noexcept { return v.IsEmpty(); }
inline bool VarIsNull(const Variant& v) noexcept { return v.IsNull(); }
inline bool VarIsArray(const Variant& v) noexcept { return v.IsArray(); }
// High bound - low bound + 1; raises for a non-array.
std::size_t VarArrayElementCount(const Variant& v);

// On whole type codes: an array code is none of these.
bool VarTypeIsFloat(TVarType type) noexcept;    // 4, 5, 6
bool VarTypeIsOrdinal(TVarType type) noexcept;  // 2, 3, 11, 16..21
bool VarTypeIsNumeric(TVarType type) noexcept;  // ordinal or float
bool VarTypeIsStr(TVarType type) noexcept;      // 8, 256, 258
// The name of a type code, as conversion errors show it
// ("Integer", "UnicodeString", "Array Byte").
std::string VarTypeName(TVarType type);

// Bytes of one element of an array whose elements travel as raw memory (the
// fixed-size scalar codes 2..7, 11, 16..21); 0 for every other code.
int64_t VarRawElementSize(TVarType elementType) noexcept;

// Byte size of the value's data: 1 for 16, 17; 2 for 2, 11, 18; 4 for 3, 4,
// 10, 19; 8 for 5, 6, 7, 9, 13, 20, 21, 512..518; 2 per UTF-16 unit for 8
// and 258; 1 per byte for 256; -1 for any other type; an array gives its
// element size times its element count, where texts and Variants count as
// -1 (so a Variant array gives minus its count).
int64_t GetVarTypeSize(const Variant& v);

// Lenient readers that never raise.
// Integers of 8, 16 and 32 bits as they are (the default when a uint32 does
// not fit); single and double truncated; texts read as decimal integers;
// everything else (Boolean and 64-bit integers included) gives the default.
int32_t V2Int(const Variant& v, int32_t defaultValue = 0);
// The display text, and "" for arrays.
std::string V2Str(const Variant& v);
// A Boolean by its value; a text by its display text: "True" / "False" in
// any case or a number (0 false, others true), else "T" / "F" in any case,
// else the default; every other kind gives the default.
bool V2Bool(const Variant& v, bool defaultValue);
// The Unicode text "T" or "F".
Variant Bool2V(bool value);


// Scalar kinds only (0, 1, 2..7, 10, 11, 16..21); texts, arrays and
// interfaces raise kz::Exception, as does an unknown code in a record.
// Unused bytes of the record are zero.
TVarData VariantToVarData(const Variant& v);
Variant VarDataToVariant(const TVarData& data);

}  // namespace kz
