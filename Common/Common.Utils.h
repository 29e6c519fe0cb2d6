// Helpers every unit uses: GUID texts, string splitting and trimming, zlib
// compression of streams, thread and machine names, a trace line, file and
// path helpers, the conversions between Variants, texts, byte arrays and
// streams (TVarUtils), and the reversible encryption of passwords, tokens and
// files with SHA-256 digests. Every function may be called from any thread;
// the only state is the pair of process keys of the encryption.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common.Containers.h"
#include "Common.DateUtils.h"
#include "Common.StringList.h"
#include "Common.Streams.h"
#include "Common.System.h"
#include "Common.Variant.h"

namespace kz {

// An argument that no call may take, such as a path with characters that are
// not valid in paths.
class EArgumentException : public Exception {
 public:
  using Exception::Exception;
};

// Compressed input that is corrupt, truncated or larger than allowed.
class EDecompressionError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

// A key or initialisation vector too short to use, a ciphertext that does not
// decrypt with the key given (wrong key, damaged or truncated data), invalid
// Base64, or a cipher or digest call that failed. The message never holds a
// key, a plain text or a ciphertext.
class EEncryptionError : public Exception {
 public:
  using Exception::Exception;
};

// A new random (version 4) GUID as 32 upper-case hexadecimal digits: the first
// field as 8 digits, the second and third as 4, then the last eight bytes as
// 2 each. Raises EOSError when the system's random source fails.
std::string NewUnicodeGuid();

// The first character upper-cased, after lower-casing the whole text when
// `lowerCaseRest` is set (ASCII letters only).
std::string UpperCaseFirstChar(std::string_view text, bool lowerCaseRest = false);

// The machine's host name (at most 255 bytes); empty when it cannot be read.
std::string GetLocalComputerName();
// $USER, or when that is empty the login name of the process's user from the
// password database; empty when neither is known.
std::string GetLocalUserName();

// Writes the text and a line feed to standard output in one write.
void Trace(std::string_view text);

// The whole source from position 0, zlib-compressed at level 1 (fastest),
// written at the target's position. A missing or empty source writes
// nothing.
void CompressStream(TStream* source, TStream& target);
TSmartPointer<TMemoryStream> CompressStream(TStream* source);
// The reverse: the zlib data of the whole source from position 0, inflated
// at the target's position. Raises EDecompressionError for corrupt or
// truncated data, for bytes after the end of the zlib data, and as soon as the
// output would exceed `maxOutputSize` bytes. An empty source writes nothing.
void DecompressStream(TStream& source, TStream& target, int64_t maxOutputSize);

// The whole stream from position 0; the stream is left at its end.
std::vector<uint8_t> StreamToBytes(TStream& stream);

// The part before / after the first occurrence of `separator`; the whole text
// when it does not occur (or the separator is empty).
std::string SeparateLeft(std::string_view text, std::string_view separator);
std::string SeparateRight(std::string_view text, std::string_view separator);

// The pieces between the separators: n separators give n + 1 pieces, empty
// ones kept; the empty text gives no pieces.
std::vector<std::string> SplitString(std::string_view text, char separator);
std::vector<std::u16string> SplitString(std::u16string_view text, char16_t separator);

// The text without the characters of `chars` at either end; the 8-bit form
// reads both as UTF-8 and trims whole code points.
std::string TrimEx(std::string_view text, std::string_view chars);
std::u16string TrimEx(std::u16string_view text, std::u16string_view chars);

// Names the calling thread for the system, cut to its first 15 bytes.
void SetThreadName(std::string_view name);

// `a` when the condition holds, else `b`.
template <class T>
constexpr T iff(bool condition, T a, T b) {
  return condition ? std::move(a) : std::move(b);
}

// Milliseconds since 1970-01-01 as a day count; 0 gives 0.0 (no date).
TDateTime FromJSDate(int64_t milliseconds) noexcept;

// The text between two double quotes, with nothing escaped inside. Only for
// display texts: it must never quote SQL identifiers or values, which go
// through the identifier check and bound parameters.
std::string DoubleQuotedStr(std::string_view text);

// ---------------------------------------------------------------------------
// Reversible encryption and SHA-256, through OpenSSL's EVP interface.
//
// The cipher is AES-256-CBC with PKCS#7 padding: n plain bytes give
// 16 * (n / 16 + 1) cipher bytes. A key is given as 8-bit text of at least 32
// bytes, of which the first 32 are used; an initialisation vector as at least
// 16 bytes, of which the first 16 are used. A shorter one raises
// EEncryptionError. Texts are UTF-8; their ciphertexts travel as MIME Base64
// (a CR LF between lines of 76 characters; line breaks are ignored when
// reading). CBC carries no integrity check: damage is found only where it
// breaks the padding of the last block.
//
// Every call uses its own cipher or digest context, so all of them may run on
// any thread at once, also while the process keys below are being replaced.

// The defaults of the server settings PasswordKey and PasswordIV, the key of
// stored passwords and login tokens. Stored values decrypt only with the key
// and IV they were written with. Secrets: never log or show them, nor the
// configured values that replace them.
inline constexpr std::string_view cDefaultPasswordKey = "tumaxo?=&!*[]~;;|'<>-~pivu:=;(+_/";
inline constexpr std::string_view cDefaultPasswordIV = "~~=+qd&&e5273946";

// A key and initialisation vector, as set for the process.
struct TEncryptionKey {
  std::string Key;  // 32 bytes
  std::string IV;   // 16 bytes
};

// Replace the process keys (first 32 and 16 bytes taken) used by
// CryptPassword, DecryptPassword and EncodeLoginToken / returned by
// GetFileEncryptKey; until then the built-in defaults apply. A key shorter
// than 32 bytes or an IV shorter than 16 raises EEncryptionError and keeps
// the keys in force. The server core calls these after reading its
// configuration.
void SetPasswordKey(std::string_view key, std::string_view iv);
void SetFileEncryptKey(std::string_view key, std::string_view iv);
// The key and IV for EncryptDecrypt of stored document files.
TEncryptionKey GetFileEncryptKey();

// The ciphertext of the bytes.
std::vector<uint8_t> Encrypt(std::span<const uint8_t> plain, std::string_view key, std::string_view iv);
// The plain bytes of the whole ciphertext; no bytes give no bytes. Raises
// EEncryptionError when the data does not decrypt with this key and IV.
std::vector<uint8_t> Decrypt(std::span<const uint8_t> cipher, std::string_view key, std::string_view iv);
// Base64 of the ciphertext of the text.
std::string Encrypt(std::string_view text, std::string_view key, std::string_view iv);
// The text whose ciphertext the Base64 text carries (ill-formed UTF-8
// becomes U+FFFD); the empty text gives the empty text. Raises
// EEncryptionError for invalid Base64 and as Decrypt does.
std::string Decrypt(std::string_view base64, std::string_view key, std::string_view iv);
// Appends to the target the encrypted (`encrypt`) or decrypted rest of the
// source from its position, read in chunks of 4096 bytes. An empty source
// (size 0) writes nothing. When decryption fails, EEncryptionError is raised
// after the blocks before the failing one were already written.
void EncryptDecrypt(TStream& source, std::string_view key, std::string_view iv, TStream& target, bool encrypt);

// MIME Base64 with the standard alphabet and padding: lines of 76
// characters joined by CR LF, no line break after the last one.
std::string EncodeBase64(std::span<const uint8_t> bytes);
// Strict padded reading: CR and LF anywhere are skipped; any other character
// outside the alphabet, a length that is not a multiple of 4 or padding
// before the end raises EEncryptionError "Invalid Base64 text".
std::vector<uint8_t> DecodeBase64(std::string_view text);

// Encrypt / Decrypt (text) with the process's password key and IV.
std::string CryptPassword(std::string_view text);
std::string DecryptPassword(std::string_view base64);
// The login token of the command runner: CryptPassword of
// "<new GUID>#<userName>#<secret>#<UTC time, ISO 8601 with milliseconds>".
// A new GUID and time make every token different. A field that contains "#"
// raises EArgumentException (the reader splits at "#").
std::string EncodeLoginToken(std::string_view userName, std::string_view secret);

// The 32-byte SHA-256 digest of the first `count` bytes (-1: all of them);
// no bytes for a count of 0 or less. A count beyond the bytes given raises
// EArgumentException.
std::vector<uint8_t> GetHashBytes(std::span<const uint8_t> bytes, int64_t count = -1);
// The same digest of the rest of `stream` from its position, read in
// blocks; `count` gets the number of bytes read. No bytes when nothing was
// left, as for an empty span.
std::vector<uint8_t> GetStreamHashBytes(TStream& stream, uint64_t& count);
// Two upper-case hexadecimal digits per byte, high nibble first.
std::string HashDigestAsString(std::span<const uint8_t> bytes);

// Whole-file text operations. The share flag takes an exclusive advisory
// lock (see fmShareExclusive) for the duration of the call; without it an
// append takes a shared one and reading or writing none.
class TFileHelper {
 public:
  // How many times a retrying write tries to open the file, 10 ms apart.
  static constexpr int kOpenAttempts = 50;

