// Imports of each format against a real database: the dry run's report field by field, the
// real run's report and rows, a run again, a run stopped half-way and run again, refusals.
#include <chrono>
#include <fstream>
#include <functional>
#include <ios>

#include "imports/import_fixture.h"
#include "imports/zip_bytes.h"

namespace tunelark::imports {
namespace {

namespace json = boost::json;

struct FormatCase {
  std::string file;
  Format format;
  std::string timezone;
  std::string report;  // of the dry run
};

const FormatCase kFormatCases[] = {
    {"listens.jsonl", Format::kListenBrainz, "Etc/UTC",
     R"j({"format":"listenbrainz","dry_run":true,"read":17,"new":11,"present":1,"deleted_before":0,"stored":0,
        "skipped":{"count":5,"reasons":{"bad JSON":1,"no artist":1,"bad time":2,"no track":1},
          "examples":[{"file":"listens.jsonl","entry":5,"reason":"bad JSON"},
                      {"file":"listens.jsonl","entry":6,"reason":"no artist"},
                      {"file":"listens.jsonl","entry":7,"reason":"bad time"},
                      {"file":"listens.jsonl","entry":13,"reason":"no track"},
                      {"file":"listens.jsonl","entry":14,"reason":"bad time"}]},
        "new_artists":{"count":6,"examples":["Portishead","Massive Attack","Elizabeth Fraser",
                       "Björk","Sigur Rós","Radiohead"]},
        "new_albums":{"count":6,"examples":["Dummy","Mezzanine","Homogenic","","OK Computer",
                      "Kid A"]},
        "new_tracks":{"count":9,"examples":["Roads","Sour Times","Teardrop","Black Milk","Jóga",
                      "Hoppípolla","Airbag","Paranoid Android","Idioteque"]}})j"},
    {"listenbrainz-export.zip", Format::kListenBrainz, "Etc/UTC",
     R"j({"format":"listenbrainz","dry_run":true,"read":17,"new":11,"present":1,"deleted_before":0,"stored":0,
        "skipped":{"count":5,"reasons":{"bad JSON":1,"no artist":1,"bad time":2,"no track":1},
          "examples":[
            {"file":"listenbrainz-export.zip/listens/2023/11.jsonl","entry":5,"reason":"bad JSON"},
            {"file":"listenbrainz-export.zip/listens/2023/11.jsonl","entry":6,"reason":"no artist"},
            {"file":"listenbrainz-export.zip/listens/2023/11.jsonl","entry":7,"reason":"bad time"},
            {"file":"listenbrainz-export.zip/listens/2023/11.jsonl","entry":13,"reason":"no track"},
            {"file":"listenbrainz-export.zip/listens/2023/11.jsonl","entry":14,"reason":"bad time"}]},
        "new_artists":{"count":6,"examples":["Portishead","Massive Attack","Elizabeth Fraser",
                       "Björk","Sigur Rós","Radiohead"]},
        "new_albums":{"count":6,"examples":["Dummy","Mezzanine","Homogenic","","OK Computer",
                      "Kid A"]},
        "new_tracks":{"count":9,"examples":["Roads","Sour Times","Teardrop","Black Milk","Jóga",
                      "Hoppípolla","Airbag","Paranoid Android","Idioteque"]}})j"},
    {"Streaming_History_Audio_2023.json", Format::kSpotify, "Etc/UTC",
     R"j({"format":"spotify","dry_run":true,"read":12,"new":5,"present":0,"deleted_before":0,"stored":0,
        "skipped":{"count":7,"reasons":{"too short":3,"no track":2,"bad time":1,"no artist":1},
          "examples":[{"file":"Streaming_History_Audio_2023.json","entry":2,"reason":"no track"},
                      {"file":"Streaming_History_Audio_2023.json","entry":3,"reason":"too short"},
                      {"file":"Streaming_History_Audio_2023.json","entry":5,"reason":"too short"},
                      {"file":"Streaming_History_Audio_2023.json","entry":6,"reason":"no track"},
                      {"file":"Streaming_History_Audio_2023.json","entry":8,"reason":"bad time"},
                      {"file":"Streaming_History_Audio_2023.json","entry":10,"reason":"no artist"},
                      {"file":"Streaming_History_Audio_2023.json","entry":12,"reason":"too short"}]},
        "new_artists":{"count":2,"examples":["Daft Punk","Aphex Twin"]},
        "new_albums":{"count":2,"examples":["Discovery","Selected Ambient Works 85-92"]},
        "new_tracks":{"count":4,"examples":["One More Time","Digital Love","Xtal","Ageispolis"]}})j"},
    {"lastfm.csv", Format::kLastfmCsv, "Etc/UTC",
     R"j({"format":"lastfm-csv","dry_run":true,"read":10,"new":6,"present":1,"deleted_before":0,"stored":0,
        "skipped":{"count":3,"reasons":{"bad time":1,"no artist":1,"bad row":1},
          "examples":[{"file":"lastfm.csv","entry":7,"reason":"bad time"},
                      {"file":"lastfm.csv","entry":8,"reason":"no artist"},
                      {"file":"lastfm.csv","entry":9,"reason":"bad row"}]},
        "new_artists":{"count":4,"examples":["Radiohead","Crosby, Stills, Nash & Young",
                       "The \"Band\"","Boards of Canada"]},
        "new_albums":{"count":5,"examples":["OK Computer","","Déjà Vu","Music from Big Pink",
                      "Music Has the Right to Children"]},
        "new_tracks":{"count":6,"examples":["Airbag","Creep","Teach Your Children","The Weight",
                      "Roygbiv\n(live)","Paranoid Android"]}})j"},
    {"lastfm-columns.csv", Format::kLastfmCsv, "Etc/UTC",
     R"j({"format":"lastfm-csv","dry_run":true,"read":3,"new":2,"present":0,"deleted_before":0,"stored":0,
        "skipped":{"count":1,"reasons":{"no artist":1},
          "examples":[{"file":"lastfm-columns.csv","entry":4,"reason":"no artist"}]},
        "new_artists":{"count":1,"examples":["Radiohead"]},
        "new_albums":{"count":1,"examples":["OK Computer"]},
        "new_tracks":{"count":2,"examples":["Airbag","Lucky"]}})j"},
    {"player.scrobbler.log", Format::kScrobblerLog, "Europe/Berlin",
     R"j({"format":"scrobbler-log","dry_run":true,"read":6,"new":3,"present":0,"deleted_before":0,"stored":0,
        "skipped":{"count":3,"reasons":{"skipped":1,"bad row":1,"bad time":1},
          "examples":[{"file":"player.scrobbler.log","entry":5,"reason":"skipped"},
                      {"file":"player.scrobbler.log","entry":7,"reason":"bad row"},
                      {"file":"player.scrobbler.log","entry":8,"reason":"bad time"}]},
        "new_artists":{"count":2,"examples":["Pixies","Slowdive"]},
        "new_albums":{"count":2,"examples":["Doolittle","Souvlaki"]},
        "new_tracks":{"count":3,"examples":["Debaser","Wave of Mutilation","When the Sun Hits"]}})j"},
};

