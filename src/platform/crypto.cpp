/*
 * Wraps OpenSSL's hashing, HMAC, random source and AES-GCM, and builds UUIDs, base64url text and
 * sealed values on top. A sealed value is made by drawing a nonce with randomBytes, encrypting,
 * appending the tag, and writing it all through base64UrlEncode behind a version prefix; opening
 * walks the same path backwards, and reseal chains the two across two keys. A failing random
 * source or key derivation ends the process, while sealing, opening and decoding report an Error.
 * The state shared between threads is the last time handed out for time-based UUIDs, kept in an
 * atomic, and their per-process tail, set once.
 */
#include "platform/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"

namespace tunelark::platform {
namespace {

constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// The colon is not in kUrlAlphabet, so bare base64url text can never look sealed. Stored values
// start with this prefix, so changing it makes them unrecognisable to open().
constexpr std::string_view kSealedPrefix = "v1:";
// Twelve bytes is GCM's default nonce length, which is why seal() and open() never set a length on
// the cipher context.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// Binds derived keys to this one use, so the same secret can key other things safely.
constexpr std::string_view kKeyInfo = "tunelark credentials at rest v1";

const EVP_MD* digestOf(HmacDigest digest) {
  switch (digest) {
    case HmacDigest::kSha256:
      return EVP_sha256();
    case HmacDigest::kSha384:
      return EVP_sha384();
    case HmacDigest::kSha512:
      return EVP_sha512();
  }
  // Reached only by a value outside the enumerators; having no default case lets the compiler warn
  // when a new one is left out.
  return EVP_sha512();
}

const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Needs at least 16 bytes. The dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18
// and 23, the ones isUuidText checks.
std::string uuidText(const std::string& bytes) {
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    // Without the cast, a byte such as 0xFF could be a negative char and print as "-1" instead of
    // "ff".
    text += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  return text;
}

// 100 ns intervals from the Gregorian reform (1582-10-15) to the Unix epoch.
constexpr std::uint64_t kGregorianToUnix = 0x01B21DD213814000;

// The next time of a version 1 UUID: the clock's, or one past the last one given when that is
// not earlier.
std::uint64_t nextUuidTime() {
  static std::atomic<std::uint64_t> last{0};
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(systemWallTime().time_since_epoch());
  // A clock set before 1970 counts as the epoch itself, so the conversion to unsigned cannot wrap.
  const std::uint64_t now =
      kGregorianToUnix +
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, sinceEpoch.count())) / 100;
  std::uint64_t previous = last.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  // A failed exchange reloads `previous` with the other thread's value, so the next round computes
  // a later time and no two callers get the same one. With last = 500 and now = 498, the result is
  // 501. Relaxed order is enough because no other data is published through `last`.
  do {
    next = std::max(now, previous + 1);
  } while (!last.compare_exchange_weak(previous, next, std::memory_order_relaxed));
  return next;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

}  // namespace

std::string sha256Hex(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string text;
  text.reserve(64);
  for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
  return text;
}

std::string hmac(HmacDigest digest, std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  // An empty key is legal for HMAC, but OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const unsigned char* keyBytes = key.empty() ? &kEmpty : bytesOf(key);
  // An empty result means failure, since a real HMAC here has at least 32 bytes.
  if (HMAC(digestOf(digest), keyBytes, static_cast<int>(key.size()), bytesOf(data), data.size(),
           out.data(), &length) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out.data()), length);
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it is answered before the comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string randomBytes(size_t count) {
  std::string bytes(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    fatal("The system's random source failed");
  }
  return bytes;
}

std::string newUUID() {
  std::string bytes = randomBytes(16);
  // The high half of byte 6 becomes version 4 (0xAB turns into 0x4B), and the top two bits of byte
  // 8 become the variant 10 (0xFF turns into 0xBF). The other 122 bits stay random.
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
  return uuidText(bytes);
}

std::string newTimeUUID() {
  // The clock sequence (with the variant's bits) and the node: bytes 8 to 15, the same for the
  // process's whole life.
  static const std::string kSequenceAndNode = [] {
    std::string bytes = randomBytes(8);
    bytes[0] = static_cast<char>((bytes[0] & 0x3F) | 0x80);
    bytes[2] = static_cast<char>(bytes[2] | 0x01);
    return bytes;
  }();
  const std::uint64_t time = nextUuidTime();
  std::string bytes(16, '\0');
  // Puts the time's low 32 bits first, then the middle 16, then version 1 with the top 12 bits. A
  // time of 0x01B21DD213814000 gives the text 13814000-1dd2-11b2.
  const std::uint64_t fields = ((time & 0xFFFFFFFF) << 32) | (((time >> 32) & 0xFFFF) << 16) |
                               ((time >> 48) & 0x0FFF) | 0x1000;
  // Writes the high byte first, whatever the machine's own byte order.
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>((fields >> (56 - 8 * i)) & 0xFF);
  bytes.replace(8, 8, kSequenceAndNode);
  return uuidText(bytes);
}

// Checks form only: upper-case digits fail, while the version and variant are not looked at.
bool isUuidText(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string base64UrlEncode(std::string_view bytes) {
  std::string text;
  // Rounds up to the exact unpadded length: 1, 2 and 3 bytes need 2, 3 and 4 characters.
  text.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    text += kUrlAlphabet[(n >> 18) & 63];
    text += kUrlAlphabet[(n >> 12) & 63];
    text += kUrlAlphabet[(n >> 6) & 63];
    text += kUrlAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    text += kUrlAlphabet[(n >> 18) & 63];
    text += kUrlAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    text += kUrlAlphabet[(n >> 18) & 63];
    text += kUrlAlphabet[(n >> 12) & 63];
    text += kUrlAlphabet[(n >> 6) & 63];
  }
  return text;
}

