// Parameter lists: ordered named values, the arguments and results of every
// request, service call, SQL statement and stored procedure, the binds of
// conditions and queries. A list travels as a bare list of entry objects with
// the keys "name", "value" and "kind". Names compare ignoring ASCII case and
// every lookup takes the first match.
//
// Not thread-safe: a list belongs to the request, call or object that built
// it. Entries are counted, so one handed out by Get may outlive its list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Common.Containers.h"
#include "Common.ScriptObject.h"
#include "Common.Serialization.h"
#include "Common.Types.h"
#include "Common.Utils.h"
#include "Common.Variant.h"

namespace kz {

class IParameter : public virtual IBaseInterface {
 public:
  virtual std::string GetName() = 0;
  virtual void SetName(std::string name) = 0;
  // The stored value itself, for changes in place; valid while the entry
  // lives.
  virtual Variant* GetPValue() = 0;
  virtual Variant GetValue() = 0;
  virtual void SetValue(const Variant& value) = 0;
  virtual std::string GetKind() = 0;
  virtual void SetKind(std::string kind) = 0;
  // False for null, empty, an empty text and the dates 0 and NullDate.
  virtual bool HasValue() = 0;
  // Copies name, value, kind and the secret mark; with no other, empties
  // all of them.
  virtual void Assign(const Ref<IParameter>& other) = 0;
  // A value that must never be shown (a password). Set when the entry is
  // named PWD or PASSWORD, or by whoever knows the value is secret; no
  // renaming clears it, so the entry stays masked under any later name.
  virtual bool IsSecret() = 0;
  virtual void SetSecret(bool secret) = 0;
};

// PWD, PASSWORD and the storage passwords DSPWD and FSPWD, ignoring case:
// the column and parameter names whose values are secret.
bool IsSecretParameterName(std::string_view name) noexcept;

class IParameters : public virtual IBaseInterface {
 public:
  // Finds the first entry of the name or appends one (empty kind) and sets
  // its value; with `asBlob` a text becomes a byte array of its bytes. An
  // existing entry keeps its kind.
  virtual void Add(std::string_view name, const Variant& value, bool asBlob = false) = 0;
  // The same; a new entry gets `kind`, an existing one keeps its own.
  virtual void Add(std::string_view name, const Variant& value, const std::string& kind) = 0;
  void Add(std::string_view name, const Variant& value, const char* kind) { Add(name, value, std::string(kind)); }
  // The value becomes a byte array of the whole stream.
  virtual void Add(std::string_view name, TStream& stream) = 0;
  // Add(name, value) for every entry of the other list; kinds are not copied.
  virtual void Append(const Ref<IParameters>& other) = 0;
  virtual bool Exists(std::string_view name) = 0;
  // Removes every entry of the name.
  virtual void Delete(std::string_view name) = 0;
  virtual void Clear() = 0;
  // Clears, then reads the list from JSON text.
  virtual void FromString(std::string_view text) = 0;
  virtual std::string ToString() = 0;
  // Clear, then Append.
  virtual void Assign(const Ref<IParameters>& other) = 0;
  // By name ignoring ASCII case; equal names keep no defined order.
  virtual void Sort() = 0;
  virtual int32_t Count() = 0;
  // Empty for an index outside the list or a name without entry.
  virtual Ref<IParameter> Get(int32_t index) = 0;
  virtual Ref<IParameter> Get(std::string_view name) = 0;
  // Raise "Parameter at position %d is missing" / "Mandatory parameter %s is
  // missing" when there is no such entry.
  virtual Variant Value(int32_t index) = 0;
  virtual Variant* PValue(int32_t index) = 0;
  virtual Variant Value(std::string_view name) = 0;
  virtual Variant* PValue(std::string_view name) = 0;
  virtual Variant Value(std::string_view name, const Variant& defaultValue) = 0;
};

class TParameters;

class TParameter final : public Tv8Object, public IParameter {
 public:
  // `parent` is the list that creates the entry; not counted.
  explicit TParameter(TParameters* parent = nullptr) : fParent(parent) {}

  std::string GetName() override { return fName; }
  void SetName(std::string name) override {
    if (IsSecretParameterName(name)) fSecret = true;
    fName = std::move(name);
  }
  Variant* GetPValue() override { return &fValue; }
  Variant GetValue() override { return fValue; }
  void SetValue(const Variant& value) override { fValue = value; }
  std::string GetKind() override { return fKind; }
  void SetKind(std::string kind) override { fKind = std::move(kind); }
  bool HasValue() override;
  void Assign(const Ref<IParameter>& other) override;
  bool IsSecret() override { return fSecret; }
  void SetSecret(bool secret) override { fSecret = secret; }

