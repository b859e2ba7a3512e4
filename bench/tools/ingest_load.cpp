// Load client of bench/ingest. Stores Jellyfin listens, each of a track never seen before,
// twice over: first through the service's webhook over many short connections, then by
// running the statements of the same listens (catalogue matches and inserts, the scrobble
// row, one transaction each) straight on the service's database from a pool of threads.
// Prints the stored listens per second of both and their ratio. Loopback only. With
// BENCH_MODE=kill-storm it instead ingests while killing the database user's sessions, and
// checks that no acknowledged listen is missing and none is stored twice (runKillStorm); with
// BENCH_MODE=direct it runs the database's phase alone.
//
// Usage: ingest_load SERVICE_PORT. Settings come from the environment: BENCH_MYSQL_HOST
// (host:port), BENCH_MYSQL_USER, BENCH_MYSQL_PASS, BENCH_MYSQL_DB; BENCH_USERS (50),
// BENCH_EVENTS each way (20000), BENCH_CONNECTIONS in flight (64), BENCH_PER_CONNECTION
// requests before a connection is replaced (10, the light limiter's burst), BENCH_THREADS of
// the direct phase (25, the service's own pool size).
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

constexpr int kTrackSeconds = 210;

std::string setting(const char* name, const std::string& fallback = "") {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

int numberSetting(const char* name, int fallback) {
  std::string text = setting(name, std::to_string(fallback));
  int value = std::atoi(text.c_str());
  if (value <= 0) fatal(fmt::format("{} must be a positive number, not '{}'", name, text), 2);
  return value;
}

struct Account {
  std::string uuid;
  std::string token;
};

// One listen of the phase `phase` (0, 1; 2 for the kill storm): a track of its own, on one of a few
// albums by one of a few artists, so that most listens match an artist and an album and create a
// track.
struct Listen {
  std::string artist, album, track;
  std::string artistMbid, albumMbid, trackMbid;
};

Listen listenOf(int phase, int i, int events) {
  const int artists = std::max(1, events / 20);
  const int albums = artists * 2;  // album b belongs to artist b % artists
  const int a = i % artists;
  const int b = i % albums;
  const char* label = phase == 0 ? "Webhook" : phase == 1 ? "Direct" : "Storm";
  auto mbid = [&](int kind, int n) {
    return fmt::format("{:08x}-0000-4000-{:04x}-{:012x}", kind, phase, n);
  };
  return Listen{fmt::format("{} Artist {}", label, a),
                fmt::format("{} Album {}", label, b),
                fmt::format("{} Track {}", label, i),
                mbid(1, a),
                mbid(2, b),
                mbid(3, i)};
}

std::string jellyfinBody(const Listen& l, const Account& account) {
  // The names and ids above need no JSON escaping.
  return fmt::format(
      R"({{"NotificationType":"PlaybackStart","ServerId":"4f1c9e0b7d2a4c3e9b8a6f5e4d3c2b1a",)"
      R"("ServerName":"bench","UserId":"{}","Username":"bench","ItemType":"Audio",)"
      R"("Name":"{}","Artist":"{}","Album":"{}","Year":1997,"RunTime":"00:03:30",)"
      R"("RunTimeTicks":2100000000,"IsPaused":false,"IsAutomated":false,)"
      R"("Provider_musicbrainztrack":"{}","Provider_musicbrainzalbum":"{}",)"
      R"("Provider_musicbrainzartist":"{}"}})",
      account.uuid, l.track, l.artist, l.album, l.trackMbid, l.albumMbid, l.artistMbid);
}

// Answers other than success, by text, for the report.
class Tally {
 public:
  void add(const std::string& answer) {
    std::lock_guard lock(mutex_);
    ++counts_[answer];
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

// A blocking HTTP/1.1 connection to the service on loopback.
class Connection {
 public:
  explicit Connection(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool open() const { return fd_ >= 0; }

  // Sends one request and reads its answer: "<status> <body>", or nothing when the
  // connection failed. `closing` is set when the service will not take another request.
  std::optional<std::string> exchange(const std::string& request, bool& closing) {
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return std::nullopt;
      sent += static_cast<size_t>(n);
    }
    size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string head = buffer_.substr(0, headEnd);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    size_t length = 0;
    if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }
    closing = lower.find("\r\nconnection: close") != std::string::npos;
    while (buffer_.size() < headEnd + 4 + length) {
      if (!fill()) return std::nullopt;
    }
    std::string status = head.size() > 12 ? head.substr(9, 3) : head;
    std::string body = buffer_.substr(headEnd + 4, length);
    buffer_.erase(0, headEnd + 4 + length);
    return status + " " + body;
  }

 private:
  bool fill() {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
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

// The server's counters since it started, from anyone: sessions accepted, and commands
// answered (each one round trip: statements, prepares, executions of prepared statements,
// transaction commands, pings).
struct ServerCounters {
  std::int64_t sessions = 0;
  std::int64_t commands = 0;
};

ServerCounters serverCounters(store::Database& db) {
  auto status = db.query(
      "SHOW GLOBAL STATUS WHERE `Variable_name` IN ('Connections', 'Questions', "
      "'Com_stmt_prepare', 'Com_ping')");
  if (!status || status->rows.empty()) fatal("cannot read the server's counters", 1);
  ServerCounters counters;
  for (const auto& row : status->rows) {
    std::int64_t value = std::stoll(row.text(1));
    if (row.text(0) == "Connections") {
      counters.sessions = value;
    } else {
      counters.commands += value;
    }
  }
  return counters;
}

struct PhaseResult {
  std::int64_t stored = 0;
  std::int64_t sessions = 0;  // database sessions opened meanwhile
  std::int64_t commands = 0;  // database round trips meanwhile
  double seconds = 0;
  double perSecond() const { return seconds > 0 ? stored / seconds : 0; }
  double commandsPerListen() const { return stored > 0 ? double(commands) / stored : 0; }
};

// Runs `workers` threads of `worker` (which store listens until none is left) and counts the
// rows they added.
template <typename Worker>
PhaseResult runPhase(store::Database& db, int workers, Worker worker) {
  std::int64_t before = storedListens(db);
  ServerCounters countersBefore = serverCounters(db);
  auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) threads.emplace_back(worker);
  for (auto& thread : threads) thread.join();
  PhaseResult result;
  result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  ServerCounters countersAfter = serverCounters(db);
  result.sessions = countersAfter.sessions - countersBefore.sessions;
  result.commands = countersAfter.commands - countersBefore.commands;
  result.stored = storedListens(db) - before;
  return result;
}

// Sends one Jellyfin event on a new connection; the answer, or nothing when the connection
// failed.
std::optional<std::string> postOnce(unsigned short port, const Account& account,
                                    const std::string& body) {
  Connection connection(port);
  if (!connection.open()) return std::nullopt;
  std::string request = fmt::format(
      "POST /api/v1/ingress/jellyfin?key={} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n\r\n{}",
      account.token, body.size(), body);
  bool closing = false;
  return connection.exchange(request, closing);
}

// Kill storm: steady webhook ingest while every other session of the database user is killed
// every BENCH_KILL_EVERY_MS. Each listen is sent until it is acknowledged, as a client that
// resends on error would (up to BENCH_SENDS times). Then counts the acknowledged listens that
// are stored (must be all) and the listens stored more than once (must be none).
int runKillStorm(unsigned short port, store::Database& db, const std::vector<Account>& accounts,
                 int events, int connections) {
  const int killEveryMs = numberSetting("BENCH_KILL_EVERY_MS", 5);
  const int sends = numberSetting("BENCH_SENDS", 20);
  const int users = static_cast<int>(accounts.size());

  std::atomic<bool> storming{true};
  std::atomic<std::int64_t> kills{0};
  std::thread killer([&] {
    // One session of its own, which it never kills; the service runs as the same user, and
    // a user may always kill its own sessions.
    auto session = db.session();
    if (!session) fatal("cannot open the killer's session: " + session.error().message, 1);
    while (storming) {
      auto victims = session->query(
          "SELECT `ID` FROM information_schema.`PROCESSLIST` WHERE `USER` = "
          "SUBSTRING_INDEX(USER(), '@', 1) AND `ID` <> CONNECTION_ID()");
      if (!victims) fatal("the killer lost its session: " + victims.error().message, 1);
      for (const auto& row : victims->rows) {
        // A session that ended meanwhile is not an error worth stopping for.
        if (session->query("KILL CONNECTION " + row.text(0)).ok()) ++kills;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(killEveryMs));
    }
  });

  std::vector<char> acknowledged(static_cast<size_t>(events), 0);
  Tally answers;
  std::atomic<int> next{0};
  auto started = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&] {
      for (int i; (i = next++) < events;) {
        const Account& account = accounts[i % users];
        std::string body = jellyfinBody(listenOf(2, i, events), account);
        for (int attempt = 0; attempt < sends; ++attempt) {
          auto answer = postOnce(port, account, body);
          if (answer && *answer == R"(200 {"message":"success"})") {
            acknowledged[static_cast<size_t>(i)] = 1;
            break;
          }
          answers.add(answer ? *answer : "connection lost");
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  storming = false;
  killer.join();

  // Every listen has a track of its own, so rows per track name are rows per listen.
  auto stored = db.query(
      "SELECT t.`name`, COUNT(*) FROM `scrobbles` s JOIN `tracks` t ON t.`uuid` = s.`track` "
      "WHERE t.`name` LIKE 'Storm Track %' GROUP BY t.`name`");
  if (!stored) fatal("cannot count the stored listens: " + stored.error().message, 1);
  std::map<std::string, std::int64_t> rows;
  for (const auto& row : stored->rows) rows[row.text(0)] = std::stoll(row.text(1));
  std::int64_t acked = 0, ackedPresent = 0, twice = 0, storedUnacked = 0;
  for (int i = 0; i < events; ++i) {
    auto found = rows.find(listenOf(2, i, events).track);
    std::int64_t n = found == rows.end() ? 0 : found->second;
    if (acknowledged[static_cast<size_t>(i)]) {
      ++acked;
      if (n > 0) ++ackedPresent;
    } else if (n > 0) {
      ++storedUnacked;
    }
    if (n > 1) ++twice;
  }
  printLine(fmt::format("kill storm: {} listens, {} users, {} clients, sessions killed every {} ms",
                        events, users, connections, killEveryMs));
  printLine(fmt::format("  {:.1f} s, {} sessions killed", seconds, kills.load()));
  printLine(fmt::format("  acknowledged {} of {}; acknowledged and stored {} (must be {})", acked,
                        events, ackedPresent, acked));
  printLine(fmt::format("  stored twice or more {} (must be 0); stored, never acknowledged {}",
                        twice, storedUnacked));
  answers.print("answers other than success");
  return ackedPresent == acked && twice == 0 ? 0 : 1;
}

int run(int argc, char** argv) {
  if (argc != 2) fatal("usage: ingest_load SERVICE_PORT", 2);
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int users = numberSetting("BENCH_USERS", 50);
  const int events = numberSetting("BENCH_EVENTS", 20000);
  const int connections = numberSetting("BENCH_CONNECTIONS", 64);
  const int perConnection = numberSetting("BENCH_PER_CONNECTION", 10);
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

  std::vector<Account> accounts;
  for (int u = 0; u < users; ++u) {
    Account account{"", accounts::generateToken(32)};
    std::string name = fmt::format("bench-listener-{}", u);
    auto inserted = db.query(
        "INSERT INTO `users` (`uuid`, `username`, `password`, `token`) VALUES "
        "(UUID_TO_BIN(UUID(), true), ?, '', ?)",
        {name, account.token});
    if (!inserted) fatal("cannot create a user: " + inserted.error().message, 1);
    auto read =
        db.query("SELECT BIN_TO_UUID(`uuid`, true) FROM `users` WHERE `username` = ?", {name});
    if (!read || read->rows.empty()) fatal("cannot read a new user back", 1);
    account.uuid = read->rows[0].text(0);
    accounts.push_back(std::move(account));
  }

  if (setting("BENCH_MODE") == "kill-storm") {
    return runKillStorm(port, db, accounts, events, connections);
  }

  // Through the webhook: each connection carries at most `perConnection` requests (within the
  // limiter's burst for one connection) and is then replaced by a new one.
  Tally webhookAnswers;
  auto webhookPhase = [&](int first, int last) {
    std::atomic<int> next{first};
    return runPhase(db, connections, [&] {
      for (bool more = true; more;) {
        Connection connection(port);
        if (!connection.open()) {
          webhookAnswers.add("cannot connect");
          return;
        }
        for (int k = 0; k < perConnection; ++k) {
          int i = next++;
          if (i >= last) {
            more = false;
            break;
          }
          const Account& account = accounts[i % users];
          std::string body = jellyfinBody(listenOf(0, i, events), account);
          std::string request = fmt::format(
              "POST /api/v1/ingress/jellyfin?key={} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n\r\n{}",
              account.token, body.size(), body);
          bool closing = false;
          auto answer = connection.exchange(request, closing);
          if (!answer) {
            webhookAnswers.add("connection lost");
            break;
          }
          if (*answer != R"(200 {"message":"success"})") webhookAnswers.add(*answer);
          if (closing) break;
        }
      }
    });
  };

  // Straight on the database: the statements of the same kind of listen, with the same
  // repeat-on-conflict transactions.
  const std::string loopback("\0\0\0\0\0\0\0\0\0\0\xff\xff\x7f\0\0\1", 16);
  Tally directAnswers;
  auto directPhase = [&](int first, int last) {
    std::atomic<int> next{first};
    return runPhase(db, threads, [&] {
      for (int i; (i = next++) < last;) {
        Listen l = listenOf(1, i, events);
        const std::string& user = accounts[i % users].uuid;
        auto outcome = store::withTransactionRetry(db, [&](store::Transaction& tx) -> Status {
          auto artist = catalogue::insertArtist(l.artist, l.artistMbid, "", "", tx);
          if (!artist) return artist.error();
          std::string artists[] = {artist->UUID};
          auto album = catalogue::insertAlbum(l.album, l.albumMbid, "", artists, "", tx);
          if (!album) return album.error();
          auto track = catalogue::insertTrack(l.track, kTrackSeconds, l.trackMbid, "", album->UUID,
                                              artists, tx);
          if (!track) return track.error();
          return ingest::insertScrobble(tx, user, track->UUID, ingest::kSourceJellyfin,
                                        std::chrono::system_clock::now(), loopback);
        });
        if (!outcome.ok()) directAnswers.add(outcome.status.error().message);
      }
    });
  };

  // BENCH_MODE=direct: only the database's own rate, for a script that compares another way
  // of storing listens with it (bench/import). The port is not used.
  if (setting("BENCH_MODE") == "direct") {
    PhaseResult alone = directPhase(0, events);
    printLine(fmt::format("database directly, {} threads: {} stored in {:.2f} s, {:.0f} listens/s",
                          threads, alone.stored, alone.seconds, alone.perSecond()));
    directAnswers.print("direct");
    return alone.stored == events ? 0 : 1;
  }

  // Each way runs twice on half the listens, in the order webhook, direct, direct, webhook,
  // so that neither gains from running on the smaller tables or the quieter server.
  PhaseResult webhook, direct;
  auto add = [](PhaseResult& total, const PhaseResult& part) {
    total.stored += part.stored;
    total.sessions += part.sessions;
    total.commands += part.commands;
    total.seconds += part.seconds;
  };
  const int half = events / 2;
  add(webhook, webhookPhase(0, half));
  add(direct, directPhase(0, half));
  add(direct, directPhase(half, events));
  add(webhook, webhookPhase(half, events));

  printLine(fmt::format("{} listens each way, {} users", events, users));
  auto row = [](const std::string& way, const PhaseResult& r) {
    printLine(fmt::format("{:<46} {:>8} {:>8.2f} {:>10.0f} {:>13} {:>14.2f}", way, r.stored,
                          r.seconds, r.perSecond(), r.sessions, r.commandsPerListen()));
  };
  printLine(fmt::format("{:<46} {:>8} {:>8} {:>10} {:>13} {:>14}", "", "stored", "seconds",
                        "listens/s", "db sessions", "db trips each"));
  row(fmt::format("webhook, {} connections of {} requests", connections, perConnection), webhook);
  row(fmt::format("database directly, {} threads", threads), direct);
  printLine(fmt::format("webhook / database: {:.2f}",
                        direct.perSecond() > 0 ? webhook.perSecond() / direct.perSecond() : 0));
  webhookAnswers.print("webhook");
  directAnswers.print("direct");
  return webhook.stored == events && direct.stored == events ? 0 : 1;
}

}  // namespace
}  // namespace tunelark::bench

int main(int argc, char** argv) { return tunelark::bench::run(argc, argv); }
