/*
 * Walks an object's published properties and its list or collection items, and turns them into
 * calls on a serialization context, whose derived classes supply the actual text form. Writing
 * goes from TWriter through WriteObject to WriteProperties and WriteValue, which call back into
 * WriteObject for nested objects; reading mirrors this, driven by the child elements found in the
 * input rather than by the property list. Properties absent from the input are then set to initial
 * values, so what the writer leaves out and what the reader restores have to agree. A null node
 * handle stands for the root throughout.
 */
#include "Common.Serialization.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "Common.Json.h"
#include "Common.Text.h"

namespace kz {

namespace {

using enum TSerializationAtribute;
using enum TPropertyKind;

// Role tags handed to the form along with a value, block or list. The form decides whether they
// leave a trace in the output, so nothing on the reading side here depends on them.
const TSerializationAtributes kValue{saValue};
const TSerializationAtributes kClass{saClass};
const TSerializationAtributes kSimpleList{saList};
const TSerializationAtributes kCollection{saCollection};
const TSerializationAtributes kItem{saCollectionItem};

// Counts come from the input; they only size buffers up front, so a claim
// larger than this is not trusted for pre-allocation.
constexpr int32_t kMaxCapacityHint = 65536;

// Both directions are registered together, because a text produced by toString has to be
// understood by fromString when it is read back.
struct TConverters {
  TEnumerationToStringFunc toString;
  TEnumerationFromStringFunc fromString;
};
// The map is a function-local static, so it is built on first use and a registration made during
// static initialization finds it ready. The key is the address of the type description, not its
// contents: two equal descriptions count as different types. There is no lock, so registrations
// must not run while other threads serialize.
std::map<const TEnumTypeInfo*, TConverters>& Converters() {
  static std::map<const TEnumTypeInfo*, TConverters> converters;
  return converters;
}
// The returned pointer stays valid after later registrations, since std::map does not move its
// entries and nothing here erases them. A null type, or one without converters, gives nullptr.
const TConverters* ConvertersOf(const TEnumTypeInfo* type) {
  if (!type) return nullptr;
  const auto& all = Converters();
  const auto at = all.find(type);
  return at == all.end() ? nullptr : &at->second;
}

// Dates share the tkFloat kind with ordinary numbers. This test separates them for writing, for
// reading and for the initial value, which is NullDate instead of 0.
bool IsDateType(const TPropertyInfo& p) {
  return p.ValueType == TPropertyValueType::pvDateTime || p.ValueType == TPropertyValueType::pvDate ||
         p.ValueType == TPropertyValueType::pvTime;
}
// Properties of these kinds take part even without a setter, because reading fills the object they
// already hold instead of assigning a new one.
bool IsObjectOrInterface(TPropertyKind kind) { return kind == tkClass || kind == tkInterface; }

[[noreturn]] void InvalidElement(std::string_view name) {
  throw Exception("Invalid property element: " + std::string(name));
}

// Suspends a collection's updates for a scope, also when reading fails.
class TUpdateScope {
 public:
  explicit TUpdateScope(TCollection& collection) : fCollection(collection) { fCollection.BeginUpdate(); }
  ~TUpdateScope() { fCollection.EndUpdate(); }
  TUpdateScope(const TUpdateScope&) = delete;
  TUpdateScope& operator=(const TUpdateScope&) = delete;

