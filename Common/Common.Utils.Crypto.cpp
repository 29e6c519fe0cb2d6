// The encryption and digest part of Common.Utils (declared in Common.Utils.h).

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "Common.Consts.h"
#include "Common.Streams.h"
#include "Common.Text.h"
#include "Common.Utils.h"

namespace kz {

namespace {

// AES-256 takes a 32-byte key, and CBC an IV as long as the 16-byte cipher block. TKeyBytes and
// the output buffers are sized from these.
constexpr size_t kKeySize = 32;
constexpr size_t kIVSize = 16;
constexpr size_t kBlockSize = 16;
// EncryptDecrypt reads this much at a time and treats a shorter read as the end of the source.
constexpr int64_t kStreamChunk = 4096;
// The most bytes handed to one EVP update call, whose count is an int.
constexpr size_t kMaxUpdate = size_t{1} << 30;
constexpr size_t kBase64LineLength = 76;

// The raw key material of one call; wiped when it goes out of scope.
struct TKeyBytes {
  std::array<uint8_t, kKeySize> Key{};
  std::array<uint8_t, kIVSize> IV{};

  TKeyBytes() = default;
  TKeyBytes(const TKeyBytes&) = default;
  TKeyBytes& operator=(const TKeyBytes&) = default;
  // OPENSSL_cleanse is used because a plain memset on a dying object may be optimised away. Each
  // copy is an object of its own and wipes itself as well.
  ~TKeyBytes() { OPENSSL_cleanse(this, sizeof *this); }
};

// Lengths count bytes, not characters. Anything beyond the first 32 bytes of the key and 16 of the
// IV is ignored, so a 40-byte key encrypts just like its first 32 bytes alone.
TKeyBytes ToKeyBytes(std::string_view key, std::string_view iv) {
  if (key.size() < kKeySize) throw EEncryptionError("An encryption key needs at least 32 bytes");
  if (iv.size() < kIVSize) throw EEncryptionError("An initialisation vector needs at least 16 bytes");
  TKeyBytes bytes;
  std::memcpy(bytes.Key.data(), key.data(), kKeySize);
  std::memcpy(bytes.IV.data(), iv.data(), kIVSize);
  return bytes;
}

// A process-wide key and IV. Readers copy it under the mutex, so a
// replacement never shows a half-written pair.
class TKeySlot {
 public:
  TKeySlot(std::string_view key, std::string_view iv) : fValue(ToKeyBytes(key, iv)) {}

  // Takes material already checked by ToKeyBytes, so nothing can fail between locking and
  // replacing the pair.
  void Set(const TKeyBytes& value) {
    std::lock_guard lock(fMutex);
    fValue = value;
  }
  // Returns a copy, so the lock is not held while encrypting, and a running call keeps its pair
  // even if Set replaces it meanwhile.
  TKeyBytes Get() {
    std::lock_guard lock(fMutex);
    return fValue;
  }

