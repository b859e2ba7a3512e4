#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace tunelark::platform {
namespace {

TEST(CryptoTest, Sha256HexOfKnownInputs) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CryptoTest, HmacMatchesRfc4231TestCase2) {
  std::string key = "Jefe";
  std::string data = "what do ya want for nothing?";
  auto hex = [](const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes)
      out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
    return out;
  };
  EXPECT_EQ(hex(hmac(HmacDigest::kSha256, key, data)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(hmac(HmacDigest::kSha512, key, data)),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f"
            "65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
}

TEST(CryptoTest, Base64UrlRoundTripsAndRefusesNonCanonicalText) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64UrlEncode(c.bytes), c.text) << c.text;
    auto decoded = base64UrlDecode(c.text);
    ASSERT_TRUE(decoded.ok()) << c.text;
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
  for (std::string bad : {"Zg==", "Zh", "Z", "Zm9v+", "a/b"}) {
    EXPECT_FALSE(base64UrlDecode(bad).ok()) << bad;
  }
}

TEST(CryptoTest, NewUuidIsRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string uuid = newUUID();
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[14], '4') << uuid;
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// The 16 bytes UUID_TO_BIN(uuid, true) stores: the time's high, middle and low parts first.
std::string swappedBytes(const std::string& uuid) {
  std::string hex = uuid.substr(14, 4) + uuid.substr(9, 4) + uuid.substr(0, 8) +
                    uuid.substr(19, 4) + uuid.substr(24, 12);
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

TEST(CryptoTest, TimeUuidsAreVersion1AndIncreaseInStoredOrderAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (auto& mine : made) {
    threads.emplace_back([&mine] {
      for (int i = 0; i < kEach; ++i) mine.push_back(newTimeUUID());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> seen;
  std::string node;
  for (const auto& mine : made) {
    for (size_t i = 0; i < mine.size(); ++i) {
      const std::string& uuid = mine[i];
      ASSERT_TRUE(isUuidText(uuid)) << uuid;
      EXPECT_EQ(uuid[14], '1') << uuid;
      EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
      // The node is no network address: its multicast bit is set.
      EXPECT_EQ(std::stoi(uuid.substr(24, 2), nullptr, 16) & 1, 1) << uuid;
      if (node.empty()) node = uuid.substr(19);
      EXPECT_EQ(uuid.substr(19), node) << "one clock sequence and node a process";
      if (i > 0) {
        EXPECT_LT(swappedBytes(mine[i - 1]), swappedBytes(uuid)) << uuid;
      }
      seen.insert(uuid);
    }
  }
  EXPECT_EQ(seen.size(), size_t{kThreads} * kEach);
}

TEST(CryptoTest, SecretBoxOpensOnlyWhatItSealedUnaltered) {
  SecretBox box = SecretBox::derive("jwt-secret");
  auto sealed = box.seal("spotify refresh token");
  ASSERT_TRUE(sealed.ok());
  EXPECT_TRUE(SecretBox::looksSealed(*sealed));
  EXPECT_EQ(sealed->find("spotify"), std::string::npos);
  EXPECT_NE(*box.seal("spotify refresh token"), *sealed);  // fresh nonce each time

  auto opened = box.open(*sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "spotify refresh token");
  EXPECT_EQ(*SecretBox::derive("jwt-secret").open(*sealed), "spotify refresh token");

  EXPECT_FALSE(SecretBox::derive("other-secret").open(*sealed).ok());
  std::string altered = *sealed;
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(box.open(altered).ok());
  EXPECT_FALSE(box.open("plain text").ok());
  EXPECT_FALSE(box.open("v1:").ok());
}

}  // namespace
}  // namespace tunelark::platform
