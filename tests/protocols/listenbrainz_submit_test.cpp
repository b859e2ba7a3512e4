// The checks of a submit-listens body, with the texts ListenBrainz clients are shown.
#include "protocols/listenbrainz_submit.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace tunelark::protocols {
namespace {

using Clock = std::chrono::system_clock;
constexpr std::int64_t kNow = 1'700'000'000;
const Clock::time_point kNowPoint{std::chrono::seconds(kNow)};

std::string single(const std::string& listen) {
  return R"({"listen_type":"single","payload":[)" + listen + "]}";
}
std::string withInfo(const std::string& info) {
  return single(fmt::format(
      R"({{"listened_at":{},"track_metadata":{{"artist_name":"A","track_name":"T","additional_info":{}}}}})",
      kNow, info));
}

struct Refusal {
  std::string body;
  std::string error;
};

TEST(ListenBrainzSubmitTest, RefusalsCarryListenBrainzTexts) {
  const std::string uuid = "8f3471b5-7e6a-48da-86a9-c1c07a0f47ae";
  const Refusal cases[] = {
      {"", "Cannot parse JSON document: incomplete JSON"},
      {"{]", "Cannot parse JSON document: syntax error"},
      {"{\"listen_type\":", "Cannot parse JSON document: incomplete JSON"},
      {"[]", "Invalid JSON document submitted."},
      {R"({"payload":[]})", "JSON document must contain the key listen_type at the top level."},
      {R"({"listen_type":"many","payload":[]})",
       "JSON document must contain the key listen_type with one of the values single, "
       "playing_now or import."},
      {R"({"listen_type":"single"})",
       "JSON document must contain the key payload at the top level."},
      {R"({"listen_type":"single","payload":{}})",
       "The payload in the JSON document should be a list of listens."},
      {R"({"listen_type":"import","payload":[]})", "JSON document does not contain any listens."},
      {R"({"listen_type":"single","payload":[{},{}]})",
       "JSON document contains more than one listen for listen_type single."},
      {R"({"listen_type":"playing_now","payload":[{"listened_at":1700000000}]})",
       "JSON document should not contain listened_at while submitting playing_now."},
      {single(R"({"track_metadata":{"artist_name":"A","track_name":"T"}})"),
       "JSON document must contain the key listened_at at the top level."},
      {single(R"({"listened_at":"1700000000","track_metadata":{}})"),
       "JSON document must contain an integer value for listened_at."},
      {single(R"({"listened_at":1033430399,"track_metadata":{}})"),
       "Value for key listened_at is too low. listened_at timestamp should be greater than "
       "1033430400 (2002-10-01 00:00:00 UTC)."},
      {single(R"({"listened_at":1700003600,"track_metadata":{}})"),
       "Value for key listened_at is too high. listened_at timestamp should be less than the "
       "current time plus one hour."},
      {single(R"({"listened_at":1700000000,"track_metadata":{},"extra":1})"),
       "JSON document may only contain listened_at and track_metadata top level keys."},
      {single(R"({"listened_at":1700000000})"),
       "JSON document must contain the key track_metadata at the top level."},
      {single(
           R"({"listened_at":1700000000,"track_metadata":{"artist_name":" ","track_name":"T"}})"),
       "JSON document does not contain required track_metadata.artist_name."},
      {single(
           R"({"listened_at":1700000000,"track_metadata":{"artist_name":["A"],"track_name":"T"}})"),
       "track_metadata.artist_name must be a single string."},
      {single(R"({"listened_at":1700000000,"track_metadata":{"artist_name":"A"}})"),
       "JSON document does not contain required track_metadata.track_name."},
      {withInfo(R"({"duration":200,"duration_ms":200000})"),
       "JSON document should not contain both duration and duration_ms."},
      {withInfo(R"({"duration":0})"),
       "Value for duration is invalid, should be a positive integer."},
      {withInfo(R"({"duration_ms":2073600001})"),
       "Value for duration_ms is too large, max permitted value is 2073600000 ms."},
      {withInfo(R"({"recording_mbid":"not-a-uuid"})"),
       "track_metadata.additional_info.recording_mbid must be a valid UUID."},
      {withInfo(R"({"artist_mbids":[")" + uuid + R"(","x"]})"),
       "track_metadata.additional_info.artist_mbids must be a list of valid UUIDs."},
      {withInfo(R"({"tags":"rock"})"), "track_metadata.additional_info.tags must be a list."},
      {withInfo(R"({"tags":[")" + std::string(65, 't') + R"("]})"),
       "JSON document may not contain track_metadata.additional_info.tags longer than 64 "
       "characters."},
      {withInfo(R"({"note":"a\u0000b"})"),
       "JSON document may not contain the NUL character \\u0000."},
      {std::string(kMaxSubmissionBytes + 1, ' '),
       "JSON document is too large. In aggregate, listens may not be larger than 10240000 "
       "characters."},
      {single(R"({"listened_at":1700000000,"track_metadata":{"artist_name":"A","track_name":")" +
              std::string(11000, 'x') + R"("}})"),
       "JSON document is too large. In aggregate, listens may not be larger than 10240 "
       "characters."},
  };
  for (const auto& refusal : cases) {
    auto decoded = decodeSubmission(refusal.body, kNowPoint);
    const auto* error = std::get_if<SubmissionError>(&decoded);
    ASSERT_NE(error, nullptr) << refusal.body.substr(0, 200);
    EXPECT_EQ(error->error, refusal.error) << refusal.body.substr(0, 200);
  }
}

