// The import and export commands on the real binary, against a real database.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "imports/import_fixture.h"
#include "imports/zip_bytes.h"
#include "reads/listen_deletion.h"
#include "support/service_process.h"
#include "support/service_sandbox.h"

namespace tunelark::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Runs the command as a child process in a sandbox directory whose dotenv file points it at a
// migrated database of its own, then judges it by exit status, both output streams and the rows
// left behind. The first test goes from refused arguments through a dry run, a real import, a
// deletion and a re-import to an export, and each step builds on the rows of the one before. The
// other two signal a running import, once between its transactions and once inside a long read,
// and expect status 1 with a report of what was stored.
constexpr const char* kUsage =
    "usage: tunelark import --user NAME [--format F] [--dry-run] [--restore-deleted] [--json] "
    "FILE...\n"
    "       tunelark export --user NAME [--output FILE]\n"
    "formats: listenbrainz, spotify, lastfm-csv, scrobbler-log, tunelark\n";

TEST(ImportCommandTest, ImportsReportsAndExports) {
  ServiceSandbox sandbox(/*migrate=*/true);
  sandbox.writeDotenv(sandbox.settings());
  const std::string alice = imports::ImportTest::makeAccount(sandbox.database().db(), "alice");
  const std::string listens = imports::fixture("listens.jsonl").string();

  // The rows run in order on one database and none may leave a listen behind, or the real import
  // further down would no longer store 11. Status 2 stands for a command line that can't be
  // understood, 1 for an account or a file that is refused. In the dry run 11 new, 1 present and 5
  // skipped make up the 17 read; the table is still empty then, so the present one repeats a play
  // of the same file.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the whole standard output, or "" to look only at the status
    std::string err;  // a text standard error holds
  } cases[] = {
      {{"import", "--user", "alice"}, 2, "", kUsage},
      {{"import", "--user", "alice", "--format", "lastfm", listens},
       2,
       "",
       "Unknown format lastfm"},
      {{"import", "--user", "alice", "--bogus", listens}, 2, "", kUsage},
      {{"import", "--user", "nobody", listens}, 1, "", "No active account named nobody"},
      {{"import", "--user", "alice", "--format", "spotify", listens},
       1,
       "",
       "listens.jsonl: not a Spotify streaming history"},
      {{"import", "--user", "alice", "--dry-run", listens},
       0,
       "listenbrainz dry run (nothing stored): read 17, new 11, already present 1, stored 0\n"
       "skipped: 5 (bad JSON 1, bad time 2, no artist 1, no track 1)\n"
       "  listens.jsonl entry 5: bad JSON\n"
       "  listens.jsonl entry 6: no artist\n"
       "  listens.jsonl entry 7: bad time\n"
       "  listens.jsonl entry 13: no track\n"
       "  listens.jsonl entry 14: bad time\n"
       "new artists: 6 (Portishead, Massive Attack, Elizabeth Fraser, Björk, Sigur Rós, "
       "Radiohead)\n"
       "new albums: 6 (Dummy, Mezzanine, Homogenic, , OK Computer, Kid A)\n"
       "new tracks: 9 (Roads, Sour Times, Teardrop, Black Milk, Jóga, Hoppípolla, Airbag, "
       "Paranoid Android, Idioteque)\n",
       // Not a terminal: plain progress lines.
       "import: 17/17"},
      {{"export", "--user"}, 2, "", kUsage},
      {{"export", "--user", "nobody"}, 1, "", "No active account named nobody"},
  };
  for (const auto& c : cases) {
    auto exit = runUntilExit(sandbox.directory(), {}, 120s, c.args);
    const std::string shown = c.args.back();
    EXPECT_EQ(exit.status, c.status) << shown << "\n" << exit.err;
    if (!c.out.empty()) {
      EXPECT_EQ(exit.out, c.out) << shown;
    }
    // A substring search, since standard error may hold more than the expected text, as the
    // progress lines of the dry run do.
    EXPECT_NE(exit.err.find(c.err), std::string::npos) << shown << "\n" << exit.err;
  }

  auto real =
      runUntilExit(sandbox.directory(), {}, 120s, {"import", "--user", "alice", "--json", listens});
  ASSERT_EQ(real.status, 0) << real.err;
  auto report = json::parse(real.out);
  EXPECT_EQ(report.at("stored"), 11) << real.out;
  EXPECT_EQ(report.at("dry_run"), false);

  // A listen deleted stays deleted when the file is imported again (the file holds its play
  // twice), unless the import restores deleted listens.
  auto& db = sandbox.database().db();
  // The earliest listen is the one the file holds twice, and the counts of the loop below depend
  // on that.
  auto first =
      db.query("SELECT BIN_TO_UUID(`uuid`, true) FROM `scrobbles` ORDER BY `created_at` LIMIT 1");
  ASSERT_TRUE(first.ok() && first->rows.size() == 1);
  auto deleted = reads::deleteScrobble(db, alice, first->rows[0].text(0));
  ASSERT_TRUE(deleted.ok() && *deleted == reads::Deletion::kDeleted);
  // The order matters: the plain import must run while the listen is still deleted. It turns away
  // both copies, so deleted_before is 2 and stored 0. With the restore the first copy is stored
  // and the second is then the same play as it, so stored is 1, not 2, and the history is back at
  // 11.
  for (const bool restore : {false, true}) {
    std::vector<std::string> args = {"import", "--user", "alice", "--json", listens};
    // Position 3 is just after the account's name, so the option lands before --json and the file
    // stays last.
    if (restore) args.insert(args.begin() + 3, "--restore-deleted");
    auto again = runUntilExit(sandbox.directory(), {}, 120s, args);
    ASSERT_EQ(again.status, 0) << again.err;
    auto counted = json::parse(again.out);
    EXPECT_EQ(counted.at("deleted_before"), restore ? 0 : 2) << again.out;
    EXPECT_EQ(counted.at("stored"), restore ? 1 : 0) << again.out;
  }

  const std::string output = sandbox.directory() + "/alice.jsonl";
  auto exported = runUntilExit(sandbox.directory(), {}, 120s,
                               {"export", "--user", "alice", "--output", output});
  ASSERT_EQ(exported.status, 0) << exported.err;
  auto onStdout = runUntilExit(sandbox.directory(), {}, 120s, {"export", "--user", "alice"});
  ASSERT_EQ(onStdout.status, 0) << onStdout.err;
  // One line per listen: the 11 of the first import, with the deleted one restored by the loop
  // above.
  EXPECT_EQ(std::count(onStdout.out.begin(), onStdout.out.end(), '\n'), 11);
  // Only the sizes are compared: the file and standard output must carry the same number of bytes.
  EXPECT_EQ(std::filesystem::file_size(output), onStdout.out.size());
}