 private:
  std::mutex fMutex;
  TKeyBytes fValue;
};

// The local static is built at first use, with thread-safe initialisation, so the slot is ready
// even for calls made during static initialisation elsewhere.
TKeySlot& PasswordKeySlot() {
  static TKeySlot slot(cDefaultPasswordKey, cDefaultPasswordIV);
  return slot;
}

// Separate from the password slot: replacing one key leaves the other untouched.
TKeySlot& FileKeySlot() {
  static TKeySlot slot(cDefaultFileEncryptKey, cDefaultFileEncryptIV);
  return slot;
}

// Lets unique_ptr release the OpenSSL context on each way out, exceptions included.
struct TCipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using TCipherContext = std::unique_ptr<EVP_CIPHER_CTX, TCipherContextFree>;

// A context set up for AES-256-CBC in the given direction.
TCipherContext NewCipher(const TKeyBytes& key, bool encrypt) {
  TCipherContext context(EVP_CIPHER_CTX_new());
  if (!context) throw EEncryptionError("Cannot create a cipher context");
  // Padding stays at OpenSSL's default, PKCS#7, so input of any length can be encrypted and Final
  // must be called to write or check the last block.
  if (EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.Key.data(), key.IV.data(), encrypt ? 1 : 0) != 1)
    throw EEncryptionError("Cannot initialise the AES-256-CBC cipher");
  return context;
}

// Feeds `size` bytes and returns how many the cipher produced at `out`, which
// must have room for size + one block.
size_t Update(EVP_CIPHER_CTX* context, const uint8_t* in, size_t size, uint8_t* out) {
  size_t produced = 0;
  while (size > 0) {
    // Input above 1 GiB is split to fit the int count. The context carries the CBC state between
    // calls, so the split does not alter the result.
    const size_t part = std::min(size, kMaxUpdate);
    int written = 0;
    // The cipher holds back incomplete blocks, and on decryption also the last full one, so the
    // count written may differ from the count fed. Hence the output position advances by what was
    // produced.
    if (EVP_CipherUpdate(context, out + produced, &written, in, static_cast<int>(part)) != 1)
      throw EEncryptionError("Encryption or decryption failed");
    produced += static_cast<size_t>(written);
    in += part;
    size -= part;
  }
  return produced;
}

// The last output (at most one block). A decryption whose padding does not
// check out fails here: wrong key or IV, damaged or truncated data.
size_t Final(EVP_CIPHER_CTX* context, uint8_t* out, bool encrypt) {
  int written = 0;
  if (EVP_CipherFinal_ex(context, out, &written) != 1) {
    if (encrypt) throw EEncryptionError("Encryption failed");
    throw EEncryptionError("Decryption failed: wrong key or damaged data");
  }
  return static_cast<size_t>(written);
}

std::vector<uint8_t> Crypt(std::span<const uint8_t> input, const TKeyBytes& key, bool encrypt) {
  const TCipherContext context = NewCipher(key, encrypt);
  // Padding adds 1 to 16 bytes, so one extra block is enough: 5 bytes encrypt to 16, and 16 bytes
  // to 32. Decryption yields less than it is given, and the buffer is cut to the real size below.
  std::vector<uint8_t> output(input.size() + kBlockSize);
  size_t size = Update(context.get(), input.data(), input.size(), output.data());
  size += Final(context.get(), output.data() + size, encrypt);
  output.resize(size);
  return output;
}

// A character's position is its 6-bit value; the decoding table below spells out the same order,
// and the two must agree.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Breaks lines with CR LF after 76 characters, with none at the end of the text. Empty input gives
// an empty text.
std::string EncodeBase64(std::span<const uint8_t> bytes) {
  std::string text;
  // Each started group of three bytes takes four characters: 5 bytes give (5 + 2) / 3 * 4 = 8. The
  // reserve adds two for each full line, which may be slightly more than needed.
  const size_t chars = (bytes.size() + 2) / 3 * 4;
  text.reserve(chars + chars / kBase64LineLength * 2);
  size_t lineLength = 0;
  auto put = [&](char c) {
    // The break is written only when another character follows, so a text of exactly 76 characters
    // gets none.
    if (lineLength == kBase64LineLength) {
      text += "\r\n";
      lineLength = 0;
    }
    text += c;
    ++lineLength;
  };
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t left = bytes.size() - i;
    // Packs up to three bytes into 24 bits, with zeros for missing ones. A lone 0x4D splits into
    // the values 19 and 16, "TQ", and the padding makes it "TQ==".
    const uint32_t group = uint32_t{bytes[i]} << 16 | (left > 1 ? uint32_t{bytes[i + 1]} << 8 : 0) |
                           (left > 2 ? uint32_t{bytes[i + 2]} : 0);
    put(kBase64Alphabet[group >> 18 & 0x3F]);
    put(kBase64Alphabet[group >> 12 & 0x3F]);
    put(left > 1 ? kBase64Alphabet[group >> 6 & 0x3F] : '=');
    put(left > 2 ? kBase64Alphabet[group & 0x3F] : '=');
  }
  return text;
}

namespace {

// The value of each character: 0..63 for the alphabet, kLineBreak for CR
// and LF, kPad for "=", kInvalid for anything else.
constexpr int8_t kInvalid = -1, kLineBreak = -2, kPad = -3;
constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> values{};
  values.fill(kInvalid);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int8_t i = 0; i < 64; ++i) values[static_cast<uint8_t>(alphabet[i])] = i;
  values['\r'] = values['\n'] = kLineBreak;
  values['='] = kPad;
  return values;
}();

}  // namespace