TEST(ListenBrainzSubmitTest, TooManyListens) {
  std::string body = R"({"listen_type":"import","payload":[)";
  for (int i = 0; i <= 1000; ++i) body += std::string(i ? "," : "") + "{}";
  body += "]}";
  auto decoded = decodeSubmission(body, kNowPoint);
  ASSERT_TRUE(std::holds_alternative<SubmissionError>(decoded));
  EXPECT_EQ(std::get<SubmissionError>(decoded).error,
            "Too many listens. You may not submit more than 1000 listens at once.");
}

TEST(ListenBrainzSubmitTest, AcceptedListenKeepsItsIdentifiers) {
  const std::string body = R"({"listen_type":"single","payload":[{"listened_at":1699999000,
    "track_metadata":{"artist_name":" Portishead ","track_name":"Roads","release_name":"",
    "additional_info":{"recording_mbid":"","release_mbid":"8F3471B5-7E6A-48DA-86A9-C1C07A0F47AE",
    "artist_mbids":["", "8f3471b5-7e6a-48da-86a9-c1c07a0f47ae"],"duration":305,
    "artist_names":["Portishead","Beth Gibbons"],
    "spotify_id":"https://open.spotify.com/track/abc123?si=x",
    "submission_client":"navidrome","submission_client_version":"0.52","tags":["trip hop"]}}}]})";
  auto decoded = decodeSubmission(body, kNowPoint);
  const auto* submission = std::get_if<Submission>(&decoded);
  ASSERT_NE(submission, nullptr) << std::get<SubmissionError>(decoded).error;
  ASSERT_EQ(submission->listens.size(), 1u);
  const auto& listen = submission->listens[0];
  EXPECT_EQ(listen.listenedAt, 1699999000);
  EXPECT_EQ(listen.artistName, "Portishead");
  EXPECT_EQ(listen.artistNames, (std::vector<std::string>{"Portishead", "Beth Gibbons"}));
  EXPECT_EQ(listen.artistMbids, (std::vector<std::string>{"8f3471b5-7e6a-48da-86a9-c1c07a0f47ae"}));
  EXPECT_EQ(listen.trackName, "Roads");
  EXPECT_EQ(listen.releaseName, "");
  EXPECT_EQ(listen.recordingMbid, "");
  EXPECT_EQ(listen.releaseMbid, "8F3471B5-7E6A-48DA-86A9-C1C07A0F47AE");
  EXPECT_EQ(listen.durationMs, 305000);
  EXPECT_EQ(listen.spotifyId, "abc123");
  EXPECT_EQ(listen.client, "navidrome 0.52");
  EXPECT_FALSE(listen.trackMetadata.contains("release_name"));
  EXPECT_FALSE(listen.trackMetadata.at("additional_info").as_object().contains("recording_mbid"));
}

