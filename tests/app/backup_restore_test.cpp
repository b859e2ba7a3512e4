// scripts/backup and scripts/restore as a round trip: a backup taken while the service serves
// and listens arrive, restored into a fresh folder and database, serves the same accounts,
// logins, history, artwork and linked-service secrets; a quiet one, restored into a folder of
// its own beside the first, brings back every row and keeps its members private.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "accounts/credentials.h"
#include "app/dotenv.h"
#include "platform/crypto.h"
#include "support/http_client.h"
#include "support/service_sandbox.h"

extern char** environ;

namespace tunelark::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct ScriptRun {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs a script of the repository with this process's environment plus `extra`.
ScriptRun runScript(const std::vector<std::string>& args, const Environment& extra = {}) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    if (!extra.contains(text.substr(0, text.find('=')))) entries.push_back(text);
  }
  for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = args;
  words[0] = std::string(TUNELARK_SOURCE_DIR) + "/scripts/" + words[0];
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  ScriptRun run;
  char chunk[4096];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) run.output.append(chunk, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::int64_t countOf(store::Database& db, const std::string& sql) {
  auto count = store::getDbCount(db, sql);
  return count.ok() ? *count : -1;
}

std::string fieldOf(const std::string& body, const std::string& name) {
  std::string value;
  RE2::PartialMatch(body, "\"" + name + "\":\"([^\"]*)\"", &value);
  return value;
}

// Every row of every table of the schema, invisible columns included, as text in a stable
// order: two schemas hold the same data exactly when these are equal.
std::map<std::string, std::vector<std::string>> everyRow(store::Database& db,
                                                         const std::string& schema) {
  std::map<std::string, std::vector<std::string>> tables;
  auto names = db.query(
      "SELECT t.table_name, GROUP_CONCAT(CONCAT('`', c.column_name, '`') ORDER BY "
      "c.ordinal_position) FROM information_schema.tables t JOIN information_schema.columns c "
      "ON c.table_schema = t.table_schema AND c.table_name = t.table_name WHERE t.table_schema "
      "= ? AND t.table_type = 'BASE TABLE' GROUP BY t.table_name",
      {schema});
  if (!names.ok()) return tables;
  for (const auto& table : names->rows) {
    auto rows = db.query("SELECT " + table.text(1) + " FROM `" + table.text(0) + "`");
    auto& lines = tables[table.text(0)];
    if (!rows.ok()) {
      lines.push_back("unreadable: " + rows.error().message);
      continue;
    }
    for (const auto& row : rows->rows) {
      std::string line;
      for (const auto& value : row.values) line += (value ? "=" + *value : "NULL") + "\x1f";
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
  }
  return tables;
}

// The mode and name of every member of a .tar.gz, as `tar -tv` lists them.
std::vector<std::string> membersOf(const std::string& archive) {
  std::vector<std::string> members;
  FILE* listing = popen(("tar -tvzf '" + archive + "'").c_str(), "r");
  if (!listing) return members;
  char line[4096];
  while (fgets(line, sizeof line, listing)) {
    std::istringstream words(line);
    std::string mode, owner, size, day, time, name;
    words >> mode >> owner >> size >> day >> time >> name;
    members.push_back(mode + " " + name);
  }
  pclose(listing);
  return members;
}

TEST(BackupRestoreTest, RoundTripWhileListensArrive) {
  ServiceSandbox before;
  before.writeDotenv(before.settings());
  const std::string picture = "0b6f0a9e-2222-4c3e-9d7a-1e1e1e1e1e1e_full.jpg";
  const std::string pictureBytes = "\xff\xd8\xff\xe0 not much of a picture";
  std::ofstream(fs::path(before.directory()) / "data" / "img" / picture) << pictureBytes;

  auto service = std::make_unique<ServiceProcess>(before.directory(), Environment{});
  ASSERT_TRUE(service->waitUntilServing(before.port())) << service->standardError();
  const auto port = before.port();
  ASSERT_EQ(httpRequest(port, "POST", "/api/v1/register",
                        R"({"username":"keeper","email":"","password":"password1"})")
                .status,
            200);
  auto account = before.database().db().query(
      "SELECT BIN_TO_UUID(uuid, true), token FROM users WHERE username = 'keeper'");
  ASSERT_TRUE(account.ok() && account->rows.size() == 1);
  const std::string uuid = account->rows[0].text(0);
  const std::string ingestToken = account->rows[0].text(1);
  ASSERT_TRUE(accounts::insertOauthToken(
                  before.database().db(), platform::SecretBox::derive(kSandboxSecret), uuid,
                  accounts::kServiceNavidrome, "sealed-access", "sealed-refresh", {}, "nav-user",
                  {}, "http://127.0.0.1:9/navidrome")
                  .ok());

  // Listens keep arriving, each with its own time, before, during and after the backup.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  auto post = [&](int i) {
    std::string body = R"({"artists":["Keeper )" + std::to_string(i % 7) +
                       R"("],"album":"Kept","track":"Track )" + std::to_string(i) +
                       R"(","duration":200,"playDate":"2020-05-01T10:)" +
                       fmt::format("{:02}:{:02}", i / 60 % 60, i % 60) + R"(Z"})";
    auto answer =
        httpRequest(port, "POST", "/api/v1/ingress/multiscrobbler?key=" + ingestToken, body);
    EXPECT_EQ(answer.body, R"({"message":"success"})") << i;
  };
  for (int i = 0; i < 5; ++i) post(sent++);
  std::thread listener([&] {
    while (!stop.load()) post(sent++);
  });
  while (sent.load() < 15) std::this_thread::sleep_for(10ms);
  const std::int64_t atStart = countOf(before.database().db(), "SELECT COUNT(*) FROM scrobbles");
  const std::string archive = before.directory() + "/backups/kept.tar.gz";
  ScriptRun backup = runScript({"backup", "-C", before.directory(), archive});
  const std::int64_t atEnd = countOf(before.database().db(), "SELECT COUNT(*) FROM scrobbles");
  stop = true;
  listener.join();
  ASSERT_EQ(backup.status, 0) << backup.output;
  EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(backup.output.find(before.database().options().password), std::string::npos);
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(30s), 0) << service->standardError();

  // A fresh folder and an empty database on the same server.
  ServiceSandbox after;
  fs::remove(fs::path(after.directory()) / "data" / "img" / "placeholder.jpg");
  const Environment elsewhere = {{"MYSQL_DB", after.database().name()},
                                 {"PORT", std::to_string(after.port())},
                                 {"REDIS_PREFIX", after.cachePrefix()}};
  ScriptRun restore = runScript({"restore", "-C", after.directory(), archive}, elsewhere);
  ASSERT_EQ(restore.status, 0) << restore.output;

  auto& restored = after.database().db();
  const std::int64_t kept = countOf(restored, "SELECT COUNT(*) FROM scrobbles");
  EXPECT_GE(kept, atStart);
  EXPECT_LE(kept, atEnd);
  // One snapshot: every listen in it has its track, every track its album and artists.
  EXPECT_EQ(countOf(restored,
                    "SELECT COUNT(*) FROM scrobbles s LEFT JOIN tracks t ON t.uuid = s.track "
                    "WHERE t.uuid IS NULL"),
            0);

  auto file = app::loadDotenv(after.directory() + "/.env");
  ASSERT_TRUE(file.ok());
  auto secret = platform::SecretBox::derive(file->at("JWT_SECRET"));
  auto token = accounts::getOauthToken(restored, secret, uuid, accounts::kServiceNavidrome);
  ASSERT_TRUE(token.ok()) << token.error().message;
  EXPECT_EQ(token->AccessToken, "sealed-access");
  EXPECT_EQ(token->RefreshToken, "sealed-refresh");

  ServiceProcess again(after.directory(), elsewhere);
  ASSERT_TRUE(again.waitUntilServing(after.port())) << again.standardError();
  EXPECT_NE(again.standardOutput().find("Database already up to date\n"), std::string::npos);
  auto login = httpRequest(after.port(), "POST", "/api/v1/login",
                           R"({"username":"keeper","password":"password1"})");
  ASSERT_EQ(login.status, 200) << login.body;
  http::Headers bearer;
  bearer.add("Authorization", "Bearer " + fieldOf(login.body, "token"));
  auto history =
      httpRequest(after.port(), "GET", "/api/v1/user/" + uuid + "/scrobbles", "", bearer);
  EXPECT_NE(history.body.find("\"total\":" + std::to_string(kept)), std::string::npos)
      << history.body;
  auto image = httpRequest(after.port(), "GET", "/img/" + picture);
  EXPECT_EQ(image.body, pictureBytes);
  EXPECT_EQ(httpRequest(after.port(), "GET", "/img/none_full.jpg").status, 200)
      << "the placeholder came back with the artwork";

  // A second restore finds what the first brought back and refuses to touch it.
  ScriptRun twice = runScript({"restore", "-C", after.directory(), archive}, elsewhere);
  EXPECT_EQ(twice.status, 2);
  EXPECT_NE(
      twice.output.find("restore: the database " + after.database().name() + " already holds"),
      std::string::npos)
      << twice.output;
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(30s), 0);
}

