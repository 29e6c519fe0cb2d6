// Where conditions: the form in which clients and the server's own services
// say which records they want. A condition is an ordered list of items; an
// item is either a leaf (field, operator, values held in a parameter list) or
// a bracket whose sub-condition nests further items. Every item after the
// first joins its predecessor through its bind ("and", "or", "and not",
// "or not"). Conditions travel as a bare list of item objects through the
// serialization walker.
//
// Binds, field and class names and the isRef flag arrive from clients and are
// kept here as plain data; turning them into SQL is the query layer's job,
// which checks them there.
//
// Ownership: a condition holds its items, an item holds its parameter list
// and its sub-condition, all by counted references. The way back (item to
// condition, sub-condition to bracket item) is not counted; it is cleared when
// the holder lets go, so an item or sub-condition that outlives its holder
// simply stops reporting changes upwards.
//
// Not thread-safe: a condition belongs to one request or service call at a
// time. Change notification is synchronous, on the thread that changes it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Common.Classes.h"
#include "Common.Containers.h"
#include "Common.Parameters.h"
#include "Common.Serialization.h"
#include "Common.Types.h"
#include "Common.Variant.h"

namespace kz {

class ICondition;
class TCondition;

// The value names of TConditionOperator ("coEqual" ...). On the wire the
// operator travels by its serialization name instead, through the converter
// below.
const TEnumTypeInfo& EnumTypeInfoOf(TConditionOperator*);

// Registers ConditionOperatorToSerializationString and its reverse as the
// serializer's converter of TConditionOperator. Idempotent; conditions call it
// themselves before any item is written or read, and every other unit that
// publishes an operator property calls it before its first use.
void RegisterConditionOperatorConverter();

// The source of the current moment for the relative-date bounds: the current
// date-time in UTC. Local dates ("today") are derived from it.
using TConditionClock = std::function<TDateTime()>;
// Installs `clock` and returns the one it replaces; an empty clock restores
// the system clock (NowUtc). Thread-safe, but meant for start-up and tests:
// the clock is process-wide.
TConditionClock SetConditionClock(TConditionClock clock);

// The inclusive low and exclusive high bound of a relative-date operator
// (a query tests field >= low and field < high), from the local date of the
// clock's moment; weeks begin on Monday; the "now" operators use the UTC
// moment itself. `days` is the count of coLastNDays and coNextNDays. Raise
// "GetDateTimeLo failed on where condition" / "GetDateTimeHi failed on where
// condition" for an operator without a date bound.
TDateTime GetDateTimeLow(TConditionOperator conditionOperator, int32_t days);
TDateTime GetDateTimeHi(TConditionOperator conditionOperator, int32_t days);

class IConditionItem : public virtual IBaseInterface {
 public:
  virtual std::string GetBind() const = 0;
  virtual bool GetCaseIns() const = 0;
  virtual std::string GetClassName() const = 0;
  virtual std::string GetFieldName() const = 0;
  virtual std::string GetLabel() const = 0;
  virtual bool GetMust() const = 0;
  virtual TConditionOperator GetOperator() const = 0;
  virtual bool GetReadOnly() const = 0;
  // True: the values are field names, not literals.
  virtual bool GetReference() const = 0;
  virtual bool GetVisible() const = 0;
  // Created empty on first use.
  virtual Ref<IParameters> GetParams() = 0;
  // Replaces the item's values by copies of the source's names and values;
  // always marks the item modified. No source just empties the list.
  virtual void SetParams(const Ref<IParameters>& source) = 0;
  // Created empty on first use, one level below the item.
  virtual Ref<ICondition> GetSubCondition() = 0;

  // The text setters mark the item modified only when the text changes
  // (exact comparison).
  virtual void SetBind(std::string bind) = 0;
  virtual void SetClassName(std::string className) = 0;
  // Setting a relative-date operator replaces the values by its bounds,
  // computed now and named after the current field name: `<field>_L` and
  // `<field>_H`, or `<field>` alone for the one-sided operators. Marks the
  // item modified when the operator changes; setting the same operator again
  // does nothing.
  virtual void SetOperator(TConditionOperator conditionOperator) = 0;
  virtual void SetFieldName(std::string fieldName) = 0;
  virtual void SetLabel(std::string label) = 0;

  // Empty at the top level; inside a sub-condition the holding bracket's
  // internal UID, "_" and the item's own UID. Part of the values' names.
  virtual std::string GetInternalUID() const = 0;
  // The walker writes the operator only when this holds: the item belongs
  // to a condition and its operator is not coEqual.
  virtual bool IsOperatorStored() const = 0;

