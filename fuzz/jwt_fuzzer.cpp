// Feeds arbitrary tokens to the access-token reader. With the first byte even the rest is the
// token as sent; with it odd the rest is split at a NUL byte into a header and a claims text,
// which are signed with the server's secret, so that the claim reading and time checks behind
// the signature are reached as well.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/login_tokens.h"
#include "fuzz_input.h"
#include "platform/crypto.h"

namespace {

using namespace tunelark;
using fuzz::fail;

constexpr std::string_view kSecret = "fuzzing secret";
constexpr std::int64_t kNow = 1'700'000'000;

platform::HmacDigest digestNamed(std::string_view header) {
  if (header.find("HS384") != std::string_view::npos) return platform::HmacDigest::kSha384;
  if (header.find("HS512") != std::string_view::npos) return platform::HmacDigest::kSha512;
  return platform::HmacDigest::kSha256;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view rest = fuzz::asText(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto claims = accounts::verifyJWTToken(rest, kSecret, kNow);
    // Nobody without the secret can make a token that passes.
    if (claims) fail("unsigned token accepted", rest);
    return 0;
  }
  auto parts = fuzz::splitFields(rest, 2);
  std::string signingInput =
      platform::base64UrlEncode(parts[0]) + "." + platform::base64UrlEncode(parts[1]);
  std::string token =
      signingInput + "." +
      platform::base64UrlEncode(platform::hmac(digestNamed(parts[0]), kSecret, signingInput));
  auto claims = accounts::verifyJWTToken(token, kSecret, kNow);
  if (claims && !claims->Valid(kNow).ok()) fail("expired token accepted", token);
  if (accounts::verifyJWTToken(token, "another secret", kNow)) fail("wrong secret accepted", token);
  return 0;
}