TEST(ListenBrainzSubmitTest, PlayingNowAndImport) {
  auto playing = decodeSubmission(
      R"({"listen_type":"playing_now","payload":[{"track_metadata":{"artist_name":"A","track_name":"T"}}]})",
      kNowPoint);
  ASSERT_TRUE(std::holds_alternative<Submission>(playing));
  EXPECT_EQ(std::get<Submission>(playing).type, ListenType::kPlayingNow);
  EXPECT_FALSE(std::get<Submission>(playing).listens[0].listenedAt);

  std::string body = R"({"listen_type":"import","payload":[)";
  for (int i = 0; i < 1000; ++i) {
    body += fmt::format(
        R"({}{{"listened_at":{},"track_metadata":{{"artist_name":"A","track_name":"T{}"}}}})",
        i ? "," : "", kNow - i, i);
  }
  body += "]}";
  auto imported = decodeSubmission(body, kNowPoint);
  ASSERT_TRUE(std::holds_alternative<Submission>(imported));
  EXPECT_EQ(std::get<Submission>(imported).listens.size(), 1000u);
}

// Numbers at and past their limits, including those beyond 64 bits, which JSON carries as
// unsigned integers or doubles: each is refused with the text of the limit it passes, and
// none overflows.
TEST(ListenBrainzSubmitTest, NumbersAtTheirLimits) {
  const std::string tooLow =
      "Value for key listened_at is too low. listened_at timestamp should be greater than "
      "1033430400 (2002-10-01 00:00:00 UTC).";
  const std::string tooHigh =
      "Value for key listened_at is too high. listened_at timestamp should be less than the "
      "current time plus one hour.";
  const std::string notInteger = "JSON document must contain an integer value for listened_at.";
  const std::string durationInvalid =
      "Value for duration is invalid, should be a positive integer.";
  const std::string durationTooLarge =
      "Value for duration is too large, max permitted value is 2073600 seconds.";
  const std::string millisInvalid =
      "Value for duration_ms is invalid, should be a positive integer.";
  const std::string millisTooLarge =
      "Value for duration_ms is too large, max permitted value is 2073600000 ms.";
  auto at = [](const std::string& listenedAt) {
    return single(R"({"listened_at":)" + listenedAt +
                  R"(,"track_metadata":{"artist_name":"A","track_name":"T"}})");
  };
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  } cases[] = {
      {at("0"), tooLow},
      {at("-1"), tooLow},
      {at("-9223372036854775808"), tooLow},
      {at("1033430399"), tooLow},
      {at("1033430400"), ""},
      {at("1700003599"), ""},
      {at("1700003600"), tooHigh},
      {at("2147483648"), tooHigh},
      {at("9223372036854775807"), tooHigh},
      {at("9223372036854775808"), tooHigh},
      {at("18446744073709551615"), tooHigh},
      {at("123456789012345678901234567890"), notInteger},
      {at("1700000000.0"), notInteger},
      {at("1e300"), notInteger},
      {withInfo(R"({"duration":1})"), ""},
      {withInfo(R"({"duration":35.0})"), ""},
      {withInfo(R"({"duration":35.5})"), durationInvalid},
      {withInfo(R"({"duration":0})"), durationInvalid},
      {withInfo(R"({"duration":-1})"), durationInvalid},
      {withInfo(R"({"duration":-9223372036854775808})"), durationInvalid},
      {withInfo(R"({"duration":-1e300})"), durationInvalid},
      {withInfo(R"({"duration":2073600})"), ""},
      {withInfo(R"({"duration":2073601})"), durationTooLarge},
      {withInfo(R"({"duration":2147483648})"), durationTooLarge},
      {withInfo(R"({"duration":9223372036854775807})"), durationTooLarge},
      {withInfo(R"({"duration":9223372036854775808})"), durationTooLarge},
      {withInfo(R"({"duration":123456789012345678901234567890})"), durationTooLarge},
      {withInfo(R"({"duration":1e300})"), durationTooLarge},
      {withInfo(R"({"duration_ms":0})"), millisInvalid},
      {withInfo(R"({"duration_ms":2073600000})"), ""},
      {withInfo(R"({"duration_ms":9223372036854775807})"), millisTooLarge},
      {withInfo(R"({"duration_ms":18446744073709551615})"), millisTooLarge},
      {withInfo(R"({"duration_ms":1e300})"), millisTooLarge},
  };
  for (const auto& c : cases) {
    auto decoded = decodeSubmission(c.body, kNowPoint);
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<Submission>(decoded))
          << c.body << ": " << std::get<SubmissionError>(decoded).error;
    } else {
      const auto* error = std::get_if<SubmissionError>(&decoded);
      ASSERT_NE(error, nullptr) << c.body;
      EXPECT_EQ(error->error, c.error) << c.body;
    }
  }
}

}  // namespace
}  // namespace tunelark::protocols
