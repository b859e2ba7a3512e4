// Feeds arbitrary link states to the Spotify link callback's state checker. With the first
// byte even the rest is the state as sent; with it odd the rest is a payload signed with the
// key, so that the reading of user and expiry behind the signature is reached as well.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "fuzz_input.h"
#include "ingest/spotify.h"
#include "platform/crypto.h"

namespace {

using namespace tunelark;
using fuzz::fail;

const tunelark::WallTime kNow = tunelark::WallTime(std::chrono::seconds(1'700'000'000));
constexpr std::string_view kUser = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string key = ingest::linkStateKey("fuzzing secret");
  if (size < 1) return 0;
  std::string_view rest = fuzz::asText(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    if (ingest::verifyLinkState(key, rest, kNow)) fail("unsigned state accepted", rest);
    return 0;
  }
  std::string payload(rest);
  std::string state =
      payload + "." +
      platform::base64UrlEncode(platform::hmac(platform::HmacDigest::kSha256, key, payload));
  if (auto user = ingest::verifyLinkState(key, state, kNow)) {
    if (!platform::isUuidText(*user) || !payload.starts_with(*user + ".")) {
      fail("state names another user", state);
    }
  }
  // A state the service made itself is good until it expires, and not after.
  std::string made = ingest::makeLinkState(key, kUser, kNow);
  auto own = ingest::verifyLinkState(key, made, kNow);
  if (!own || *own != kUser) fail("own state", made);
  if (ingest::verifyLinkState(key, made, kNow + ingest::kLinkStateLifetime)) {
    fail("expired own state", made);
  }
  return 0;
}
