// Who may read a history, on the real binary: every route and protocol that shows an
// account's listens, charts, activity, now playing or profile, asked about a public account,
// a private one and one that does not exist, by nobody, a stranger, the owner and an
// administrator. What a private account's routes answer the stranger and nobody is what they
// answer for the missing account, status, type and body byte for byte.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts/login_tokens.h"
#include "platform/crypto.h"
#include "support/http_client.h"
#include "support/service_sandbox.h"

namespace tunelark::testing {
namespace {

namespace json = boost::json;

struct Account {
  std::string name;
  std::string uuid;
  std::string ingestToken;  // empty for the missing account
  std::string accessToken;
  std::string newestListen;  // the UUID of its newest listen
};

struct Answer {
  int status = 0;
  std::string type;
  std::string body;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << answer.status << " " << answer.type << " " << answer.body;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Each spelling of an account's keys that the routes take: the UUID as stored, in capitals,
// without dashes and in braces; the name as stored and in capitals.
std::vector<std::pair<std::string, std::string>> keysOf(const Account& account) {
  std::string bare = account.uuid;
  std::erase(bare, '-');
  return {{"{uuid}", account.uuid},
          {"{UUID}", upper(account.uuid)},
          {"{hex}", bare},
          {"{braced}", "%7B" + account.uuid + "%7D"},
          {"{name}", account.name},
          {"{NAME}", upper(account.name)},
          {"{listen}", account.newestListen}};
}

constexpr std::int64_t kJanuary15 = 1705320000;  // 2024-01-15T12:00:00Z

class ListenVisibilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = addAccount("alice", false);
    carol_ = addAccount("carol", false);
    mallory_ = addAccount("mallory", false);
    root_ = addAccount("root", true);
    sandbox_.writeDotenv(sandbox_.settings());
    service_ = std::make_unique<ServiceProcess>(sandbox_.directory(), Environment{});
    ASSERT_TRUE(service_->waitUntilServing(sandbox_.port())) << service_->standardError();

    for (Account* account : {&alice_, &carol_}) {
      std::string listens =
          fmt::format(R"({{"listen_type":"import","payload":[)"
                      R"({{"listened_at":{},"track_metadata":{{"artist_name":"Portishead",)"
                      R"("track_name":"Glory Box","release_name":"Dummy"}}}},)"
                      R"({{"listened_at":{},"track_metadata":{{"artist_name":"{}",)"
                      R"("track_name":"Own Track","release_name":"Own Album"}}}}]}})",
                      kJanuary15, kJanuary15 + 86400, account->name);
      ASSERT_EQ(submit(*account, listens).status, 200);
      ASSERT_EQ(submit(*account, R"({"listen_type":"playing_now","payload":[{"track_metadata":)"
                                 R"({"artist_name":"Nina Simone","track_name":"Feeling Good"}}]})")
                    .status,
                200);
      auto history =
          json::parse(ask(*account, "/api/v1/user/{uuid}/scrobbles", bearer(*account)).body);
      account->newestListen = history.at("items").at(0).at("uuid").as_string();
    }
    // The zone, which the activity names, must not show either.
    auto changed =
        httpRequest(port(), "PATCH", "/api/v1/user",
                    R"({"visibility":"private","timezone":"Europe/Berlin"})", bearer(carol_));
    ASSERT_EQ(changed.body, R"({"message":"User updated successfully"})");
    // A missing account whose listen cursor is the private account's own.
    missing_ = {"ghost", "0191d2c4-7e3a-11ef-9f00-0123456789ab", "", "", carol_.newestListen};
  }

  void TearDown() override {
    if (HasFailure() && service_) ADD_FAILURE() << service_->standardError();
  }

  unsigned short port() { return sandbox_.port(); }

  Account addAccount(const std::string& name, bool admin) {
    std::string ingest = fmt::format("{:a<32}", name + "Ingest");
    auto inserted = sandbox_.database().db().query(
        "INSERT INTO `users` (`uuid`, `username`, `password`, `token`, `admin`) VALUES "
        "(UUID_TO_BIN(UUID(), true), ?, '', ?, ?)",
        {name, ingest, std::int64_t{admin ? 1 : 0}});
    EXPECT_TRUE(inserted.ok()) << inserted.error().message;
    auto found = sandbox_.database().db().query(
        "SELECT BIN_TO_UUID(`uuid`, true) FROM `users` WHERE `username` = ?", {name});
    std::string uuid = found.ok() && !found->rows.empty() ? found->rows[0].text(0) : "";
    std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    std::string access = accounts::signJwt(
        {{"alg", "HS512"}, {"typ", "JWT"}}, {{"sub", uuid}, {"iat", now}, {"exp", now + 3600}},
        sandbox_.settings().at("JWT_SECRET"), platform::HmacDigest::kSha512);
    return {name, uuid, ingest, access, ""};
  }

  WireResponse submit(const Account& account, const std::string& body) {
    http::Headers headers;
    headers.add("Authorization", "Token " + account.ingestToken);
    return httpRequest(port(), "POST", "/apis/listenbrainz/1/submit-listens", body, headers);
  }

  static http::Headers bearer(const Account& reader) {
    http::Headers headers;
    headers.add("Authorization", "Bearer " + reader.accessToken);
    return headers;
  }