// Accepts line breaks anywhere, even inside a group, but no spaces or other foreign characters.
// The last group must be padded to four characters; anything else raises EEncryptionError.
std::vector<uint8_t> DecodeBase64(std::string_view text) {
  const auto invalid = [] { return EEncryptionError("Invalid Base64 text"); };
  // One pass into a buffer of the largest size the text can give.
  std::vector<uint8_t> bytes(text.size() / 4 * 3 + 3);
  // Each group of four characters writes at most three bytes, so the buffer never has to grow and
  // this pointer stays valid.
  uint8_t* out = bytes.data();
  uint32_t group = 0;
  int count = 0;    // characters of the current group
  int padding = 0;  // "=" seen; only the last group may end with one or two
  bool ended = false;
  const auto* at = reinterpret_cast<const uint8_t*>(text.data());
  const auto* const end = at + text.size();
  while (at < end) {
    // Between groups: four characters of the alphabet at a time.
    if (count == 0 && !ended) {
      while (end - at >= 4) {
        const int8_t a = kBase64Values[at[0]], b = kBase64Values[at[1]], c = kBase64Values[at[2]],
                     d = kBase64Values[at[3]];
        // The markers for special characters are negative, so the OR of the four values is
        // negative as soon as one of them is. The position has not moved yet, and the slower path
        // below rereads the characters singly.
        if ((a | b | c | d) < 0) break;
        const uint32_t quad = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                              static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
        out[0] = static_cast<uint8_t>(quad >> 16);
        out[1] = static_cast<uint8_t>(quad >> 8);
        out[2] = static_cast<uint8_t>(quad);
        out += 3;
        at += 4;
      }
      // The fast loop may have used up the text; without this exit the next read would go past its
      // end.
      if (at == end) break;
    }
    const int8_t value = kBase64Values[*at++];
    if (value == kLineBreak) continue;
    // After a padded group only line breaks may follow.
    if (ended || value == kInvalid) throw invalid();
    if (value == kPad) {
      // Padding can stand only in the third or fourth place, since one byte already needs two
      // characters.
      if (count < 2) throw invalid();
      ++padding;
      group <<= 6;
    } else {
      // Refuses a letter after "=" within a group, as in "AB=C".
      if (padding > 0) throw invalid();
      group = group << 6 | static_cast<uint32_t>(value);
    }
    if (++count < 4) continue;
    *out++ = static_cast<uint8_t>(group >> 16);
    // One "=" leaves two bytes and two leave one. For "TQ==" only the first byte, 0x4D, is
    // written.
    if (padding < 2) *out++ = static_cast<uint8_t>(group >> 8);
    if (padding < 1) *out++ = static_cast<uint8_t>(group);
    ended = padding > 0;
    count = 0;
    group = 0;
  }
  // An unfinished group is an error, so "TQ" without its padding is refused.
  if (count != 0) throw invalid();
  bytes.resize(static_cast<std::size_t>(out - bytes.data()));
  return bytes;
}

