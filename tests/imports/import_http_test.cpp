// The real binary's import and export routes: uploads at and past IMPORT_MAX_BYTES, with a
// length or chunked, a file of the wrong format, another user's import, hostile framings,
// the places of uploads shared between accounts and addresses, and the export against the
// history it came from.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>

#include "accounts/login_tokens.h"
#include "imports/history_export.h"
#include "imports/zip_bytes.h"
#include "platform/crypto.h"
#include "support/http_client.h"
#include "support/service_sandbox.h"

namespace tunelark::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint64_t kLimit = 200000;

// Listens of a ListenBrainz export, one a line, a minute apart from `first`.
std::string listenLines(int count, std::int64_t first = 1700000000) {
  std::string lines;
  for (int i = 0; i < count; ++i) {
    lines += "{\"listened_at\": " + std::to_string(first + 60 * i) +
             ", \"track_metadata\": {\"artist_name\": \"Artist " + std::to_string(i % 7) +
             "\", \"track_name\": \"Track " + std::to_string(i) + "\", \"release_name\": \"Album " +
             std::to_string(i % 3) + "\"}}\n";
  }
  return lines;
}

class ImportHttpTest : public ::testing::Test {
 protected:
  // The settings the service starts with, beyond the sandbox's.
  virtual void adjust(Environment& settings) {
    settings["IMPORT_MAX_BYTES"] = std::to_string(kLimit);
  }

  void SetUp() override {
    auto settings = sandbox_.settings();
    adjust(settings);
    // The uploads' client addresses come from X-Forwarded-For.
    settings["REVERSE_PROXIES"] = "127.0.0.1";
    sandbox_.writeDotenv(settings);
    service_ = std::make_unique<ServiceProcess>(sandbox_.directory(), Environment{});
    ASSERT_TRUE(service_->waitUntilServing(sandbox_.port())) << service_->standardError();
    alice_ = account("alice");
    bob_ = account("bob");
  }
  void TearDown() override {
    if (!service_) return;  // the test stopped it
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait(60s), 0) << service_->standardError();
    EXPECT_EQ(service_->standardError().find("Sanitizer"), std::string::npos)
        << service_->standardError();
  }

  struct Account {
    std::string uuid;
    std::string bearer;
  };

  Account account(const std::string& name) {
    auto& db = sandbox_.database().db();
    auto inserted = db.query(
        "INSERT INTO `users` (`uuid`, `username`, `password`, `token`) "
        "VALUES (UUID_TO_BIN(UUID(), true), ?, '', ?)",
        {name, name + std::string(32 - name.size(), 't')});
    EXPECT_TRUE(inserted.ok()) << (inserted.ok() ? "" : inserted.error().message);
    auto found =
        db.query("SELECT BIN_TO_UUID(`uuid`, true) FROM `users` WHERE `username` = ?", {name});
    std::string uuid = found.ok() && !found->rows.empty() ? found->rows[0].text(0) : "";
    std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    boost::json::object header{{"alg", "HS512"}, {"typ", "JWT"}};
    boost::json::object claims{{"sub", uuid}, {"iat", now}, {"exp", now + 3600}};
    return {uuid, "Bearer " + accounts::signJwt(header, claims, kSandboxSecret,
                                                platform::HmacDigest::kSha512)};
  }

  http::Headers authorised(const Account& who) {
    http::Headers headers;
    headers.add("Authorization", who.bearer);
    return headers;
  }

  WireResponse upload(const Account& who, const std::string& body,
                      const std::string& query = "?filename=listens.jsonl") {
    return httpRequest(sandbox_.port(), "POST", "/api/v1/imports" + query, body, authorised(who));
  }

  boost::json::object status(const Account& who, const std::string& import, int expected = 200) {
    auto answer =
        httpRequest(sandbox_.port(), "GET", "/api/v1/imports/" + import, "", authorised(who));
    EXPECT_EQ(answer.status, expected) << answer.body;
    return answer.status == 200 ? boost::json::parse(answer.body).as_object()
                                : boost::json::object{};
  }

  // The state once the import has ended.
  boost::json::object ended(const Account& who, const WireResponse& queued) {
    EXPECT_EQ(queued.status, 202) << queued.body;
    if (queued.status != 202) return {};
    auto answer = boost::json::parse(queued.body).as_object();
    EXPECT_EQ(answer["state"], "queued");
    std::string import(answer["import"].as_string());
    for (int i = 0; i < 6000; ++i) {
      auto now = status(who, import);
      if (now["state"] == "done" || now["state"] == "failed") return now;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "import " << import << " did not end";
    return {};
  }

  // Files left in the upload folder, once the service had a moment to remove those of
  // requests and imports that just ended.
  size_t uploadsLeft() {
    fs::path folder = fs::path(sandbox_.directory()) / "data/uploads";
    size_t count = 0;
    for (int i = 0; i < 1000; ++i) {
      count = 0;
      for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
      if (count == 0) break;
      std::this_thread::sleep_for(10ms);
    }
    return count;
  }

  std::int64_t listensOf(const Account& who) {
    auto counted = store::getDbCount(
        sandbox_.database().db(),
        "SELECT COUNT(*) FROM `scrobbles` WHERE `user` = UUID_TO_BIN('" + who.uuid + "', true)");
    return counted.ok() ? *counted : -1;
  }

  ServiceSandbox sandbox_{true};
  std::unique_ptr<ServiceProcess> service_;
  Account alice_;
  Account bob_;
};