TEST(ImportCommandTest, CtrlCStopsBetweenTransactionsAndSaysWhatWasStored) {
  ServiceSandbox sandbox(/*migrate=*/true);
  sandbox.writeDotenv(sandbox.settings());
  auto& db = sandbox.database().db();
  imports::ImportTest::makeAccount(db, "alice");
  const std::string file = sandbox.directory() + "/listens.jsonl";
  // Large enough that two interrupted runs still leave listens for the last one to store.
  constexpr int kListens = 5000;
  {
    // The inner scope closes the stream, so the whole file is on disk before a command reads it.
    std::ofstream out(file);
    for (int i = 0; i < kListens; ++i) {
      // Each listen has its own track name and lies 200 s from the next, so no two are the same
      // play and the stored rows can reach exactly kListens.
      out << json::serialize(json::object{
                 {"listened_at", 1600000000 + i * 200},
                 {"track_metadata", json::object{{"artist_name", "Artist " + std::to_string(i % 9)},
                                                 {"release_name", "Album"},
                                                 {"track_name", "Track " + std::to_string(i)}}}})
          << "\n";
    }
  }
  auto stored = [&db] {
    auto counted = store::getDbCount(db, "SELECT COUNT(*) FROM `scrobbles`");
    return counted.ok() ? *counted : -1;
  };

  // The second round starts from the rows the first one left, so its import passes over those
  // before it adds new ones. That is why the checks use the growth since the round began, not the
  // total.
  for (int signal : {SIGINT, SIGTERM}) {
    ServiceProcess import(sandbox.directory(), {}, {"import", "--user", "alice", "--json", file});
    const auto started = std::chrono::steady_clock::now();
    const std::int64_t before = stored();
    // Waits for a first commit, so the signal meets an import that is already storing. After 120 s
    // the signal is sent anyway and the checks below decide.
    while (stored() == before && std::chrono::steady_clock::now() - started < 120s) {
      std::this_thread::sleep_for(5ms);
    }
    import.signal(signal);
    EXPECT_EQ(import.wait(120s), 1) << import.standardError();
    const std::int64_t now = stored();
    const auto report = json::parse(import.standardOutput());
    EXPECT_EQ(report.at("stored").to_number<std::int64_t>(), now - before) << signal;
    EXPECT_LT(now, kListens) << signal;
    // A stop lets the current transaction finish, so the growth is whole transactions; a remainder
    // would mean one was cut short.
    EXPECT_EQ((now - before) % imports::kImportListensPerTransaction, 0) << signal;
    EXPECT_NE(import.standardError().find(
                  "Stopping after the current transaction (press again to quit at once)\n"),
              std::string::npos)
        << import.standardError();
    EXPECT_NE(import.standardError().find(
                  "Import stopped: " + std::to_string(now - before) +
                  " listens stored before the stop; run the same import again to store the rest"),
              std::string::npos)
        << import.standardError();
  }

  // Nothing runs at this point, so the count is exact: what the stopped runs stored must come back
  // as present, and the rest as stored, together kListens.
  const std::int64_t before = stored();
  auto again =
      runUntilExit(sandbox.directory(), {}, 300s, {"import", "--user", "alice", "--json", file});
  ASSERT_EQ(again.status, 0) << again.err;
  const auto report = json::parse(again.out);
  EXPECT_EQ(report.at("present").to_number<std::int64_t>(), before);
  EXPECT_EQ(report.at("stored").to_number<std::int64_t>(), kListens - before);
  EXPECT_EQ(stored(), kListens);
}

