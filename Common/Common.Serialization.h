// The property walker: turns an object into a tree of named elements held by
// a serialization context and fills an object back from such a tree. The
// keys are the object's published properties (TClassInfo), base classes'
// first, each in declaration order; nested objects become blocks, lists and
// collections lists of element blocks. A context gives the tree its form:
// JSON, binary or XML.
//
// Thread-safety: a context, writer or reader belongs to one call on one
// thread. Class descriptions and enumeration converters are registered during
// start-up and only read afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "Common.Classes.h"
#include "Common.DateUtils.h"
#include "Common.Streams.h"
#include "Common.StringList.h"
#include "Common.Types.h"
#include "Common.Variant.h"

namespace kz {

enum class TSerializationOption : uint8_t {
  soPreferText,
  soIgnoreDefaults,
  soIgnoreEmptyValues,
  soBinary,
  soXML,
  soJSON,
  soPrettyJSON,
  soSignature,
  soSimpleVariant
};
using TSerializationOptions = TSet<TSerializationOption>;

enum class TSerializationAtribute : uint8_t { saNull, saNil, saClass, saList, saArray, saCollection, saCollectionItem, saValue };
using TSerializationAtributes = TSet<TSerializationAtribute>;

struct TSerializationSignature {
  std::string Version;
  std::string ClassName;
};

struct TSerializationChildElementInfo {
  std::string Name;  // UTF-8, at most 255 bytes
  TSerializationAtributes Attr;
  int32_t Count = 0;  // children of the element; 0 for a value
};

// Opaque handle of an element of a context's tree; nullptr stands for the
// root while writing and for "none" where a lookup finds nothing.
using TSerializationNode = void*;

// ---------------------------------------------------------------------------
// Published properties

// The kinds the walker tells apart.
enum class TPropertyKind : uint8_t {
  tkInteger,
  tkChar,
  tkEnumeration,
  tkFloat,
  tkString,  // short string
  tkSet,
  tkClass,
  tkMethod,
  tkWChar,
  tkLString,  // 8-bit string
  tkWString,
  tkVariant,
  tkArray,  // static array
  tkRecord,
  tkInterface,
  tkInt64,
  tkDynArray,
  tkUString
};

// Value types within a kind that the walker treats apart.
enum class TPropertyValueType : uint8_t { pvPlain, pvBoolean, pvUInt32, pvUInt64, pvDateTime, pvDate, pvTime };

// The declared class of an object property, where the walker treats it
// apart: streams travel as binary, string lists as blocks of texts.
enum class TPropertyObjectClass : uint8_t { pcObject, pcStream, pcStrings };

// The value names of an enumeration type, in ordinal order. Its address is
// the type's identity (for custom converters).
struct TEnumTypeInfo {
  std::string_view TypeName;
  std::vector<std::string_view> Names;

  // The name of an ordinal; empty when out of range.
  std::string_view NameOf(int64_t ordinal) const;
  // The ordinal of a name compared ignoring ASCII case; -1 when unknown.
  int64_t OrdinalOf(std::string_view name) const;
};

// Enumerations that travel by name declare, next to the enumeration, a
// function found by argument-dependent lookup:
//   const TEnumTypeInfo& EnumTypeInfoOf(TMyEnum*);
template <class E>
const TEnumTypeInfo& EnumTypeInfo() {
  return EnumTypeInfoOf(static_cast<E*>(nullptr));
}

// "[a,b]" from the members' names in declaration order; parsing accepts the
// brackets and blanks as optional and raises "Invalid property element: %s"
// for an unknown name.
std::string SetToString(const TEnumTypeInfo& type, uint64_t bits);
uint64_t StringToSet(const TEnumTypeInfo& type, std::string_view text);

// One published property. Only the accessor pair of its kind is set; an
// empty getter or setter means the property has none.
struct TPropertyInfo {
  std::string Name;
  TPropertyKind Kind = TPropertyKind::tkInteger;
  TPropertyValueType ValueType = TPropertyValueType::pvPlain;
  const TEnumTypeInfo* EnumType = nullptr;  // enumerations and sets
  std::optional<int32_t> Default;           // the declared default
  std::function<bool(const TObject&)> Stored;  // empty: always stored