TEST_F(ImportHttpTest, UploadUpToTheLimitIsImportedAndOnePastItRefused) {
  // As many whole lines as fit under the limit.
  const std::string all = listenLines(3000);
  const std::string body = all.substr(0, all.rfind('\n', kLimit - 1) + 1);
  const auto lines = std::count(body.begin(), body.end(), '\n');
  ASSERT_GT(body.size(), kLimit - 200);
  auto done = ended(alice_, upload(alice_, body));
  EXPECT_EQ(done["state"], "done");
  EXPECT_EQ(done["dry_run"], false);
  EXPECT_EQ(done["report"].as_object()["stored"], lines);
  EXPECT_EQ(listensOf(alice_), lines);
  EXPECT_EQ(uploadsLeft(), 0u);

  HttpConnection connection(sandbox_.port());
  auto refused = connection.request("POST", "/api/v1/imports", std::string(kLimit + 1, 'x'),
                                    authorised(alice_));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 413);
  EXPECT_TRUE(connection.closedByServer());
  EXPECT_EQ(uploadsLeft(), 0u);
}

TEST_F(ImportHttpTest, ChunkedUploadDryRunStoresNothingAndTheRealRunStoresAll) {
  const std::string body = listenLines(40);
  HttpConnection connection(sandbox_.port());
  connection.sendRaw(
      "POST /api/v1/imports?dry_run=true&format=listenbrainz HTTP/1.1\r\nHost: x\r\n"
      "Authorization: " +
      alice_.bearer + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody(body, 1000));
  auto queued = connection.readResponse();
  ASSERT_TRUE(queued.has_value());
  auto dry = ended(alice_, *queued);
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(dry["report"].as_object()["new"], 40);
  EXPECT_EQ(dry["report"].as_object()["stored"], 0);
  EXPECT_EQ(listensOf(alice_), 0);

  auto real = ended(alice_, upload(alice_, body));
  EXPECT_EQ(real["report"].as_object()["stored"], 40);
  auto again = ended(alice_, upload(alice_, body));
  EXPECT_EQ(again["report"].as_object()["stored"], 0);
  EXPECT_EQ(again["report"].as_object()["present"], 40);
  EXPECT_EQ(listensOf(alice_), 40);
}

TEST_F(ImportHttpTest, WrongFormatFailsWithTheReadersMessageAndOthersCannotSeeIt) {
  auto queued = upload(alice_, listenLines(3), "?format=spotify&filename=../../listens.jsonl");
  auto failed = ended(alice_, queued);
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["error"], "listens.jsonl: not a Spotify streaming history");
  EXPECT_EQ(listensOf(alice_), 0);
  EXPECT_EQ(uploadsLeft(), 0u);

  std::string import(boost::json::parse(queued.body).as_object()["import"].as_string());
  status(bob_, import, 404);
  status(alice_, platform::newUUID(), 404);

  struct Case {
    std::string query;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"?format=mp3", "x", 400,
       "{\"error\":\"Unknown format; one of listenbrainz, spotify, lastfm-csv, scrobbler-log, "
       "tunelark\"}\n"},
      {"?dry_run=yes", "x", 400, "{\"error\":\"dry_run must be true or false\"}\n"},
      {"", "", 400, "{\"error\":\"The body holds no file\"}\n"},
      {"", "just some words", 400,
       "{\"error\":\"Could not tell the file's format; name it with format= (listenbrainz, "
       "spotify, lastfm-csv, scrobbler-log, tunelark)\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " " + c.body);
    auto answer = upload(alice_, c.body, c.query);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
  EXPECT_EQ(uploadsLeft(), 0u);
}

