// The fixture of the client protocols' tests on the real binary: one account with an ingest
// token in the sandbox's MariaDB, and the service started on it.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ingest/dedup_key.h"
#include "platform/http_client.h"
#include "protocols/lastfm.h"
#include "store/database.h"
#include "support/service_sandbox.h"

namespace tunelark::testing {

// Unix seconds by the machine's clock, which the service under test reads too: it checks a
// handshake's and a listen's time against it.
inline std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ProtocolServiceTest : public ::testing::Test {
 protected:
  ProtocolServiceTest(std::string username, std::string token)
      : username_(std::move(username)), token_(std::move(token)) {}

  void SetUp() override {
    ASSERT_TRUE(db().query(fmt::format("INSERT INTO `users` (`uuid`, `username`, `password`, "
                                       "`token`) VALUES (UUID_TO_BIN(UUID(), true), '{}', '', "
                                       "'{}')",
                                       username_, token_))
                    .ok());
    auto row = db().query("SELECT BIN_TO_UUID(`uuid`, true) FROM `users`");
    ASSERT_TRUE(row.ok());
    uuid_ = row->rows[0].text(0);
    auto settings = sandbox_.settings();
    lastFm_ = protocols::lastFmCredentials(settings.at("JWT_SECRET"), uuid_, token_);
    sandbox_.writeDotenv(settings);
    service_ = std::make_unique<ServiceProcess>(sandbox_.directory(), Environment{});
    ASSERT_TRUE(service_->waitUntilServing(sandbox_.port())) << service_->standardError();
  }

  void TearDown() override {
    if (HasFailure() && service_) ADD_FAILURE() << service_->standardError();
  }

  store::Database& db() { return sandbox_.database().db(); }

  // The target of an Audioscrobbler 1.2 handshake as mpdscribble sends it, at unix second `t`.
  static std::string handshakeTarget(const std::string& user, const std::string& password,
                                     const std::string& t) {
    return fmt::format("/apis/audioscrobbler/?hs=true&p=1.2&c=mdc&v=0.24&u={}&t={}&a={}", user, t,
                       ingest::getMd5(ingest::getMd5(password) + t));
  }
  static std::string handshakeTarget(const std::string& user, const std::string& password,
                                     std::int64_t t) {
    return handshakeTarget(user, password, std::to_string(t));
  }

  // `params` with api_key and a correct api_sig added (signed with `secret`, by default the
  // account's own), as a form body.
  std::string signedLastFmForm(std::vector<std::pair<std::string, std::string>> params,
                               const std::string& secret = "") const {
    params.emplace_back("api_key", lastFm_.apiKey);
    params.emplace_back(
        "api_sig", protocols::lastFmSignature(params, secret.empty() ? lastFm_.apiSecret : secret));
    std::string form;
    for (const auto& [name, value] : params) {
      form += (form.empty() ? "" : "&") + platform::percentEncode(name) + "=" +
              platform::percentEncode(value);
    }
    return form;
  }

  // Expects one listen of the track named `track`, with that length and unix time `at`, or
  // none when `length` is nothing.
  void expectStored(const std::string& track, std::optional<std::int64_t> length,
                    const std::string& at, const std::string& context) {
    auto rows = db().query(
        "SELECT t.`length`, TIMESTAMPDIFF(SECOND, '1970-01-01', s.`created_at`) FROM "
        "`scrobbles` s JOIN `tracks` t ON t.`uuid` = s.`track` WHERE t.`name` = ?",
        {track});
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->rows.size(), length ? 1u : 0u) << context;
    if (length && rows->rows.size() == 1) {
      EXPECT_EQ(rows->rows[0].text(0), std::to_string(*length)) << context;
      EXPECT_EQ(rows->rows[0].text(1), at) << context;
    }
  }

  ServiceSandbox sandbox_{true};
  std::unique_ptr<ServiceProcess> service_;
  std::string username_;
  std::string token_;
  std::string uuid_;
  // The account's Last.fm API key and secret.
  protocols::LastFmCredentials lastFm_;
};

}  // namespace tunelark::testing
