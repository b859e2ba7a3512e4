#include "protocols/session_keys.h"

#include "platform/crypto.h"

namespace tunelark::protocols {
namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string withoutDashes(std::string_view uuid) {
  std::string digits;
  for (char c : uuid) {
    if (c != '-') digits += c;
  }
  return digits;
}

}  // namespace

SessionKeys::SessionKeys(std::string secret, std::string purpose)
    : secret_(std::move(secret)), purpose_(std::move(purpose)) {}

std::string SessionKeys::mac(std::string_view userUuid, std::string_view token) const {
  std::string message = purpose_ + "\n" + std::string(userUuid) + "\n" + std::string(token);
  return hex(platform::hmac(platform::HmacDigest::kSha256, secret_, message)).substr(0, 32);
}

std::string SessionKeys::issue(std::string_view userUuid, std::string_view token) const {
  return withoutDashes(userUuid) + mac(userUuid, token);
}

Result<std::optional<std::string>> SessionKeys::resolve(ClientBackend& accounts,
                                                        std::string_view key) const {
  if (key.size() != 64) return std::optional<std::string>();
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::optional<std::string>();
  }
  std::string digits(key.substr(0, 32));
  std::string uuid = digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) +
                     "-" + digits.substr(16, 4) + "-" + digits.substr(20);
  auto token = accounts.activeToken(uuid);
  if (!token) return token.error();
  if (!*token) return std::optional<std::string>();
  if (!platform::constantTimeEquals(mac(uuid, **token), key.substr(32))) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(uuid);
}

}  // namespace tunelark::protocols