  // SetReference never marks the item modified; the others do when the
  // value changes.
  virtual void SetReference(bool reference) = 0;
  virtual void SetCaseIns(bool caseIns) = 0;
  virtual void SetMust(bool must) = 0;
  virtual void SetReadOnly(bool readOnly) = 0;
  virtual void SetVisible(bool visible) = 0;

  // Adds the value as `<field><internal UID>_<n>`, n being the current
  // number of values plus one. No modified mark.
  virtual void AddParam(const Variant& value) = 0;
  // Drops the parameter list; no modified mark.
  virtual void ClearParams() = 0;
  // Copies every field, the UID included, the values and the sub-condition;
  // the operator is taken as it is (no bounds computed) and nothing is
  // marked modified. No source resets the item to an empty one without UID.
  virtual void Assign(const Ref<IConditionItem>& source) = 0;

  // A bracket asks its sub-condition. A leaf: its operator takes a value
  // (every operator but the null tests and the bracket marks).
  virtual bool ConditionHasValue() = 0;
  // A leaf with a value operator one of whose values is blank (null,
  // unassigned, an empty text or interface, the dates 0 and NullDate).
  virtual bool ConditionNeedsValue() = 0;
  // As ConditionNeedsValue, false for an item that is not visible.
  virtual bool VisibleConditionNeedsValue() = 0;
  // A visible leaf that must be filled in and has a blank value.
  virtual bool MustConditionNeedsValue() = 0;
  // A bracket: any of its items has something visible; a leaf: its flag.
  virtual bool HasVisible() = 0;
  // The operator is coOpenBracket, or the sub-condition holds items.
  virtual bool IsItemList() const = 0;
  // The nesting depth of the item's condition; 0 without condition.
  virtual int32_t Level() const = 0;
  virtual std::string UID() const = 0;
  // The first value, or an unassigned Variant when there is none.
  virtual Variant Value() const = 0;
};

class ICondition : public virtual IBaseInterface {
 public:
  // The first item of this level from `start` on whose label equals `name`
  // ignoring case; empty when none.
  virtual Ref<IConditionItem> GetFieldByDisplayName(std::string_view name, int32_t start = 0) = 0;
  // The first leaf at any depth whose UID is exactly `id`; brackets are
  // searched through, never matched themselves.
  virtual Ref<IConditionItem> GetFieldByID(std::string_view id) = 0;
  // FindField(name, start, true).
  virtual Ref<IConditionItem> GetFieldByName(std::string_view name, int32_t start = 0) = 0;
  // Raises EArgumentOutOfRangeException for an index outside 0..Count-1.
  virtual Ref<IConditionItem> Get(int32_t index) = 0;
  // Replaces the items by copies of the source's (UIDs kept) and takes over
  // its modified mark without notifying. No source just empties the list.
  virtual void Assign(const Ref<ICondition>& source) = 0;
  virtual bool IsModified() const = 0;
  // Stores the mark here and in every condition above; then, when the mark
  // is set, notifies this condition's handler. So the top-level handler runs
  // first and the innermost last. Clearing the mark notifies nobody.
  virtual void IsModified(bool modified) = 0;
  // Appends the values of every leaf that has a value, at any depth, to
  // `params`, by name (a later value replaces an earlier one of the same
  // name). Raises when `params` is empty.
  virtual void ToParams(const Ref<IParameters>& params) = 0;
  // JSON text; FromString replaces the items.
  virtual void FromString(std::string_view text) = 0;
  virtual std::string ToString() = 0;

  // Each appends a leaf with the next bind, sets its field, operator and
  // case flag, adds the values when the operator takes values (the list form
  // takes every value of the list, the Variant form spreads an array over
  // several values for coIn and coBetween, the stream form takes the
  // stream's bytes), marks this condition modified and returns it.
  virtual Ref<ICondition> Where(std::string_view field, TConditionOperator conditionOperator, IParameters& values,
                                bool caseIns = false) = 0;
  virtual Ref<ICondition> Where(std::string_view field, TConditionOperator conditionOperator, const Variant& value,
                                bool caseIns = false) = 0;
  virtual Ref<ICondition> Where(std::string_view field, TConditionOperator conditionOperator, TStream& stream,
                                bool caseIns = false) = 0;
  // Appends an empty item and marks this condition modified.
  virtual Ref<IConditionItem> Add() = 0;
  // Removes every item; no modified mark.
  virtual void Clear() = 0;
  // Removes, from the last item to the first, the leaves that still need a
  // value and the brackets left without items. Binds stay as they are; no
  // modified mark.
  virtual void ClearUpEmptyFields() = 0;
  // Appends a bracket item with the next bind and returns its sub-condition.
  virtual Ref<ICondition> OpenBracket() = 0;
  // The condition that holds this condition's bracket item. Raises "To
  // CloseBracket in QueryWhere, you must call OpenBracket first" when there
  // is none.
  virtual Ref<ICondition> CloseBracket() = 0;
  // Choose the bind of every later Where and OpenBracket on this condition.
  virtual Ref<ICondition> And() = 0;
  virtual Ref<ICondition> AndNot() = 0;
  virtual Ref<ICondition> Or() = 0;
  virtual Ref<ICondition> OrNot() = 0;