 private:
  TCollection& fCollection;
};

}  // namespace

// ---------------------------------------------------------------------------
// Published properties

std::string_view TEnumTypeInfo::NameOf(int64_t ordinal) const {
  // The sign is tested before the cast, as a negative ordinal would otherwise turn into a huge
  // unsigned number. An ordinal without a name gives an empty view, which WriteEnumeration then
  // writes as an empty text.
  if (ordinal < 0 || static_cast<uint64_t>(ordinal) >= Names.size()) return {};
  return Names[static_cast<size_t>(ordinal)];
}

int64_t TEnumTypeInfo::OrdinalOf(std::string_view name) const {
  // The position in Names is the ordinal, so the order of the names must match the enumeration.
  // Case is ignored and the first match wins.
  for (size_t i = 0; i < Names.size(); ++i)
    if (SameText(Names[i], name)) return static_cast<int64_t>(i);
  return -1;
}

// Bit i stands for Names[i]. With the names a, b, c the value 5 (binary 101) gives "[a,c]", and 0
// gives "[]". Bits beyond the last name are dropped without notice.
std::string SetToString(const TEnumTypeInfo& type, uint64_t bits) {
  std::string text = "[";
  // The limit of 64 keeps the shift below defined: shifting a 64-bit value by 64 or more is
  // undefined behaviour.
  for (size_t i = 0; i < type.Names.size() && i < 64; ++i) {
    if ((bits >> i & 1u) == 0) continue;
    // The text already holds the opening bracket, so a length above 1 means that a name came
    // before and needs a comma.
    if (text.size() > 1) text += ',';
    text += type.Names[i];
  }
  return text + "]";
}

// The inverse of SetToString, tolerant of blanks and of missing brackets. With the names a, b, c
// the text "[a, c]" sets bit 0, then bit 2, and returns 5. A name given twice changes nothing, and
// an unknown name raises.
uint64_t StringToSet(const TEnumTypeInfo& type, std::string_view text) {
  text = Trim(text);
  if (!text.empty() && text.front() == '[') text.remove_prefix(1);
  if (!text.empty() && text.back() == ']') text.remove_suffix(1);
  uint64_t bits = 0;
  // Testing the trimmed rest lets "[]", a blank text and a trailing comma as in "[a,]" end the
  // loop without being taken for an empty name.
  while (!Trim(text).empty()) {
    const size_t comma = text.find(',');
    const std::string_view name = Trim(text.substr(0, comma));
    const int64_t ordinal = type.OrdinalOf(name);
    if (ordinal < 0 || ordinal >= 64) InvalidElement(name);
    bits |= uint64_t{1} << ordinal;
    // The last name has no comma after it. Without this exit comma + 1 would wrap around to 0,
    // nothing would be removed, and the same name would be parsed forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return bits;
}

// The kind decides which accessor counts; the others may be unset. The default branch covers the
// kinds carried as an ordinal: integers, characters, enumerations, sets and 64-bit integers.
// Methods, static arrays and records report no getter, which keeps them out of the output.
bool TPropertyInfo::HasGetter() const noexcept {
  switch (Kind) {
    case tkFloat:
      return static_cast<bool>(GetFloat);
    case tkString:
    case tkLString:
    case tkWString:
    case tkUString:
      return static_cast<bool>(GetText);
    case tkVariant:
    case tkDynArray:
      return static_cast<bool>(GetVariant);
    case tkClass:
      return static_cast<bool>(GetObject);
    case tkInterface:
      return static_cast<bool>(GetInterface);
    case tkMethod:
    case tkArray:
    case tkRecord:
      return false;
    default:
      return static_cast<bool>(GetOrdinal);
  }
}

bool TPropertyInfo::HasSetter() const noexcept {
  switch (Kind) {
    case tkFloat:
      return static_cast<bool>(SetFloat);
    case tkString:
    case tkLString:
    case tkWString:
    case tkUString:
      return static_cast<bool>(SetText);
    case tkVariant:
    case tkDynArray:
      return static_cast<bool>(SetVariant);
    case tkClass:
    case tkInterface:
      // There is no setter function to test for these kinds, so a flag in the property description
      // answers instead.
      return HasObjectSetter;
    case tkMethod:
    case tkArray:
    case tkRecord:
      return false;
    default:
      return static_cast<bool>(SetOrdinal);
  }
}

// Collects the inherited properties first, then the class's own, and prepares what the writer
// needs for each. fAll holds pointers into fOwn of this class and of its bases, so the base
// description must outlive this one and fOwn must not change afterwards.
TClassInfo::TClassInfo(const TClassInfo* base, std::vector<TPropertyInfo> own) : fOwn(std::move(own)) {
  if (base) fAll = base->fAll;
  for (const TPropertyInfo& p : fOwn) fAll.push_back(&p);
  for (const TPropertyInfo* p : fAll) {
    // The same condition as in WriteProperty and ReadProperties. A read-only number is left out,
    // while a read-only object property stays in, since its content can be filled in place.
    if (!p->HasGetter() || !(p->HasSetter() || IsObjectOrInterface(p->Kind))) continue;
    TWrittenProperty& written = fWritten.emplace_back();
    written.Property = p;
    written.As = WriteAsOf(*p);
    std::string name;
    TJsonValue::String(p->Name).AppendTo(name, TJsonStyle::jsCompact);
    name += ':';
    // The quoted name with its colon is prepared once per class; a property named Count takes 8
    // bytes as "Count": with both quotes. A name too long for the fixed buffer leaves the buffer
    // and its size as they were created.
    if (name.size() <= written.JsonName.size()) {
      std::copy(name.begin(), name.end(), written.JsonName.begin());
      written.JsonNameSize = static_cast<uint8_t>(name.size());
    }
  }
}

// Base properties come first in fAll, so when a derived class publishes the same name, ignoring
// case, the inherited one is found.
const TPropertyInfo* TClassInfo::Find(std::string_view name) const {
  for (const TPropertyInfo* p : fAll)
    if (SameText(p->Name, name)) return p;
  return nullptr;
}

const TClassInfo* ClassInfoOf(const TObject* object) { return object ? object->GetClassInfo() : nullptr; }

// ---------------------------------------------------------------------------
// Names

std::string TrimShortRight(std::string_view text, char character) {
  while (!text.empty() && text.back() == character) text.remove_suffix(1);
  // The loop above removes the whole run of trailing characters, not just one: "boss" trimmed of
  // 's' becomes "bo". A text made up of that character alone ends up empty.
  return std::string(text);
}

// The list "items" gets elements named "item", to which the form may add the index. This is a
// plain cut of the letter s, not grammar: "address" gives "addre".
std::string TSerializationContext::ListElementName(std::string_view listName) {
  return TrimShortRight(listName, 's');
}

// Writer and reader both ask for the mapping in the writing direction (true), because the reader
// looks the list up under the name it was written with.
std::string TSerializationContext::ItemsName(TObject* object) {
  if (auto* serialization = dynamic_cast<ISerialization*>(object)) return serialization->_MapProperty("items", true);
  return "items";
}

// A list answers for itself. Any other object counts as bare when it has no published properties,
// and so does a null pointer, for which the cast and ClassInfoOf both give null.
bool TSerializationContext::IsBareList(TObject* object) {
  if (auto* list = dynamic_cast<IListSerialization*>(object)) return list->_IsSimpleList();
  const TClassInfo* info = ClassInfoOf(object);
  return !info || info->IsEmpty();
}

void TSerializationContext::RegisterCustomEnumerationConverter(const TEnumTypeInfo& type,
                                                               TEnumerationToStringFunc toString,
                                                               TEnumerationFromStringFunc fromString) {
  // emplace keeps an existing entry, so the first registration for a type wins and later ones have
  // no effect. The address of the type is stored, hence the description must outlive its use here.
  Converters().emplace(&type, TConverters{std::move(toString), std::move(fromString)});
}

// ---------------------------------------------------------------------------
// Writing

const TSerializationContext::TTypeFacts& TSerializationContext::FactsOf(TObject& object) {
  // A small cache of the dynamic_cast results per dynamic type, searched linearly and refilled
  // round robin. The returned reference points into a slot that a later call may overwrite with
  // another type, so a caller that goes on to write nested objects has to copy it.
  const std::type_info* type = &typeid(object);
  for (const TTypeFacts& known : fKnownTypes)
    if (known.Type == type) return known;
  TTypeFacts& facts = fKnownTypes[fNextKnownType];
  fNextKnownType = (fNextKnownType + 1) % kKnownTypes;
  facts.Type = type;
  facts.List = dynamic_cast<IListSerialization*>(&object) != nullptr;
  facts.Collection = dynamic_cast<TCollection*>(&object) != nullptr;
  facts.Serialization = dynamic_cast<ISerialization*>(&object) != nullptr;
  return facts;
}

// Runs once per context; changes to fOptions after the first property has been written have no
// effect on these flags. WriteValue and its helpers rely on the flags, so WriteProperties and
// WriteProperty call this before them.
void TSerializationContext::LearnRules() {
  if (fFlagsKnown) return;
  // SupportedOptions is a class constant of the form; asked once.
  const TSerializationOptions supported = SupportedOptions();
  // Leaving values out needs both the form's support and the caller's request. Preferring text
  // further down depends on the form alone, so that the reader, which also asks SupportedOptions,
  // makes the same choice.
  fIgnoreDefaults = supported.Contains(TSerializationOption::soIgnoreDefaults) &&
                    fOptions.Contains(TSerializationOption::soIgnoreDefaults);
  fIgnoreEmpty = supported.Contains(TSerializationOption::soIgnoreEmptyValues) &&
                 fOptions.Contains(TSerializationOption::soIgnoreEmptyValues);
  fPreferText = supported.Contains(TSerializationOption::soPreferText);
  fFlagsKnown = true;
}

// Folds kind and value type into one case, so that WriteValue needs a single switch. TClassInfo
// stores the result per property; WriteProperty works it out on the spot.
TWriteAs WriteAsOf(const TPropertyInfo& p) noexcept {
  using enum TWriteAs;
  switch (p.Kind) {
    case tkInteger:
      return p.ValueType == TPropertyValueType::pvUInt32 ? waUInt32 : waInt32;
    case tkChar:
    case tkWChar:
      return waWideChar;
    case tkEnumeration:
      return p.ValueType == TPropertyValueType::pvBoolean ? waBoolean : waEnumeration;
    case tkSet:
      return waSet;
    case tkInt64:
      return p.ValueType == TPropertyValueType::pvUInt64 ? waUInt64 : waInt64;
    case tkFloat:
      return IsDateType(p) ? waDate : waDouble;
    case tkString:
    case tkLString:
    case tkWString:
    case tkUString:
      return waText;
    case tkVariant:
    case tkDynArray:
      return waVariant;
    case tkClass:
      return waClass;
    case tkInterface:
      return waInterface;
    case tkMethod:
    case tkArray:
    case tkRecord:
      break;
  }
  return waNothing;
}

// Each value is fetched once; the default and empty rules test it. Inlined
// into the walker's loops: a call per property costs about as much as
// writing most values.
[[gnu::always_inline]] inline void TSerializationContext::WriteValue(TSerializationNode node, const TObject& object,
                                                                     std::string_view name, const TPropertyInfo& p,
                                                                     TWriteAs as) {
  using enum TWriteAs;
  int64_t ordinal = 0;
  // The comparison relies on the declared order of TWriteAs: the values up to waSet are those
  // fetched through GetOrdinal. A new case has to go on the proper side of waSet.
  if (as <= waSet) {
    ordinal = p.GetOrdinal(object);
    if (fIgnoreDefaults && p.Default && ordinal == *p.Default) return;
    // A zero may be dropped only when the reader would restore a zero. With a default of 5 and a
    // value of 0, leaving it out would bring back 5, because ResetProperties assigns the default
    // to a missing property; so that 0 is written.
    if (fIgnoreEmpty && ordinal == 0 && (!p.Default || *p.Default == 0)) return;
  }
  switch (as) {
    case waInt32:
      WriteInt32(node, name, static_cast<int32_t>(ordinal), kValue);
      return;
    case waUInt32:
      WriteUInt32(node, name, static_cast<uint32_t>(ordinal), kValue);
      return;
    case waInt64:
      WriteInt64(node, name, ordinal, kValue);
      return;
    case waUInt64:
      WriteUInt64(node, name, static_cast<uint64_t>(ordinal), kValue);
      return;
    case waBoolean:
      WriteBoolean(node, name, ordinal != 0, kValue);
      return;
    case waEnumeration:
      WriteEnumeration(node, name, p, ordinal);
      return;
    case waWideChar:
      WriteWideChar(node, name, static_cast<char16_t>(ordinal), kValue);
      return;
    case waSet:
      WriteSet(node, name, p, ordinal);
      return;
    case waDouble: {
      const double value = p.GetFloat(object);
      if (fIgnoreEmpty && value == 0) return;
      WriteDouble(node, name, value, kValue);
      return;
    }
    case waDate: {
      // An empty date is left out even where empty values are written.
      const double value = p.GetFloat(object);
      // A missing date property is reset to NullDate on reading, so a stored 0 comes back as
      // NullDate.
      if (value != 0 && value != NullDate) WriteDateTime(node, name, value, kValue);
      return;
    }
    // GetTextView lends the text without a copy; the view must stay valid until the form has taken
    // it. Without that accessor WriteCopiedText holds a copy for as long as the write lasts.
    case waText:
      if (p.GetTextView)
        WriteText(node, name, p, p.GetTextView(object));
      else
        WriteCopiedText(node, object, name, p);
      return;
    case waVariant:
      WriteVariantValue(node, object, name, p);
      return;
    case waClass:
      WriteClassValue(node, object, name, p);
      return;
    case waInterface:
      WriteInterface(node, name, p.GetInterface(object));
      return;
    case waNothing:
      return;
  }
}

// Counts one level of nesting for as long as it lives. Objects that refer to each other in a
// circle end in this exception instead of exhausting the stack. A list and each of its elements
// take a level of their own, so a list inside a list element costs two more.
class TSerializationContext::TWriteDepthScope {
 public:
  TWriteDepthScope(TSerializationContext& context, std::string_view name) : fContext(context) {
    // The check comes before the increment. A constructor that throws gets no destructor call, so
    // the counter would otherwise stay one too high.
    if (fContext.fWriteDepth >= kMaxSerializationDepth)
      throw Exception(fmt::format("Serialization: blocks nested deeper than {} levels at element \"{}\"",
                                  kMaxSerializationDepth, name));
    ++fContext.fWriteDepth;
  }
  TWriteDepthScope(const TWriteDepthScope&) = delete;
  TWriteDepthScope& operator=(const TWriteDepthScope&) = delete;
  ~TWriteDepthScope() { --fContext.fWriteDepth; }

 private:
  TSerializationContext& fContext;
};

TSerializationNode TSerializationContext::WriteObject(TSerializationNode node, TObject* object) {
  if (!object) return node;
  // A copy: writing the list may learn other types in its place.
  const TTypeFacts facts = FactsOf(*object);
  // An object that is both a list and a collection is treated as a list; ReadObject tests in the
  // same order.
  auto* list = facts.List ? dynamic_cast<IListSerialization*>(object) : nullptr;
  if (list)
    WriteList(node, list, ItemsName(object));
  else if (facts.Collection)
    WriteCollection(node, dynamic_cast<TCollection*>(object), ItemsName(object));
  // A simple list consists of its items alone, so published properties it may have are not
  // written.
  if (!(list && list->_IsSimpleList())) WriteProperties(node, *object, facts);
  return node;
}

void TSerializationContext::WriteProperties(TSerializationNode node, TObject* object) {
  if (object) WriteProperties(node, *object, FactsOf(*object));
}

void TSerializationContext::WriteProperties(TSerializationNode node, TObject& object, const TTypeFacts& facts) {
  const TClassInfo* info = object.GetClassInfo();
  if (!info) return;
  LearnRules();
  // The facts may refer to a cache slot that writing nested objects overwrites. They are read
  // here, before the first value goes out, and not again.
  if (facts.Serialization) {
    auto* serialization = dynamic_cast<ISerialization*>(&object);
    for (const TWrittenProperty& written : info->WrittenProperties()) {
      const TPropertyInfo& property = *written.Property;
      if (property.IsStored(object))
        WriteValue(node, object, serialization->_MapProperty(property.Name, true), property, written.As);
    }
    return;
  }
  for (const TWrittenProperty& written : info->WrittenProperties()) {
    const TPropertyInfo& property = *written.Property;
    if (!property.IsStored(object)) continue;
    // Offers the prepared record, including its JsonName, while this value is written. The loop
    // above does not set it, as a mapped name can differ from the prepared one.
    fWrittenProperty = &written;
    WriteValue(node, object, property.Name, property, written.As);
    fWrittenProperty = nullptr;
  }
}

// Writes one property outside the class loop. The property need not come from WrittenProperties,
// so the conditions from the TClassInfo constructor are tested again. The object must not be null.
void TSerializationContext::WriteProperty(TSerializationNode node, TObject* object, ISerialization* serialization,
                                          const TPropertyInfo& p) {
  if (!p.HasGetter()) return;
  if (!p.HasSetter() && !IsObjectOrInterface(p.Kind)) return;
  if (!p.IsStored(*object)) return;
  LearnRules();
  if (serialization)
    WriteValue(node, *object, serialization->_MapProperty(p.Name, true), p, WriteAsOf(p));
  else
    WriteValue(node, *object, p.Name, p, WriteAsOf(p));
}

void TSerializationContext::WriteText(TSerializationNode node, std::string_view name, const TPropertyInfo& p,
                                      std::string_view text) {
  // For the kinds tkString and tkLString a text that starts with character 0 counts as empty too,
  // whatever follows it.
  if (fIgnoreEmpty && (text.empty() || ((p.Kind == tkString || p.Kind == tkLString) && text.front() == '\0')))
    return;
  if (p.Kind == tkWString)
    WriteWideString(node, name, text, kValue);
  else if (p.Kind == tkUString)
    WriteUnicodeString(node, name, text, kValue);
  else
    WriteAnsiString(node, name, text, kValue);
}

// Registered converters come first, then the name, then the bare number. ReadPropertyValue chooses
// in the same order, and a change on one side must be made on the other, or written values can no
// longer be read.
void TSerializationContext::WriteEnumeration(TSerializationNode node, std::string_view name, const TPropertyInfo& p,
                                             int64_t ordinal) {
  if (const TConverters* converters = ConvertersOf(p.EnumType))
    WriteUnicodeString(node, name, converters->toString(ordinal), kValue);
  else if (fPreferText && p.EnumType)
    WriteUnicodeString(node, name, p.EnumType->NameOf(ordinal), kValue);
  else
    WriteInt64(node, name, ordinal, kValue);
}

// Sets go out as text even in a form that does not prefer text. EnumType is dereferenced
// unchecked, so a tkSet property must have one.
void TSerializationContext::WriteSet(TSerializationNode node, std::string_view name, const TPropertyInfo& p,
                                     int64_t ordinal) {
  WriteUnicodeString(node, name, SetToString(*p.EnumType, static_cast<uint64_t>(ordinal)), kValue);
}

void TSerializationContext::WriteVariantValue(TSerializationNode node, const TObject& object, std::string_view name,
                                              const TPropertyInfo& p) {
  // An array whose upper bound is -1 has no elements and counts as empty for a tkDynArray
  // property; a tkVariant property holding the same array is still written.
  const Variant value = p.GetVariant(object);
  if (fIgnoreEmpty && (value.IsEmpty() || (p.Kind == tkDynArray && value.IsArray() && value.ArrayHighBound() == -1)))
    return;
  WriteVariant(node, name, value, kValue);
}

void TSerializationContext::WriteCopiedText(TSerializationNode node, const TObject& object, std::string_view name,
                                            const TPropertyInfo& p) {
  const std::string text = p.GetText(object);
  WriteText(node, name, p, text);
}

void TSerializationContext::WriteClassValue(TSerializationNode node, const TObject& object, std::string_view name,
                                            const TPropertyInfo& p) {
  TObject* value = p.GetObject(object);
  if (p.ObjectClass == TPropertyObjectClass::pcStream) {
    auto* stream = dynamic_cast<TStream*>(value);
    const int64_t size = stream ? stream->GetSize() : 0;
    // A null or empty stream gives an empty text, or nothing when empty values are ignored.
    if (size < 1) {
      if (!fIgnoreEmpty) WriteUnicodeString(node, name, "", kValue);
      return;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    // The whole content is wanted, wherever the stream stands. Afterwards the position is at the
    // start again, not where it was before.
    stream->SetPosition(0);
    stream->ReadBuffer(bytes.data(), size);
    stream->SetPosition(0);
    WriteBinary(node, name, bytes, kValue);
  } else if (p.ObjectClass == TPropertyObjectClass::pcStrings) {
    auto* strings = dynamic_cast<TStrings*>(value);
    const int32_t count = strings ? strings->Count() : 0;
    if (fIgnoreEmpty && count == 0) return;
    const TWriteDepthScope deeper(*this, name);
    TSerializationNode block = WriteBlockBegin(node, name, count, kClass);
    // The numbered names keep the entries distinct ("item0", "item1"); the reader goes by position
    // and does not look at them.
    for (int32_t i = 0; i < count; ++i) WriteUnicodeString(block, "item" + std::to_string(i), strings->Get(i), kValue);
    WriteBlockEnd(block, name);
  } else {
    WritePropertyObject(node, name, value);
  }
}

// Chooses between three shapes: a simple list or a collection without properties becomes a list
// directly under the property's name, anything else a block that holds items and properties. With
// empty values written, a null object gives an empty block. A result of nullptr means that nothing
// remains in the output.
TSerializationNode TSerializationContext::WritePropertyObject(TSerializationNode node, std::string_view name,
                                                              TObject* object) {
  const TTypeFacts facts = object ? FactsOf(*object) : TTypeFacts{};
  auto* list = facts.List ? dynamic_cast<IListSerialization*>(object) : nullptr;
  auto* collection = facts.Collection ? dynamic_cast<TCollection*>(object) : nullptr;
  const TClassInfo* info = ClassInfoOf(object);
  const bool noProperties = !info || info->IsEmpty();
  if (IgnoresEmpty()) {
    if (!object) return nullptr;
    if (collection && collection->Count() == 0) return nullptr;
    if (!collection && !list && noProperties) return nullptr;
  }
  TSerializationNode written;
  if (list && list->_IsSimpleList()) {
    written = WriteList(node, list, name);
  } else if (collection && noProperties) {
    written = WriteCollection(node, collection, name);
  } else {
    const TWriteDepthScope deeper(*this, name);
    written = WriteBlockBegin(node, name, 1, kClass);
    WriteObject(written, object);
    WriteBlockEnd(written, name);
  }
  // Whether a block stays empty is known only after its properties have been tried: an object
  // whose values are all defaults leaves a block without content. It is removed again, and its
  // handle must not be used afterwards.
  if (IgnoresEmpty() && written && IsElementEmpty(written)) {
    DeleteBlock(node, name);
    return nullptr;
  }
  return written;
}

void TSerializationContext::WriteInterface(TSerializationNode node, std::string_view name,
                                           const Ref<IInterface>& value) {
  auto* list = dynamic_cast<IListSerialization*>(value.get());
  // Null and interfaces that are not lists are skipped silently, even when empty values are
  // written.
  if (!list || (IgnoresEmpty() && list->Count() == 0)) return;
  TSerializationNode written;
  if (list->_IsSimpleList()) {
    const int32_t count = list->Count();
    const TWriteDepthScope deeper(*this, name);
    written = WriteListBegin(node, name, count, kSimpleList);
    const std::string elementName = ListElementName(name);
    for (int32_t i = 0; i < count; ++i) {
      const TWriteDepthScope deeperElement(*this, elementName);
      TSerializationNode element = WriteListElementBegin(written, elementName, i, kItem);
      WriteObject(element, list->_Items(i));
      WriteListElementEnd(element);
    }
    WriteListEnd(written);
  } else {
    const TWriteDepthScope deeper(*this, name);
    written = WriteBlockBegin(node, name, 1, kClass);
    // Going through the object behind the interface writes its own properties beside the items,
    // which a simple list has no place for.
    WriteObject(written, list->_obj());
    WriteBlockEnd(written, name);
  }
  if (IgnoresEmpty() && written && IsElementEmpty(written)) DeleteBlock(node, name);
}

TSerializationNode TSerializationContext::WriteCollection(TSerializationNode node, TCollection* collection,
                                                          std::string_view name) {
  // A null collection is treated like an empty one: left out, or written as a list with no
  // elements.
  const int32_t count = collection ? collection->Count() : 0;
  if (IgnoresEmpty() && count == 0) return nullptr;
  const TWriteDepthScope deeper(*this, name);
  TSerializationNode list = WriteListBegin(node, name, count, kCollection);
  const std::string elementName = ListElementName(name);
  for (int32_t i = 0; i < count; ++i) {
    const TWriteDepthScope deeperElement(*this, elementName);
    TSerializationNode element = WriteListElementBegin(list, elementName, i, kItem);
    WriteObject(element, collection->Item(i));
    WriteListElementEnd(element);
  }
  WriteListEnd(list);
  return list;
}

// The counterpart of WriteCollection for items reached through the list interface. A nullptr
// result tells WritePropertyObject that there is no element to check or delete.
TSerializationNode TSerializationContext::WriteList(TSerializationNode node, IListSerialization* list,
                                                    std::string_view name) {
  const int32_t count = list ? list->Count() : 0;
  if (IgnoresEmpty() && count == 0) return nullptr;
  const TWriteDepthScope deeper(*this, name);
  TSerializationNode written = WriteListBegin(node, name, count, kCollection);
  const std::string elementName = ListElementName(name);
  for (int32_t i = 0; i < count; ++i) {
    const TWriteDepthScope deeperElement(*this, elementName);
    TSerializationNode element = WriteListElementBegin(written, elementName, i, kItem);
    WriteObject(element, list->_Items(i));
    WriteListElementEnd(element);
  }
  WriteListEnd(written);
  return written;
}

// ---------------------------------------------------------------------------
// Reading

void TSerializationContext::ReadObject(TSerializationNode node, TObject* object) {
  if (auto* list = dynamic_cast<IListSerialization*>(object))
    ReadList(node, list, ItemsName(object));
  else if (auto* collection = dynamic_cast<TCollection*>(object))
    ReadCollection(node, collection, ItemsName(object));
  if (object) ReadProperties(node, object);
}

// Follows the order of the input, not that of the properties. Unknown names are passed over, and
// when a name occurs twice both are read in turn, so for a plain value the later one stays.
void TSerializationContext::ReadProperties(TSerializationNode node, TObject* object) {
  const TClassInfo* info = ClassInfoOf(object);
  if (!info) return;
  auto* serialization = dynamic_cast<ISerialization*>(object);
  std::vector<const TPropertyInfo*> found;
  for (int32_t index = 0;; ++index) {
    TSerializationChildElementInfo child;
    TSerializationNode handle = GetChildElementInfo(node, index, child);
    if (!handle) break;
    const std::string name = serialization ? serialization->_MapProperty(child.Name, false) : child.Name;
    const TPropertyInfo* p = info->Find(name);
    if (!p) continue;
    // Recorded before the accessor check and before the value is read: the name was present, so
    // InitializeProperties must leave this property alone.
    found.push_back(p);
    if (!p->HasGetter() || (!p->HasSetter() && !IsObjectOrInterface(p->Kind))) continue;
    ReadPropertyValue(node, index, handle, child, *object, *p);
  }
  InitializeProperties(*object, found);
}

// Values are fetched by the child's position in node, while blocks are entered through handle.
// Numbers start from the property's current value, so a read that leaves its variable untouched
// writes the old value back.
void TSerializationContext::ReadPropertyValue(TSerializationNode node, int32_t index, TSerializationNode handle,
                                              const TSerializationChildElementInfo& child, TObject& object,
                                              const TPropertyInfo& p) {
  switch (p.Kind) {
    case tkInteger:
      if (p.ValueType == TPropertyValueType::pvUInt32) {
        auto value = static_cast<uint32_t>(p.GetOrdinal(object));
        ReadUInt32(node, index, value);
        p.SetOrdinal(object, value);
      } else {
        auto value = static_cast<int32_t>(p.GetOrdinal(object));
        ReadInt32(node, index, value);
        p.SetOrdinal(object, value);
      }
      break;
    case tkChar:
    case tkWChar: {
      auto value = static_cast<char16_t>(p.GetOrdinal(object));
      ReadWideChar(node, index, value);
      p.SetOrdinal(object, value);
      break;
    }
    case tkEnumeration: {
      if (p.ValueType == TPropertyValueType::pvBoolean) {
        bool value = p.GetOrdinal(object) != 0;
        ReadBoolean(node, index, value);
        p.SetOrdinal(object, value ? 1 : 0);
      } else if (const TConverters* converters = ConvertersOf(p.EnumType)) {
        std::string text;
        if (ReadUnicodeString(node, index, text)) p.SetOrdinal(object, converters->fromString(text));
      } else if (SupportedOptions().Contains(TSerializationOption::soPreferText) && p.EnumType) {
        std::string text;
        if (ReadUnicodeString(node, index, text)) {
          const int64_t ordinal = p.EnumType->OrdinalOf(text);
          // OrdinalOf gives -1 for an unknown name. Raising here keeps that from being stored as
          // an ordinal.
          if (ordinal < 0) InvalidElement(text);
          p.SetOrdinal(object, ordinal);
        }
      } else {
        int64_t value = p.GetOrdinal(object);
        ReadInt64(node, index, value);
        // With three names the numbers 0 to 2 pass and 3 raises. Without a type description there
        // is no range to test against.
        if (p.EnumType && (value < 0 || static_cast<uint64_t>(value) >= p.EnumType->Names.size()))
          InvalidElement(std::to_string(value));
        p.SetOrdinal(object, value);
      }
      break;
    }
    case tkSet: {
      std::string text;
      if (ReadUnicodeString(node, index, text)) p.SetOrdinal(object, static_cast<int64_t>(StringToSet(*p.EnumType, text)));
      break;
    }
    case tkFloat: {
      double value = p.GetFloat(object);
      if (IsDateType(p))
        ReadDateTime(node, index, value);
      else
        ReadDouble(node, index, value);
      p.SetFloat(object, value);
      break;
    }
    case tkString:
    case tkLString:
    case tkWString:
    case tkUString: {
      std::string text;
      TSerializationNode found;
      if (p.Kind == tkWString)
        found = ReadWideString(node, index, text);
      else if (p.Kind == tkUString)
        found = ReadUnicodeString(node, index, text);
      else
        found = ReadAnsiString(node, index, text);
      if (found) p.SetText(object, std::move(text));
      break;
    }
    case tkVariant:
    case tkDynArray: {
      Variant value = p.GetVariant(object);
      ReadVariant(node, index, value);
      p.SetVariant(object, value);
      break;
    }
    case tkInt64:
      if (p.ValueType == TPropertyValueType::pvUInt64) {
        auto value = static_cast<uint64_t>(p.GetOrdinal(object));
        ReadUInt64(node, index, value);
        // The accessor carries 64 signed bits, so large values pass through as their bit pattern:
        // 18446744073709551615 is handed over as -1, and the writer's cast turns it back.
        p.SetOrdinal(object, static_cast<int64_t>(value));
      } else {
        int64_t value = p.GetOrdinal(object);
        ReadInt64(node, index, value);
        p.SetOrdinal(object, value);
      }
      break;
    case tkClass: {
      TObject* value = p.GetObject(object);
      if (p.ObjectClass == TPropertyObjectClass::pcStream) {
        auto* stream = dynamic_cast<TStream*>(value);
        std::vector<uint8_t> bytes;
        if (!stream || !ReadBinary(node, index, bytes)) break;
        // Emptied first: data shorter than the old content must not leave
        // the old tail behind it.
        stream->SetSize(0);
        stream->SetPosition(0);
        if (!bytes.empty()) {
          stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
          stream->SetPosition(0);
        }
      } else if (p.ObjectClass == TPropertyObjectClass::pcStrings) {
        auto* strings = dynamic_cast<TStrings*>(value);
        if (!strings) break;
        TSerializationNode block = ReadBlockBegin(handle);
        // The claimed count only reserves room, at most kMaxCapacityHint entries. The loop below
        // runs until there is no further child, so a wrong count neither cuts off nor invents
        // entries.
        strings->SetCapacity(std::min(child.Count, kMaxCapacityHint));
        std::string text;
        for (int32_t i = 0; ReadUnicodeString(block, i, text); ++i) strings->Add(std::move(text));
        ReadBlockEnd(block);
      } else if (auto* list = dynamic_cast<IListSerialization*>(value); list && list->_IsSimpleList()) {
        // ReadListBegin searches by name, so the parent node goes in together with the name as it
        // stands in the input, not the mapped property name.
        ReadSimpleList(node, list, child.Name);
      } else if (auto* collection = dynamic_cast<TCollection*>(value);
                 collection && (!ClassInfoOf(value) || ClassInfoOf(value)->IsEmpty())) {
        ReadCollection(node, collection, child.Name);
      } else {
        TSerializationNode block = ReadBlockBegin(handle);
        // The existing object is filled in place. If the property holds none, ReadObject does
        // nothing and the block is skipped.
        ReadObject(block, value);
        ReadBlockEnd(block);
      }
      break;
    }
    case tkInterface: {
      const Ref<IInterface> value = p.GetInterface(object);
      auto* list = dynamic_cast<IListSerialization*>(value.get());
      if (!list) break;
      if (list->_IsSimpleList()) {
        ReadSimpleList(node, list, child.Name);
      } else {
        TSerializationNode block = ReadBlockBegin(handle);
        ReadList(block, list, ItemsName(list->_obj()));
        ReadBlockEnd(block);
      }
      break;
    }
    case tkMethod:
    case tkArray:
    case tkRecord:
      break;
  }
}

// The list is cleared before the lookup, so it ends up empty when the input has no such element.
// An index without an element adds no item.
void TSerializationContext::ReadSimpleList(TSerializationNode node, IListSerialization* list, std::string_view name) {
  list->Clear();
  int32_t count = 0;
  TSerializationNode found = ReadListBegin(node, name, count);
  if (!found) return;
  for (int32_t i = 0; i < count; ++i) {
    TSerializationNode element = ReadListElementBegin(found, i);
    if (!element) continue;
    ReadObject(element, list->_Add());
    ReadListElementEnd(found);
  }
  // The end of the list is reported with the node that contains it, whereas the end of an element
  // is reported with the list.
  ReadListEnd(node);
}

void TSerializationContext::ReadList(TSerializationNode node, IListSerialization* list, std::string_view name) {
  ReadSimpleList(node, list, name);
}

void TSerializationContext::ReadCollection(TSerializationNode node, TCollection* collection, std::string_view name) {
  // Must come before Clear, so that clearing, adding and filling the items all fall within one
  // update, which ends on the early return as well.
  TUpdateScope updating(*collection);
  collection->Clear();
  int32_t count = 0;
  TSerializationNode list = ReadListBegin(node, name, count);
  if (!list) return;
  collection->SetCapacity(std::min(count, kMaxCapacityHint));
  for (int32_t i = 0; i < count; ++i) {
    TSerializationNode element = ReadListElementBegin(list, i);
    if (!element) continue;
    ReadObject(element, collection->Add());
    ReadListElementEnd(list);
  }
  ReadListEnd(node);
}

namespace {

// Gives an object's settable, stored properties their initial values,
// except those in `found`.
void ResetProperties(TObject& object, const std::vector<const TPropertyInfo*>& found) {
  // Undoes what the target object held before reading, so a value the writer left out does not
  // survive from earlier use. Properties that are not stored are skipped, as the writer skips them
  // too.
  const TClassInfo* info = ClassInfoOf(&object);
  if (!info) return;
  for (const TPropertyInfo* p : info->Properties()) {
    if (!p->HasSetter() || !p->IsStored(object)) continue;
    // Comparing pointers is enough, because Find and Properties hand out the same descriptions.
    if (std::find(found.begin(), found.end(), p) != found.end()) continue;
    switch (p->Kind) {
      case tkInteger:
      case tkChar:
      case tkEnumeration:
      case tkSet:
      case tkWChar:
      case tkInt64:
        // The counterpart of the rules in WriteValue: a value left out as default or as zero
        // returns exactly here.
        p->SetOrdinal(object, p->Default.value_or(0));
        break;
      case tkFloat:
        p->SetFloat(object, IsDateType(*p) ? NullDate : 0.0);
        break;
      case tkString:
      case tkLString:
      case tkWString:
      case tkUString:
        p->SetText(object, std::string());
        break;
      case tkVariant:
        p->SetVariant(object, Variant());
        break;
      // The object stays and is emptied. The empty list in the recursive call means that none of
      // its properties were found, so all of its settable, stored ones are reset as well.
      case tkClass: {
        TObject* value = p->GetObject(object);
        if (!value) break;
        if (auto* strings = dynamic_cast<TStrings*>(value))
          strings->Clear();
        else if (auto* stream = dynamic_cast<TStream*>(value))
          stream->SetSize(0);
        else if (auto* collection = dynamic_cast<TCollection*>(value))
          collection->Clear();
        ResetProperties(*value, {});
        break;
      }
      case tkInterface:
        if (auto* list = dynamic_cast<IListSerialization*>(p->GetInterface(object).get())) list->Clear();
        break;
      case tkDynArray:
      case tkMethod:
      case tkArray:
      case tkRecord:
        break;
    }
  }
}

}  // namespace

void TSerializationContext::InitializeProperties(TObject& object, const std::vector<const TPropertyInfo*>& found) {
  ResetProperties(object, found);
}

// ---------------------------------------------------------------------------
// Writer, reader and entry points

std::string TSerializationContext::WriteToString(TStringStream& stream, TObject* object) {
  Write(stream, object);
  return stream.DataString();
}

// Clearing first removes anything a previous, perhaps failed, run left in the context. The
// signature is set before the content, and a null object gets an empty class name and no
// properties.
void TWriter::Walk(TObject* object, TStream& stream) {
  fContext->Clear();
  fContext->Prepare(stream, object);
  fContext->SetSignature(TSerializationSignature{"4.0", object ? object->ClassName() : std::string()});
  fContext->WriteObject(nullptr, object);
}

void TWriter::WriteObject(TObject* object, TStream& stream) {
  Walk(object, stream);
  fContext->Write(stream, object);
  fContext->Clear();
}

std::string TWriter::WriteObject(TObject* object) {
  TStringStream stream;
  Walk(object, stream);
  // The bytes have to be fetched before Clear, which empties the context.
  std::string bytes = fContext->WriteToString(stream, object);
  fContext->Clear();
  return bytes;
}

// The steps depend on each other: Read fills the context, and ReadObject then walks it from the
// root. Properties are assigned as they are met, so an exception on the way leaves the object
// partly changed.
void TReader::ReadObject(TObject* object, TStream& stream) {
  fContext->Clear();
  fContext->Prepare(stream, object);
  fContext->Read(stream, object);
  TSerializationSignature signature;
  fContext->GetSignature(signature);  // not checked: another class's text reads property by property
  fContext->ReadObject(nullptr, object);
  fContext->Clear();
}

void ObjectToStream(TObject* object, TStream& stream, TSerializationOptions options) {
  TWriter(options).WriteObject(object, stream);
}

std::string ObjectToString(TObject* object, TSerializationOptions options) {
  return TWriter(options).WriteObject(object);
}

void StreamToObject(TStream& stream, TObject* object, TSerializationOptions options) {
  TReader(options).ReadObject(object, stream);
}

// The stream owns a copy of the text, so the caller's view is needed only until the copy is made.
void StringToObject(std::string_view text, TObject* object, TSerializationOptions options) {
  TStringStream stream{std::string(text)};
  StreamToObject(stream, object, options);
}

}  // namespace kz
