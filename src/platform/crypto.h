// Thin layer over OpenSSL 3 for the primitives the service needs: digests, HMAC, the
// process's cryptographically secure random source, base64 text forms, and SecretBox, the
// authenticated encryption of secrets kept at rest. Every function is stateless and safe
// from any thread; a SecretBox is immutable after creation and may be shared.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tunelark::platform {

enum class HmacDigest { kSha256, kSha384, kSha512 };

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

// The raw HMAC of `data` under `key` (32, 48 or 64 bytes by digest).
std::string hmac(HmacDigest digest, std::string_view key, std::string_view data);

// Compares two byte strings in time that depends only on their lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

// `count` bytes from the CSPRNG. The process cannot go on safely without one, so a failing
// source ends it (fatal).
std::string randomBytes(size_t count);

// A random (version 4) UUID in canonical 36-character lower-case text form.
std::string newUUID();

// A time-based (version 1) UUID in canonical text form, of the kind MariaDB's UUID() makes:
// the count of 100 ns intervals since 1582-10-15, with a clock sequence and a node drawn from
// the CSPRNG once per process (the node's multicast bit set, as for a node that is no network
// address). Each is later than the last one the process made, however fast they come and
// should the clock step back, so that keys stored with UUID_TO_BIN(uuid, true), which puts the
// time's high parts first, arrive in order and fill the index's last pages.
std::string newTimeUUID();

// Whether `text` is a UUID in the canonical 36-character lower-case form.
bool isUuidText(std::string_view text);

// Base64url without padding (RFC 4648 section 5), and its strict inverse: padding, other
// alphabets and non-zero trailing bits are refused.
std::string base64UrlEncode(std::string_view bytes);
Result<std::string> base64UrlDecode(std::string_view text);

// AES-256-GCM under a key derived with HKDF-SHA-256 from a secret text. seal() gives a text
// "v1:" followed by base64url of nonce, ciphertext and tag; open() reverses it and fails for
// a text that was not sealed under the same key or was altered.
class SecretBox {
 public:
  // REQUIRES: `secret` not empty.
  static SecretBox derive(std::string_view secret);

  Result<std::string> seal(std::string_view plaintext) const;
  Result<std::string> open(std::string_view sealed) const;

  // True when `text` has the form seal() writes (not whether it opens).
  static bool looksSealed(std::string_view text);

 private:
  explicit SecretBox(std::string key) : key_(std::move(key)) {}
  std::string key_;  // 32 bytes
};

// One stored text moved from one key to another: kMoved with the text sealed anew under the
// new key when it opens under the old one; kUnchanged, with nothing to store, when it is empty,
// not sealed at all, or already opens under the new key; kUnopened when it opens under neither.
struct Resealed {
  enum class Outcome { kMoved, kUnchanged, kUnopened };
  Outcome outcome = Outcome::kUnchanged;
  std::string text;
};
Resealed reseal(const SecretBox& from, const SecretBox& to, std::string_view stored);

// How many stored texts a reseal moved, left as they were, and could not open.
struct ResealCounts {
  unsigned moved = 0;
  unsigned unchanged = 0;
  unsigned unopened = 0;

  void add(Resealed::Outcome outcome);
  void add(const ResealCounts& other);
};

}  // namespace tunelark::platform
