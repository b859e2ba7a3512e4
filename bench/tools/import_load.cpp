// Load client of bench/import-protocols. Stores listens twice over: as ListenBrainz `import`
// requests of BENCH_BATCH listens over BENCH_CONNECTIONS kept-alive connections, each
// connection for a listener of its own; then, for the figure beside it, the raw database
// rate of bench/ingest: the catalogue and scrobble statements of each listen in a
// transaction of its own, straight on the database from BENCH_THREADS threads. Prints both
// rates and their ratio. Loopback only.
//
// Usage: import_load SERVICE_PORT. Settings from the environment: BENCH_MYSQL_HOST
// (host:port), BENCH_MYSQL_USER, BENCH_MYSQL_PASS, BENCH_MYSQL_DB; BENCH_LISTENS through the
// protocol (1000000), BENCH_BATCH (1000), BENCH_CONNECTIONS (8), BENCH_DIRECT_LISTENS
// (100000), BENCH_THREADS (25).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/ingest_tokens.h"
#include "base/log.h"
#include "catalogue/artists.h"
#include "catalogue/tracks.h"
#include "ingest/scrobbles.h"
#include "store/database.h"
#include "store/transaction_retry.h"

namespace tunelark::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Both phases describe the same track length: insertTrack takes these seconds as they are, and the
// import JSON sends them as duration_ms, 210 * 1000 = 210000.
constexpr int kTrackSeconds = 210;
// Listens of one listener lie this far apart, so that none is taken for another's repeat.
constexpr std::int64_t kListenSpacing = 240;

// A variable that is set but empty counts as unset and yields the fallback.
std::string setting(const char* name, const std::string& fallback = "") {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// The fallback takes the same path as a given value, through text and atoi. Parsing stops at the
// first character that is no digit, so "12x" is read as 12, while "x" becomes 0 and ends the
// program with status 2.
int numberSetting(const char* name, int fallback) {
  std::string text = setting(name, std::to_string(fallback));
  int value = std::atoi(text.c_str());
  if (value <= 0) fatal(fmt::format("{} must be a positive number, not '{}'", name, text), 2);
  return value;
}

// Owns one blocking socket and the bytes received on it but not yet consumed. It holds no lock, so
// each worker thread makes its own and has one request under way at a time.
class Connection {
 public:
  // A failed socket or connect leaves fd_ at -1 instead of throwing, so callers must check open()
  // before exchange().
  explicit Connection(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    // With these limits a service that stops answering makes send or recv fail after 120 seconds,
    // and the worker reports a lost connection instead of blocking the join in runPhase forever.
    timeval timeout{120, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Turns off Nagle's algorithm, so the short tail of a request isn't held back until earlier
    // data is acknowledged, which would distort the measured rate.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
  }
  ~Connection() { close(); }
  // A copy would hold the same descriptor and close it a second time.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool open() const { return fd_ >= 0; }

  // "<status> <body>", or nothing when the connection failed.
  std::optional<std::string> exchange(const std::string& request) {
    for (size_t sent = 0; sent < request.size();) {
      // send may accept only part of a large batch, hence the loop. MSG_NOSIGNAL turns a write to
      // a closed connection into an error return; otherwise SIGPIPE would end the whole process.
      ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return std::nullopt;
      sent += static_cast<size_t>(n);
    }
    size_t headEnd;
    // The head may arrive in several pieces, and a single read may also bring part or all of the
    // body.
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string head = buffer_.substr(0, headEnd);
    // Header names are case-insensitive, so the search runs on a lowercased copy. Lowercasing
    // keeps the length, so an offset found there is also valid in head.
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    size_t length = 0;
    if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      // 17 is the length of the searched text: two for the line break, fourteen for the name, one
      // for the colon. strtoul skips the space that follows.
      length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }
    // The 4 is the blank line that ends the head. With a head of 100 bytes and a body of 15, this
    // reads until 119 bytes are there.
    while (buffer_.size() < headEnd + 4 + length) {
      if (!fill()) return std::nullopt;
    }
    // In "HTTP/1.1 200 OK" the status code is the three characters from offset 9. A head too short
    // for that is returned whole, so that it shows up in the tally.
    std::string status = head.size() > 12 ? head.substr(9, 3) : head;
    std::string body = buffer_.substr(headEnd + 4, length);
    // Removes just this answer. If it stayed, the next exchange would find the old head again and
    // return the old answer.
    buffer_.erase(0, headEnd + 4 + length);
    return status + " " + body;
  }

 private:
  // A result of 0 means that the peer closed the connection, a negative one an error or a timeout;
  // both end the exchange.
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // May be called twice: after a failed connect the destructor calls it again, and fd_ at -1 makes
  // that a no-op.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  std::string buffer_;
};

std::int64_t storedListens(store::Database& db) {
  auto counted = store::getDbCount(db, "SELECT COUNT(*) FROM `scrobbles`");
  if (!counted) fatal("cannot count scrobbles: " + counted.error().message, 1);
  return *counted;
}

struct PhaseResult {
  std::int64_t stored = 0;
  double seconds = 0;
  double perSecond() const { return seconds > 0 ? stored / seconds : 0; }
};

// Measures by the growth of the scrobbles table, not by the answers, so nothing else may write
// scrobbles during a phase. Each thread gets a copy of the worker and its own index; the workers
// capture by reference, so the copies still share one counter.
template <typename Worker>
PhaseResult runPhase(store::Database& db, int workers, Worker worker) {
  std::int64_t before = storedListens(db);
  auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) threads.emplace_back(worker, w);
  for (auto& thread : threads) thread.join();
  PhaseResult result;
  // The clock is read before the final count, which keeps that query out of the measured time.
  result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  result.stored = storedListens(db) - before;
  return result;
}