TEST_F(ImportTest, DryRunReportsWhatARealRunStoresAndARunAgainStoresNothing) {
  for (const auto& c : kFormatCases) {
    testing::TestDatabase fresh;
    const std::string user = makeAccount(fresh.db(), "alice", c.timezone);
    const json::value dry = run(fresh.db(), user, c.format, true, {fixture(c.file)});
    EXPECT_EQ(dry, json::parse(c.report)) << c.file << "\n" << json::serialize(dry);
    auto scrobbles = store::getDbCount(fresh.db(), "SELECT COUNT(*) FROM `scrobbles`");
    EXPECT_EQ(scrobbles.ok() ? *scrobbles : -1, 0) << c.file;

    // The real run: the same report, with what it stored, and rows to match.
    json::object expected = json::parse(c.report).as_object();
    expected["dry_run"] = false;
    expected["stored"] = expected["new"];
    const json::value real = run(fresh.db(), user, c.format, false, {fixture(c.file)});
    EXPECT_EQ(real, expected) << c.file << "\n" << json::serialize(real);
    for (auto [table, key] :
         {std::pair{"scrobbles", "new"}, std::pair{"artists", "new_artists"},
          std::pair{"albums", "new_albums"}, std::pair{"tracks", "new_tracks"}}) {
      auto rows =
          store::getDbCount(fresh.db(), std::string("SELECT COUNT(*) FROM `") + table + "`");
      const json::value& want =
          std::string(key) == "new" ? expected["new"] : expected[key].at("count");
      EXPECT_EQ(rows.ok() ? *rows : -1, want.to_number<std::int64_t>()) << c.file << " " << table;
    }

    // Again: every listen is recognised, nothing is stored or created.
    json::object again = expected;
    again["present"] =
        expected["new"].to_number<std::int64_t>() + expected["present"].to_number<std::int64_t>();
    again["new"] = 0;
    again["stored"] = 0;
    for (const char* key : {"new_artists", "new_albums", "new_tracks"}) {
      again[key] = json::object{{"count", 0}, {"examples", json::array()}};
    }
    const json::value second = run(fresh.db(), user, c.format, false, {fixture(c.file)});
    EXPECT_EQ(second, again) << c.file << "\n" << json::serialize(second);
    auto after = store::getDbCount(fresh.db(), "SELECT COUNT(*) FROM `scrobbles`");
    EXPECT_EQ(after.ok() ? *after : -1, expected["new"].to_number<std::int64_t>()) << c.file;
  }
}

