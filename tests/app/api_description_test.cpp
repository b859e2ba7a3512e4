// Holds the API description served under /docs/ (docs/openapi.json, built from
// apidocs/openapi.yaml) against the router the service builds: every route is described with
// its methods and nothing is described that the table lacks, and each described guard and
// rate limit is the one a request actually meets.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "accounts/login_tokens.h"
#include "app/route_table.h"
#include "http/router.h"
#include "platform/crypto.h"
#include "reads/statistics.h"
#include "support/test_database.h"

namespace tunelark::app {
namespace {

namespace json = boost::json;

constexpr const char* kDescription = TUNELARK_SOURCE_DIR "/docs/openapi.json";
constexpr const char* kSecret = "api-description-secret";
// Loopback addresses that nothing listens on: no request of this test leaves the machine.
constexpr const char* kNowhere = "http://127.0.0.1:9";

const std::set<std::string> kOperationKeys = {"get",     "put",  "post",  "delete",
                                              "options", "head", "patch", "trace"};

// One described operation, with what it says about its guard and limiter.
struct Operation {
  std::string method;  // upper case
  std::string path;    // template under /api/v1, or from the root for a monitor's route
  std::string guard;
  std::string limiter;
  const json::object* body = nullptr;
};

std::ostream& operator<<(std::ostream& out, const Operation& operation) {
  return out << operation.method << " " << operation.path;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string textAt(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// A path as a client would send it: each variable filled with a UUID that names nothing.
// Paths whose item names the server root ("servers: [{url: /}]") stand outside /api/v1.
std::string concretePath(std::string path, bool fromRoot = false) {
  for (size_t open; (open = path.find('{')) != std::string::npos;) {
    path.replace(open, path.find('}', open) - open + 1, "0b5fd3c8-6e0a-4c2f-9a51-3f0e8d2b7c41");
  }
  return fromRoot ? path : "/api/v1" + path;
}

class ApiDescriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream file(kDescription);
    ASSERT_TRUE(file) << kDescription << " is missing: scripts/test and scripts/run build it";
    std::stringstream text;
    text << file.rdbuf();
    boost::system::error_code error;
    description_ = json::parse(text.str(), error);
    ASSERT_FALSE(error) << kDescription << ": " << error.message();
    ASSERT_TRUE(description_.is_object() && description_.as_object().contains("paths"));

    auto cache = store::Cache::connect(testing::testCacheOptions());
    ASSERT_TRUE(cache.ok()) << cache.error().message;
    cache_ = std::move(*cache);
    statistics_ = std::make_unique<reads::Statistics>(database_.db(), *cache_);
    settings_.JwtToken = kSecret;
    settings_.tunelarkDomain = kNowhere;
    settings_.spotifyAccountsUrl = kNowhere;
    settings_.spotifyApiUrl = kNowhere;
    settings_.sendgridApiUrl = kNowhere;
    settings_.bcryptCost = 4;
    components_ = std::make_unique<Components>(
        Services{settings_, database_.db(), *cache_, limiters_, *statistics_});
    router_ = std::make_unique<http::Router>(buildRouter(*components_));
  }

  const json::object& paths() const { return description_.as_object().at("paths").as_object(); }

  std::vector<Operation> operations() const {
    std::vector<Operation> found;
    for (const auto& [path, item] : paths()) {
      for (const auto& [key, operation] : item.as_object()) {
        if (!kOperationKeys.count(key)) continue;
        const auto& object = operation.as_object();
        found.push_back(
            {upper(key), path, textAt(object, "x-guard"), textAt(object, "x-rate-limit"), &object});
      }
    }
    return found;
  }

  // The monitor's routes (/healthz, /metrics) are served from the root, beside the API.
  bool fromRoot(const std::string& path) const {
    const json::value* servers = paths().at(path).as_object().if_contains("servers");
    if (!servers || !servers->is_array()) return false;
    for (const auto& server : servers->as_array()) {
      if (textAt(server.as_object(), "url") == "/") return true;
    }
    return false;
  }

  bool flagged(const std::string& path, std::string_view flag) const {
    const json::value* value = paths().at(path).as_object().if_contains(flag);
    return value && value->is_bool() && value->as_bool();
  }
  bool anyMethod(const std::string& path) const { return flagged(path, "x-any-method"); }

  // The roots a path is described under, as the route table names them: its item's servers
  // ("" for the server root), else the API's prefix.
  std::vector<std::string> rootsOf(const std::string& path) const {
    const json::value* servers = paths().at(path).as_object().if_contains("servers");
    if (!servers || !servers->is_array()) return {std::string(http::kApiPrefix)};
    std::vector<std::string> roots;
    for (const auto& server : servers->as_array()) {
      std::string url = textAt(server.as_object(), "url");
      roots.push_back(url == "/" ? "" : url);
    }
    return roots;
  }

  // Sends one request from an address and port no earlier request used, so that it meets a
  // fresh bucket in its limiter; returns the answer and which limiter saw it.
  std::pair<http::Response, std::string> send(const Operation& operation,
                                              const std::string& authorization = "") {
    http::Request request;
    request.method = operation.method;
    request.path = concretePath(operation.path, fromRoot(operation.path));
    request.remoteAddress = "192.0.2.1:" + std::to_string(++port_);
    if (!authorization.empty()) request.headers.set("Authorization", authorization);
    const std::map<std::string, size_t> before = limiterSizes();
    http::Response response = router_->handle(request);
    std::string limiter = "none";
    for (const auto& [name, size] : limiterSizes()) {
      if (size != before.at(name)) limiter = name;
    }
    return {std::move(response), limiter};
  }

  std::map<std::string, size_t> limiterSizes() const {
    return {{"heavy", limiters_.heavy.size()},
            {"standard", limiters_.standard.size()},
            {"light", limiters_.light.size()}};
  }

  // An access token of a new, active account without the administrator right.
  std::string memberToken() {
    auto inserted = database_.db().query(
        "INSERT INTO `users` (`uuid`, `username`, `password`, `token`) "
        "VALUES (UUID_TO_BIN(UUID(), true), 'member', '', 'member-ingest-token')");
    EXPECT_TRUE(inserted.ok()) << inserted.error().message;
    auto found = database_.db().query(
        "SELECT BIN_TO_UUID(`uuid`, true) FROM `users` WHERE `username` = 'member'");
    EXPECT_TRUE(found.ok() && found->rows.size() == 1);
    std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    json::object header{{"alg", "HS512"}, {"typ", "JWT"}};
    json::object claims{{"sub", found.ok() && !found->rows.empty() ? found->rows[0].text(0) : ""},
                        {"iat", now},
                        {"exp", now + 3600}};
    return accounts::signJwt(header, claims, kSecret, platform::HmacDigest::kSha512);
  }

  json::value description_;
  testing::TestDatabase database_;
  std::unique_ptr<store::Cache> cache_;
  std::unique_ptr<reads::Statistics> statistics_;
  // Buckets that never refill are never dropped as full, so each registry's size counts
  // exactly the requests that reached it.
  http::Limiters limiters_{{0, 2}, {0, 5}, {0, 10}};
  Settings settings_;
  std::unique_ptr<Components> components_;
  std::unique_ptr<http::Router> router_;
  int port_ = 40000;
};

TEST_F(ApiDescriptionTest, DescribesEveryRouteWithItsMethodsAndNothingElse) {
  // A route by its path under /api/v1, or by its whole path under another root.
  auto keyOf = [](const std::string& root, const std::string& path) {
    return root == http::kApiPrefix ? path : root + path;
  };
  std::map<std::string, std::set<std::string>> routed;
  for (const auto& route : router_->apiRoutes()) {
    routed[keyOf(route.root, route.path)].insert(route.method);
  }

  std::map<std::string, std::set<std::string>> described;
  for (const auto& operation : operations()) {
    for (const auto& root : rootsOf(operation.path)) {
      std::string key = keyOf(root, operation.path);
      if (root.empty() && !routed.count(key)) {
        // A monitor's route: served by a prefix route of its own, not by the front-end's
        // fallback page.
        http::Request request;
        request.method = operation.method;
        request.path = operation.path;
        request.remoteAddress = "192.0.2.1:1";
        http::Response response = router_->handle(request);
        EXPECT_NE(response.status, 404) << operation;
        EXPECT_EQ(response.headers.value("Content-Type").find("text/html"), std::string::npos)
            << operation;
        continue;
      }
      described[key].insert(operation.method);
      // The protocol's own refusal of the other methods is a route for any method.
      if (flagged(operation.path, "x-other-methods-refused")) described[key].insert("");
    }
  }
  for (const auto& [path, item] : paths()) {
    if (anyMethod(path)) described[path] = {""};
  }

  for (const auto& [path, methods] : routed) {
    auto found = described.find(path);
    if (found == described.end()) {
      ADD_FAILURE() << path << " is a route but is not described";
      continue;
    }
    EXPECT_EQ(found->second, methods)
        << path << ": methods described differ from the route table's (\"\" is any method)";
  }
  for (const auto& [path, methods] : described) {
    EXPECT_TRUE(routed.count(path)) << path << " is described but is not a route";
  }
}

TEST_F(ApiDescriptionTest, DescribesTheGuardAndLimiterEachRequestMeets) {
  // What a request without credentials gets from each guard.
  const std::map<std::string, std::string> refusals = {
      {"access token", "{\"error\":\"Invalid JWT Token\"}\n"},
      {"administrator", "{\"error\":\"Invalid JWT Token\"}\n"},
      {"ingest token", "{\"error\":\"No key parameter provided\"}\n"},
      {"listenbrainz token",
       R"({"code":401,"error":"You need to provide an Authorization header."})"},
      {"none", ""},
  };
  const std::map<std::string, std::string> schemes = {
      {"access token", "accessToken"},
      {"administrator", "accessToken"},
      {"ingest token", "ingestToken"},
      {"listenbrainz token", "listenBrainzToken"},
      {"none", ""},
  };
  const auto described = operations();
  ASSERT_FALSE(described.empty());
  for (const auto& operation : described) {
    SCOPED_TRACE(::testing::Message() << operation);
    ASSERT_TRUE(refusals.count(operation.guard)) << "x-guard \"" << operation.guard << "\"";
    ASSERT_TRUE(limiterSizes().count(operation.limiter) || operation.limiter == "none")
        << "x-rate-limit \"" << operation.limiter << "\"";

    auto [response, limiter] = send(operation);
    EXPECT_EQ(limiter, operation.limiter);
    if (operation.guard == "none") {
      EXPECT_NE(response.status, 401) << response.body;
    } else {
      EXPECT_EQ(response.status, 401);
      EXPECT_EQ(response.body, refusals.at(operation.guard));
    }

    // The description agrees with itself: the security scheme names the guard, and the
    // refusals a guard or limiter gives are listed among the answers.
    const json::value* security = operation.body->if_contains("security");
    ASSERT_TRUE(security && security->is_array()) << "no security list";
    std::string scheme;
    for (const auto& requirement : security->as_array()) {
      for (const auto& [name, scopes] : requirement.as_object()) scheme = name;
    }
    EXPECT_EQ(scheme, schemes.at(operation.guard));
    const auto& responses = operation.body->at("responses").as_object();
    EXPECT_EQ(responses.contains("401"), operation.guard != "none");
    EXPECT_EQ(responses.contains("429"), operation.limiter != "none");
  }
}

TEST_F(ApiDescriptionTest, AdministratorRoutesAloneRefuseAMembersToken) {
  const std::string token = "Bearer " + memberToken();
  for (const auto& operation : operations()) {
    if (operation.guard != "access token" && operation.guard != "administrator") continue;
    SCOPED_TRACE(::testing::Message() << operation);
    auto [response, limiter] = send(operation, token);
    if (operation.guard == "administrator") {
      EXPECT_EQ(response.status, 401);
      EXPECT_EQ(response.body, "{\"error\":\"User is not admin\"}\n");
    } else {
      // What the route answers a request of nothing but the token: 200 as a rule; the
      // import routes want a file, or an import that exists, and answer as they describe.
      std::string status = std::to_string(response.status);
      EXPECT_TRUE(response.status == 200 ||
                  (operation.path.starts_with("/import") &&
                   operation.body->at("responses").as_object().contains(status)))
          << response.status << " " << response.body;
    }
  }
}

}  // namespace
}  // namespace tunelark::app