namespace {

// Only a view: the text must outlive the span.
std::span<const uint8_t> BytesOf(std::string_view text) noexcept {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Even an empty text gives output, one block of padding, which is 24 Base64 characters.
std::string EncryptText(std::string_view text, const TKeyBytes& key) {
  return EncodeBase64(Crypt(BytesOf(text), key, true));
}

std::string DecryptText(std::string_view base64, const TKeyBytes& key) {
  const std::vector<uint8_t> cipher = DecodeBase64(base64);
  // Empty input stands for an empty text. Passed on, it would fail in Final, which expects at
  // least one block.
  if (cipher.empty()) return {};
  std::vector<uint8_t> plain = Crypt(cipher, key, false);
  const std::string_view bytes(reinterpret_cast<const char*>(plain.data()), plain.size());
  // Decrypted bytes need not be valid UTF-8, so they are repaired into a new string. This must
  // happen before the wipe, because the view points into the buffer being wiped.
  std::string text = MakeValidUtf8(bytes);
  OPENSSL_cleanse(plain.data(), plain.size());
  return text;
}

}  // namespace

// The new pair is checked before the slot is touched, so a key that is too short raises and leaves
// the old one in force.
void SetPasswordKey(std::string_view key, std::string_view iv) { PasswordKeySlot().Set(ToKeyBytes(key, iv)); }

void SetFileEncryptKey(std::string_view key, std::string_view iv) { FileKeySlot().Set(ToKeyBytes(key, iv)); }

TEncryptionKey GetFileEncryptKey() {
  // Key and IV come from a single Get, so they belong together even if another thread is replacing
  // them.
  const TKeyBytes key = FileKeySlot().Get();
  return {std::string(key.Key.begin(), key.Key.end()), std::string(key.IV.begin(), key.IV.end())};
}

std::vector<uint8_t> Encrypt(std::span<const uint8_t> plain, std::string_view key, std::string_view iv) {
  return Crypt(plain, ToKeyBytes(key, iv), true);
}

std::vector<uint8_t> Decrypt(std::span<const uint8_t> cipher, std::string_view key, std::string_view iv) {
  // The key is checked first, so a short one raises even when there is nothing to decrypt.
  const TKeyBytes keyBytes = ToKeyBytes(key, iv);
  if (cipher.empty()) return {};
  return Crypt(cipher, keyBytes, false);
}

std::string Encrypt(std::string_view text, std::string_view key, std::string_view iv) {
  return EncryptText(text, ToKeyBytes(key, iv));
}

std::string Decrypt(std::string_view base64, std::string_view key, std::string_view iv) {
  return DecryptText(base64, ToKeyBytes(key, iv));
}

// Works from the source's current position with fixed buffers, so the size of the data does not
// affect memory use.
void EncryptDecrypt(TStream& source, std::string_view key, std::string_view iv, TStream& target, bool encrypt) {
  const TKeyBytes keyBytes = ToKeyBytes(key, iv);
  // An empty source writes nothing in either direction, whereas Encrypt on an empty span gives one
  // block.
  if (source.GetSize() == 0) return;
  const TCipherContext context = NewCipher(keyBytes, encrypt);
  std::vector<uint8_t> input(kStreamChunk), output(kStreamChunk + kBlockSize);
  for (;;) {
    const int64_t read = source.Read(input.data(), kStreamChunk);
    if (read > 0) {
      const size_t produced = Update(context.get(), input.data(), static_cast<size_t>(read), output.data());
      target.WriteBuffer(output.data(), static_cast<int64_t>(produced));
    }
    // The source must fill each chunk until its data ends. After exactly 4096 bytes, one more read
    // returns nothing and ends the loop.
    if (read < kStreamChunk) break;
  }
  // A wrong key usually shows only here, when earlier output has already been written to the
  // target.
  const size_t produced = Final(context.get(), output.data(), encrypt);
  target.WriteBuffer(output.data(), static_cast<int64_t>(produced));
  OPENSSL_cleanse(input.data(), input.size());
  OPENSSL_cleanse(output.data(), output.size());
}

std::string CryptPassword(std::string_view text) { return EncryptText(text, PasswordKeySlot().Get()); }

std::string DecryptPassword(std::string_view base64) { return DecryptText(base64, PasswordKeySlot().Get()); }

std::string EncodeLoginToken(std::string_view userName, std::string_view secret) {
  // "#" separates the four parts of the token, so one inside a field would shift the parts after
  // it.
  if (userName.find('#') != userName.npos || secret.find('#') != secret.npos)
    throw EArgumentException("A login token field must not contain \"#\"");
  // The parts are a new GUID, the user name, the secret and the current UTC time; the GUID makes
  // tokens differ even for the same user and second.
  std::string token = NewUnicodeGuid();
  token.append("#").append(userName).append("#").append(secret).append("#").append(DateToISO8601(NowUtc()));
  std::string encrypted = CryptPassword(token);
  OPENSSL_cleanse(token.data(), token.size());
  return encrypted;
}

// A count of -1 means all bytes. Zero, or any other negative count, gives an empty result and not
// the digest of empty input.
std::vector<uint8_t> GetHashBytes(std::span<const uint8_t> bytes, int64_t count) {
  if (count == -1) count = static_cast<int64_t>(bytes.size());
  if (count <= 0) return {};
  if (static_cast<uint64_t>(count) > bytes.size())
    throw EArgumentException("The byte count exceeds the bytes given");
  const EVP_MD* sha256 = EVP_sha256();
  if (!sha256) throw EAssertionFailed("SHA256 is missing.");
  // Sized for the largest digest OpenSSL knows, then cut to the 32 bytes SHA-256 reports.
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), static_cast<size_t>(count), digest.data(), &size, sha256, nullptr) != 1)
    throw EEncryptionError("The SHA-256 digest failed");
  digest.resize(size);
  return digest;
}

// Hashes from the current position to the end of the stream and reports in count how many bytes
// were read.
std::vector<uint8_t> GetStreamHashBytes(TStream& stream, uint64_t& count) {
  count = 0;
  const EVP_MD* sha256 = EVP_sha256();
  if (!sha256) throw EAssertionFailed("SHA256 is missing.");
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), sha256, nullptr) != 1)
    throw EEncryptionError("The SHA-256 digest failed");
  std::vector<uint8_t> block(1 << 16);
  for (;;) {
    const int64_t got = stream.Read(block.data(), static_cast<int64_t>(block.size()));
    // Only a read of nothing ends the loop; a short read, unlike in EncryptDecrypt, just
    // continues.
    if (got <= 0) break;
    if (EVP_DigestUpdate(context.get(), block.data(), static_cast<size_t>(got)) != 1)
      throw EEncryptionError("The SHA-256 digest failed");
    count += static_cast<uint64_t>(got);
  }
  // Keeps to the rule of GetHashBytes: no data, no digest.
  if (count == 0) return {};
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) throw EEncryptionError("The SHA-256 digest failed");
  digest.resize(size);
  return digest;
}

// Two uppercase digits per byte, high half first: 0x3F gives "3F", and a 32-byte digest gives 64
// characters.
std::string HashDigestAsString(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

}  // namespace kz