TEST(BackupRestoreTest, RestoresEveryRowIntoTheTargetFoldersOwnSettings) {
  // The first service keeps its artwork under an absolute DATA_DIRECTORY, as the packaged one
  // does: a restore elsewhere on the same host must not write there.
  ServiceSandbox before;
  auto settings = before.settings();
  const fs::path liveImages = fs::path(before.directory()) / "data" / "img";
  settings["DATA_DIRECTORY"] = (fs::path(before.directory()) / "data").string();
  before.writeDotenv(settings);
  const std::string picture = "1c2d3e4f-3333-4c3e-9d7a-2f2f2f2f2f2f_full.jpg";
  std::ofstream(liveImages / picture) << "\xff\xd8 kept";
  {
    ServiceProcess service(before.directory(), Environment{});
    ASSERT_TRUE(service.waitUntilServing(before.port())) << service.standardError();
    ASSERT_EQ(httpRequest(before.port(), "POST", "/api/v1/register",
                          R"({"username":"quiet","email":"","password":"password1"})")
                  .status,
              200);
    auto token = before.database().db().query("SELECT token FROM users");
    ASSERT_TRUE(token.ok() && token->rows.size() == 1);
    for (int i = 0; i < 6; ++i) {
      std::string body =
          R"({"artists":["Quiet )" + std::to_string(i % 3) + R"(", "Guest"],"album":"Still )" +
          std::to_string(i % 2) + R"(","track":"Hush )" + std::to_string(i) +
          R"(","duration":180,"playDate":"2021-03-04T05:06:0)" + std::to_string(i) + R"(Z"})";
      EXPECT_EQ(httpRequest(before.port(), "POST",
                            "/api/v1/ingress/multiscrobbler?key=" + token->rows[0].text(0), body)
                    .body,
                R"({"message":"success"})");
    }
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(30s), 0) << service.standardError();
  }
  const std::string archive = before.directory() + "/backups/quiet.tar.gz";
  ScriptRun backup = runScript({"backup", "-C", before.directory(), archive});
  ASSERT_EQ(backup.status, 0) << backup.output;
  const auto members = membersOf(archive);
  EXPECT_GE(members.size(), 6u);
  for (const auto& member : members) {
    EXPECT_TRUE(member.starts_with("-rw------- ") || member.starts_with("drwx------ ")) << member;
  }
  fs::remove(liveImages / picture);

  // Retention: of the archives named by their time, the newest ones are kept.
  const fs::path backups = fs::path(before.directory()) / "backups";
  for (const char* old : {"tunelark-00000101-000000.tar.gz", "tunelark-00000102-000000.tar.gz"}) {
    std::ofstream(backups / old) << "old";
  }
  ScriptRun kept = runScript({"backup", "-C", before.directory(), "--keep", "2"});
  ASSERT_EQ(kept.status, 0) << kept.output;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(backups)) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 3u) << kept.output;
  EXPECT_EQ(left[0], "quiet.tar.gz") << "an archive of another name is not the timer's";
  EXPECT_EQ(left[1], "tunelark-00000102-000000.tar.gz");
  EXPECT_NE(kept.output.find("removed tunelark-00000101-000000.tar.gz"), std::string::npos);

  // A folder without .env would take the archived one, whose artwork folder is the first
  // service's: refused before anything is written.
  ServiceSandbox after;
  ScriptRun refused = runScript({"restore", "-C", after.directory(), archive});
  EXPECT_EQ(refused.status, 2) << refused.output;
  EXPECT_NE(refused.output.find("outside " + after.directory()), std::string::npos)
      << refused.output;
  EXPECT_FALSE(fs::exists(fs::path(after.directory()) / ".env"));

  // A .env of its own with another key could not open the linked-service secrets of the dump.
  auto otherKey = after.settings();
  otherKey["JWT_SECRET"] = "9c0e1d2f3a4b5c6d7e8f9a0b1c2d3e4f";
  after.writeDotenv(otherKey);
  ScriptRun wrongKey = runScript({"restore", "-C", after.directory(), archive});
  EXPECT_EQ(wrongKey.status, 2) << wrongKey.output;
  EXPECT_NE(wrongKey.output.find("JWT_SECRET of " + after.directory() + "/.env differs"),
            std::string::npos)
      << wrongKey.output;

  // With a .env of its own (another database, ./data), everything goes where it says.
  after.writeDotenv(after.settings());
  ScriptRun restore = runScript({"restore", "-C", after.directory(), archive});
  ASSERT_EQ(restore.status, 0) << restore.output;
  EXPECT_FALSE(fs::exists(liveImages / picture));
  EXPECT_TRUE(fs::exists(fs::path(after.directory()) / "data" / "img" / picture));
  const auto original = everyRow(before.database().db(), before.database().name());
  EXPECT_GE(original.size(), 10u);
  EXPECT_EQ(original.at("scrobbles").size(), 6u);
  EXPECT_EQ(everyRow(after.database().db(), after.database().name()), original);
}

}  // namespace
}  // namespace tunelark::testing
