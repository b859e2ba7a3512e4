// A test fixture with everything the account code needs: a fresh migrated database, the real
// cache under a private prefix, a hasher at cost 4, a fake MX resolver and a fixed JWT secret.
// Shared by the account, guard, credential and settings tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "accounts/account_services.h"
#include "accounts/users.h"
#include "http/message.h"
#include "support/test_database.h"

namespace tunelark::testing {

// Answers from a fixed set of mail domains and records what it was asked.
class FakeMxResolver : public platform::MxResolver {
 public:
  bool hasMxRecord(std::string_view domain) override {
    asked.emplace_back(domain);
    return mailDomains.count(std::string(domain)) > 0;
  }
  std::set<std::string> mailDomains = {"example.com"};
  std::vector<std::string> asked;
};

inline constexpr const char* kTestSecret = "test-jwt-secret";

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connected = store::Cache::connect(testCacheOptions());
    ASSERT_TRUE(connected.ok()) << connected.error().message;
    cache = std::move(*connected);
    services = std::make_unique<accounts::AccountServices>(
        accounts::AccountServices{database.db(), *cache, hasher, mx, tokens, secrets});
  }

  store::Database& db() { return database.db(); }

  // Registers through createUser and returns the account as the look-up reads it.
  accounts::User makeUser(const std::string& username, const std::string& email = "",
                          const std::string& password = "password1") {
    http::RequestRequest request;
    request.Username = username;
    request.Email = email;
    request.Password = password;
    Status created = accounts::createUser(*services, request, kAddress);
    EXPECT_TRUE(created.ok()) << created.error().message;
    auto user = accounts::getUserByUsername(db(), username);
    EXPECT_TRUE(user.ok());
    return user.ok() ? *user : accounts::User{};
  }

  void setColumn(const accounts::User& user, const std::string& column, int value) {
    ASSERT_TRUE(
        db().query("UPDATE `users` SET `" + column + "` = ? WHERE `uuid` = UUID_TO_BIN(?, true)",
                   {std::int64_t{value}, user.UUID})
            .ok());
  }

  // 127.0.0.1 in the stored 16-byte form.
  inline static const accounts::ClientAddress kAddress =
      std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\x7f\0\0\1", 16);

  TestDatabase database;
  std::unique_ptr<store::Cache> cache;
  accounts::PasswordHasher hasher{4, 4, 8};
  FakeMxResolver mx;
  accounts::TokenSettings tokens{kTestSecret, std::chrono::seconds(3600),
                                 std::chrono::seconds(7200)};
  platform::SecretBox secrets = platform::SecretBox::derive(kTestSecret);
  std::unique_ptr<accounts::AccountServices> services;
};

inline http::Request jsonRequest(std::string method, std::string body,
                                 std::string authorization = "") {
  http::Request request;
  request.method = std::move(method);
  request.body = std::move(body);
  request.remoteAddress = "127.0.0.1:40000";
  if (!authorization.empty()) request.headers.add("Authorization", std::move(authorization));
  return request;
}

}  // namespace tunelark::testing