TEST_F(ImportTest, SourcesAndTimesAsTheFormatsGiveThem) {
  struct Case {
    std::string file;
    Format format;
    std::string timezone;
    std::string firstTime;  // of the earliest stored listen
    std::string source;
  } cases[] = {
      {"listens.jsonl", Format::kListenBrainz, "Etc/UTC", "2023-11-14 22:13:20.000000",
       "listenbrainz"},
      // Spotify's time is the play's end: the listen began ms_played (200 s) before.
      {"Streaming_History_Audio_2023.json", Format::kSpotify, "Etc/UTC",
       "2023-06-01 10:00:00.000000", "spotify"},
      {"lastfm.csv", Format::kLastfmCsv, "Etc/UTC", "2021-01-31 12:34:00.000000", "lastfm-csv"},
      // A log without a zone has the player's wall clock: 10:00 in Berlin is 09:00 UTC.
      {"player.scrobbler.log", Format::kScrobblerLog, "Europe/Berlin", "2021-02-01 09:00:00.000000",
       "scrobbler-log"},
  };
  for (const auto& c : cases) {
    testing::TestDatabase fresh;
    const std::string user = makeAccount(fresh.db(), "alice", c.timezone);
    run(fresh.db(), user, c.format, false, {fixture(c.file)});
    auto first = fresh.db().query(
        "SELECT `created_at`, `source` FROM `scrobbles` ORDER BY `created_at` LIMIT 1");
    ASSERT_TRUE(first.ok() && !first->rows.empty()) << c.file;
    EXPECT_EQ(first->rows[0].text(0), c.firstTime) << c.file;
    EXPECT_EQ(first->rows[0].text(1), c.source) << c.file;
  }
}

TEST_F(ImportTest, AFileOfAnotherFormatIsRefusedBeforeAnythingIsStored) {
  struct Case {
    std::vector<std::string> files;
    Format format;
    std::string error;
  } cases[] = {
      {{"Streaming_History_Audio_2023.json"},
       Format::kListenBrainz,
       "Streaming_History_Audio_2023.json: not a ListenBrainz export"},
      // The first file is of the format, and is not stored either.
      {{"listens.jsonl", "lastfm.csv"},
       Format::kListenBrainz,
       "lastfm.csv: not a ListenBrainz export"},
      {{"lastfm.csv"}, Format::kScrobblerLog, "lastfm.csv: not an Audioscrobbler .scrobbler.log"},
      {{"listens.jsonl"}, Format::kSpotify, "listens.jsonl: not a Spotify streaming history"},
      {{"player.scrobbler.log"},
       Format::kLastfmCsv,
       "player.scrobbler.log: not a Last.fm CSV export"},
      {{"listens.jsonl"}, Format::kTunelark, "listens.jsonl: not a tunelark export"},
      {{"listenbrainz-export.zip"},
       Format::kSpotify,
       "listenbrainz-export.zip: not a Spotify streaming history"},
      {{"no-such-file.jsonl"},
       Format::kListenBrainz,
       "no-such-file.jsonl: No such file or directory"},
  };
  const std::string user = makeAccount("alice");
  for (const auto& c : cases) {
    std::vector<std::filesystem::path> files;
    for (const auto& file : c.files) files.push_back(fixture(file));
    for (bool dryRun : {true, false}) {
      EXPECT_EQ(run(user, c.format, dryRun, files), (json::object{{"error", c.error}})) << c.error;
    }
  }
  EXPECT_EQ(count("scrobbles"), 0);
  EXPECT_EQ(count("artists"), 0);
}