  // The whole file as UTF-8; a byte-order mark chooses the encoding and is
  // dropped, otherwise `encoding` applies. Any failure is raised as
  // EInOutError with the first error's message and the path.
  static std::string ReadAllTextEx(const std::string& path, TTextEncoding encoding = TTextEncoding::teUTF8,
                                   bool share = false);
  // Creates or truncates the file and writes the text (UTF-8, no mark). With
  // `retry`, a file that cannot be opened is tried again, kOpenAttempts
  // times in all. The stream errors (naming the file) reach the caller.
  static void WriteAllTextEx(const std::string& path, std::string_view text, bool retry = false, bool share = false);
  // Appends the text to the file, creating it when missing; retries as
  // WriteAllTextEx does.
  static void AppendAllTextEx(const std::string& path, std::string_view text, bool retry = false,
                              bool share = false);
};

class TPathHelper {
 public:
  // `path2` below `path1`: an absolute `path2` is returned as it is; an empty
  // side gives the other. A NUL in either raises EArgumentException
  // "Invalid characters in path".
  static std::string SmartCombine(std::string_view path1, std::string_view path2);
  // Paths have no length prefix here: returned unchanged.
  static std::string ToLongPath(std::string_view path) { return std::string(path); }
};

class TStringBuilderHelper {
 public:
  // Ends the current line with a line feed unless the builder is empty or
  // already ends with one, then appends `text`. Returns the builder.
  static std::string& NewLine(std::string& builder, std::string_view text);
};

// Conversions between Variants, texts, byte arrays and streams. A value of a
// kind a conversion does not handle gives its empty result (stated per
// operation); errors of VarToStr reach the caller except in the IsSame
// family.
class TVarUtils {
 public:
  // Arrays: same element type and count and equal data bytes (element by
  // element for arrays of Variants). Otherwise VarSameValue. Any error gives
  // false.
  static bool IsSame(const Variant& a, const Variant& b) noexcept;
  static bool IsNotSame(const Variant& a, const Variant& b) noexcept { return !IsSame(a, b); }
  // VarSameValue; an error gives false, and true for the negation.
  static bool IsSameSimple(const Variant& a, const Variant& b) noexcept;
  static bool IsNotSameSimple(const Variant& a, const Variant& b) noexcept;

