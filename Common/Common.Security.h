// The rights model: right lists (TRights), the right catalogue of a data
// class (TRightInfos) and the evaluation of access-control lists
// (TSecurity).
//
// A right is a short case-sensitive code ("c", "w", "fd" ...); a code whose
// first character is an upper-case letter names a group of rights ("Full"
// stands for every right of a catalogue). An ACL is a text of entries
// "grantee:code,code,-code" separated by ";". The grammar has no escapes:
// whoever composes ACL texts from grantee or group names must refuse names
// holding ";", ":" or ",".
//
// Thread-safety: TRights is a value. A catalogue is filled by one thread and
// afterwards only read, so concurrent reads of a built catalogue are safe.
// A TSecurity belongs to one check or one record at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Classes.h"
#include "Common.Containers.h"
#include "Common.Interfaces.h"
#include "Common.Serialization.h"

namespace kz {

// The codes of the standard rights, as catalogues and ACL texts name them.
namespace RightCodes {
inline constexpr const char* kCreate = "c";
inline constexpr const char* kChange = "w";
inline constexpr const char* kDelete = "d";
inline constexpr const char* kFinalize = "f";
inline constexpr const char* kManage = "m";
inline constexpr const char* kExecute = "x";
inline constexpr const char* kManageStorages = "s";
inline constexpr const char* kPassword = "p";
inline constexpr const char* kFileChange = "fw";
inline constexpr const char* kFileAccess = "fa";
inline constexpr const char* kFileCreate = "fc";
}  // namespace RightCodes

// A comma list of right codes. Leading, trailing and repeated commas are
// tolerated and ignored wherever the list is split into codes; every
// comparison of codes is exact.
struct TRights {
  std::string _Rights;

  TRights() = default;
  TRights(std::string text) : _Rights(std::move(text)) {}
  TRights(const char* text) : _Rights(text) {}

  static const TRights None;
  static const TRights All;  // "Full"

  // The first code as the text, the others added with + in order.
  static TRights FromArray(const std::vector<std::string>& codes);

  // Appends each non-empty code of `right` the result does not hold yet.
  friend TRights operator+(const TRights& left, const TRights& right);
  friend TRights operator+(const TRights& left, const std::string& code);
  friend TRights operator+(const TRights& left, const char* code) { return left + std::string(code); }
  // The codes of `left`, in its order, that `right` does not hold; repeated
  // codes of `left` are kept once.
  friend TRights operator-(const TRights& left, const TRights& right);
  // `left` without every occurrence of `code`, order kept.
  friend TRights operator-(const TRights& left, const std::string& code);
  friend TRights operator-(const TRights& left, const char* code) { return left - std::string(code); }
  // True when both texts have the same length and `a` holds every code of
  // `b`. Not symmetric for lists with repeated codes ("c,c" vs "c,w").
  friend bool operator==(const TRights& a, const TRights& b);

  bool Have(std::string_view code) const;
  bool Check(std::string_view code) const { return Have(code); }
  bool CheckAny(const TRights& codes) const;
  // The codes of this list, in its order, that `other` holds.
  TRights Intersect(const TRights& other) const;
  // The text without leading and trailing commas, split at ","; an empty
  // text gives one empty element and inner empty entries stay.
  std::vector<std::string> ToArray() const;
  const std::string& ToString() const noexcept { return _Rights; }
  bool IsClear() const noexcept { return _Rights.empty(); }
  static bool IsRightsGroup(std::string_view code) noexcept;
};

inline const TRights TRights::None{};
inline const TRights TRights::All{"Full"};

class TRightInfos;

// One entry of a catalogue: a code with its label and what it stands for
// (its own code for a plain right, the covered codes for a group).
class TRightInfo final : public TObject {
 public:
  explicit TRightInfo(TRightInfos* rightInfos) noexcept : fRightInfos(rightInfos) {}

  TRightInfos* GetRightInfos() const noexcept { return fRightInfos; }
  const std::string& GetLabel() const { return fLabel; }
  void SetLabel(std::string label) { fLabel = std::move(label); }
  const std::string& GetRight() const { return fRight; }
  void SetRight(std::string right) { fRight = std::move(right); }
  const TRights& GetEffectiveRights() const noexcept { return fEffectiveRights; }
  void SetEffectiveRights(TRights rights) { fEffectiveRights = std::move(rights); }
  // The published "Effective": the effective rights as one text.
  std::string GetEffective() const { return fEffectiveRights.ToString(); }
  void SetEffective(std::string text) { fEffectiveRights = TRights(std::move(text)); }

  bool IsRightsGroup() const noexcept { return TRights::IsRightsGroup(fRight); }

  const TClassInfo* GetClassInfo() const override;

 private:
  TRightInfos* fRightInfos;  // not counted: the owning catalogue outlives its entries
  std::string fLabel;
  std::string fRight;
  TRights fEffectiveRights;
};

// The right catalogue of a data class, in catalogue order. Shared by
// reference count (a class definition and its data class hold the same
// one); it owns its entries. Travels as a plain list of entries.
class TRightInfos final : public TInterfacedObject, public IListSerialization {
 public:
  TRightInfos() = default;

  int32_t Count() override { return fList.GetCount(); }
  // Raises EArgumentOutOfRangeException outside 0 to Count - 1.
  TRightInfo* Get(int32_t index) const { return fList.Get(index); }
  void Clear() override { fList.Clear(); }

  // Appends an entry whose effective rights are `rights`, or `right` itself
  // when `rights` is empty.
  TRightInfo* Add(std::string label, std::string right, const TRights& rights = TRights::None);
  // Inserts an entry with `rights` exactly as given (no default).
  TRightInfo* Insert(int32_t index, std::string label, std::string right, const TRights& rights);
  // Replaces the entries by copies of the entries of `source`, through Add.
  void Assign(const TRightInfos& source);