class Tally {
 public:
  void add(const std::string& answer) {
    std::lock_guard lock(mutex_);
    // Answers are cut to 200 characters, so long ones that differ only after that are counted
    // together.
    ++counts_[answer.substr(0, 200)];
  }
  void print(const char* phase) {
    std::lock_guard lock(mutex_);
    for (const auto& [answer, n] : counts_)
      printLine(fmt::format("  {}: {} x {}", phase, n, answer));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> counts_;
};

// Listen i of a phase: a track of its own on one of a few albums by one of a few artists.
struct Listen {
  std::string artist, album, track;
};
// Listen 7345 is track 7345 on album 7345 by artist 2345; listen 17345 shares that album and
// artist. The album count is a multiple of the artist count, so an album number goes with one
// artist only. The label keeps the names of the two phases apart.
Listen listenOf(const char* label, int i) {
  const int artists = 5000;
  return Listen{fmt::format("{} Artist {}", label, i % artists),
                fmt::format("{} Album {}", label, i % (2 * artists)),
                fmt::format("{} Track {}", label, i)};
}

int run(int argc, char** argv) {
  if (argc != 2) fatal("usage: import_load SERVICE_PORT", 2);
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int listens = numberSetting("BENCH_LISTENS", 1'000'000);
  const int batch = std::min(numberSetting("BENCH_BATCH", 1000), 1000);
  const int connections = numberSetting("BENCH_CONNECTIONS", 8);
  const int directListens = numberSetting("BENCH_DIRECT_LISTENS", 100'000);
  const int threads = numberSetting("BENCH_THREADS", 25);

  store::DatabaseOptions options;
  if (auto parsed = store::parseHostAndPort(setting("BENCH_MYSQL_HOST"), options); !parsed) {
    fatal(parsed.error().message, 2);
  }
  options.user = setting("BENCH_MYSQL_USER");
  options.password = setting("BENCH_MYSQL_PASS");
  options.database = setting("BENCH_MYSQL_DB");
  options.maxOpen = static_cast<size_t>(threads) + 1;
  options.maxIdle = options.maxOpen;
  auto opened = store::Database::open(options);
  if (!opened) fatal("cannot reach the database: " + opened.error().message, 1);
  store::Database& db = **opened;

  std::vector<std::pair<std::string, std::string>> accounts;  // uuid, token
  // Enough accounts for the larger phase, since one indexes them by connection and the other by i
  // % threads: 8 connections and 25 threads make 25 accounts.
  for (int u = 0; u < std::max(connections, threads); ++u) {
    std::string token = accounts::generateToken(32);
    std::string name = fmt::format("import-listener-{}", u);
    auto inserted = db.query(
        "INSERT INTO `users` (`uuid`, `username`, `password`, `token`) VALUES "
        "(UUID_TO_BIN(UUID(), true), ?, '', ?)",
        {name, token});
    if (!inserted) fatal("cannot create a user: " + inserted.error().message, 1);
    // The server generates the uuid inside the INSERT, so it has to be read back by name. The swap
    // flag must be true in both statements, or the text would come out with its time parts
    // rearranged.
    auto read =
        db.query("SELECT BIN_TO_UUID(`uuid`, true) FROM `users` WHERE `username` = ?", {name});
    if (!read || read->rows.empty()) fatal("cannot read a new user back", 1);
    accounts.emplace_back(read->rows[0].text(0), token);
  }

  // Puts all listens in the past: the last one lies a day and 240 seconds before now. With a
  // million listens the first is about 7.6 years back. The 64-bit product matters because an int
  // would overflow from about 8.9 million listens.
  const std::int64_t start = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() -
                             std::int64_t{listens} * kListenSpacing - 86400;
  // Rounds up, so 2500 listens in batches of 1000 make 3 requests, the last with 500.
  const int requests = (listens + batch - 1) / batch;
  std::atomic<int> nextRequest{0};
  Tally protocolAnswers;
  // Each worker keeps one account and one connection for the whole phase. If the connection is
  // lost the worker ends and its current request is not sent again; the remaining workers take the
  // rest.
  PhaseResult protocol = runPhase(db, connections, [&](int worker) {
    const auto& [uuid, token] = accounts[worker];
    Connection connection(port);
    if (!connection.open()) {
      protocolAnswers.add("cannot connect");
      return;
    }
    std::string body;
    for (int r; (r = nextRequest++) < requests;) {
      body = R"({"listen_type":"import","payload":[)";
      // The second condition ends the last batch early: with 2500 listens, r = 2 stops at k = 500.
      for (int k = 0; k < batch && r * batch + k < listens; ++k) {
        int i = r * batch + k;
        Listen l = listenOf("Import", i);
        body += fmt::format(
            R"({}{{"listened_at":{},"track_metadata":{{"artist_name":"{}","track_name":"{}",)"
            R"("release_name":"{}","additional_info":{{"duration_ms":{},)"
            R"("submission_client":"import_load"}}}}}})",
            k ? "," : "", start + std::int64_t{i} * kListenSpacing, l.artist, l.track, l.album,
            kTrackSeconds * 1000);
      }
      body += "]}";
      // HTTP/1.1 keeps a connection open by default, which this loop relies on to send its next
      // request.
      std::string request = fmt::format(
          "POST /apis/listenbrainz/1/submit-listens HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          "Authorization: Token {}\r\nContent-Length: {}\r\n\r\n{}",
          token, body.size(), body);
      auto answer = connection.exchange(request);
      if (!answer) {
        protocolAnswers.add("connection lost");
        return;
      }
      if (*answer != R"(200 {"status":"ok"})") protocolAnswers.add(*answer);
    }
  });

  // The explicit length is needed because the literal starts with a zero byte; without it the
  // string would be empty.
  const std::string loopback("\0\0\0\0\0\0\0\0\0\0\xff\xff\x7f\0\0\1", 16);
  std::atomic<int> next{0};
  Tally directAnswers;
  PhaseResult direct = runPhase(db, threads, [&](int) {
    for (int i; (i = next++) < directListens;) {
      Listen l = listenOf("Direct", i);
      const std::string& user = accounts[i % threads].first;
      // The lambda may run more than once for a listen, so it must change nothing outside tx. The
      // order is fixed, as each insert needs the UUID returned by the one before.
      auto outcome = store::withTransactionRetry(db, [&](store::Transaction& tx) -> Status {
        auto artist = catalogue::insertArtist(l.artist, "", "", "", tx);
        if (!artist) return artist.error();
        std::string artists[] = {artist->UUID};
        auto album = catalogue::insertAlbum(l.album, "", "", artists, "", tx);
        if (!album) return album.error();
        auto track =
            catalogue::insertTrack(l.track, kTrackSeconds, "", "", album->UUID, artists, tx);
        if (!track) return track.error();
        return ingest::insertScrobble(tx, user, track->UUID, ingest::kSourceJellyfin,
                                      std::chrono::system_clock::now(), loopback);
      });
      if (!outcome.ok()) directAnswers.add(outcome.status.error().message);
    }
  });

  printLine(fmt::format("{} listens as imports of {} over {} connections; {} directly; {} cores",
                        listens, batch, connections, directListens,
                        std::thread::hardware_concurrency()));
  auto row = [](const std::string& way, const PhaseResult& r) {
    printLine(
        fmt::format("{:<46} {:>8} {:>8.2f} {:>10.0f}", way, r.stored, r.seconds, r.perSecond()));
  };
  printLine(fmt::format("{:<46} {:>8} {:>8} {:>10}", "", "stored", "seconds", "listens/s"));
  row(fmt::format("ListenBrainz import, {} connections", connections), protocol);
  row(fmt::format("database directly, {} threads", threads), direct);
  printLine(fmt::format("import / database: {:.2f}",
                        direct.perSecond() > 0 ? protocol.perSecond() / direct.perSecond() : 0));
  protocolAnswers.print("import");
  directAnswers.print("direct");
  // Success depends on exact row counts alone; tallied answers do not change the exit status.
  return protocol.stored == listens && direct.stored == directListens ? 0 : 1;
}

}  // namespace
}  // namespace tunelark::bench

int main(int argc, char** argv) { return tunelark::bench::run(argc, argv); }