struct HostileCase {
  std::string name;
  std::string bytes;
  int status;
};

TEST_F(ImportHttpTest, HostileUploadsAreRefusedAndTheServiceStaysUp) {
  const std::string post =
      "POST /api/v1/imports HTTP/1.1\r\nHost: x\r\nAuthorization: " + alice_.bearer + "\r\n";
  const HostileCase cases[] = {
      {"huge length", post + "Content-Length: 18446744073709551615\r\n\r\n", 413},
      {"length past 64 bits", post + "Content-Length: 184467440737095516160\r\n\r\n", 400},
      {"negative length", post + "Content-Length: -1\r\n\r\n", 400},
      {"garbage length", post + "Content-Length: 0x10\r\n\r\n", 400},
      {"chunk size past 64 bits",
       post + "Transfer-Encoding: chunked\r\n\r\n1" + std::string(17, '0') + "\r\nx", 400},
      {"chunks past the limit",
       post + "Transfer-Encoding: chunked\r\n\r\n" +
           chunkedBody(std::string(kLimit + 10, 'y'), 4096),
       413},
      {"forged token: the small limit of every route",
       "POST /api/v1/imports HTTP/1.1\r\nHost: x\r\nAuthorization: " +
           alice_.bearer.substr(0, alice_.bearer.size() - 2) +
           "\r\nContent-Length: 1048577\r\n\r\n" + std::string(1048577, 'z'),
       413},
      {"no token: the small limit of every route",
       "POST /api/v1/imports HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n" +
           std::string(1048577, 'z'),
       413},
      {"route that does not spool",
       "POST /api/v1/login HTTP/1.1\r\nHost: x\r\nAuthorization: " + alice_.bearer +
           "\r\nContent-Length: 1048577\r\n\r\n" + std::string(1048577, 'z'),
       413},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection connection(sandbox_.port());
    connection.sendRaw(c.bytes);
    auto response = connection.readResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
    EXPECT_TRUE(connection.closedByServer());
    EXPECT_EQ(uploadsLeft(), 0u);
  }
  // A sender that stops mid-body is cut at the idle timeout; meanwhile others are served.
  HttpConnection stalled(sandbox_.port());
  stalled.sendRaw(post + "Content-Length: 1000\r\n\r\n" + listenLines(1));
  EXPECT_EQ(httpRequest(sandbox_.port(), "GET", "/api/v1/serverinfo").status, 200);
  auto done = ended(bob_, upload(bob_, listenLines(2)));
  EXPECT_EQ(done["state"], "done");
}