  // tkInteger, tkChar, tkWChar, tkEnumeration, tkSet, tkInt64 (as int64;
  // unsigned 64-bit values bit for bit)
  std::function<int64_t(const TObject&)> GetOrdinal;
  std::function<void(TObject&, int64_t)> SetOrdinal;
  // tkFloat
  std::function<double(const TObject&)> GetFloat;
  std::function<void(TObject&, double)> SetFloat;
  // tkString, tkLString (bytes), tkWString, tkUString (UTF-8)
  std::function<std::string(const TObject&)> GetText;
  // Optional beside GetText: the text without a copy, where it lives in the
  // object (a data member, a getter returning a reference). The walker
  // prefers it, so whoever replaces GetText clears it.
  std::function<std::string_view(const TObject&)> GetTextView;
  std::function<void(TObject&, std::string)> SetText;
  // tkVariant, tkDynArray (a one-dimensional variant array)
  std::function<Variant(const TObject&)> GetVariant;
  std::function<void(TObject&, const Variant&)> SetVariant;
  // tkClass: the current object (may be null); HasObjectSetter tells
  // whether the property is writable.
  std::function<TObject*(const TObject&)> GetObject;
  TPropertyObjectClass ObjectClass = TPropertyObjectClass::pcObject;
  // tkInterface: the current value
  std::function<Ref<IInterface>(const TObject&)> GetInterface;
  bool HasObjectSetter = false;

  bool HasGetter() const noexcept;
  bool HasSetter() const noexcept;
  bool IsStored(const TObject& object) const { return !Stored || Stored(object); }
};

// How the walker writes a property, from its kind and value type; the
// ordinal kinds come first.
enum class TWriteAs : uint8_t {
  waInt32,
  waUInt32,
  waInt64,
  waUInt64,
  waBoolean,
  waEnumeration,
  waWideChar,
  waSet,
  waDouble,
  waDate,
  waText,
  waVariant,
  waClass,
  waInterface,
  waNothing
};
TWriteAs WriteAsOf(const TPropertyInfo& property) noexcept;

// A property the walker writes, with what the writers need of it once per
// class rather than once per object.
struct TWrittenProperty {
  const TPropertyInfo* Property = nullptr;
  TWriteAs As = TWriteAs::waNothing;
  // The name as compact JSON writes a member's name, with its colon
  // ("Name":), when it fits; JsonNameSize is 0 when it does not.
  std::array<char, 32> JsonName{};
  uint8_t JsonNameSize = 0;
};

// The published properties of a class: its base's first, then its own, in
// declaration order. Lookup by name ignores ASCII case.
class TClassInfo {
 public:
  TClassInfo(const TClassInfo* base, std::vector<TPropertyInfo> own);
  TClassInfo(const TClassInfo&) = delete;
  TClassInfo& operator=(const TClassInfo&) = delete;

  const std::vector<const TPropertyInfo*>& Properties() const noexcept { return fAll; }
  // The properties the walker writes, in the same order: those with a
  // getter and, unless they hold an object or interface, a setter.
  const std::vector<TWrittenProperty>& WrittenProperties() const noexcept { return fWritten; }
  const TPropertyInfo* Find(std::string_view name) const;
  bool IsEmpty() const noexcept { return fAll.empty(); }

 private:
  std::vector<TPropertyInfo> fOwn;
  std::vector<const TPropertyInfo*> fAll;
  std::vector<TWrittenProperty> fWritten;
};

// The published properties of an object's class; nullptr when it has none.
const TClassInfo* ClassInfoOf(const TObject* object);

// Builds a TPropertyInfo from accessors of class C: member functions
// (`V Get() const`, `void Set(V)` / `void Set(const V&)`) or a data member.
// The value type decides the kind: bool, 8..32-bit integers, uint32_t,
// int64_t, uint64_t, char, char16_t, enumerations (with EnumTypeInfoOf),
// TSet<E>, double, std::string (Unicode text), Variant, a pointer to a
// TObject descendant, Ref<I>. Dates, 8-bit and wide strings and dynamic
// arrays are marked with AsDateTime(), AsAnsiString(), AsWideString(),
// AsDynArray().
template <class C>
class TPublished {
 public:
  explicit TPublished(std::string name) { fInfo.Name = std::move(name); }

