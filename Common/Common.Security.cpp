/*
 * Evaluates access rights: parses an ACL text into entries of allowed and denied codes, expands
 * group codes through a catalogue, and answers whether a grantee holds a right. A set of rights is
 * a comma-separated text, searched code by code. Init fills the catalogue and puts the "Full"
 * group first, which MaximumRights relies on. Load expands the entries against the catalogue, so
 * the catalogue has to be filled before it runs. Effective rights are the union of allowed codes
 * along the parent chain minus the union of denied ones.
 */
#include "Common.Security.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "Common.ClassDefinition.h"
#include "Common.Text.h"

namespace kz {

namespace {

constexpr std::string_view kFullRight = "Full";
constexpr std::string_view kAppClass = "SYS$APP";
constexpr std::string_view kGranteeClass = "SYS$GRANTEE";

// The non-empty codes of a list, in order.
std::vector<std::string_view> Codes(std::string_view text) {
  // The views point into the caller's text, which must outlive them and stay unchanged while they
  // are used. "c,,w," gives "c" and "w".
  std::vector<std::string_view> codes;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) codes.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return codes;
}

// Splits at every `separator`; an empty text gives one empty part.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Keeps a set free of duplicates: adding "w" to "c" gives "c,w", and adding it again changes
// nothing. The text is modified only after the loop, because the loop's views point into it.
void AppendCode(std::string& text, std::string_view code) {
  if (code.empty()) return;
  for (std::string_view held : Codes(text))
    if (held == code) return;
  TAclUtils::AddTrailingRightDelimiter(text);
  text += code;
}

std::string Join(const std::vector<std::string_view>& codes) {
  std::string text;
  for (std::string_view code : codes) {
    if (!text.empty()) text += ',';
    text += code;
  }
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// TRights

TRights TRights::FromArray(const std::vector<std::string>& codes) {
  if (codes.empty()) return TRights();
  TRights result(codes.front());
  for (size_t i = 1; i < codes.size(); ++i) result = result + codes[i];
  return result;
}

TRights operator+(const TRights& left, const TRights& right) {
  TRights result(left);
  for (std::string_view code : Codes(right._Rights)) AppendCode(result._Rights, code);
  return result;
}

TRights operator+(const TRights& left, const std::string& code) {
  TRights result(left);
  AppendCode(result._Rights, code);
  return result;
}

// Keeps the order of the left side: "c,w,d" minus "w" gives "c,d".
TRights operator-(const TRights& left, const TRights& right) {
  TRights result;
  for (std::string_view code : Codes(left._Rights))
    if (!right.Have(code)) AppendCode(result._Rights, code);
  return result;
}

TRights operator-(const TRights& left, const std::string& code) {
  std::vector<std::string_view> kept = Codes(left._Rights);
  std::erase(kept, std::string_view(code));
  return TRights(Join(kept));
}

// Order does not matter: "c,w" equals "w,c", since the lengths match and each code of b is found
// in a.
bool operator==(const TRights& a, const TRights& b) {
  if (a._Rights.size() != b._Rights.size()) return false;
  for (std::string_view code : Codes(b._Rights))
    if (!a.Have(code)) return false;
  return true;
}

// Compares whole codes, so a set holding only "fw" does not have "w". Case counts too.
bool TRights::Have(std::string_view code) const {
  for (std::string_view held : Codes(_Rights))
    if (held == code) return true;
  return false;
}

// An empty set of codes asks for nothing and gives false.
bool TRights::CheckAny(const TRights& codes) const {
  for (std::string_view code : Codes(codes._Rights))
    if (Have(code)) return true;
  return false;
}

TRights TRights::Intersect(const TRights& other) const {
  std::vector<std::string_view> common;
  for (std::string_view code : Codes(_Rights))
    if (other.Have(code)) common.push_back(code);
  return TRights(Join(common));
}

std::vector<std::string> TRights::ToArray() const {
  std::vector<std::string> result;
  for (std::string_view part : Split(Trim(_Rights, ","), ',')) result.emplace_back(part);
  return result;
}

// The case of the first letter alone decides: "Full" is a group, "fw" a plain right. A signed code
// such as "-Full" is not a group, so the sign has to be stripped before expansion.
bool TRights::IsRightsGroup(std::string_view code) noexcept {
  return !code.empty() && code.front() >= 'A' && code.front() <= 'Z';
}

// ---------------------------------------------------------------------------
// TRightInfo, TRightInfos

const TClassInfo* TRightInfo::GetClassInfo() const {
  static const TClassInfo info(
      nullptr, {
                   Published<TRightInfo>("Label", &TRightInfo::GetLabel, &TRightInfo::SetLabel),
                   Published<TRightInfo>("Right", &TRightInfo::GetRight, &TRightInfo::SetRight),
                   Published<TRightInfo>("Effective", &TRightInfo::GetEffective, &TRightInfo::SetEffective),
               });
  return &info;
}

TObject* TRightInfos::_Add() {
  // The smart pointer frees the entry if adding it to the list throws; after that the list holds
  // the pointer.
  auto entry = std::make_unique<TRightInfo>(this);
  fList.Add(entry.get());
  return entry.release();
}

TRightInfo* TRightInfos::Add(std::string label, std::string right, const TRights& rights) {
  auto* entry = static_cast<TRightInfo*>(_Add());
  entry->SetLabel(std::move(label));
  // An entry without rights of its own stands for its own code, so "c" is effective as "c". This
  // must come before the next line, which moves the code away.
  entry->SetEffectiveRights(rights.IsClear() ? TRights(right) : rights);
  entry->SetRight(std::move(right));
  return entry;
}

// Unlike Add, stores the rights as given, even when they are empty.
TRightInfo* TRightInfos::Insert(int32_t index, std::string label, std::string right, const TRights& rights) {
  auto entry = std::make_unique<TRightInfo>(this);
  entry->SetLabel(std::move(label));
  entry->SetRight(std::move(right));
  entry->SetEffectiveRights(rights);
  fList.Insert(index, entry.get());
  return entry.release();
}

void TRightInfos::Assign(const TRightInfos& source) {
  // Without this check, assigning a catalogue to itself would clear the entries it is about to
  // copy.
  if (&source == this) return;
  Clear();
  for (const TRightInfo* entry : source.fList) Add(entry->GetLabel(), entry->GetRight(), entry->GetEffectiveRights());
}

// Rebuilds the catalogue for one class: common rights first, then those that depend on the kind of
// class, then the additional ones of its definition. "Full" comes last because its rights are the
// union of the entries already present, yet it is inserted at index 0.
void TRightInfos::Init(IDataClass* dataClass) {
  if (!dataClass) throw Exception("TRightInfos.Init needs a data class");
  const std::string name = dataClass->GetName();
  const std::string label = dataClass->GetLabel();
  const bool isApp = name == kAppClass;
  const bool isGrantee = name == kGranteeClass;
  const bool hasFileRights = dataClass->IsDocumentClass() && !isApp;

  // Taken before Clear, in case the definition hands back this catalogue.
  std::vector<TRightInfo> additional;
  if (TClassDefinition* definition = dataClass->GetDefinition())
    if (const auto& rights = definition->GetRightsAdditional())
      for (const TRightInfo* entry : rights->fList) additional.push_back(*entry);

  Clear();
  Add("Create " + label, "c");
  Add("Change " + label, "w");
  Add("Delete " + label, "d");
  if (isApp) Add("Execute", "x");
  if (isGrantee) {
    Add("Execute SQL/DDL", "sql");
    Add("Save Password Locally", "spl");
  }
  if (!isApp && !isGrantee) Add("Finalize " + label, "f");
  Add("Manage rights", "m");
  Add("Manage ownership", "o");
  if (isGrantee) {
    Add("Manage storages", "s");
    Add("Manage paswords", "p");
  }
  if (hasFileRights) {
    Add("File Change (Check in/out)", "fw");
    Add("File Access", "fa");
    Add("File Create", "fc");
    Add("File Delete", "fd");
    Add("File Export", "fe");
    Add("File Import", "fi");
    Add("File Print", "fp");
  }
  for (const TRightInfo& entry : additional) Add(entry.GetLabel(), entry.GetRight(), entry.GetEffectiveRights());
  Insert(0, "Full rights", std::string(kFullRight), FullRights());
}

TRights TRightInfos::FullRights() const {
  TRights result;
  for (const TRightInfo* entry : fList) result = result + entry->GetEffectiveRights();
  return result;
}

TRightInfo* TRightInfos::GetByRight(std::string_view right) const {
  for (TRightInfo* entry : fList)
    if (entry->GetRight() == right) return entry;
  return nullptr;
}

// Relies on position, so code that inserts an entry before "Full" or reorders the list makes this
// raise.
TRights TRightInfos::MaximumRights() const {
  if (fList.GetCount() == 0 || fList.Get(0)->GetRight() != kFullRight)
    throw EAssertionFailed("Full right group must be first in AvailableRights list.");
  return fList.Get(0)->GetEffectiveRights();
}

namespace {

// Replaces each group by its codes, recursively: with "Full" standing for "c,w,d", the rights
// "Full,x" become "c,w,d,x". A group code the catalogue lacks is kept as it stands. The set of
// expanded groups is shared by all levels, so groups that name each other still end.
void ExpandRights(const TRightInfos& catalogue, const TRights& rights, std::unordered_set<std::string>& expanded,
                  TRights& result) {
  for (const std::string& code : rights.ToArray()) {
    const TRightInfo* group = TRights::IsRightsGroup(code) ? catalogue.GetByRight(code) : nullptr;
    if (!group) {
      result = result + code;
      continue;
    }
    // A group met again is already being expanded further up.
    if (expanded.insert(code).second) ExpandRights(catalogue, group->GetEffectiveRights(), expanded, result);
  }
}

}  // namespace

TRights TRightInfos::GetEffectiveRight(const TRights& rights) const {
  TRights result;
  std::unordered_set<std::string> expanded;
  ExpandRights(*this, rights, expanded, result);
  return result;
}

// ---------------------------------------------------------------------------
// TAclUtils

TAce* TAclUtils::AceFind(TAcl& acl, std::string_view name) {
  for (TAce& ace : acl)
    if (ace.Grantee == name) return &ace;
  return nullptr;
}

// The cast only reuses the search above; the list is not changed and the result is const again.
const TAce* TAclUtils::AceFind(const TAcl& acl, std::string_view name) {
  return AceFind(const_cast<TAcl&>(acl), name);
}

TAce* TAclUtils::AceAdd(TAcl& acl, std::string_view name) {
  acl.push_back(TAce{std::string(name), {}, {}, {}, {}});
  return &acl.back();
}

// These three characters separate entries, name from rights, and codes in an ACL text. A name
// containing one would be split by Load and read as something else.
void TAclUtils::CheckGranteeName(std::string_view name) {
  if (name.empty() || name.find_first_of(";:,") != std::string_view::npos)
    throw EAccessDenied(fmt::format("The name \"{}\" cannot stand in an ACL", name));
}

std::string CreatorAcl(std::string_view granteeName) {
  TAclUtils::CheckGranteeName(granteeName);
  return std::string(granteeName) + ":Full";
}

void TAclUtils::AddTrailingRightDelimiter(std::string& text) {
  if (!text.empty() && text.back() != ',') text += ',';
}

// ---------------------------------------------------------------------------
// TSecurity

TSecurity::TSecurity(TSecurity* parent, TRightInfos* availableRights, const Ref<IGrantee>& grantee)
    : fAvailableRights(availableRights), fGrantee(grantee), fParent(parent) {
  if (!availableRights) throw Exception("TSecurity needs the catalogue of available rights");
}

// Reads entries of the form name:codes separated by ";". From "Ann:c,-d;Bob:Full", Ann gets Allow
// "c" and Deny "d", and Bob gets Allow "Full" with AllowEffective holding the codes of that group.
// The raw sets keep what was written, the effective ones what it means. The cached rights are
// dropped first because they came from the previous entries.
void TSecurity::Load() {
  fAcl.clear();
  fEffectiveRights = TRights();
  const std::string text = Acl();
  if (text.empty()) return;
  for (std::string_view entryText : Split(text, ';')) {
    TAce& ace = fAcl.emplace_back();
    const std::vector<std::string_view> parts = Split(entryText, ':');
    // A part without ":" leaves the blank entry just added, so the list keeps one element per
    // part.
    if (parts.size() < 2) continue;
    ace.Grantee = std::string(parts[0]);
    // For these two exact names the codes written in the text are ignored.
    const TRights codes = ace.Grantee == "root" || ace.Grantee == "admin" ? TRights::All
                                                                           : TRights(std::string(parts[1]));
    for (const std::string& code : codes.ToArray()) {
      if (code.empty()) continue;
      if (code.front() == '-') {
        const std::string denied(Trim(code, "-"));
        ace.Deny = ace.Deny + denied;
        ace.DenyEffective = ace.DenyEffective + fAvailableRights->GetEffectiveRight(denied);
      } else {
        const std::string granted(Trim(code, "+"));
        ace.Allow = ace.Allow + granted;
        ace.AllowEffective = ace.AllowEffective + fAvailableRights->GetEffectiveRight(granted);
      }
    }
  }
}

bool TSecurity::GranteeIsAdministrator() const {
  // The grantee must be locked before use; if no object comes back, the answer is false.
  const Ref<IGrantee> grantee = fGrantee.Lock();
  return grantee && grantee->IsAdministrator();
}

// Effective rights hold expanded codes, so after a grant of "Full" the question to ask is for a
// plain code such as "w", not for the group.
bool TSecurity::CheckRight(std::string_view right) {
  if (GranteeIsAdministrator()) return true;
  return EffectiveRights().Have(right);
}

bool TSecurity::CheckAnyRight(const TRights& rights) {
  if (GranteeIsAdministrator()) return true;
  return EffectiveRights().CheckAny(rights);
}

TRights TSecurity::EffectiveRights() {
  // An empty set doubles as "not computed yet", so a grantee without rights is evaluated anew on
  // each call.
  if (fEffectiveRights.IsClear()) {
    const Ref<IGrantee> grantee = fGrantee.Lock();
    if (grantee) fEffectiveRights = EffectiveRights(grantee.get());
  }
  return fEffectiveRights;
}

// A denial wins wherever it stands in the chain: if the parent denies "d" and this object allows
// "c,d", the result is "c". Both sides are collected in full before the subtraction, so the order
// of entries has no effect.
TRights TSecurity::EffectiveRights(IGrantee* grantee) {
  return EffectiveAllowedRights(grantee) - EffectiveDeniedRights(grantee);
}

TRights TSecurity::MaximumRights() {
  if (fMaximumRights.IsClear()) fMaximumRights = fAvailableRights->MaximumRights();
  return fMaximumRights;
}

// Collects one set, chosen by the member pointer, from entries of groups the grantee belongs to
// and then from those in its own name. Entries that match add up; none replaces another.
void TSecurity::AddEntryRights(IGrantee* grantee, TRights TAce::*part, TRights& result) {
  for (const TAce& ace : fAcl)
    if (IsMemberOf(grantee, ace.Grantee)) result = result + ace.*part;
  const std::string name = grantee->GetName();
  for (const TAce& ace : fAcl)
    if (ace.Grantee == name) result = result + ace.*part;
}

TRights TSecurity::EffectiveAllowedRights(IGrantee* grantee) {
  // The test concerns the grantee this object was created for, not the argument. For an
  // administrator the entries and the parent are skipped, and the denied side below is empty, so
  // the maximum stays whole.
  if (GranteeIsAdministrator()) return MaximumRights();
  TRights result = fParent ? fParent->EffectiveAllowedRights(grantee) : TRights();
  if (grantee) AddEntryRights(grantee, &TAce::AllowEffective, result);
  return result;
}

TRights TSecurity::EffectiveDeniedRights(IGrantee* grantee) {
  if (GranteeIsAdministrator()) return TRights();
  TRights result = fParent ? fParent->EffectiveDeniedRights(grantee) : TRights();
  if (grantee) AddEntryRights(grantee, &TAce::DenyEffective, result);
  return result;
}

// Gives the codes as written, with groups unexpanded, and looks at this object's entries only, not
// at the parent's.
TRights TSecurity::InheritedAllowedRights(IGrantee* grantee) {
  TRights result;
  if (!grantee) return result;
  for (const TAce& ace : fAcl)
    if (IsMemberOf(grantee, ace.Grantee)) result = result + ace.Allow;
  return result;
}

TRights TSecurity::InheritedDeniedRights(IGrantee* grantee) {
  TRights result;
  if (!grantee) return result;
  for (const TAce& ace : fAcl)
    if (IsMemberOf(grantee, ace.Grantee)) result = result + ace.Deny;
  return result;
}

// Takes the first entry with exactly this name, without memberships, parent or expansion. No
// entry, or a null grantee, gives an empty set.
TRights TSecurity::AllowedRights(IGrantee* grantee) const {
  const TAce* ace = grantee ? TAclUtils::AceFind(fAcl, grantee->GetName()) : nullptr;
  return ace ? ace->Allow : TRights();
}

TRights TSecurity::DeniedRights(IGrantee* grantee) const {
  const TAce* ace = grantee ? TAclUtils::AceFind(fAcl, grantee->GetName()) : nullptr;
  return ace ? ace->Deny : TRights();
}

TAce TSecurity::ACE(std::string_view name) const {
  const TAce* ace = TAclUtils::AceFind(fAcl, name);
  return ace ? *ace : TAce();
}

std::vector<std::string> TSecurity::GranteesInACL() const {
  std::vector<std::string> names;
  names.reserve(fAcl.size());
  for (const TAce& ace : fAcl) names.push_back(ace.Grantee);
  return names;
}

}  // namespace kz