  // `route` asked about `account` by `reader` (nobody when not given), with the credentials
  // the route's protocol takes.
  Answer ask(const Account& account, const std::string& route,
             const std::optional<Account>& reader = std::nullopt) {
    http::Headers headers;
    if (reader && route.starts_with("/apis/")) {
      headers.add("Authorization", "Token " + reader->ingestToken);
    } else if (reader) {
      headers = bearer(*reader);
    }
    return ask(account, route, headers);
  }
  Answer ask(const Account& account, std::string route, const http::Headers& headers) {
    for (const auto& [placeholder, value] : keysOf(account)) {
      route = replaceAll(route, placeholder, value);
    }
    WireResponse response = httpRequest(port(), "GET", route, "", headers);
    return {response.status, std::string(response.headers.value("Content-Type")), response.body};
  }

  // The missing account's answer as it reads for `account`: the keys it echoes (a user name
  // in a ListenBrainz refusal) spelt as that account's.
  Answer asFor(Answer answer, const Account& account) {
    auto from = keysOf(missing_);
    auto to = keysOf(account);
    for (size_t i = 0; i < from.size(); ++i) {
      answer.body = replaceAll(answer.body, from[i].second, to[i].second);
    }
    return answer;
  }

  ServiceSandbox sandbox_{true};
  std::unique_ptr<ServiceProcess> service_;
  Account alice_, carol_, mallory_, root_, missing_;
};

TEST_F(ListenVisibilityTest, APrivateAccountReadsAsAMissingOneToAllButItsOwnerAndAdministrators) {
  const char* routes[] = {
      "/api/v1/user/{uuid}/scrobbles",
      "/api/v1/user/{UUID}/scrobbles?limit=1",
      "/api/v1/user/{hex}/scrobbles?before=2024-01-17T00:00:00Z",
      "/api/v1/user/{uuid}/scrobbles?before={listen}",
      "/api/v1/user/{braced}/"
      "activity?bucket=week&from=2024-01-01T00:00:00Z&to=2024-02-01T00:00:00Z",
      "/api/v1/user/{uuid}/playing",
      "/api/v1/artists/top/{uuid}",
      "/api/v1/albums/top/{braced}",
      "/api/v1/tracks/top/{hex}",
      "/api/v1/tracks/top/{uuid}?range=all",
      "/api/v1/albums/chart/{uuid}",
      "/api/v1/artists/top/{UUID}?from=2024-01-01T00:00:00Z&to=2024-02-01T00:00:00Z&limit=5",
      "/api/v1/profile/{name}",
      "/api/v1/profile/{NAME}",
      "/api/v1/profile/{name}/playing-now",
      "/apis/listenbrainz/1/user/{name}/listens",
      "/apis/listenbrainz/1/user/{NAME}/listens?count=1&min_ts=0",
      "/apis/listenbrainz/1/user/{name}/playing-now",
  };
  for (const char* route : routes) {
    SCOPED_TRACE(route);
    const Answer missingToStranger = ask(missing_, route, mallory_);
    const Answer missingToNobody = ask(missing_, route);
    const bool open = missingToNobody.status != 401;

    // Public: anyone sees it, also without credentials where the route takes none.
    EXPECT_NE(ask(alice_, route, mallory_), asFor(missingToStranger, alice_));
    if (open) {
      EXPECT_NE(ask(alice_, route), asFor(missingToNobody, alice_));
    }

    // Private: the stranger and nobody get the missing account's answer.
    EXPECT_EQ(ask(carol_, route, mallory_), asFor(missingToStranger, carol_));
    EXPECT_EQ(ask(carol_, route), asFor(missingToNobody, carol_));

    // Its owner and an administrator see it all.
    const Answer toOwner = ask(carol_, route, carol_);
    EXPECT_NE(toOwner, asFor(missingToStranger, carol_));
    EXPECT_EQ(ask(carol_, route, root_), toOwner);
  }
}

TEST_F(ListenVisibilityTest, ListsOfTopListenersLeaveAPrivateAccountOut) {
  // The keys of the entries named `name` in one of alice's charts.
  auto keyIn = [&](const std::string& route, const char* member, const char* name,
                   const char* key) {
    auto chart = json::parse(ask(alice_, route).body);
    for (const auto& [rank, entry] : chart.at(member).as_object()) {
      if (entry.at("name") == name) return std::string(entry.at(key).as_string());
    }
    return std::string();
  };
  const std::string track = keyIn("/api/v1/tracks/top/{uuid}", "tracks", "Glory Box", "uuid");
  const std::string album = keyIn("/api/v1/tracks/top/{uuid}", "tracks", "Glory Box", "img");
  const std::string artist = keyIn("/api/v1/artists/top/{uuid}", "artists", "Portishead", "uuid");
  ASSERT_FALSE(track.empty() || album.empty() || artist.empty());

  const std::string aliceAlone = fmt::format(
      R"({{"meta":{{"count":1,"total":1,"page":1}},"items":[{{"user_uuid":"{}","count":1,)"
      R"("user_name":"alice"}}]}})",
      alice_.uuid);
  for (const std::string& path :
       {"/api/v1/tracks/" + track + "/top", "/api/v1/artists/" + artist + "/top",
        "/api/v1/albums/" + album + "/top"}) {
    for (const auto& reader : {std::optional<Account>(), std::optional<Account>(carol_)}) {
      Answer answer = ask(missing_, path, reader);
      EXPECT_EQ(answer.status, 200) << path;
      EXPECT_EQ(answer.body, aliceAlone) << path;
    }
  }
}

}  // namespace
}  // namespace tunelark::testing