  // Writes the value's bytes at the stream's position: an array its data
  // bytes (nothing for arrays of Variants), wide and Unicode text their
  // UTF-8, byte text its bytes; other kinds nothing. With `reset`, the
  // position is then set to 0 unless the value was empty or null.
  static void VariantToStream(const Variant& value, TStream& stream, bool reset);
  static TSmartPointer<TMemoryStream> VariantToStream(const Variant& value, bool reset);

  // Any text, or an array.
  static bool VarCanBeBlob(const Variant& v) noexcept;
  // An array unchanged; a text as a byte array (wide and Unicode text as
  // UTF-16LE, byte text as it is); the empty text and other kinds give the
  // empty Variant.
  static Variant VariantBlobToArray(const Variant& v);

  // Display texts (VarToDisplayText): none for empty or null, one per element
  // of an array, else one.
  static std::vector<std::string> VariantToStringArray(const Variant& v);
  // Clears the list, then adds the display texts: one per element of an
  // array, else one line (an empty one for null and empty). Returns `list`.
  static TStrings& VariantToStrings(const Variant& v, TStrings& list);
  // Copies of an array's elements; none for a non-array.
  static std::vector<Variant> VariantToVariantArray(const Variant& v);

  // A byte array of the bytes; no bytes give the empty Variant.
  static Variant BytesToVariantArray(std::span<const uint8_t> bytes);
  // The first GetVarTypeSize(v) bytes of an array's data; none for a size of
  // 0 or less or for a non-array.
  static std::vector<uint8_t> VariantArrayToBytes(const Variant& v);
  // The same bytes as text (8-bit text is UTF-8 here, so both agree).
  static std::string VariantArrayToAnsiString(const Variant& v);
  static std::string VariantArrayToUtf8String(const Variant& v);

  // The whole file as a byte array; file errors reach the caller.
  static Variant FileToVariant(const std::string& path);
  // A byte array of the whole stream from position 0 (an empty array for an
  // empty stream); the empty Variant for a missing stream. A stream beyond
  // the largest array raises EStreamError.
  static Variant StreamToVariant(TStream* stream);
  // The whole stream from position 0 decoded as UTF-8, as Unicode text; null
  // for an empty stream when `nullIfEmpty`.
  static Variant StreamToVariantString(TStream& stream, bool nullIfEmpty);
  // A byte array of the text's UTF-8 bytes (for 8-bit text: its bytes), or
  // of its UTF-16LE units; the empty text gives the empty Variant.
  static Variant StringToVariantArray(std::string_view text, bool utf8 = true);
  // Arrays of Variants (bounds 0 to count - 1), each element the Unicode
  // text.
  static Variant StringArrayToVariantArray(std::span<const std::string> texts);
  static Variant GuidArrayToVariantArray(std::span<const std::string> texts) {
    return StringArrayToVariantArray(texts);
  }
  static Variant StringsToVariantArray(const TStrings& list);

  // An array: its bytes (VariantArrayToBytes) decoded as UTF-8; a Variant
  // without value (VarHasValue): `defaultValue`; otherwise VarToStr.
  static std::string VariantToString(const Variant& v, std::string_view defaultValue = {});
  // The same, except that an array gives its raw bytes.
  static std::string VariantToUtf8String(const Variant& v, std::string_view defaultValue = {});
  static std::string VariantToAnsiString(const Variant& v, std::string_view defaultValue = {}) {
    return VariantToUtf8String(v, defaultValue);
  }

  // Nothing to record: the conversions and comparisons are this system's own
  // and fixed.
  static void Init() noexcept {}
};

}  // namespace kz
