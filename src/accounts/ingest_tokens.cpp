#include "accounts/ingest_tokens.h"

#include "platform/crypto.h"

namespace tunelark::accounts {

std::string generateToken(size_t n) {
  // 256 is not a multiple of 52: bytes of 208 and above are thrown away so that every letter
  // keeps the same chance (208 = 4 * 52).
  constexpr unsigned kLimit = 4 * kTokenAlphabet.size();
  std::string token;
  token.reserve(n);
  while (token.size() < n) {
    std::string batch = platform::randomBytes(n - token.size() + 8);
    for (char c : batch) {
      auto value = static_cast<unsigned char>(c);
      if (value >= kLimit) continue;
      token += kTokenAlphabet[value % kTokenAlphabet.size()];
      if (token.size() == n) break;
    }
  }
  return token;
}

}  // namespace tunelark::accounts