  // True when the test holds for any item; false for an empty condition.
  virtual bool MustConditionNeedsValue() = 0;
  virtual bool ConditionHasValue() = 0;
  virtual bool ConditionNeedsValue() = 0;
  virtual bool VisibleConditionNeedsValue() = 0;
  // The visible leaves at any depth below visible brackets.
  virtual int32_t VisibleCount() = 0;
  virtual int32_t Count() = 0;
  // The first item from index `start` on whose field name equals `name`
  // ignoring case. With `recursive`, a bracket is searched inside instead
  // (with the same start index) and never matched itself.
  virtual Ref<IConditionItem> FindField(std::string_view name, int32_t start, bool recursive) = 0;
};

class TConditionItem final : public TInterfacedObject, public IConditionItem {
 public:
  // `parent` is the condition the item is made for (not counted; the
  // condition's operations append it). May be null.
  explicit TConditionItem(TCondition* parent);
  ~TConditionItem() override;

  std::string GetBind() const override { return fBind; }
  bool GetCaseIns() const override { return fCaseIns; }
  std::string GetClassName() const override { return fClassName; }
  std::string GetFieldName() const override { return fFieldName; }
  std::string GetLabel() const override { return fLabel; }
  bool GetMust() const override { return fMust; }
  TConditionOperator GetOperator() const override { return fOperator; }
  bool GetReadOnly() const override { return fReadOnly; }
  bool GetReference() const override { return fReference; }
  bool GetVisible() const override { return fVisible; }
  Ref<IParameters> GetParams() override;
  void SetParams(const Ref<IParameters>& source) override;
  Ref<ICondition> GetSubCondition() override;

  void SetBind(std::string bind) override;
  void SetClassName(std::string className) override;
  void SetOperator(TConditionOperator conditionOperator) override;
  void SetFieldName(std::string fieldName) override;
  void SetLabel(std::string label) override;

  std::string GetInternalUID() const override;
  bool IsOperatorStored() const override;

  void SetReference(bool reference) override { fReference = reference; }
  void SetCaseIns(bool caseIns) override;
  void SetMust(bool must) override;
  void SetReadOnly(bool readOnly) override;
  void SetVisible(bool visible) override;

  void AddParam(const Variant& value) override;
  void ClearParams() override { fParams.Reset(); }
  void Assign(const Ref<IConditionItem>& source) override;

  bool ConditionHasValue() override;
  bool ConditionNeedsValue() override;
  bool VisibleConditionNeedsValue() override;
  bool MustConditionNeedsValue() override;
  bool HasVisible() override;
  bool IsItemList() const override;
  int32_t Level() const override;
  std::string UID() const override { return fUID; }
  Variant Value() const override;

  // The condition that holds the item; null once it has let go of it.
  TCondition* Parent() const noexcept { return fParent; }

  const TClassInfo* GetClassInfo() const override;

 private:
  friend class TCondition;

  void MarkModified();
  // Adds one value under `<field><internal UID>_<n>`.
  void AddNumberedParam(int32_t number, const Variant& value);
  TParameters& Params();
  // The sub-condition when it exists and holds items; else null.
  TCondition* NestedItems() const;
  int32_t VisibleCount();

  // What the walker reads and writes: the objects are created on first use
  // there too.
  Ref<IParameters> PublishedParams() const;
  Ref<ICondition> PublishedSubCondition() const;

  TCondition* fParent;  // not counted: the condition holds the item
  std::string fBind;
  std::string fClassName;
  TConditionOperator fOperator = TConditionOperator::coEqual;
  std::string fFieldName;
  Ref<TCondition> fSubCondition;
  std::string fLabel;
  Ref<TParameters> fParams;
  bool fReadOnly = false;
  bool fReference = false;
  std::string fUID;
  bool fVisible = true;
  bool fMust = false;
  bool fCaseIns = false;
};

class TCondition final : public TInterfacedObject, public ICondition, public IListSerialization {
 public:
  // Receives the condition whose mark was set.
  using TChangeEvent = std::function<void(TObject* sender)>;