  // Replaces the entries by the catalogue of the data class: "Full" first,
  // then the rights its kind and name call for, then the additional rights
  // of its definition. Class names are compared exactly.
  void Init(IDataClass* dataClass);

  // The union of the effective rights of all entries, in order.
  TRights FullRights() const;
  // The first entry whose code equals `right` exactly, else nullptr.
  TRightInfo* GetByRight(std::string_view right) const;
  // The effective rights of the first entry; raises EAssertionFailed "Full
  // right group must be first in AvailableRights list." unless that entry
  // is the group "Full".
  TRights MaximumRights() const;
  // `rights` with every group of the catalogue replaced by what it stands
  // for, recursively. Each group expands at most once per call, so groups
  // that contain themselves, directly or through others, terminate; codes
  // that are not groups of the catalogue are kept as they are.
  TRights GetEffectiveRight(const TRights& rights) const;

  // IListSerialization
  TObject* _Add() override;
  TObject* _Items(int32_t index) override { return fList.Get(index); }
  bool _IsSimpleList() override { return true; }

 private:
  TObjectList<TRightInfo> fList{true};
};

// One ACL entry: the grantee's name as written, the codes granted and
// denied as written, and the same with the catalogue's groups expanded.
struct TAce {
  std::string Grantee;
  TRights Allow;
  TRights AllowEffective;
  TRights Deny;
  TRights DenyEffective;
};
using TAcl = std::vector<TAce>;

struct TAclUtils {
  // The first entry whose grantee equals `name` exactly, else nullptr. The
  // pointer is valid until `acl` changes size.
  static TAce* AceFind(TAcl& acl, std::string_view name);
  static const TAce* AceFind(const TAcl& acl, std::string_view name);
  // Appends an entry with that grantee and no rights.
  static TAce* AceAdd(TAcl& acl, std::string_view name);
  // Appends "," to a non-empty text that does not end with ",".
  static void AddTrailingRightDelimiter(std::string& text);
  // Raises EAccessDenied "The name \"%s\" cannot stand in an ACL" for an
  // empty name and one holding ";", ":" or ",": the ACL text has no escape,
  // so such a name would write other entries than the one meant. Every
  // writer of ACL text checks its names here.
  static void CheckGranteeName(std::string_view name);
};

// The ACL text a record's creator gets: "<name>:Full", the name checked.
std::string CreatorAcl(std::string_view granteeName);

// Raised by the users of TSecurity when a rights check fails.
class EAccessDenied : public Exception {
 public:
  using Exception::Exception;
};

// The rights one grantee has on one object, from the object's ACL and,
// when there is a parent (a record's ACL under its class ACL), the parent's.
// A derived class supplies the ACL text and the group test. Create, then
// Load once, then check; the computed rights are kept, so a changed ACL
// needs a new object. Denials anywhere in the chain win over grants; an
// administrator (the grantee given at creation) holds the maximum rights
// and is denied nothing.
class TSecurity : public TObject {
 public:
  // `availableRights` (the class's catalogue) and `parent` are not owned and
  // must outlive this object; `parent` may be null. The grantee is held
  // weakly: once it is gone, every check fails. Raises when
  // `availableRights` is null.
  TSecurity(TSecurity* parent, TRightInfos* availableRights, const Ref<IGrantee>& grantee);
  TSecurity(const TSecurity&) = delete;
  TSecurity& operator=(const TSecurity&) = delete;

  // True when `grantee` belongs to the group named exactly `groupName`.
  virtual bool IsMemberOf(IGrantee* grantee, std::string_view groupName) = 0;
  // The ACL text of the object.
  virtual std::string Acl() = 0;
  // What `grantee` is allowed minus what it is denied. An override hides
  // the overload without arguments; bring it back with a using-declaration.
  virtual TRights EffectiveRights(IGrantee* grantee);

  // Parses Acl() into entries, one per ";"-separated part, in order.
  void Load();

  bool CheckRight(std::string_view right);
  bool CheckAnyRight(const TRights& rights);
  // EffectiveRights of the object's grantee, kept after the first non-empty
  // answer.
  TRights EffectiveRights();
  TRights MaximumRights();
  TRightInfos* AvailableRights() const noexcept { return fAvailableRights; }
  TSecurity* Parent() const noexcept { return fParent; }

  TRights EffectiveAllowedRights(IGrantee* grantee);
  TRights EffectiveDeniedRights(IGrantee* grantee);
  // Allow / Deny as written of the entries of the grantee's groups, this
  // object's ACL only.
  TRights InheritedAllowedRights(IGrantee* grantee);
  TRights InheritedDeniedRights(IGrantee* grantee);
  // Allow / Deny as written of the first entry naming the grantee.
  TRights AllowedRights(IGrantee* grantee) const;
  TRights DeniedRights(IGrantee* grantee) const;

  // A copy of the first entry for `name`; an empty entry when there is none.
  TAce ACE(std::string_view name) const;
  std::vector<std::string> GranteesInACL() const;

 private:
  bool GranteeIsAdministrator() const;
  // Adds `part` of the entries of the grantee's groups, then of the entries
  // naming the grantee, to `result`.
  void AddEntryRights(IGrantee* grantee, TRights TAce::*part, TRights& result);

  TAcl fAcl;
  TRights fEffectiveRights;
  TRights fMaximumRights;
  TRightInfos* fAvailableRights;  // not owned: the data class keeps its catalogue
  Weak<IGrantee> fGrantee;
  TSecurity* fParent;  // not owned: the creator keeps the parent alive
};

}  // namespace kz