// Four uploads are received at once: one of them per account, two per client address.
// Refused uploads are answered before their body is read; a place is free again once its
// upload has arrived.
TEST_F(ImportHttpTest, OneUploadAtATimePerAccountAndAShareForEachAddress) {
  const Account carol = account("carol");
  const Account dave = account("dave");
  const Account erin = account("erin");
  const std::string body = listenLines(3);
  struct Upload {
    std::unique_ptr<HttpConnection> connection;
    WireResponse answer;  // 100 when the server waits for the body
  };
  auto begin = [&](const Account& who, std::string_view client) {
    Upload upload{std::make_unique<HttpConnection>(sandbox_.port()), {}};
    upload.connection->sendRaw(
        "POST /api/v1/imports?filename=listens.jsonl HTTP/1.1\r\nHost: x\r\nAuthorization: " +
        who.bearer + "\r\nX-Forwarded-For: " + std::string(client) +
        "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    upload.answer = upload.connection->readResponse().value_or(WireResponse{});
    return upload;
  };
  auto deliver = [&](Upload& upload) {
    upload.connection->sendRaw(body);
    return upload.connection->readResponse().value_or(WireResponse{});
  };
  struct Refusal {
    int status;
    std::string text;
  };
  auto refused = [](Upload& upload, const Refusal& expected) {
    EXPECT_EQ(upload.answer.status, expected.status);
    EXPECT_EQ(upload.answer.body, expected.text);
    EXPECT_EQ(upload.answer.headers.value("Retry-After"), "60");
    EXPECT_TRUE(upload.connection->closedByServer());
  };
  const Refusal ownUpload{429, "One upload at a time per account; try again once yours is in\n"};
  const Refusal addressShare{429,
                             "Too many uploads from your address at once; try again in a minute\n"};
  const Refusal full{503, "Too many uploads at once; try again in a minute\n"};

  Upload alices = begin(alice_, "10.0.0.1");
  ASSERT_EQ(alices.answer.status, 100);
  Upload alicesSecond = begin(alice_, "10.0.0.2");
  refused(alicesSecond, ownUpload);
  Upload bobs = begin(bob_, "10.0.0.1");
  ASSERT_EQ(bobs.answer.status, 100);
  Upload carolsNearby = begin(carol, "10.0.0.1");
  refused(carolsNearby, addressShare);
  Upload carols = begin(carol, "10.0.0.2");
  ASSERT_EQ(carols.answer.status, 100);
  Upload daves = begin(dave, "10.0.0.3");
  ASSERT_EQ(daves.answer.status, 100);
  Upload erins = begin(erin, "10.0.0.4");
  refused(erins, full);

  EXPECT_EQ(ended(alice_, deliver(alices))["state"], "done");
  Upload erinsAgain = begin(erin, "10.0.0.1");
  ASSERT_EQ(erinsAgain.answer.status, 100);
  EXPECT_EQ(ended(erin, deliver(erinsAgain))["state"], "done");
  for (Upload* upload : {&bobs, &carols, &daves}) EXPECT_EQ(deliver(*upload).status, 202);
  EXPECT_EQ(listensOf(alice_), 3);
  EXPECT_EQ(listensOf(erin), 3);
}

// A stop of the service ends a running import between batches and fails it with the text
// that says what to do; the same upload then stores the rest, and nothing twice.
TEST_F(ImportHttpTest, ImportStoppedByARestartCompletesWhenUploadedAgain) {
  const std::string all = listenLines(3000);
  const std::string body = all.substr(0, all.rfind('\n', kLimit - 1) + 1);
  const auto lines = std::count(body.begin(), body.end(), '\n');
  auto queued = upload(alice_, body);
  ASSERT_EQ(queued.status, 202) << queued.body;
  std::string import(boost::json::parse(queued.body).as_object()["import"].as_string());
  for (int i = 0; i < 6000; ++i) {
    auto now = status(alice_, import);
    if (now["state"] == "running" && now["done"].to_number<std::int64_t>() > 0) break;
    std::this_thread::sleep_for(10ms);
  }
  service_->signal(SIGTERM);
  ASSERT_EQ(service_->wait(60s), 0) << service_->standardError();

  auto cache = store::Cache::connect(testCacheOptions(sandbox_.cachePrefix()));
  ASSERT_TRUE(cache.ok());
  auto stopped = boost::json::parse((*cache)->getRedisVal("import:" + import)).as_object();
  EXPECT_EQ(stopped["state"], "failed");
  EXPECT_EQ(stopped["error"], "Stopped by a restart; upload again to finish");
  const std::int64_t before = listensOf(alice_);
  EXPECT_LT(before, lines);
  EXPECT_EQ(uploadsLeft(), 0u);

  service_ = std::make_unique<ServiceProcess>(sandbox_.directory(), Environment{});
  ASSERT_TRUE(service_->waitUntilServing(sandbox_.port())) << service_->standardError();
  auto again = ended(alice_, upload(alice_, body));
  EXPECT_EQ(again["report"].as_object()["present"], before);
  EXPECT_EQ(again["report"].as_object()["stored"], lines - before);
  EXPECT_EQ(listensOf(alice_), lines);
}

// A zip bomb of 200 directory entries that all point at one member is refused at once: told
// from its first bytes, the upload is answered with the refusal; named, the import fails with it.
TEST_F(ImportHttpTest, AZipBombIsRefusedWithItsReason) {
  ZipBytes zip;
  const Packed zeros = deflated(listenLines(1) + std::string(4u << 20, '\0'));
  const std::uint64_t at = zip.add("listens.jsonl", zeros);
  for (int i = 0; i < 200; ++i) zip.list(std::to_string(i) + ".jsonl", zeros, at);
  const std::string bomb = zip.finish();
  ASSERT_LT(bomb.size(), kLimit);
  const std::string refusal = "bomb.zip: refused: two members of the archive are the same data";

  auto told = upload(alice_, bomb, "?filename=bomb.zip");
  EXPECT_EQ(told.status, 400);
  EXPECT_EQ(told.body, "{\"error\":\"" + refusal + "\"}\n");
  auto failed = ended(alice_, upload(alice_, bomb, "?filename=bomb.zip&format=listenbrainz"));
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["error"], refusal.c_str());
  EXPECT_EQ(listensOf(alice_), 0);
  EXPECT_EQ(uploadsLeft(), 0u);
}