Result<std::string> base64UrlDecode(std::string_view text) {
  // A single character left after groups of four carries six bits, too few for a byte, so no
  // encoder output has that length.
  if (text.size() % 4 == 1) return Error{"illegal base64 data"};
  std::string bytes;
  bytes.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    size_t value = kUrlAlphabet.find(c);
    if (value == std::string_view::npos) return Error{"illegal base64 data"};
    // Old bits shifted out of the top are already written; only the lowest `bits` bits still
    // count. "AA" decodes to one zero byte, while "AB" leaves the bits 0001 and is refused below.
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // Left-over bits must be zero, or two different texts would decode to the same bytes.
  if ((buffer & ((1u << bits) - 1)) != 0) return Error{"illegal base64 data"};
  return bytes;
}

SecretBox SecretBox::derive(std::string_view secret) {
  std::string key(32, '\0');
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* context = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  char digestName[] = "SHA256";
  std::string info(kKeyInfo);
  std::string input(secret);
  // The parameters point into digestName, input and info rather than copying them, so these must
  // stay alive until the derivation has run.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, input.data(), input.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  bool derived =
      context != nullptr && EVP_KDF_derive(context, reinterpret_cast<unsigned char*>(key.data()),
                                           key.size(), params) == 1;
  // Both free functions accept null, so every failure above passes through the same clean-up.
  EVP_KDF_CTX_free(context);
  EVP_KDF_free(kdf);
  if (!derived) fatal("Cannot derive the credentials key (HKDF-SHA-256 unavailable)");
  return SecretBox(std::move(key));
}

bool SecretBox::looksSealed(std::string_view text) { return text.starts_with(kSealedPrefix); }

Result<std::string> SecretBox::seal(std::string_view plaintext) const {
  // A fresh nonce for every call: repeating one under the same key would break GCM's protection.
  // It also makes two seals of the same text differ.
  std::string nonce = randomBytes(kNonceBytes);
  std::string out = nonce;
  // Lays out nonce, ciphertext and tag; GCM's ciphertext is as long as its plaintext. Five bytes
  // of text make 33 bytes, hence 44 characters after the prefix. The pointer below is taken after
  // this resize, which may move the buffer.
  out.resize(kNonceBytes + plaintext.size() + kTagBytes);
  auto* cipherText = reinterpret_cast<unsigned char*>(out.data()) + kNonceBytes;
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  int finalLength = 0;
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytesOf(key_),
                         bytesOf(nonce)) != 1 ||
      EVP_EncryptUpdate(context.get(), cipherText, &length, bytesOf(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), cipherText + length, &finalLength) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                          cipherText + plaintext.size()) != 1) {
    return Error{"encryption failed"};
  }
  return std::string(kSealedPrefix) + base64UrlEncode(out);
}

Result<std::string> SecretBox::open(std::string_view sealed) const {
  if (!looksSealed(sealed)) return Error{"not a sealed value"};
  auto raw = base64UrlDecode(sealed.substr(kSealedPrefix.size()));
  // The 28-byte minimum is a sealed empty text, and it keeps the subtraction below from wrapping.
  if (!raw || raw->size() < kNonceBytes + kTagBytes) return Error{"malformed sealed value"};
  const std::string& bytes = *raw;
  size_t textLength = bytes.size() - kNonceBytes - kTagBytes;
  std::string plaintext(textLength, '\0');
  std::string tag = bytes.substr(kNonceBytes + textLength);
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  int finalLength = 0;
  auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
  // The tag must be set before the final call, which checks it. Until that succeeds the decrypted
  // bytes are unverified, so a failure returns the error and never the text.
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytesOf(key_),
                         bytesOf(bytes)) != 1 ||
      EVP_DecryptUpdate(context.get(), out, &length, bytesOf(bytes) + kNonceBytes,
                        static_cast<int>(textLength)) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), out + length, &finalLength) != 1) {
    return Error{"sealed value does not open under this key"};
  }
  return plaintext;
}

Resealed reseal(const SecretBox& from, const SecretBox& to, std::string_view stored) {
  // Trying the new key first makes a repeated run harmless: a text already moved stays unchanged.
  if (!SecretBox::looksSealed(stored) || to.open(stored)) return {};
  auto opened = from.open(stored);
  if (!opened) return {Resealed::Outcome::kUnopened, {}};
  auto sealed = to.seal(*opened);
  // A failure to seal is reported as kUnopened too, with no text to store.
  if (!sealed) return {Resealed::Outcome::kUnopened, {}};
  return {Resealed::Outcome::kMoved, std::move(*sealed)};
}

void ResealCounts::add(Resealed::Outcome outcome) {
  switch (outcome) {
    case Resealed::Outcome::kMoved:
      ++moved;
      break;
    case Resealed::Outcome::kUnchanged:
      ++unchanged;
      break;
    case Resealed::Outcome::kUnopened:
      ++unopened;
      break;
  }
}

void ResealCounts::add(const ResealCounts& other) {
  moved += other.moved;
  unchanged += other.unchanged;
  unopened += other.unopened;
}

}  // namespace tunelark::platform