  template <class G, class S = std::nullptr_t>
  TPublished& Accessors(G getter, S setter = nullptr);

  TPublished& Default(int32_t value) {
    fInfo.Default = value;
    return *this;
  }
  TPublished& Stored(bool (C::*predicate)() const) {
    fInfo.Stored = [predicate](const TObject& o) { return (static_cast<const C&>(o).*predicate)(); };
    return *this;
  }
  TPublished& Stored(bool stored) {
    fInfo.Stored = [stored](const TObject&) { return stored; };
    return *this;
  }
  TPublished& AsDateTime(TPropertyValueType type = TPropertyValueType::pvDateTime) {
    fInfo.ValueType = type;
    return *this;
  }
  TPublished& AsAnsiString() {
    fInfo.Kind = TPropertyKind::tkLString;
    return *this;
  }
  TPublished& AsWideString() {
    fInfo.Kind = TPropertyKind::tkWString;
    return *this;
  }
  TPublished& AsDynArray() {
    fInfo.Kind = TPropertyKind::tkDynArray;
    return *this;
  }

  operator TPropertyInfo() const { return fInfo; }

 private:
  TPropertyInfo fInfo;
};

// Shorthand: Published<C>("Name", &C::GetName, &C::SetName).Default(0)
template <class C, class G, class S = std::nullptr_t>
TPublished<C> Published(std::string name, G getter, S setter = nullptr) {
  TPublished<C> property(std::move(name));
  property.Accessors(getter, setter);
  return property;
}

// ---------------------------------------------------------------------------
// Interfaces of serialised objects

// Objects that rename their keys. `toStored` is true when a property name
// (or the list name "items") is mapped to the stored name, false back.
class ISerialization : public virtual IBaseInterface {
 public:
  virtual std::string _MapProperty(std::string_view name, bool toStored) = 0;
};

// Every list object that travels as a list.
class IListSerialization : public virtual IBaseInterface {
 public:
  // Creates, appends and returns a new element for the reader to fill.
  virtual TObject* _Add() = 0;
  virtual TObject* _Items(int32_t index) = 0;
  virtual int32_t Count() = 0;
  virtual void Clear() = 0;
  // True: only the elements are written, as a list. False: the elements go
  // under the list name and the object's own properties follow.
  virtual bool _IsSimpleList() = 0;
};

// A collection of owned items that travels as a list of element blocks.
class TCollection : public TObject {
 public:
  virtual int32_t Count() const = 0;
  virtual TObject* Item(int32_t index) const = 0;
  // A new item, appended.
  virtual TObject* Add() = 0;
  virtual void Clear() = 0;
  virtual void SetCapacity(int32_t capacity) = 0;
  virtual void BeginUpdate() {}
  virtual void EndUpdate() {}
};

// ---------------------------------------------------------------------------
// Contexts

// How deep blocks (nested objects, lists and list elements) may nest below
// the root. The binary reader refuses deeper data and the walker refuses to
// write it in any form, so whatever is written reads back.
inline constexpr int32_t kMaxSerializationDepth = 256;

using TEnumerationToStringFunc = std::function<std::string(int64_t ordinal)>;
using TEnumerationFromStringFunc = std::function<int64_t(std::string_view text)>;

class TSerializationContext {
 public:
  explicit TSerializationContext(TSerializationOptions options) : fOptions(options) {}
  TSerializationContext(const TSerializationContext&) = delete;
  TSerializationContext& operator=(const TSerializationContext&) = delete;
  virtual ~TSerializationContext() = default;

  // The context for the options: XML when soXML is set, else binary when
  // soBinary is set, else JSON.
  static std::unique_ptr<TSerializationContext> Create(TSerializationOptions options);