TEST_F(ImportHttpTest, ExportIsTheHistoryAndAnEmptyOneIsEmpty) {
  auto empty = httpRequest(sandbox_.port(), "GET", "/api/v1/export", "", authorised(bob_));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.headers.value("Content-Length"), "0");
  EXPECT_EQ(empty.headers.value("Content-Type"), "application/x-ndjson");

  // Enough listens for an export of several pieces of the file writer, few enough for the
  // export to be uploaded again under the limit.
  ASSERT_EQ(ended(alice_, upload(alice_, listenLines(300)))["state"], "done");
  std::string expected;
  ASSERT_TRUE(imports::exportHistory(sandbox_.database().db(), alice_.uuid,
                                     [&expected](std::string_view chunk) {
                                       expected += chunk;
                                       return true;
                                     })
                  .ok());
  ASSERT_GT(expected.size(), 64u << 10);
  ASSERT_LT(expected.size(), kLimit);
  auto exported = httpRequest(sandbox_.port(), "GET", "/api/v1/export", "", authorised(alice_));
  EXPECT_EQ(exported.status, 200);
  EXPECT_EQ(exported.headers.value("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(exported.headers.value("Content-Disposition"),
            "attachment; filename=\"tunelark-export.jsonl\"");
  EXPECT_TRUE(exported.body == expected);
  EXPECT_EQ(std::count(exported.body.begin(), exported.body.end(), '\n'), 300);

  // The export read back into another account gives the same history.
  auto moved = ended(bob_, upload(bob_, exported.body, "?format=tunelark&filename=moved.jsonl"));
  EXPECT_EQ(moved["report"].as_object()["stored"], 300);
  EXPECT_EQ(listensOf(bob_), 300);
  EXPECT_EQ(uploadsLeft(), 0u);
}

// An operator may raise the bound on what an import unpacks: imports then read for as long.
class ImportShutdownTest : public ImportHttpTest {
 protected:
  void adjust(Environment& settings) override {
    settings["IMPORT_MAX_UNPACKED_BYTES"] = std::to_string(std::uint64_t{1} << 40);
  }
};

// SIGTERM ends the service within its grace while an import reads a member that unpacks to
// gigabytes: the import stops within a read, and is recorded as stopped by the restart.
TEST_F(ImportShutdownTest, SigtermEndsTheServiceWithinItsGraceDuringALongRead) {
  const fs::path archive = fs::path(sandbox_.directory()) / "long.zip";
  writeLongArchive(archive, std::uint64_t{8} << 30);
  std::string body;
  {
    std::ifstream in(archive, std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto queued = upload(alice_, body, "?format=listenbrainz&filename=long.zip");
  ASSERT_EQ(queued.status, 202) << queued.body;
  const std::string import(boost::json::parse(queued.body).as_object()["import"].as_string());
  for (int i = 0; i < 3000 && status(alice_, import)["state"] != "running"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(1s);  // well into the member

  const auto signalled = std::chrono::steady_clock::now();
  service_->signal(SIGTERM);
  EXPECT_EQ(service_->wait(12s), 0) << service_->standardError();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);
  EXPECT_EQ(service_->standardError().find("Sanitizer"), std::string::npos);
  service_.reset();
  auto cache = store::Cache::connect(testCacheOptions(sandbox_.cachePrefix()));
  ASSERT_TRUE(cache.ok());
  auto stopped = boost::json::parse((*cache)->getRedisVal("import:" + import)).as_object();
  EXPECT_EQ(stopped["state"], "failed");
  EXPECT_EQ(stopped["error"], "Stopped by a restart; upload again to finish");
}

}  // namespace
}  // namespace tunelark::testing
