/*
 * Checks the encryption, Base64, hash and login token helpers by sizes, round trips and comparison
 * with the openssl and sha256sum tools. Encryption comes in three forms, for byte vectors, for
 * text with Base64 around the ciphertext, and for streams; the password functions are the text
 * form with a key kept for the whole process. That key and the file key are shared state, so tests
 * that replace one put the built-in values back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../Support/TestFolder.h"
#include "Common.Consts.h"
#include "Common.Utils.h"

namespace kz {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr std::string_view kKey = "0123456789abcdef0123456789ABCDEF";
constexpr std::string_view kIV = "fedcba9876543210";
// As long as kKey, so decrypting with it fails on the data and not on the key length check.
constexpr std::string_view kOtherKey = "ABCDEF0123456789abcdef0123456789";

Bytes BytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The i / 251 term shifts the sequence, which would otherwise repeat every 256 bytes: byte 0 is 0
// but byte 256 is 1. Swapped or repeated chunks therefore show up.
Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

Bytes Content(TMemoryStream& stream) { return Bytes(stream.Memory(), stream.Memory() + stream.Size()); }

std::string Hex(std::string_view bytes) {
  return HashDigestAsString({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

std::string WithoutLineBreaks(std::string text) {
  std::erase(text, '\r');
  std::erase(text, '\n');
  return text;
}

// Restores the built-in password key after each test that replaces it.
class PasswordKey : public ::testing::Test {
 protected:
  // GoogleTest calls TearDown after a failed assertion too, so a replaced key doesn't reach later
  // tests.
  void TearDown() override { SetPasswordKey(cDefaultPasswordKey, cDefaultPasswordIV); }
};

TEST(Encrypt, CipherSizeIsTheNextWholeBlockAndDecryptsBack) {
  for (const size_t size : {0, 1, 15, 16, 17, 31, 32, 4095, 4096}) {
    const Bytes plain = Pattern(size);
    const Bytes cipher = Encrypt(plain, kKey, kIV);
    // Padding is added even to whole blocks: 15 bytes give 16, but 16 give 32 and 0 give 16.
    EXPECT_EQ(cipher.size(), 16 * (size / 16 + 1)) << size;
    EXPECT_EQ(Decrypt(cipher, kKey, kIV), plain) << size;
  }
  // Empty ciphertext is accepted and gives empty data, although encrypting nothing yields a full
  // block.
  EXPECT_TRUE(Decrypt(Bytes{}, kKey, kIV).empty());
}

TEST(Encrypt, UsesOnlyTheFirstThirtyTwoKeyAndSixteenIVBytes) {
  const Bytes plain = BytesOf("cut to size");
  EXPECT_EQ(Encrypt(plain, std::string(kKey) + "tail", std::string(kIV) + "tail"), Encrypt(plain, kKey, kIV));
}

TEST(Encrypt, RefusesAShortKeyOrIV) {
  const Bytes data(16);
  const struct {
    std::string_view key, iv;
  } cases[] = {{kKey.substr(0, 31), kIV}, {kKey, kIV.substr(0, 15)}, {"", ""}};
  for (const auto& c : cases) {
    EXPECT_THROW(Encrypt(data, c.key, c.iv), EEncryptionError) << c.key.size() << "/" << c.iv.size();
    EXPECT_THROW(Decrypt(data, c.key, c.iv), EEncryptionError);
    EXPECT_THROW(Encrypt("text", c.key, c.iv), EEncryptionError);
    TMemoryStream source, target;
    source.WriteBuffer(data.data(), 16);
    // The stream form reads from the current position, which writing has left at the end; without
    // the rewind the source would count as empty.
    source.SetPosition(0);
    EXPECT_THROW(EncryptDecrypt(source, c.key, c.iv, target, true), EEncryptionError);
  }
}

TEST(Decrypt, RaisesForAWrongKeyOrDamagedCiphertext) {
  // One block of text and one of padding: a change to the last byte of the
  // first block lands in the padding.
  const Bytes cipher = Encrypt(BytesOf("0123456789abcdef"), kKey, kIV);
  ASSERT_EQ(cipher.size(), 32u);
  Bytes flippedPadding = cipher;
  // In CBC mode, a bit flipped in one ciphertext block flips the same bit in the next plaintext
  // block. The padding block holds sixteen bytes of 0x10, so its last byte becomes 0x11, or 17,
  // more than a block can hold.
  flippedPadding[15] ^= 0x01;
  Bytes flippedInside = cipher;
  flippedInside[3] ^= 0x40;  // breaks the padding of the second block too
  flippedInside[15] ^= 0x40;
  const Bytes truncated(cipher.begin(), cipher.end() - 1);
  const struct {
    const char* what;
    Bytes data;
    std::string_view key;
  } cases[] = {
      {"wrong key", cipher, kOtherKey},
      {"flipped padding byte", flippedPadding, kKey},
      {"flipped bytes", flippedInside, kKey},
      {"truncated", truncated, kKey},
  };
  for (const auto& c : cases) EXPECT_THROW(Decrypt(c.data, c.key, kIV), EEncryptionError) << c.what;
}

TEST(Base64, DecodesWhatItEncodesWithOrWithoutLineBreaks) {
  // Every length around the group and line sizes, with each padding.
  for (const size_t size : {0u, 1u, 2u, 3u, 4u, 56u, 57u, 58u, 59u, 114u, 1000u}) {
    const Bytes bytes = Pattern(size);
    const std::string text = EncodeBase64(bytes);
    EXPECT_EQ(DecodeBase64(text), bytes) << size;
    EXPECT_EQ(DecodeBase64(WithoutLineBreaks(text)), bytes) << size;
    std::string everywhere;
    // Puts a break after every character, so breaks also fall inside groups and between padding
    // signs.
    for (const char c : WithoutLineBreaks(text)) everywhere.append(1, c).append("\n");
    EXPECT_EQ(DecodeBase64(everywhere), bytes) << size;
  }
  for (const char* text : {"QQ", "QQ=", "Q===", "QQ==QQ==", "QQ=A", "QUJD\r\nQ", "QUJD!", "QQ==\r\nA"})
    EXPECT_THROW(DecodeBase64(text), EEncryptionError) << text;
  EXPECT_EQ(DecodeBase64("QQ==\r\n"), Bytes{'A'});
}

TEST(DecryptText, RaisesForInvalidBase64) {
  // One character becomes one 16-byte block, hence 24 Base64 characters ending in two padding
  // signs. The broken variants below are cut from this text.
  const std::string valid = Encrypt("x", kKey, kIV);
  ASSERT_EQ(valid.size(), 24u);
  const std::string cases[] = {
      valid.substr(0, 23),          // not a whole group
      "@" + valid.substr(1),        // outside the alphabet
      valid.substr(0, 21) + "=A=",  // padding inside the last group
      "QQ==" + valid,               // padding before the end
      valid.substr(0, 12) + " " + valid.substr(12, 11),
  };
  for (const std::string& text : cases) EXPECT_THROW(Decrypt(text, kKey, kIV), EEncryptionError) << text;
}

TEST_F(PasswordKey, CryptPasswordLengthsLineBreaksAndRoundTrips) {
  // A text of n bytes encrypts to 16 * (n / 16 + 1) bytes, and each started group of 3 bytes takes
  // 4 characters. For 1000 bytes that is 1008 bytes and 1344 characters, plus 17 breaks of 2.
  const struct {
    std::string plain;
    size_t base64Size;  // with line breaks
  } cases[] = {
      {"", 24},
      {"exactly16bytes!!", 44},              // two blocks
      {std::string(47, 'p'), 64},            // three blocks, one line
      {std::string(48, 'p'), 88 + 2},        // four blocks: 76 + CR LF + 12
      {std::string(1000, 'q'), 1344 + 34},   // 17 full lines and 52 characters
      {"Grüße, 密码 — \u00e9", 44},          // UTF-8 bytes are what is encrypted
  };
  for (const auto& c : cases) {
    const std::string base64 = CryptPassword(c.plain);
    EXPECT_EQ(base64.size(), c.base64Size) << c.plain;
    // A full line and its CR LF take 78 characters, so breaks are due at 76, 154, 232 and so on.
    for (size_t at = 76; at < base64.size(); at += 78) EXPECT_EQ(base64.substr(at, 2), "\r\n") << at;
    EXPECT_EQ(WithoutLineBreaks(base64).size() % 4, 0u);
    EXPECT_NE(base64.substr(base64.size() - 2), "\r\n");
    EXPECT_EQ(DecryptPassword(base64), c.plain);
  }
  EXPECT_EQ(DecryptPassword(""), "");
}

TEST_F(PasswordKey, SetPasswordKeyReplacesTheKeyAndRefusesShortOnes) {
  const std::string withDefault = CryptPassword("secret");
  // The built-in key has 33 characters; its first 32 bytes are the key.
  EXPECT_EQ(withDefault, Encrypt("secret", cDefaultPasswordKey.substr(0, 32), cDefaultPasswordIV));

  SetPasswordKey(kKey, kIV);
  // Comparing ciphertexts works because nothing random goes in: the same text, key and IV give the
  // same result.
  EXPECT_EQ(CryptPassword("secret"), Encrypt("secret", kKey, kIV));
  EXPECT_THROW(DecryptPassword(withDefault), EEncryptionError);

  // One character short each, 31 for the key and 15 for the IV. Both lengths must be checked
  // before either value is stored, or a refused call would leave half a new pair behind.
  EXPECT_THROW(SetPasswordKey(kKey.substr(1), kIV), EEncryptionError);
  EXPECT_THROW(SetPasswordKey(kKey, kIV.substr(1)), EEncryptionError);
  EXPECT_EQ(CryptPassword("secret"), Encrypt("secret", kKey, kIV)) << "a refused key keeps the one in force";
}

TEST(FileEncryptKey, DefaultsToTheBuiltInValuesAndCanBeReplaced) {
  TEncryptionKey key = GetFileEncryptKey();
  EXPECT_EQ(key.Key, cDefaultFileEncryptKey);
  EXPECT_EQ(key.IV, cDefaultFileEncryptIV);
  // The 33rd character is cut off before storing, so the getter returns exactly kKey.
  SetFileEncryptKey(std::string(kKey) + "!", kIV);
  key = GetFileEncryptKey();
  EXPECT_EQ(key.Key, kKey);
  EXPECT_EQ(key.IV, kIV);
  EXPECT_THROW(SetFileEncryptKey("short", kIV), EEncryptionError);
  EXPECT_EQ(GetFileEncryptKey().Key, kKey);
  // No fixture restores the file key, so the test does it itself; the first expectations above
  // rely on finding the built-in pair.
  SetFileEncryptKey(cDefaultFileEncryptKey, cDefaultFileEncryptIV);
}

// Readers must only ever see one of the two pairs, never the key of one
// setting with the IV of the other or a half-copied key.
TEST(FileEncryptKey, ReplacingItWhileOthersReadNeverShowsAMixedPair) {
  const std::string otherIV(kOtherKey.substr(0, 16));
  // Must come before the readers start, since they would count the built-in pair as mixed.
  SetFileEncryptKey(kKey, kIV);
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        const TEncryptionKey got = GetFileEncryptKey();
        if (!(got.Key == kKey && got.IV == kIV) && !(got.Key == kOtherKey && got.IV == otherIV)) ++mixed;
        ++reads;
      }
    });
  // Replaces the pair for as long as it takes the readers to look 100000 times.
  for (int i = 0; reads.load() < 100000; ++i) {
    if (i % 2)
      SetFileEncryptKey(kKey, kIV);
    else
      SetFileEncryptKey(kOtherKey, otherIV);
  }
  stop = true;
  // Joining comes before the count is read and before the locals the readers hold by reference go
  // away.
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(mixed.load(), 0);
  SetFileEncryptKey(cDefaultFileEncryptKey, cDefaultFileEncryptIV);
}

using OpenSslTool = testing_support::TTempFolderTest;

TEST_F(OpenSslTool, CiphertextEqualsTheCommandLineTool) {
  // 100 bytes: several Base64 lines on either side.
  const std::string plain = "The quick brown fox jumps over the lazy dog; ünïcödé; " + std::string(45, '.');
  WriteFile(PathOf("plain"), plain);
  const std::string key = std::string(cDefaultPasswordKey.substr(0, 32));
  // -K and -iv take the raw key and IV in hex, so the tool derives no key from a passphrase and
  // writes no salt header. Its ciphertext can then be compared character by character.
  const std::string command = "openssl enc -aes-256-cbc -K " + Hex(key) + " -iv " + Hex(cDefaultPasswordIV) +
                              " -base64 -in '" + PathOf("plain") + "' -out '" + PathOf("cipher") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << "the openssl tool (Debian package openssl) must run";
  const std::string tool = ReadFile(PathOf("cipher"));
  const std::string ours = Encrypt(plain, key, cDefaultPasswordIV);
  // The tool breaks lines at 64 characters with LF, Encrypt at 76 with CR LF, so only the text
  // without breaks can match.
  EXPECT_EQ(WithoutLineBreaks(ours), WithoutLineBreaks(tool));
  EXPECT_EQ(DecryptPassword(tool), plain) << "lines broken with LF only read back too";
}

TEST(EncryptDecrypt, EncryptsAStreamInChunksAndBack) {
  const Bytes plain = Pattern(8192);
  TMemoryStream source, encrypted, decrypted;
  source.WriteBuffer(plain.data(), 8192);
  source.SetPosition(0);
  EncryptDecrypt(source, kKey, kIV, encrypted, true);
  ASSERT_EQ(encrypted.Size(), 8208);
  // Equality with the one-call result means the cipher state carries over between chunks. The 8192
  // bytes are whole blocks, so a padding block makes 8208.
  EXPECT_EQ(Content(encrypted), Encrypt(plain, kKey, kIV));
  encrypted.SetPosition(0);
  EncryptDecrypt(encrypted, kKey, kIV, decrypted, false);
  EXPECT_EQ(Content(decrypted), plain);
}

TEST(EncryptDecrypt, HandlesOnlyTheRestFromThePositionAndAppendsAtTheTarget) {
  const Bytes plain = Pattern(5000);
  TMemoryStream source, target;
  source.WriteBuffer(plain.data(), 5000);
  source.SetPosition(1234);
  target.WriteBuffer("head", 4);
  EncryptDecrypt(source, kKey, kIV, target, true);
  Bytes expected = BytesOf("head");
  // The 3766 bytes after position 1234 encrypt to 3776, so with the four of "head" the target
  // holds 3780.
  const Bytes rest = Encrypt(Bytes(plain.begin() + 1234, plain.end()), kKey, kIV);
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(Content(target), expected);
}

TEST(EncryptDecrypt, WritesNothingForAnEmptySourceAndRaisesForDamagedData) {
  TMemoryStream empty, target;
  // Unlike the byte form, which turns no data into one padding block, the stream form writes
  // nothing here.
  EncryptDecrypt(empty, kKey, kIV, target, true);
  EncryptDecrypt(empty, kKey, kIV, target, false);
  EXPECT_EQ(target.Size(), 0);

  TMemoryStream source;
  const Bytes cipher = Encrypt(Pattern(100), kKey, kIV);
  source.WriteBuffer(cipher.data(), static_cast<int64_t>(cipher.size()));
  source.SetPosition(0);
  EXPECT_THROW(EncryptDecrypt(source, kOtherKey, kIV, target, false), EEncryptionError);
}

TEST(GetHashBytes, IsTheSha256DigestOfTheCountedBytes) {
  const Bytes abc = BytesOf("abcdef");
  EXPECT_EQ(HashDigestAsString(GetHashBytes(abc, 3)),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  EXPECT_EQ(GetHashBytes(abc), GetHashBytes(abc, 6));
  EXPECT_NE(GetHashBytes(abc), GetHashBytes(abc, 3));
  // A count of zero or less gives an empty result, not the digest of empty input; a count beyond
  // the data raises instead of being cut to size.
  EXPECT_TRUE(GetHashBytes(abc, 0).empty());
  EXPECT_TRUE(GetHashBytes(abc, -2).empty());
  EXPECT_TRUE(GetHashBytes(Bytes{}).empty());
  EXPECT_THROW(GetHashBytes(abc, 7), EArgumentException);
}

TEST(HashDigestAsString, GivesTwoUpperCaseDigitsPerByte) {
  EXPECT_EQ(HashDigestAsString(Bytes{0x00, 0x0F, 0xA5, 0xFF}), "000FA5FF");
  EXPECT_EQ(HashDigestAsString(Bytes{}), "");
}

using HashFile = testing_support::TTempFolderTest;

TEST_F(HashFile, DigestTextEqualsSha256sum) {
  const Bytes data = Pattern(70000);
  WriteFile(PathOf("data"), std::string(data.begin(), data.end()));
  const std::string command = "sha256sum '" + PathOf("data") + "' > '" + PathOf("sum") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // sha256sum prints 64 lower-case digits and then the file name, so the line is cut and raised to
  // upper case before comparing.
  std::string expected = ReadFile(PathOf("sum")).substr(0, 64);
  for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string digest = HashDigestAsString(GetHashBytes(data));
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(digest, expected);
}

TEST(EncodeLoginToken, EveryTokenIsNewAndCarriesTheFourFields) {
  // The two clock readings enclose both calls, so each token's time must lie between them. They
  // are compared in milliseconds because the token's text has no finer part.
  const TDateTime before = NowUtc();
  const std::string first = EncodeLoginToken("alice", "one-time");
  const std::string second = EncodeLoginToken("alice", "one-time");
  const TDateTime after = NowUtc();
  EXPECT_NE(first, second);
  for (const std::string& token : {first, second}) {
    const std::vector<std::string> fields = SplitString(DecryptPassword(token), '#');
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0].size(), 32u);
    EXPECT_EQ(fields[0].find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(fields[1], "alice");
    EXPECT_EQ(fields[2], "one-time");
    ASSERT_EQ(fields[3].size(), 24u) << fields[3];  // 2024-03-01T08:05:09.042Z
    EXPECT_EQ(fields[3].back(), 'Z');
    TDateTime at = 0;
    ASSERT_TRUE(ISO8601ToDate(fields[3], at)) << fields[3];
    EXPECT_GE(DateTimeToMilliseconds(at), DateTimeToMilliseconds(before));
    EXPECT_LE(DateTimeToMilliseconds(at), DateTimeToMilliseconds(after));
  }
  // User and one-time value are the same in both tokens, and the times may be too, so the 32-digit
  // first field is what must differ.
  EXPECT_NE(SplitString(DecryptPassword(first), '#')[0], SplitString(DecryptPassword(second), '#')[0]);
}

TEST(EncodeLoginToken, RefusesAFieldWithTheSeparator) {
  // The fields are joined with '#', so this name would make five fields when the token is split.
  // Empty fields add no separator and are accepted.
  EXPECT_THROW(EncodeLoginToken("al#ice", "secret"), EArgumentException);
  EXPECT_THROW(EncodeLoginToken("alice", "se#cret"), EArgumentException);
  EXPECT_NO_THROW(EncodeLoginToken("", ""));
}

}  // namespace
}  // namespace kz