  // Adds converters for an enumeration type unless it has some already.
  static void RegisterCustomEnumerationConverter(const TEnumTypeInfo& type, TEnumerationToStringFunc toString,
                                                 TEnumerationFromStringFunc fromString);

  TSerializationOptions Options() const noexcept { return fOptions; }
  // Which of soPreferText, soIgnoreDefaults, soIgnoreEmptyValues the form
  // honours.
  virtual TSerializationOptions SupportedOptions() const = 0;
  virtual void SetSignature(const TSerializationSignature& signature) = 0;

  // Writing: each adds one named element under `node` and returns it.
  virtual TSerializationNode WriteBoolean(TSerializationNode node, std::string_view name, bool value,
                                          TSerializationAtributes attributes) = 0;
  virtual TSerializationNode WriteInt32(TSerializationNode node, std::string_view name, int32_t value,
                                        TSerializationAtributes attributes) = 0;
  virtual TSerializationNode WriteUInt32(TSerializationNode node, std::string_view name, uint32_t value,
                                         TSerializationAtributes attributes) = 0;
  virtual TSerializationNode WriteInt64(TSerializationNode node, std::string_view name, int64_t value,
                                        TSerializationAtributes attributes) = 0;
  virtual TSerializationNode WriteUInt64(TSerializationNode node, std::string_view name, uint64_t value,
                                         TSerializationAtributes attributes) = 0;
  virtual TSerializationNode WriteDateTime(TSerializationNode node, std::string_view name, TDateTime value,
                                           TSerializationAtributes attributes) = 0;
  virtual TSerializationNode WriteDouble(TSerializationNode node, std::string_view name, double value,
                                         TSerializationAtributes attributes) = 0;
  virtual TSerializationNode WriteAnsiChar(TSerializationNode node, std::string_view name, char value,
                                           TSerializationAtributes attributes) = 0;
  virtual TSerializationNode WriteWideChar(TSerializationNode node, std::string_view name, char16_t value,
                                           TSerializationAtributes attributes) = 0;
  // 8-bit text: bytes, shown as UTF-8 where a form needs text.
  virtual TSerializationNode WriteAnsiString(TSerializationNode node, std::string_view name, std::string_view value,
                                             TSerializationAtributes attributes) = 0;
  // UTF-8 text.
  virtual TSerializationNode WriteUnicodeString(TSerializationNode node, std::string_view name,
                                                std::string_view value, TSerializationAtributes attributes) = 0;
  virtual TSerializationNode WriteWideString(TSerializationNode node, std::string_view name, std::string_view value,
                                             TSerializationAtributes attributes) = 0;
  virtual TSerializationNode WriteVariant(TSerializationNode node, std::string_view name, const Variant& value,
                                          TSerializationAtributes attributes) = 0;
  virtual TSerializationNode WriteBinary(TSerializationNode node, std::string_view name,
                                         std::span<const uint8_t> value, TSerializationAtributes attributes) = 0;
  virtual TSerializationNode WriteBlockBegin(TSerializationNode node, std::string_view name, int32_t count,
                                             TSerializationAtributes attributes) = 0;
  virtual void WriteBlockEnd(TSerializationNode block, std::string_view name) = 0;
  virtual void DeleteBlock(TSerializationNode node, std::string_view name) = 0;
  virtual TSerializationNode WriteListBegin(TSerializationNode node, std::string_view name, int32_t count,
                                            TSerializationAtributes attributes) = 0;
  virtual TSerializationNode WriteListElementBegin(TSerializationNode list, std::string_view name, int32_t index,
                                                   TSerializationAtributes attributes) = 0;
  virtual void WriteListElementEnd(TSerializationNode element) = 0;
  virtual void WriteListEnd(TSerializationNode list) = 0;

