// The export, and its round trip into another account on another server.
#include <fstream>

#include "imports/import_fixture.h"

namespace tunelark::imports {
namespace {

namespace json = boost::json;

TEST_F(ImportTest, AnExportImportedOnAnotherServerGivesTheSameHistory) {
  const std::string alice = makeAccount("alice");
  run(alice, Format::kListenBrainz, false, {fixture("listens.jsonl")});
  run(alice, Format::kSpotify, false, {fixture("Streaming_History_Audio_2023.json")});
  const std::string text = exported(db(), alice);
  ASSERT_FALSE(text.empty());

  const auto file =
      std::filesystem::temp_directory_path() / (testing::uniqueName("export") + ".jsonl");
  std::ofstream(file) << text;
  EXPECT_EQ(sniffFormat(file).value(), Format::kTunelark);

  testing::TestDatabase other;
  const std::string bob = makeAccount(other.db(), "bob");
  const json::value report = run(other.db(), bob, Format::kTunelark, false, {file});
  EXPECT_EQ(report.at("new"), 16) << json::serialize(report);
  EXPECT_EQ(report.at("skipped").at("count"), 0);
  // Times to the microsecond, names, ids, album artists and sources: the same lines.
  EXPECT_EQ(exported(other.db(), bob), text);

  // And into another account of the first server, where every name is known.
  const std::string carol = makeAccount("carol");
  const json::value again = run(carol, Format::kTunelark, false, {file});
  EXPECT_EQ(again.at("new"), 16);
  EXPECT_EQ(again.at("new_artists").at("count"), 0);
  EXPECT_EQ(again.at("new_tracks").at("count"), 0);
  EXPECT_EQ(exported(db(), carol), text);
  std::filesystem::remove(file);
}

TEST_F(ImportTest, TheExportLineIsAListenBrainzListen) {
  const std::string alice = makeAccount("alice");
  run(alice, Format::kListenBrainz, false, {fixture("listens.jsonl")});
  const std::string text = exported(db(), alice);
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_EQ(json::parse(first), json::parse(R"j({"listened_at":1700000000,
      "track_metadata":{"artist_name":"Portishead","track_name":"Roads","release_name":"Dummy",
        "additional_info":{"artist_names":["Portishead"],
          "artist_mbids":["8f6bd1e4-fbe1-4f50-aa9b-94c450ec0f11"],
          "release_mbid":"76df3287-6cda-33eb-8e9a-044b5e15ffdd",
          "recording_mbid":"0d2e4de5-a2a5-4d0f-b1c0-b4a8b1d3c3f1","duration_ms":305000,
          "source":"listenbrainz","submission_client":"tunelark"}},
      "tunelark":{"listened_at":"2023-11-14T22:13:20.000000Z","source":"listenbrainz",
        "artists":[{"name":"Portishead","mbid":"8f6bd1e4-fbe1-4f50-aa9b-94c450ec0f11",
                    "spotify_id":"","img":""}],
        "album":{"name":"Dummy","mbid":"76df3287-6cda-33eb-8e9a-044b5e15ffdd","spotify_id":"",
                 "img":"","artists":[{"name":"Portishead",
                 "mbid":"8f6bd1e4-fbe1-4f50-aa9b-94c450ec0f11","spotify_id":"","img":""}]},
        "track":{"name":"Roads","mbid":"0d2e4de5-a2a5-4d0f-b1c0-b4a8b1d3c3f1","spotify_id":"",
                 "duration":305}}})j"));
  // Oldest first, one listen a line, each ended by "\n".
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
  EXPECT_EQ(text.back(), '\n');

  // The same lines read as a ListenBrainz export store the same listens for another user.
  const auto file =
      std::filesystem::temp_directory_path() / (testing::uniqueName("export") + ".jsonl");
  std::ofstream(file) << text;
  const std::string bob = makeAccount("bob");
  const json::value report = run(bob, Format::kListenBrainz, false, {file});
  EXPECT_EQ(report.at("new"), 11) << json::serialize(report);
  EXPECT_EQ(report.at("new_tracks").at("count"), 0);
  std::filesystem::remove(file);
}

TEST_F(ImportTest, AnExportStopsWhenTheReaderIsGoneAndWritesPagesInChunks) {
  const std::string alice = makeAccount("alice");
  const auto file =
      std::filesystem::temp_directory_path() / (testing::uniqueName("many") + ".jsonl");
  {
    std::ofstream out(file);
    // More than one page of the export, with listens of one second across the pages' ends:
    // the pages go on by uuid.
    for (int i = 0; i < 2500; ++i) {
      const int second = i % 1000 >= 995 ? i - i % 1000 + 995 : i;
      out << json::serialize(json::object{
                 {"listened_at", 1700000000 + second * 20},
                 {"track_metadata", json::object{{"artist_name", "Artist"},
                                                 {"track_name", "Track " + std::to_string(i)}}}})
          << "\n";
    }
  }
  const json::value report = run(alice, Format::kListenBrainz, false, {file});
  ASSERT_EQ(report.at("new"), 2500) << json::serialize(report);
  size_t chunks = 0;
  size_t lines = 0;
  size_t largest = 0;
  Status done = exportHistory(db(), alice, [&](std::string_view chunk) {
    ++chunks;
    largest = std::max(largest, chunk.size());
    lines += static_cast<size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    EXPECT_EQ(chunk.back(), '\n');
    return true;
  });
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(lines, 2500u);
  EXPECT_LE(largest, 64u * 1024);
  EXPECT_GT(chunks, 1u);

  size_t calls = 0;
  Status stopped = exportHistory(db(), alice, [&](std::string_view) { return ++calls < 2; });
  EXPECT_TRUE(stopped.ok());
  EXPECT_EQ(calls, 2u);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace tunelark::imports