// A TERM stops the command within a read as well, while it reads a member that unpacks to
// gigabytes (as a raised IMPORT_MAX_UNPACKED_BYTES allows), with its usual report.
TEST(ImportCommandTest, SigtermStopsALongReadAtOnce) {
  ServiceSandbox sandbox(/*migrate=*/true);
  auto settings = sandbox.settings();
  // The limit is 2^40 bytes, 128 times the 2^33 asked of the archive below, so the size limit
  // can't end the read before the signal does. The 64-bit type is needed because shifting a plain
  // int by 40 is undefined.
  settings["IMPORT_MAX_UNPACKED_BYTES"] = std::to_string(std::uint64_t{1} << 40);
  sandbox.writeDotenv(settings);
  imports::ImportTest::makeAccount(sandbox.database().db(), "alice");
  const std::string file = sandbox.directory() + "/long.zip";
  writeLongArchive(file, std::uint64_t{8} << 30);

  ServiceProcess import(sandbox.directory(), {},
                        {"import", "--user", "alice", "--format", "listenbrainz", file});
  // A fixed wait, because this import stores no rows whose count could show that it has got going.
  std::this_thread::sleep_for(2s);  // past the start, into the member
  const auto signalled = std::chrono::steady_clock::now();
  import.signal(SIGTERM);
  // The wait allows 12 s, more than the 10 s checked next, so a slightly late exit still gives its
  // status and fails on the time alone.
  EXPECT_EQ(import.wait(12s), 1) << import.standardError();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);
  EXPECT_NE(import.standardError().find("Import stopped: 0 listens stored before the stop"),
            std::string::npos)
      << import.standardError();
}

}  // namespace
}  // namespace tunelark::testing