  const std::string& Name() const noexcept { return fName; }
  TParameters* Parent() const noexcept { return fParent; }

  std::string ToString(TSerializationOptions options = kParameterOptions);
  void FromString(std::string_view text);

  const TClassInfo* GetClassInfo() const override;

  // What the lists' own ToString and FromString use.
  static constexpr TSerializationOptions kParameterOptions{TSerializationOption::soPreferText,
                                                           TSerializationOption::soJSON};

 private:
  // The published name goes through SetName, which marks secret names.
  const std::string& PublishedName() const { return fName; }

  std::string fName;
  Variant fValue;
  std::string fKind;
  bool fSecret = false;
  TParameters* fParent;  // not counted: the list outlives its own use of the entry
};

class TParameters final : public Tv8Object, public IListSerialization, public IParameters {
 public:
  TParameters() = default;

  using IParameters::Add;
  void Add(std::string_view name, const Variant& value, bool asBlob = false) override;
  void Add(std::string_view name, const Variant& value, const std::string& kind) override;
  void Add(std::string_view name, TStream& stream) override;
  void Append(const Ref<IParameters>& other) override;
  // Always a new entry, with name, value and kind copied.
  void Append(TParameter& entry);
  void Append(TParameters& other);
  bool Exists(std::string_view name) override { return Parameter(name) != nullptr; }
  void Delete(std::string_view name) override;
  void Clear() override { fList.Clear(); }
  void FromString(std::string_view text) override;
  std::string ToString() override { return ToString(TParameter::kParameterOptions); }
  std::string ToString(TSerializationOptions options);
  void Assign(const Ref<IParameters>& other) override;
  void Sort() override;
  int32_t Count() override { return fList.GetCount(); }
  Ref<IParameter> Get(int32_t index) override { return Ref<IParameter>(Parameter(index)); }
  Ref<IParameter> Get(std::string_view name) override { return Ref<IParameter>(Parameter(name)); }
  Variant Value(int32_t index) override { return *PValue(index); }
  Variant* PValue(int32_t index) override;
  Variant Value(std::string_view name) override { return *PValue(name); }
  Variant* PValue(std::string_view name) override;
  Variant Value(std::string_view name, const Variant& defaultValue) override;

  // The entries as objects; null when there is none.
  TParameter* Parameter(int32_t index) const;
  TParameter* Parameter(std::string_view name) const;

  // Copies the entries first..last-1 into `target` with Add; nothing when
  // the range does not lie within the list or there is no target.
  void SubParams(int32_t first, int32_t last, IParameters* target);

  // A new T filled from the entry `name`: a stream receives the value's
  // bytes, any other class reads the value's text as JSON. Holds nothing
  // when there is no such entry.
  template <class T>
  TSmartPointer<T> Object(std::string_view name);

  // IListSerialization
  TObject* _Add() override;
  TObject* _Items(int32_t index) override { return Parameter(index); }
  bool _IsSimpleList() override { return true; }

 private:
  TParameter* FindOrAppend(std::string_view name, bool& created);

  TInterfacedObjectList<TParameter> fList;
};

// Name and value of every entry; kinds are dropped.
void ParametersToArray(IParameters& params, std::vector<TParameterRec>& array);
// A new list with Add(name, value) for each element in order.
Ref<IParameters> ParametersFromArray(const std::vector<TParameterRec>& array);

template <class T>
TSmartPointer<T> TParameters::Object(std::string_view name) {
  TParameter* entry = Parameter(name);
  if (!entry) return TSmartPointer<T>();
  TSmartPointer<T> result = TSmartPointer<T>::Make();
  if constexpr (std::is_base_of_v<TStream, T>) {
    TVarUtils::VariantToStream(*entry->GetPValue(), *result, true);
  } else {
    const Variant& value = *entry->GetPValue();
    const TVarType type = value.VarType();
    const bool textual = type != varUnknown && type != varDispatch && type != varObject && !(type >= 512 && type <= 518);
    StringToObject(entry->HasValue() && textual ? VarToStr(value) : std::string(), result.get(),
                   TParameter::kParameterOptions);
  }
  return result;
}

}  // namespace kz