  // Reading. Children of a node are addressed by position; past the last
  // one the answer is nullptr.
  virtual void GetSignature(TSerializationSignature& signature) = 0;
  virtual TSerializationNode GetElementInfo(TSerializationNode node, TSerializationChildElementInfo& info) = 0;
  virtual TSerializationNode GetChildElementInfo(TSerializationNode node, int32_t index,
                                                 TSerializationChildElementInfo& info) = 0;
  virtual bool IsElementEmpty(TSerializationNode node) = 0;
  virtual TSerializationNode ReadBlockBegin(TSerializationNode node) = 0;
  virtual void ReadBlockEnd(TSerializationNode node) = 0;
  // The named list under `node` with its element count, or nullptr.
  virtual TSerializationNode ReadListBegin(TSerializationNode node, std::string_view name, int32_t& count) = 0;
  virtual TSerializationNode ReadListElementBegin(TSerializationNode list, int32_t index) = 0;
  virtual void ReadListElementEnd(TSerializationNode list) = 0;
  virtual void ReadListEnd(TSerializationNode node) = 0;
  // Each reads the index-th child of `node` into `value` and returns it, or
  // returns nullptr when there is no such child. A child that holds no value
  // of the type may leave `value` as it was.
  virtual TSerializationNode ReadBoolean(TSerializationNode node, int32_t index, bool& value) = 0;
  virtual TSerializationNode ReadInt32(TSerializationNode node, int32_t index, int32_t& value) = 0;
  virtual TSerializationNode ReadUInt32(TSerializationNode node, int32_t index, uint32_t& value) = 0;
  virtual TSerializationNode ReadInt64(TSerializationNode node, int32_t index, int64_t& value) = 0;
  virtual TSerializationNode ReadUInt64(TSerializationNode node, int32_t index, uint64_t& value) = 0;
  virtual TSerializationNode ReadDateTime(TSerializationNode node, int32_t index, TDateTime& value) = 0;
  virtual TSerializationNode ReadDouble(TSerializationNode node, int32_t index, double& value) = 0;
  virtual TSerializationNode ReadAnsiChar(TSerializationNode node, int32_t index, char& value) = 0;
  virtual TSerializationNode ReadWideChar(TSerializationNode node, int32_t index, char16_t& value) = 0;
  virtual TSerializationNode ReadAnsiString(TSerializationNode node, int32_t index, std::string& value) = 0;
  virtual TSerializationNode ReadUnicodeString(TSerializationNode node, int32_t index, std::string& value) = 0;
  virtual TSerializationNode ReadWideString(TSerializationNode node, int32_t index, std::string& value) = 0;
  virtual TSerializationNode ReadVariant(TSerializationNode node, int32_t index, Variant& value) = 0;
  virtual TSerializationNode ReadBinary(TSerializationNode node, int32_t index, std::vector<uint8_t>& value) = 0;

  virtual void Prepare(TStream& stream, TObject* object) = 0;
  // Loads the whole stream into the tree; malformed input raises.
  virtual void Read(TStream& stream, TObject* object) = 0;
  virtual void Write(TStream& stream, TObject* object) = 0;
  // Write for a caller that wants the bytes as one string; `stream` is the
  // one Prepare was given. Forms that build their whole text before Write
  // hand it over without the stream; by default the bytes go through it.
  virtual std::string WriteToString(TStringStream& stream, TObject* object);
  virtual void Clear() = 0;

  // The walker, shared by every form.
  TSerializationNode WriteObject(TSerializationNode node, TObject* object);
  void WriteProperties(TSerializationNode node, TObject* object);
  void WriteProperty(TSerializationNode node, TObject* object, ISerialization* serialization,
                     const TPropertyInfo& property);
  TSerializationNode WritePropertyObject(TSerializationNode node, std::string_view name, TObject* object);
  TSerializationNode WriteCollection(TSerializationNode node, TCollection* collection, std::string_view name);
  TSerializationNode WriteList(TSerializationNode node, IListSerialization* list, std::string_view name);
  void ReadObject(TSerializationNode node, TObject* object);
  void ReadProperties(TSerializationNode node, TObject* object);
  void ReadCollection(TSerializationNode node, TCollection* collection, std::string_view name);
  void ReadList(TSerializationNode node, IListSerialization* list, std::string_view name);

  // "items", or the object's own name for it.
  static std::string ItemsName(TObject* object);
  // The element name of a list: its name without the trailing run of "s".
  static std::string ListElementName(std::string_view listName);
  // True when `object` travels as a bare list: a simple list object, or a
  // class without published properties.
  static bool IsBareList(TObject* object);

