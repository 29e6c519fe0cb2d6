/*
 * Builds and queries a tree of search conditions: a TCondition holds a list of items, and an item
 * may hold a nested TCondition, which makes it a bracket. Where, OpenBracket and CloseBracket grow
 * the tree in a call chain, and ToParams walks it in order to collect the parameters of its
 * leaves. Relative date operators take their bounds from one replaceable clock, shared and guarded
 * by a mutex. Links to parents are raw pointers, cleared when the parent goes; a change travels up
 * along them to the outermost condition.
 */
#include "Common.Condition.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "Common.Text.h"
#include "Common.Utils.h"

namespace kz {

namespace {

using enum TConditionOperator;

constexpr int32_t kOperatorCount = static_cast<int32_t>(coFromNow) + 1;

// 1 January 1001 and the largest date-time: the open ends of the one-sided
// bounds.
constexpr TDateTime kEarliestBound = -328351.0;
// Day 2958465 is 31 December 9999 at 00:00; the date-time bound below lies within a millisecond of
// the end of that day, as 0.00000001 day is 0.864 ms.
constexpr TDateTime kLatestDate = 2958465.0;
constexpr TDateTime kLatestDateTime = 2958465.99999999;

constexpr TConditionOperators kRangeOperators{
    coYesterday, coToday,    coTomorrow, coLastWeek,  coLastMonth, coLastYear,  coThisWeek,
    coThisMonth, coThisYear, coNextWeek, coNextMonth, coNextYear,  coLastNDays, coNextNDays,
};
constexpr TConditionOperators kUpperBoundOperators{coUntilToday, coUntilNow};
constexpr TConditionOperators kLowerBoundOperators{coFromToday, coFromNow};
constexpr TConditionOperators kOperatorsWithoutValue{coIsNull, coIsNotNull, coOpenBracket, coCloseBracket};

// ---------------------------------------------------------------------------
// Clock

struct TClockState {
  std::mutex Mutex;
  TConditionClock Clock;  // empty: the system clock
};

TClockState& ClockState() {
  static TClockState state;
  return state;
}

TDateTime CurrentUtc() {
  TConditionClock clock;
  {
    TClockState& state = ClockState();
    std::lock_guard lock(state.Mutex);
    // Copied under the lock but called after it is released: the mutex is not recursive, so a
    // clock that itself calls SetConditionClock would otherwise deadlock.
    clock = state.Clock;
  }
  return clock ? clock() : NowUtc();
}

// The calendar facts the bounds are computed from, all at 00:00 local time
// except NowUtc.
struct TCalendar {
  TDateTime NowUtc;
  TDateTime Today;
  TDateTime Monday;  // of the current week
  int Year;
  int Month;
};

// Reads the clock once, so the day, week, month and year of one calendar agree even when midnight
// passes during the call.
TCalendar CurrentCalendar() {
  TCalendar calendar{};
  calendar.NowUtc = CurrentUtc();
  calendar.Today = std::floor(UtcToLocal(calendar.NowUtc));
  // Day 0 (30 December 1899) was a Saturday, so (day + 5) mod 7 counts the
  // days since the last Monday.
  const auto day = static_cast<int64_t>(calendar.Today);
  // The second modulo handles days before day 0, where % gives a negative result: day -6, a
  // Sunday, gives -1 and then 6. Day 2, a Monday, gives 0.
  const int64_t sinceMonday = ((day + 5) % 7 + 7) % 7;
  calendar.Monday = calendar.Today - static_cast<double>(sinceMonday);
  const TDateTimeParts parts = DecodeDateTime(calendar.Today);
  calendar.Year = parts.Year;
  calendar.Month = parts.Month;
  return calendar;
}

// The first day of the month `offset` months after (Year, Month).
TDateTime MonthStart(const TCalendar& calendar, int offset) {
  // Counting in months makes the year change by itself: January 2024 with offset -1 gives 24287,
  // so year 2023 and remainder 11, which is December.
  const int months = calendar.Year * 12 + (calendar.Month - 1) + offset;
  return EncodeDate(months / 12, months % 12 + 1, 1);
}

TDateTime YearStart(const TCalendar& calendar, int offset) { return EncodeDate(calendar.Year + offset, 1, 1); }

bool IsBlank(const Variant& value) {
  if (value.VarType() == varUnknown) return !value.AsInterface();
  return !VarHasValue(value);
}

// One blank entry is enough, so a coBetween with a single bound filled in still counts as blank. A
// missing or empty list has no blank entry and gives false.
bool HasBlankValue(TParameters* params) {
  if (!params) return false;
  const int32_t count = params->Count();
  for (int32_t i = 0; i < count; ++i)
    if (IsBlank(*params->PValue(i))) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Unit functions

const TEnumTypeInfo& EnumTypeInfoOf(TConditionOperator*) {
  static const TEnumTypeInfo info{
      "TConditionOperator",
      {"coEqual",           "coNotEqual",    "coGreaterThan",  "coLessThan",  "coGreaterThanOrEqual",
       "coLessThanOrEqual", "coIsNull",      "coIsNotNull",    "coIn",        "coBetween",
       "coContaining",      "coLike",        "coStartsWith",   "coEndsWith",  "coYesterday",
       "coToday",           "coTomorrow",    "coLastWeek",     "coLastMonth", "coLastYear",
       "coThisWeek",        "coThisMonth",   "coThisYear",     "coNextWeek",  "coNextMonth",
       "coNextYear",        "coOpenBracket", "coCloseBracket", "coLastNDays", "coNextNDays",
       "coUntilToday",      "coFromToday",   "coLoggedUser",   "coUntilNow",  "coFromNow"}};
  return info;
}

// The body runs once, since a local static is initialized once even under concurrent calls. The
// item constructor calls this, so the converter is registered before an item exists.
void RegisterConditionOperatorConverter() {
  static const bool registered = [] {
    TSerializationContext::RegisterCustomEnumerationConverter(
        EnumTypeInfoOf(static_cast<TConditionOperator*>(nullptr)),
        [](int64_t ordinal) {
          if (ordinal < 0 || ordinal >= kOperatorCount) throw EAssertionFailed("fix enum");
          return ConditionOperatorToSerializationString(static_cast<TConditionOperator>(ordinal));
        },
        [](std::string_view text) { return static_cast<int64_t>(SerializationStringToConditionOperator(text)); });
    return true;
  }();
  (void)registered;
}

// Returns the previous clock, so a caller can put it back. A thread that copied the old clock in
// CurrentUtc may still call it after this returns.
TConditionClock SetConditionClock(TConditionClock clock) {
  TClockState& state = ClockState();
  std::lock_guard lock(state.Mutex);
  return std::exchange(state.Clock, std::move(clock));
}

// Gives the start of the period; `days` matters for coLastNDays only. On Wednesday 15 May 2024
// coLastWeek gives Monday 6 May, coLastMonth 1 April, and coLastNDays with 7 gives 8 May. An
// operator outside the three date sets raises.
TDateTime GetDateTimeLow(TConditionOperator conditionOperator, int32_t days) {
  const TCalendar c = CurrentCalendar();
  switch (conditionOperator) {
    case coYesterday:
      return c.Today - 1;
    case coToday:
      return c.Today;
    case coTomorrow:
      return c.Today + 1;
    case coLastWeek:
      return c.Monday - 7;
    case coLastMonth:
      return MonthStart(c, -1);
    case coLastYear:
      return YearStart(c, -1);
    case coThisWeek:
      return c.Monday;
    case coThisMonth:
      return MonthStart(c, 0);
    case coThisYear:
      return YearStart(c, 0);
    case coNextWeek:
      return c.Monday + 7;
    case coNextMonth:
      return MonthStart(c, 1);
    case coNextYear:
      return YearStart(c, 1);
    case coLastNDays:
      return c.Today - days;
    case coNextNDays:
      return c.Today;
    case coUntilToday:
      return kEarliestBound;
    case coFromToday:
      return c.Today;
    case coUntilNow:
      return kEarliestBound;
    case coFromNow:
      return c.NowUtc;
    default:
      throw Exception("GetDateTimeLo failed on where condition");
  }
}

// Gives the end of a period as 00:00 of the day after it, so coLastWeek ends where coThisWeek
// starts. On 15 May 2024 coToday gives 16 May and coLastMonth 1 May. coUntilNow ends at the
// current moment in UTC instead.
TDateTime GetDateTimeHi(TConditionOperator conditionOperator, int32_t days) {
  const TCalendar c = CurrentCalendar();
  switch (conditionOperator) {
    case coYesterday:
      return c.Today;
    case coToday:
      return c.Today + 1;
    case coTomorrow:
      return c.Today + 2;
    case coLastWeek:
      return c.Monday;
    case coLastMonth:
      return MonthStart(c, 0);
    case coLastYear:
      return YearStart(c, 0);
    case coThisWeek:
      return c.Monday + 7;
    case coThisMonth:
      return MonthStart(c, 1);
    case coThisYear:
      return YearStart(c, 1);
    case coNextWeek:
      return c.Monday + 14;
    case coNextMonth:
      return MonthStart(c, 2);
    case coNextYear:
      return YearStart(c, 2);
    case coLastNDays:
      return c.Today + 1;
    case coNextNDays:
      // Today is counted besides the `days` that follow: on 15 May with 7 the bound is 23 May
      // 00:00, eight days after the lower one.
      return c.Today + days + 1;
    case coUntilToday:
      return c.Today + 1;
    case coFromToday:
      return kLatestDate;
    case coUntilNow:
      return c.NowUtc;
    case coFromNow:
      return kLatestDateTime;
    default:
      throw Exception("GetDateTimeHi failed on where condition");
  }
}

// ---------------------------------------------------------------------------
// TConditionItem

TConditionItem::TConditionItem(TCondition* parent) : fParent(parent), fUID(NewUnicodeGuid()) {
  RegisterConditionOperatorConverter();
}

TConditionItem::~TConditionItem() {
  // The nested condition may outlive this item through a reference held elsewhere; without this
  // its raw link would dangle, and IsModified and CloseBracket follow that link.
  if (fSubCondition) fSubCondition->fParent = nullptr;
}

const TClassInfo* TConditionItem::GetClassInfo() const {
  using C = TConditionItem;
  static const TClassInfo info(
      nullptr, {
                   Published<C>("bind", &C::fBind, &C::fBind),
                   Published<C>("operator", &C::GetOperator, &C::SetOperator).Default(0).Stored(&C::IsOperatorStored),
                   Published<C>("dataClass", &C::GetClassName, &C::SetClassName),
                   Published<C>("field", &C::GetFieldName, &C::SetFieldName),
                   Published<C>("label", &C::GetLabel, &C::SetLabel),
                   Published<C>("isRef", &C::GetReference, &C::SetReference).Default(0),
                   Published<C>("subCondition", &C::PublishedSubCondition),
                   Published<C>("params", &C::PublishedParams, &C::SetParams),
                   Published<C>("readOnly", &C::GetReadOnly, &C::SetReadOnly).Default(0),
                   Published<C>("visible", &C::GetVisible, &C::SetVisible).Default(1),
                   Published<C>("must", &C::GetMust, &C::SetMust).Default(0),
                   Published<C>("caseIns", &C::GetCaseIns, &C::SetCaseIns).Default(0),
               });
  return &info;
}

Ref<IParameters> TConditionItem::PublishedParams() const { return const_cast<TConditionItem*>(this)->GetParams(); }

Ref<ICondition> TConditionItem::PublishedSubCondition() const {
  return const_cast<TConditionItem*>(this)->GetSubCondition();
}

void TConditionItem::MarkModified() {
  if (fParent) fParent->IsModified(true);
}

TParameters& TConditionItem::Params() {
  if (!fParams) fParams = New<TParameters>();
  return *fParams;
}

Ref<IParameters> TConditionItem::GetParams() { return Ref<IParameters>(&Params()); }

void TConditionItem::SetParams(const Ref<IParameters>& source) {
  // Given its own list, the item must not clear it, as that would empty the source before the
  // copy; the change notice still goes out.
  if (!(source && SameObject(source, fParams))) {
    TParameters& own = Params();
    own.Clear();
    if (source) {
      const int32_t count = source->Count();
      for (int32_t i = 0; i < count; ++i) {
        const Ref<IParameter> entry = source->Get(i);
        own.Add(entry->GetName(), entry->GetValue(), false);
      }
    }
  }
  MarkModified();
}

Ref<ICondition> TConditionItem::GetSubCondition() {
  if (!fSubCondition) {
    fSubCondition = New<TCondition>(this);
    fSubCondition->fLevel = Level() + 1;
  }
  return Ref<ICondition>(fSubCondition.get());
}

void TConditionItem::SetBind(std::string bind) {
  if (bind == fBind) return;
  fBind = std::move(bind);
  MarkModified();
}

void TConditionItem::SetClassName(std::string className) {
  if (className == fClassName) return;
  fClassName = std::move(className);
  MarkModified();
}

// Parameters already present keep their old names, which were formed from the field name at the
// time, so set the field before the operator and the values.
void TConditionItem::SetFieldName(std::string fieldName) {
  if (fieldName == fFieldName) return;
  fFieldName = std::move(fieldName);
  MarkModified();
}

void TConditionItem::SetLabel(std::string label) {
  if (label == fLabel) return;
  fLabel = std::move(label);
  MarkModified();
}

// Replaces the parameters for date operators; for the rest the existing ones stay. With field Due,
// coToday stores Due_L as today 00:00 and Due_H as tomorrow 00:00, while coUntilToday stores a
// single Due holding tomorrow 00:00.
void TConditionItem::SetOperator(TConditionOperator conditionOperator) {
  if (conditionOperator == fOperator) return;
  fOperator = conditionOperator;
  // The bounds are fixed now; a query computes them again when it is built.
  if (kRangeOperators.Contains(conditionOperator)) {
    TParameters& params = Params();
    params.Clear();
    params.Add(fFieldName + "_L", Variant::FromDateTime(GetDateTimeLow(conditionOperator, 0)), false);
    params.Add(fFieldName + "_H", Variant::FromDateTime(GetDateTimeHi(conditionOperator, 0)), false);
  } else if (kUpperBoundOperators.Contains(conditionOperator)) {
    TParameters& params = Params();
    params.Clear();
    params.Add(fFieldName, Variant::FromDateTime(GetDateTimeHi(conditionOperator, 0)), false);
  } else if (kLowerBoundOperators.Contains(conditionOperator)) {
    TParameters& params = Params();
    params.Clear();
    params.Add(fFieldName, Variant::FromDateTime(GetDateTimeLow(conditionOperator, 0)), false);
  }
  MarkModified();
}

// Empty for an item of the outermost condition. Deeper items append their own UID to that of the
// bracket around them: item C in bracket B in outermost bracket A gives _B_C. Parameter names
// carry it, which keeps equal fields in different brackets apart.
std::string TConditionItem::GetInternalUID() const {
  if (!fParent || !fParent->fParent) return {};
  return fParent->fParent->GetInternalUID() + "_" + fUID;
}

bool TConditionItem::IsOperatorStored() const { return fParent && fOperator != coEqual; }

void TConditionItem::SetCaseIns(bool caseIns) {
  if (caseIns == fCaseIns) return;
  fCaseIns = caseIns;
  MarkModified();
}

void TConditionItem::SetMust(bool must) {
  if (must == fMust) return;
  fMust = must;
  MarkModified();
}

void TConditionItem::SetReadOnly(bool readOnly) {
  if (readOnly == fReadOnly) return;
  fReadOnly = readOnly;
  MarkModified();
}

void TConditionItem::SetVisible(bool visible) {
  if (visible == fVisible) return;
  fVisible = visible;
  MarkModified();
}

void TConditionItem::AddNumberedParam(int32_t number, const Variant& value) {
  Params().Add(fmt::format("{}{}_{}", fFieldName, GetInternalUID(), number), value, false);
}

// Numbers from 1, as Count is 0 on an empty list, whereas Where passes Count itself and numbers
// from 0.
void TConditionItem::AddParam(const Variant& value) { AddNumberedParam(Params().Count() + 1, value); }

// Copies the fields directly and not through the setters: SetOperator would compute date bounds
// anew, and the setters would send change notices. The UID is copied too, so source and copy
// answer to the same id. A null source resets the item and leaves it without a UID.
void TConditionItem::Assign(const Ref<IConditionItem>& source) {
  if (source && SameObject(source, this)) return;
  if (!source) {
    fUID.clear();
    fBind.clear();
    fFieldName.clear();
    fClassName.clear();
    fLabel.clear();
    fOperator = coEqual;
    fVisible = true;
    fReadOnly = fMust = fReference = fCaseIns = false;
    fParams.Reset();
    if (fSubCondition) std::exchange(fSubCondition, nullptr)->fParent = nullptr;
    return;
  }
  fUID = source->UID();
  fBind = source->GetBind();
  fOperator = source->GetOperator();
  fFieldName = source->GetFieldName();
  fClassName = source->GetClassName();
  fVisible = source->GetVisible();
  fReadOnly = source->GetReadOnly();
  fMust = source->GetMust();
  fReference = source->GetReference();
  fCaseIns = source->GetCaseIns();
  fLabel = source->GetLabel();
  Params().Assign(source->GetParams());
  GetSubCondition()->Assign(source->GetSubCondition());
}

TCondition* TConditionItem::NestedItems() const {
  return fSubCondition && fSubCondition->Count() > 0 ? fSubCondition.get() : nullptr;
}

// A nested condition alone does not make a bracket, because reading the property creates an empty
// one; it takes nested items or coOpenBracket.
bool TConditionItem::IsItemList() const { return fOperator == coOpenBracket || NestedItems(); }

// Decided by the operator and not by the stored values: coEqual with a blank value gives true,
// coIsNull false. A bracket is true when something inside it is.
bool TConditionItem::ConditionHasValue() {
  if (IsItemList()) return fSubCondition && fSubCondition->ConditionHasValue();
  return !kOperatorsWithoutValue.Contains(fOperator);
}

// Asks whether a value that has to be supplied is still blank. A leaf with no parameters at all
// gives false, since there is no blank entry to find.
bool TConditionItem::ConditionNeedsValue() {
  if (IsItemList()) return fSubCondition && fSubCondition->ConditionNeedsValue();
  return TCondition::ConditionOperatorsWithParams().Contains(fOperator) && HasBlankValue(fParams.get());
}

bool TConditionItem::VisibleConditionNeedsValue() {
  if (!fVisible) return false;
  if (IsItemList()) return fSubCondition && fSubCondition->VisibleConditionNeedsValue();
  return ConditionNeedsValue();
}

bool TConditionItem::MustConditionNeedsValue() {
  if (!fVisible) return false;
  if (IsItemList()) return fSubCondition && fSubCondition->MustConditionNeedsValue();
  return fMust && HasBlankValue(fParams.get());
}

// Looks through a bracket to its items whatever the bracket's own flag says; VisibleCount, in
// contrast, counts 0 for a hidden bracket.
bool TConditionItem::HasVisible() {
  if (!IsItemList()) return fVisible;
  if (!fSubCondition) return false;
  for (TConditionItem* item : fSubCondition->fItems)
    if (item->HasVisible()) return true;
  return false;
}

int32_t TConditionItem::VisibleCount() {
  if (!fVisible) return 0;
  if (IsItemList()) return fSubCondition ? fSubCondition->VisibleCount() : 0;
  return 1;
}

int32_t TConditionItem::Level() const { return fParent ? fParent->fLevel : 0; }

Variant TConditionItem::Value() const {
  if (!fParams || fParams->Count() == 0) return Variant();
  return fParams->Value(0);
}

// ---------------------------------------------------------------------------
// TCondition

TCondition::TCondition() : fParent(nullptr) {}

TCondition::TCondition(TConditionItem* parent) : fParent(parent) {}

TCondition::~TCondition() { DetachAll(); }

// Operators whose values the caller supplies. Fixed periods such as coToday are absent, as
// SetOperator computes theirs; coLastNDays and coNextNDays belong to both groups because their
// bounds depend on a number of days.
TConditionOperators TCondition::ConditionOperatorsWithParams() noexcept {
  return TConditionOperators{coEqual,           coNotEqual, coGreaterThan, coLessThan,   coGreaterThanOrEqual,
                             coLessThanOrEqual, coIn,       coBetween,     coContaining, coLike,
                             coStartsWith,      coEndsWith, coLastNDays,   coNextNDays};
}

void TCondition::DetachAll() {
  for (TConditionItem* item : fItems) item->fParent = nullptr;
}

void TCondition::DeleteItem(int32_t index) {
  fItems.Get(index)->fParent = nullptr;
  fItems.Delete(index);
}

// Create leaves the reference count at 0, so the list's reference is the first and keeps the item
// alive; no change notice is sent here.
TConditionItem* TCondition::AppendItem() {
  TConditionItem* item = Create<TConditionItem>(this);
  fItems.Add(item);
  return item;
}

Ref<IConditionItem> TCondition::Get(int32_t index) { return Ref<IConditionItem>(fItems.Get(index)); }

TConditionItem* TCondition::FieldByDisplayName(std::string_view name, int32_t start) const {
  for (int32_t i = std::max(start, 0); i < fItems.GetCount(); ++i) {
    TConditionItem* item = fItems.Get(i);
    if (SameText(item->fLabel, name)) return item;
  }
  return nullptr;
}

Ref<IConditionItem> TCondition::GetFieldByDisplayName(std::string_view name, int32_t start) {
  return Ref<IConditionItem>(FieldByDisplayName(name, start));
}

// Searches depth first and compares leaves only: a bracket's own UID is never matched.
TConditionItem* TCondition::FieldByID(std::string_view id) const {
  for (TConditionItem* item : fItems) {
    if (item->IsItemList()) {
      if (item->fSubCondition)
        if (TConditionItem* found = item->fSubCondition->FieldByID(id)) return found;
    } else if (item->fUID == id) {
      return item;
    }
  }
  return nullptr;
}

Ref<IConditionItem> TCondition::GetFieldByID(std::string_view id) { return Ref<IConditionItem>(FieldByID(id)); }

TConditionItem* TCondition::Find(std::string_view name, int32_t start, bool recursive) const {
  for (int32_t i = std::max(start, 0); i < fItems.GetCount(); ++i) {
    TConditionItem* item = fItems.Get(i);
    if (recursive && item->IsItemList()) {
      if (item->fSubCondition)
        if (TConditionItem* found = item->fSubCondition->Find(name, start, recursive)) return found;
    } else if (SameText(item->fFieldName, name)) {
      return item;
    }
  }
  return nullptr;
}

Ref<IConditionItem> TCondition::FindField(std::string_view name, int32_t start, bool recursive) {
  return Ref<IConditionItem>(Find(name, start, recursive));
}

Ref<IConditionItem> TCondition::GetFieldByName(std::string_view name, int32_t start) {
  return FindField(name, start, true);
}

void TCondition::Assign(const Ref<ICondition>& source) {
  if (source && SameObject(source, this)) return;
  if (!source) {
    Clear();
    return;
  }
  // The copies are made before the old items go and while the source stands
  // still: the source may be nested in this condition, or hold it.
  std::vector<Ref<IConditionItem>> sourceItems;
  const int32_t count = source->Count();
  sourceItems.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) sourceItems.push_back(source->Get(i));
  std::vector<Ref<TConditionItem>> copies;
  copies.reserve(sourceItems.size());
  for (const Ref<IConditionItem>& sourceItem : sourceItems) {
    Ref<TConditionItem> copy = New<TConditionItem>(this);
    copy->Assign(sourceItem);
    copies.push_back(std::move(copy));
  }
  const bool modified = source->IsModified();
  Clear();
  for (const Ref<TConditionItem>& copy : copies) fItems.Add(copy.get());
  // Set directly, so neither fOnChange nor an outer condition hears of the assignment.
  fIsModified = modified;
}

// Passes the flag up first, so the outermost condition's fOnChange runs before the inner ones.
// Clearing the flag travels up as well but calls no fOnChange.
void TCondition::IsModified(bool modified) {
  fIsModified = modified;
  if (fParent && fParent->fParent) fParent->fParent->IsModified(modified);
  if (modified && fOnChange) fOnChange(this);
}

// Appends leaf by leaf in item order, entering each bracket at its place. Null checks are left
// out, as are items without a parameter list.
void TCondition::ToParams(const Ref<IParameters>& params) {
  if (!params) throw Exception("ToParams needs a parameter list to append to");
  for (TConditionItem* item : fItems) {
    if (item->IsItemList()) {
      if (item->fSubCondition) item->fSubCondition->ToParams(params);
    } else if (item->ConditionHasValue() && item->fParams) {
      params->Append(Ref<IParameters>(item->fParams.get()));
    }
  }
}

void TCondition::FromString(std::string_view text) { StringToObject(text, this, kJsonReadOptions); }

std::string TCondition::ToString() { return ObjectToString(this, kJsonWriteOptions); }

// The field name comes first because SetOperator builds parameter names from it. The setters send
// change notices while the item still lacks its values.
TConditionItem* TCondition::AppendLeaf(std::string_view field, TConditionOperator conditionOperator, bool caseIns) {
  TConditionItem* item = AppendItem();
  item->SetFieldName(std::string(field));
  item->SetOperator(conditionOperator);
  item->fBind = fNextBind;
  item->SetCaseIns(caseIns);
  return item;
}

// Numbers follow the current count, so two values for coIn on an outermost Id become Id_0 and
// Id_1. The closing notice is needed because adding parameters sends none. The result refers to
// this same condition, so calls can be chained.
Ref<ICondition> TCondition::Where(std::string_view field, TConditionOperator conditionOperator, IParameters& values,
                                  bool caseIns) {
  TConditionItem* item = AppendLeaf(field, conditionOperator, caseIns);
  if (ConditionOperatorsWithParams().Contains(conditionOperator)) {
    const int32_t count = values.Count();
    for (int32_t i = 0; i < count; ++i) item->AddNumberedParam(item->Params().Count(), values.Value(i));
  }
  IsModified(true);
  return Ref<ICondition>(this);
}

Ref<ICondition> TCondition::Where(std::string_view field, TConditionOperator conditionOperator, const Variant& value,
                                  bool caseIns) {
  TConditionItem* item = AppendLeaf(field, conditionOperator, caseIns);
  // Unrolls an array into one parameter per element, whatever its lower bound; an empty array adds
  // none. With other operators that take values, the array stays a single value.
  if ((conditionOperator == coIn || conditionOperator == coBetween) && value.IsArray()) {
    for (int32_t i = value.ArrayLowBound(); i <= value.ArrayHighBound(); ++i)
      item->AddNumberedParam(item->Params().Count(), value.GetElement(i));
  } else if (ConditionOperatorsWithParams().Contains(conditionOperator)) {
    item->AddNumberedParam(item->Params().Count(), value);
  }
  IsModified(true);
  return Ref<ICondition>(this);
}

Ref<ICondition> TCondition::Where(std::string_view field, TConditionOperator conditionOperator, TStream& stream,
                                  bool caseIns) {
  TConditionItem* item = AppendLeaf(field, conditionOperator, caseIns);
  if (ConditionOperatorsWithParams().Contains(conditionOperator))
    item->AddNumberedParam(item->Params().Count(), TVarUtils::StreamToVariant(&stream));
  IsModified(true);
  return Ref<ICondition>(this);
}

Ref<IConditionItem> TCondition::Add() {
  TConditionItem* item = AppendItem();
  IsModified(true);
  return Ref<IConditionItem>(item);
}

// Sends no change notice and leaves the modified flag as it was.
void TCondition::Clear() {
  DetachAll();
  fItems.Clear();
}

void TCondition::ClearUpEmptyFields() {
  // Runs backwards, so a deletion does not shift the items still to visit. Brackets are cleaned
  // inside first: one whose leaves are all blank becomes empty and is then deleted itself.
  for (int32_t i = fItems.GetCount() - 1; i >= 0; --i) {
    TConditionItem* item = fItems.Get(i);
    if (item->IsItemList()) {
      if (!item->fSubCondition) continue;
      item->fSubCondition->ClearUpEmptyFields();
      if (item->fSubCondition->Count() == 0) DeleteItem(i);
    } else if (item->ConditionNeedsValue()) {
      DeleteItem(i);
    }
  }
}

// Returns the nested condition, so the calls that follow fill the bracket until CloseBracket
// returns the outer one: Where A, OpenBracket, Where B, CloseBracket, Where C leaves three items
// outside, namely A, the bracket and C.
Ref<ICondition> TCondition::OpenBracket() {
  TConditionItem* item = AppendItem();
  item->SetOperator(coOpenBracket);
  item->SetFieldName(std::string());
  item->SetLabel(std::string());
  item->fBind = fNextBind;
  return item->GetSubCondition();
}

// The outer condition is two links up: first the bracket item, then the condition that holds it.
// It has to be kept alive meanwhile, since its destructor clears the link and this call then
// raises.
Ref<ICondition> TCondition::CloseBracket() {
  if (!fParent || !fParent->fParent) throw Exception("To CloseBracket in QueryWhere, you must call OpenBracket first");
  return Ref<ICondition>(fParent->fParent);
}

// Stays in force for later Where and OpenBracket calls on this condition until it is replaced; a
// nested condition keeps its own.
Ref<ICondition> TCondition::NextBind(std::string_view bind) {
  fNextBind = bind;
  return Ref<ICondition>(this);
}

bool TCondition::MustConditionNeedsValue() {
  for (TConditionItem* item : fItems)
    if (item->MustConditionNeedsValue()) return true;
  return false;
}

bool TCondition::ConditionHasValue() {
  for (TConditionItem* item : fItems)
    if (item->ConditionHasValue()) return true;
  return false;
}

bool TCondition::ConditionNeedsValue() {
  for (TConditionItem* item : fItems)
    if (item->ConditionNeedsValue()) return true;
  return false;
}

bool TCondition::VisibleConditionNeedsValue() {
  for (TConditionItem* item : fItems)
    if (item->VisibleConditionNeedsValue()) return true;
  return false;
}

int32_t TCondition::VisibleCount() {
  int32_t count = 0;
  for (TConditionItem* item : fItems) count += item->VisibleCount();
  return count;
}

// Hands out a raw pointer that the list keeps alive; unlike Add it sends no change notice.
TObject* TCondition::_Add() { return AppendItem(); }

}  // namespace kz
