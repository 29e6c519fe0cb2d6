// Display texts: labels of system fields and the archive-password messages.
#pragma once

#include <string_view>

namespace kz {

// Fixed display texts, held as compile-time views over string literals, so using one costs no
// allocation and depends on no start-up order. Being inline, each constant is one object shared by
// every source file that includes it. Code refers to the constant and not to the text, so a
// wording change is made in one place. The views cover whole literals, so data() is also
// zero-terminated, which does not hold for a part cut out of one.
inline constexpr std::string_view resID = "Id";
inline constexpr std::string_view resName = "Name";
inline constexpr std::string_view resJSName = "Javascript Name";
inline constexpr std::string_view resLabel = "Label";
inline constexpr std::string_view resDescription = "Description";
inline constexpr std::string_view resVisible = "Visible";
inline constexpr std::string_view resSort = "Sort";
inline constexpr std::string_view resUrl = "Url";
inline constexpr std::string_view resVersion = "Version";

// Labels of the access system fields of a class with monitored user access.
inline constexpr std::string_view resRecordAccessUser = "Access User";
inline constexpr std::string_view resRecordAccessDate = "Access Time";
inline constexpr std::string_view resRecordAccessStatus = "Access Status";

// Labels of the system fields of a document class.
inline constexpr std::string_view resDocumentVersionCreatorID = "Version Creator Id";
inline constexpr std::string_view resDocumentVersionDate = "Version created";
inline constexpr std::string_view resDocumentWorkingVersion = "Working Version";
inline constexpr std::string_view resDocumentWorkingVersionID = "Working Version Id";
inline constexpr std::string_view resDocumentWorkingVersionCreatorID = "Working Version Creator Id";
inline constexpr std::string_view resDocumentWorkingVersionDate = "Working Version Created";
inline constexpr std::string_view resDocumentVersionID = "Version Id";

inline constexpr std::string_view resDataClasses = "Data Classes";
// The text is shorter than the constant's name suggests: it shows as plain "Type", so it needs a
// context that tells the reader what is typed.
inline constexpr std::string_view resDataClassType = "Type";
inline constexpr std::string_view resReadOnly = "Read Only";
inline constexpr std::string_view resVersionCreator = "Version Creator";
inline constexpr std::string_view resVersionMajor = "Version Major";
inline constexpr std::string_view resVersionMinor = "Version Minor";
inline constexpr std::string_view resVersionBuild = "Version Build";
inline constexpr std::string_view resVersionComment = "Comment";

// Messages of password-protected archives.
inline constexpr std::string_view resZipInvalidPassword = "Invalid archive password!";
// Covers a password that is absent, while the message above covers one that is wrong.
inline constexpr std::string_view resZipNoPassword = "Archive requires password!";

}  // namespace kz