TEST_F(ImportTest, AStoppedImportRunAgainStoresEachListenOnce) {
  const auto file =
      std::filesystem::temp_directory_path() / (testing::uniqueName("listens") + ".jsonl");
  {
    std::ofstream out(file);
    for (int i = 0; i < 200; ++i) {
      out << json::serialize(
                 json::object{{"listened_at", 1700000000 + i * 200},
                              {"track_metadata",
                               json::object{{"artist_name", "Artist " + std::to_string(i % 7)},
                                            {"release_name", "Album " + std::to_string(i % 11)},
                                            {"track_name", "Track " + std::to_string(i)}}}})
          << "\n";
    }
  }
  const std::string user = makeAccount("alice");
  // The stop is looked at before each read and each transaction: asked once three
  // transactions have committed, it comes before the fourth.
  const json::value stopped = run(
      db(), user, Format::kListenBrainz, false, {file}, [&] { return count("scrobbles") >= 75; },
      25);
  EXPECT_EQ(stopped, (json::object{{"error", "The import was stopped"}}));
  EXPECT_EQ(count("scrobbles"), 75);

  const json::value resumed = run(user, Format::kListenBrainz, false, {file});
  EXPECT_EQ(resumed.at("new"), 125) << json::serialize(resumed);
  EXPECT_EQ(resumed.at("present"), 75);
  EXPECT_EQ(count("scrobbles"), 200);
  auto distinct = store::getDbCount(db(), "SELECT COUNT(DISTINCT `created_at`) FROM `scrobbles`");
  EXPECT_EQ(distinct.ok() ? *distinct : -1, 200);
  EXPECT_EQ(count("tracks"), 200);
  std::filesystem::remove(file);
}

TEST_F(ImportTest, FormatsAreToldByTheirFirstBytes) {
  struct Case {
    std::string file;
    std::optional<Format> format;
  } cases[] = {
      {"listens.jsonl", Format::kListenBrainz},
      {"listenbrainz-export.zip", Format::kListenBrainz},
      {"Streaming_History_Audio_2023.json", Format::kSpotify},
      {"lastfm.csv", Format::kLastfmCsv},
      {"lastfm-columns.csv", Format::kLastfmCsv},
      {"player.scrobbler.log", Format::kScrobblerLog},
      {"no-such-file", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffFormat(fixture(c.file)).value(), c.format) << c.file;
  for (std::string_view name :
       {"listenbrainz", "spotify", "lastfm-csv", "scrobbler-log", "tunelark"}) {
    auto format = formatNamed(name);
    ASSERT_TRUE(format) << name;
    EXPECT_EQ(formatName(*format), name);
  }
  EXPECT_FALSE(formatNamed("lastfm"));
}

}  // namespace
}  // namespace tunelark::imports

namespace tunelark::imports {
namespace {

// Hostile files: each is read to its end, its bad entries skipped, and the process stays up.
TEST_F(ImportTest, HostileFilesAreReadToTheEndOrRefused) {
  struct Case {
    std::string name;
    std::string content;
    Format format;
    std::string outcome;  // the reasons of the report, or the error
  } cases[] = {
      {"long.jsonl",
       std::string(3u << 20, ' ') + "\n" +
           R"({"listened_at":1700000000,"track_metadata":{"artist_name":"A","track_name":"T"}})",
       Format::kListenBrainz, R"({"line too long":1})"},
      {"nested.jsonl", std::string(100000, '[') + "\n", Format::kListenBrainz,
       "nested.jsonl: not a ListenBrainz export"},
      {"latin1.csv", "Bj\xF6rk,Homogenic,J\xF3ga,1612170000\nBjork,Homogenic,Joga,1612170000\n",
       Format::kLastfmCsv, R"({"not UTF-8":1})"},
      {"open.csv", "A,B,C,1612170000\n\"A,B,C,1612170000\n", Format::kLastfmCsv,
       R"({"bad row":1})"},
      {"nul.scrobbler.log",
       std::string("#AUDIOSCROBBLER/1.1\n\0\0\0\n", 24) +
           "A\tB\tC\t1\t1\tL\t99999999999999999999\t\n",
       Format::kScrobblerLog, R"({"bad row":1,"bad time":1})"},
      {"fake.zip", "PK\x03\x04 not an archive", Format::kListenBrainz,
       "fake.zip: not a readable zip archive"},
      {"huge.json", "[" + std::string(1000, ' ') + "{\"ms_played\": 99999999999999999999999}]",
       Format::kSpotify, R"({"too short":1})"},
      // Arrays are read an element at a time: a broken element is one bad entry, brackets and
      // quotes inside strings do not end one, and a file cut short keeps what it holds.
      {"broken.json",
       R"([{"ms_played":1}, {bad}, {"ms_played":2,"x":"]},\"["} ,{"ms_played":3,"y":[1,)",
       Format::kSpotify, R"({"too short":2,"bad JSON":2})"},
      {"trailing.json",
       R"([{"listened_at":1700000000,"track_metadata":{"artist_name":"A","track_name":"T"}}] x)",
       Format::kListenBrainz, R"({"bad JSON":1})"},
      {"long.json",
       R"([{"ms_played":1,"pad":")" + std::string(2u << 20, 'x') + R"("},{"ms_played":1}])",
       Format::kSpotify, R"({"entry too long":1,"too short":1})"},
      {"deep.json", R"([{"ms_played":1},)" + std::string(100000, '['), Format::kSpotify,
       R"({"too short":1,"bad JSON":1})"},
      {"empty.json", "[ ]", Format::kSpotify, "{}"},
  };
  const std::string user = makeAccount("alice");
  for (const auto& c : cases) {
    const auto file =
        std::filesystem::temp_directory_path() / (testing::uniqueName("hostile") + c.name);
    std::ofstream(file, std::ios::binary) << c.content;
    const std::string shown = file.filename().string();
    for (bool dryRun : {true, false}) {
      const json::value report = run(user, c.format, dryRun, {file});
      if (report.as_object().contains("error")) {
        std::string error(report.at("error").as_string());
        EXPECT_EQ(error.substr(error.find(':') - c.name.size()), c.outcome) << c.name;
      } else {
        EXPECT_EQ(report.at("skipped").at("reasons"), json::parse(c.outcome))
            << c.name << json::serialize(report);
      }
    }
    std::filesystem::remove(file);
    (void)shown;
  }
}

}  // namespace
}  // namespace tunelark::imports