 protected:
  bool Honours(TSerializationOption option) const {
    return SupportedOptions().Contains(option) && fOptions.Contains(option);
  }
  // The property whose value the walker is writing under the property's own
  // name, while it writes it; nullptr otherwise. A form may take what it
  // prepared once per class from it, for the element of that name.
  const TWrittenProperty* WrittenProperty() const noexcept { return fWrittenProperty; }

 private:
  bool IgnoresEmpty() const { return Honours(TSerializationOption::soIgnoreEmptyValues); }
  // Which of the walker's interfaces an object's dynamic type has, learnt by
  // dynamic_cast once per type (a few types at a time).
  struct TTypeFacts {
    const std::type_info* Type = nullptr;
    bool List = false;
    bool Collection = false;
    bool Serialization = false;
  };
  // Valid until the next call.
  const TTypeFacts& FactsOf(TObject& object);
  void LearnRules();
  // WriteProperty once the property is known to be written, under `name`.
  void WriteValue(TSerializationNode node, const TObject& object, std::string_view name, const TPropertyInfo& property,
                  TWriteAs as);
  void WriteProperties(TSerializationNode node, TObject& object, const TTypeFacts& facts);
  void WriteEnumeration(TSerializationNode node, std::string_view name, const TPropertyInfo& property,
                        int64_t ordinal);
  void WriteSet(TSerializationNode node, std::string_view name, const TPropertyInfo& property, int64_t ordinal);
  void WriteVariantValue(TSerializationNode node, const TObject& object, std::string_view name,
                         const TPropertyInfo& property);
  void WriteText(TSerializationNode node, std::string_view name, const TPropertyInfo& property,
                 std::string_view text);
  void WriteCopiedText(TSerializationNode node, const TObject& object, std::string_view name,
                       const TPropertyInfo& property);
  void WriteClassValue(TSerializationNode node, const TObject& object, std::string_view name,
                       const TPropertyInfo& property);
  void WriteInterface(TSerializationNode node, std::string_view name, const Ref<IInterface>& value);
  void ReadPropertyValue(TSerializationNode node, int32_t index, TSerializationNode handle,
                         const TSerializationChildElementInfo& info, TObject& object, const TPropertyInfo& property);
  void ReadSimpleList(TSerializationNode node, IListSerialization* list, std::string_view name);
  void InitializeProperties(TObject& object, const std::vector<const TPropertyInfo*>& found);

  TSerializationOptions fOptions;
  // The rules the walker applies, taken from SupportedOptions at first use.
  bool fFlagsKnown = false;
  bool fIgnoreDefaults = false;
  bool fIgnoreEmpty = false;
  bool fPreferText = false;
  const TWrittenProperty* fWrittenProperty = nullptr;
  // Blocks the walker has open while writing; raises past
  // kMaxSerializationDepth before the block is begun.
  class TWriteDepthScope;
  int32_t fWriteDepth = 0;
  static constexpr std::size_t kKnownTypes = 4;
  TTypeFacts fKnownTypes[kKnownTypes];
  std::size_t fNextKnownType = 0;  // the entry replaced next
};

// Writes and reads whole objects through the context the options select.
class TWriter {
 public:
  explicit TWriter(TSerializationOptions options) : fContext(TSerializationContext::Create(options)) {}
  void WriteObject(TObject* object, TStream& stream);
  std::string WriteObject(TObject* object);
  TSerializationContext& Context() noexcept { return *fContext; }

 private:
  // Everything before the context's Write.
  void Walk(TObject* object, TStream& stream);

  std::unique_ptr<TSerializationContext> fContext;
};

class TReader {
 public:
  explicit TReader(TSerializationOptions options) : fContext(TSerializationContext::Create(options)) {}
  void ReadObject(TObject* object, TStream& stream);
  TSerializationContext& Context() noexcept { return *fContext; }