  // A top-level condition.
  TCondition();
  // A condition nested in `parent` (not counted: the item holds the
  // condition). Its level stays 0 unless the item made it.
  explicit TCondition(TConditionItem* parent);
  ~TCondition() override;

  Ref<IConditionItem> GetFieldByDisplayName(std::string_view name, int32_t start = 0) override;
  Ref<IConditionItem> GetFieldByID(std::string_view id) override;
  Ref<IConditionItem> GetFieldByName(std::string_view name, int32_t start = 0) override;
  Ref<IConditionItem> Get(int32_t index) override;
  void Assign(const Ref<ICondition>& source) override;
  bool IsModified() const override { return fIsModified; }
  void IsModified(bool modified) override;
  void ToParams(const Ref<IParameters>& params) override;
  void FromString(std::string_view text) override;
  std::string ToString() override;

  Ref<ICondition> Where(std::string_view field, TConditionOperator conditionOperator, IParameters& values,
                        bool caseIns = false) override;
  Ref<ICondition> Where(std::string_view field, TConditionOperator conditionOperator, const Variant& value,
                        bool caseIns = false) override;
  Ref<ICondition> Where(std::string_view field, TConditionOperator conditionOperator, TStream& stream,
                        bool caseIns = false) override;
  Ref<IConditionItem> Add() override;
  void Clear() override;
  void ClearUpEmptyFields() override;
  Ref<ICondition> OpenBracket() override;
  Ref<ICondition> CloseBracket() override;
  Ref<ICondition> And() override { return NextBind(TConditionBinds::And); }
  Ref<ICondition> AndNot() override { return NextBind(TConditionBinds::AndNot); }
  Ref<ICondition> Or() override { return NextBind(TConditionBinds::Or); }
  Ref<ICondition> OrNot() override { return NextBind(TConditionBinds::OrNot); }

  bool MustConditionNeedsValue() override;
  bool ConditionHasValue() override;
  bool ConditionNeedsValue() override;
  bool VisibleConditionNeedsValue() override;
  int32_t VisibleCount() override;
  int32_t Count() override { return fItems.GetCount(); }
  Ref<IConditionItem> FindField(std::string_view name, int32_t start, bool recursive) override;

  // IListSerialization
  TObject* _Add() override;
  TObject* _Items(int32_t index) override { return fItems.Get(index); }
  bool _IsSimpleList() override { return true; }

  int32_t Level() const noexcept { return fLevel; }
  // The bracket item this condition nests in; null at the top level.
  TConditionItem* Parent() const noexcept { return fParent; }
  // Raises EArgumentOutOfRangeException for an index outside 0..Count-1.
  TConditionItem* Item(int32_t index) const { return fItems.Get(index); }
  TConditionItem* FieldByName(std::string_view name, int32_t start = 0) const { return Find(name, start, true); }
  TConditionItem* FieldByDisplayName(std::string_view name, int32_t start = 0) const;
  TConditionItem* FieldByID(std::string_view id) const;

  const TChangeEvent& GetOnChange() const noexcept { return fOnChange; }
  void SetOnChange(TChangeEvent handler) { fOnChange = std::move(handler); }

  static constexpr char PercentWildcard() noexcept { return '%'; }
  static constexpr char UnderscoreWildcard() noexcept { return '_'; }
  // The operators that take values from the caller.
  static TConditionOperators ConditionOperatorsWithParams() noexcept;

 private:
  friend class TConditionItem;

  Ref<ICondition> NextBind(std::string_view bind);
  // Creates an item for this condition and appends it.
  TConditionItem* AppendItem();
  TConditionItem* AppendLeaf(std::string_view field, TConditionOperator conditionOperator, bool caseIns);
  TConditionItem* Find(std::string_view name, int32_t start, bool recursive) const;
  // Removes the item at `index`, clearing its way back first.
  void DeleteItem(int32_t index);
  void DetachAll();

  TInterfacedObjectList<TConditionItem> fItems;
  TConditionItem* fParent;  // not counted: the bracket item holds this condition
  bool fIsModified = false;
  TChangeEvent fOnChange;
  int32_t fLevel = 0;
  std::string fNextBind;
};

}  // namespace kz