namespace tunelark::imports {
namespace {

namespace fs = std::filesystem;
using testing::deflated;
using testing::Packed;
using testing::Records;
using testing::stored;
using testing::ZipBytes;

// The `i`th listen of a ListenBrainz export, as its line.
std::string listenLine(int i) {
  return json::serialize(json::object{
             {"listened_at", 1700000000 + i * 200},
             {"track_metadata", json::object{{"artist_name", "Artist " + std::to_string(i % 7)},
                                             {"track_name", "Track " + std::to_string(i)}}}}) +
         "\n";
}

std::string listenLines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += listenLine(i);
  return lines;
}

fs::path temporary(const std::string& name) {
  return fs::temp_directory_path() / (testing::uniqueName("bomb") + name);
}

// Archives built to unpack to far more than they hold. Each is refused with its text, before
// anything of it is unpacked when its directory tells, else as soon as a member gives more
// than it may; nothing is stored.
TEST_F(ImportTest, ZipBombsAreRefusedBeforeTheyAreUnpacked) {
  const std::string zeros = listenLines(1) + std::string(4u << 20, '\0');
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> write;
    std::string error;  // after the file's name
  } cases[] = {
      // 200 entries of the directory, one member's data.
      {"repeated.zip",
       [&](const fs::path& file) {
         ZipBytes zip;
         const Packed data = deflated(zeros);
         const std::uint64_t at = zip.add("listens.jsonl", data);
         for (int i = 0; i < 200; ++i) zip.list(std::to_string(i) + ".jsonl", data, at);
         zip.write(file);
       },
       ": refused: two members of the archive are the same data"},
      {"repeated64.zip",
       [&](const fs::path& file) {
         ZipBytes zip(Records::kZip64);
         const Packed data = deflated(zeros);
         const std::uint64_t at = zip.add("listens.jsonl", data);
         for (int i = 0; i < 2; ++i) zip.list(std::to_string(i) + ".jsonl", data, at);
         zip.write(file);
       },
       ": refused: two members of the archive are the same data"},
      // The second member's header and data lie inside the first member's stored data.
      {"quoted.zip",
       [&](const fs::path& file) {
         ZipBytes zip;
         const Packed inner = deflated(zeros);
         const std::string quoted = zip.localHeader("b.jsonl", inner) + inner.bytes;
         const std::uint64_t outer = zip.add("a.jsonl", stored(quoted));
         zip.list("a.jsonl", stored(quoted), outer);
         zip.list("b.jsonl", inner, outer + zip.localHeader("a.jsonl", stored(quoted)).size());
         zip.write(file);
       },
       ": refused: members of the archive overlap"},
      {"packed.zip",
       [&](const fs::path& file) {
         ZipBytes zip;
         zip.addAndList("listens.jsonl", deflated(zeros));
         zip.write(file);
       },
       "/listens.jsonl: refused: it unpacks to more than 200 times its packed size"},
      // The member claims a small size, and gives more.
      {"lying.zip",
       [&](const fs::path& file) {
         ZipBytes zip;
         Packed data = deflated(zeros);
         data.size = 1000;
         zip.addAndList("listens.jsonl", data);
         zip.write(file);
       },
       "/listens.jsonl: refused: it unpacks to more than 200 times its packed size"},
      {"many.zip",
       [&](const fs::path& file) {
         ZipBytes zip;
         for (int i = 0; i <= 10000; ++i) zip.addAndList(std::to_string(i), stored(""));
         zip.write(file);
       },
       ": refused: the archive holds more than 10000 members"},
      {"directory.zip",
       [&](const fs::path& file) {
         ZipBytes zip;
         const std::string comment(65535, 'c');
         for (int i = 0; i < 257; ++i) {
           const std::string name = std::to_string(i);
           zip.list(name, stored(""), zip.add(name, stored("")), comment);
         }
         zip.write(file);
       },
       ": refused: the archive's directory is larger than 16 MiB"},
      // A second end of the directory in the archive's comment: libzip might read that one.
      {"two-ends.zip",
       [&](const fs::path& file) {
         ZipBytes inner;
         inner.addAndList("listens.jsonl", deflated(listenLines(2)));
         std::string archive = inner.finish();
         const std::string end = archive.substr(archive.size() - 22);
         archive[archive.size() - 2] = static_cast<char>(end.size());
         std::ofstream(file, std::ios::binary) << archive << end;
       },
       ": not a readable zip archive"},
  };
  const std::string user = makeAccount("alice");
  for (const auto& c : cases) {
    const fs::path file = temporary(c.name);
    c.write(file);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(user, Format::kListenBrainz, false, {file}),
              (json::value{{"error", file.filename().string() + c.error}}))
        << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
    fs::remove(file);
  }
  EXPECT_EQ(count("scrobbles"), 0);
}