 private:
  std::unique_ptr<TSerializationContext> fContext;
};

// The text without its trailing run of `character`.
std::string TrimShortRight(std::string_view text, char character);

void ObjectToStream(TObject* object, TStream& stream, TSerializationOptions options);
std::string ObjectToString(TObject* object, TSerializationOptions options);
void StreamToObject(TStream& stream, TObject* object, TSerializationOptions options);
void StringToObject(std::string_view text, TObject* object, TSerializationOptions options);
// An interface or object is written as the object behind it; any other
// value as a JSON value (indented with soPrettyJSON).
std::string VariantToString(const Variant& value, TSerializationOptions options);

// Option sets of the call sites.
inline constexpr TSerializationOptions kJsonWriteOptions{
    TSerializationOption::soPreferText, TSerializationOption::soIgnoreDefaults,
    TSerializationOption::soIgnoreEmptyValues, TSerializationOption::soJSON};
inline constexpr TSerializationOptions kJsonReadOptions{TSerializationOption::soPreferText,
                                                        TSerializationOption::soJSON};

// ---------------------------------------------------------------------------
// TPublished::Accessors

namespace detail {

template <class T>
struct TIsRef : std::false_type {};
template <class T>
struct TIsRef<Ref<T>> : std::true_type {};
template <class T>
struct TIsSet : std::false_type {};
template <class E>
struct TIsSet<TSet<E>> : std::true_type {
  using Element = E;
};

// The value type a getter yields: a const member function or a data member.
template <class G>
struct TGetterValue;
// kInObject: the getter yields a reference to something the object holds.
template <class R, class K>
struct TGetterValue<R (K::*)() const> {
  using type = std::remove_cvref_t<R>;
  static constexpr bool kInObject = std::is_reference_v<R>;
};
template <class R, class K>
struct TGetterValue<R K::*> {
  using type = std::remove_cvref_t<R>;
  static constexpr bool kInObject = true;
};

}  // namespace detail

template <class C>
template <class G, class S>
TPublished<C>& TPublished<C>::Accessors(G getter, S setter) {
  using V = typename detail::TGetterValue<G>::type;
  constexpr bool kHasSetter = !std::is_same_v<S, std::nullptr_t>;

  auto get = [getter](const TObject& o) -> V {
    const C& c = static_cast<const C&>(o);
    if constexpr (std::is_member_function_pointer_v<G>)
      return (c.*getter)();
    else
      return c.*getter;
  };
  auto set = [setter](TObject& o, V value) {
    if constexpr (kHasSetter) {
      C& c = static_cast<C&>(o);
      if constexpr (std::is_member_function_pointer_v<S>)
        (c.*setter)(std::move(value));
      else
        c.*setter = std::move(value);
    } else {
      (void)o;
      (void)value;
      (void)setter;
    }
  };

  TPropertyInfo& p = fInfo;
  if constexpr (std::is_same_v<V, bool>) {
    p.Kind = TPropertyKind::tkEnumeration;
    p.ValueType = TPropertyValueType::pvBoolean;
    p.GetOrdinal = [get](const TObject& o) -> int64_t { return get(o) ? 1 : 0; };
    if constexpr (kHasSetter) p.SetOrdinal = [set](TObject& o, int64_t v) { set(o, v != 0); };
  } else if constexpr (std::is_same_v<V, char> || std::is_same_v<V, char16_t>) {
    p.Kind = std::is_same_v<V, char> ? TPropertyKind::tkChar : TPropertyKind::tkWChar;
    p.GetOrdinal = [get](const TObject& o) -> int64_t {
      return static_cast<int64_t>(static_cast<std::make_unsigned_t<V>>(get(o)));
    };
    if constexpr (kHasSetter) p.SetOrdinal = [set](TObject& o, int64_t v) { set(o, static_cast<V>(v)); };
  } else if constexpr (std::is_enum_v<V>) {
    p.Kind = TPropertyKind::tkEnumeration;
    p.EnumType = &EnumTypeInfo<V>();
    p.GetOrdinal = [get](const TObject& o) -> int64_t { return static_cast<int64_t>(get(o)); };
    if constexpr (kHasSetter) p.SetOrdinal = [set](TObject& o, int64_t v) { set(o, static_cast<V>(v)); };
  } else if constexpr (detail::TIsSet<V>::value) {
    p.Kind = TPropertyKind::tkSet;
    p.EnumType = &EnumTypeInfo<typename detail::TIsSet<V>::Element>();
    p.GetOrdinal = [get](const TObject& o) -> int64_t { return static_cast<int64_t>(get(o).Bits()); };
    if constexpr (kHasSetter)
      p.SetOrdinal = [set](TObject& o, int64_t v) { set(o, V::FromBits(static_cast<uint64_t>(v))); };
  } else if constexpr (std::is_integral_v<V> && sizeof(V) == 8) {
    p.Kind = TPropertyKind::tkInt64;
    p.ValueType = std::is_unsigned_v<V> ? TPropertyValueType::pvUInt64 : TPropertyValueType::pvPlain;
    p.GetOrdinal = [get](const TObject& o) -> int64_t { return static_cast<int64_t>(get(o)); };
    if constexpr (kHasSetter) p.SetOrdinal = [set](TObject& o, int64_t v) { set(o, static_cast<V>(v)); };
  } else if constexpr (std::is_integral_v<V>) {
    p.Kind = TPropertyKind::tkInteger;
    if constexpr (std::is_same_v<V, uint32_t>) p.ValueType = TPropertyValueType::pvUInt32;
    p.GetOrdinal = [get](const TObject& o) -> int64_t { return static_cast<int64_t>(get(o)); };
    if constexpr (kHasSetter) p.SetOrdinal = [set](TObject& o, int64_t v) { set(o, static_cast<V>(v)); };
  } else if constexpr (std::is_floating_point_v<V>) {
    p.Kind = TPropertyKind::tkFloat;
    p.GetFloat = [get](const TObject& o) -> double { return static_cast<double>(get(o)); };
    if constexpr (kHasSetter) p.SetFloat = [set](TObject& o, double v) { set(o, static_cast<V>(v)); };
  } else if constexpr (std::is_same_v<V, std::string>) {
    p.Kind = TPropertyKind::tkUString;
    p.GetText = [get](const TObject& o) -> std::string { return get(o); };
    if constexpr (detail::TGetterValue<G>::kInObject) {
      p.GetTextView = [getter](const TObject& o) -> std::string_view {
        const C& c = static_cast<const C&>(o);
        if constexpr (std::is_member_function_pointer_v<G>)
          return (c.*getter)();
        else
          return c.*getter;
      };
    }
    if constexpr (kHasSetter) p.SetText = [set](TObject& o, std::string v) { set(o, std::move(v)); };
  } else if constexpr (std::is_same_v<V, Variant>) {
    p.Kind = TPropertyKind::tkVariant;
    p.GetVariant = [get](const TObject& o) -> Variant { return get(o); };
    if constexpr (kHasSetter) p.SetVariant = [set](TObject& o, const Variant& v) { set(o, v); };
  } else if constexpr (std::is_pointer_v<V> && std::is_base_of_v<TObject, std::remove_pointer_t<V>>) {
    using TClass = std::remove_pointer_t<V>;
    p.Kind = TPropertyKind::tkClass;
    p.GetObject = [get](const TObject& o) -> TObject* { return get(o); };
    if constexpr (std::is_base_of_v<TStream, TClass>)
      p.ObjectClass = TPropertyObjectClass::pcStream;
    else if constexpr (std::is_base_of_v<TStrings, TClass>)
      p.ObjectClass = TPropertyObjectClass::pcStrings;
    p.HasObjectSetter = kHasSetter;
  } else if constexpr (detail::TIsRef<V>::value) {
    p.Kind = TPropertyKind::tkInterface;
    p.GetInterface = [get](const TObject& o) -> Ref<IInterface> {
      V value = get(o);
      return Ref<IInterface>(static_cast<IInterface*>(value.get()));
    };
    p.HasObjectSetter = kHasSetter;
  } else {
    static_assert(sizeof(V) == 0, "no published kind for this value type");
  }
  return *this;
}

}  // namespace kz