// The bound on the bytes an import reads holds across its files and members: an import of
// exactly the bound is read and stored, one byte more is refused before anything is stored.
TEST_F(ImportTest, TheFilesOfAnImportUnpackToTheBoundAndNotOneByteMore) {
  constexpr std::uint64_t kBound = 100000;
  const std::string user = makeAccount("alice");
  const std::string first = listenLines(100);
  std::string second;
  for (int i = 100; first.size() + second.size() < kBound - 1000; ++i) second += listenLine(i);
  const int listens = static_cast<int>(std::count(first.begin(), first.end(), '\n') +
                                       std::count(second.begin(), second.end(), '\n'));
  auto importOf = [&](const std::vector<fs::path>& files) {
    ImportOptions options;
    options.userUuid = user;
    options.dryRun = true;
    options.maxUnpackedBytes = kBound;
    auto report = runImport(db(), options, files, nullptr);
    return report ? json::value(reportJson(*report))
                  : json::object{{"error", report.error().message}};
  };
  for (Records records : {Records::kPlain, Records::kZip64}) {
    for (std::uint64_t over : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << (records == Records::kZip64 ? "zip64 " : "") << over);
      // Blank lines fill the second member to the byte.
      const std::string padded =
          second + std::string(kBound + over - first.size() - second.size(), '\n');
      ZipBytes zip(records);
      zip.addAndList("a.jsonl", deflated(first));
      zip.addAndList("b.jsonl", deflated(padded));
      const fs::path file = temporary("two.zip");
      zip.write(file);
      const json::value report = importOf({file});
      if (over == 0) {
        EXPECT_EQ(report.at("new"), listens) << json::serialize(report);
      } else {
        EXPECT_EQ(report, (json::value{{"error", file.filename().string() +
                                                     "/b.jsonl: refused: the import's files "
                                                     "unpack to more than 100000 bytes"}}));
      }
      fs::remove(file);
    }
  }
  // Plain files count as they are, across the files of one import.
  const fs::path a = temporary("a.jsonl");
  const fs::path b = temporary("b.jsonl");
  std::ofstream(a, std::ios::binary) << first;
  std::ofstream(b, std::ios::binary)
      << second << std::string(kBound + 1 - first.size() - second.size(), '\n');
  EXPECT_EQ(importOf({a, b}),
            (json::value{{"error", b.filename().string() +
                                       ": refused: the import's files unpack to more than "
                                       "100000 bytes"}}));
  fs::remove(a);
  fs::remove(b);
}

}  // namespace
}  // namespace tunelark::imports
