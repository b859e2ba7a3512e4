"""Steady load on the service: clients that each send distinct listens through the Jellyfin
and MultiScrobbler webhooks, one request per connection, sending a listen again until it is
answered "success" (as a media server or relay would), and clients that read. Every request's
outcome and time is recorded, for the checks made after a fault."""

import datetime
import json
import socket
import statistics
import threading
import time

SUCCESS = b'{"message":"success"}'
# How many listens one ingest client keeps waiting to be sent again before it takes no new one.
MAX_DEFERRED = 8

# Outcomes of one request.
ANSWERED = "answered"  # a whole HTTP answer came back
REFUSED = "refused"  # the connection could not be made
DROPPED = "dropped"  # connected, but the connection ended before a whole answer
TIMED_OUT = "timed out"


class Answer:
    __slots__ = ("outcome", "status", "body", "started", "connected", "ended")

    def __init__(self, outcome, status=0, body=b"", started=0.0, connected=None, ended=0.0):
        self.outcome, self.status, self.body = outcome, status, body
        self.started, self.connected, self.ended = started, connected, ended

    @property
    def success(self):
        return self.outcome == ANSWERED and self.status == 200 and self.body == SUCCESS

    @property
    def seconds(self):
        return self.ended - self.started

    def describe(self):
        if self.outcome != ANSWERED:
            return self.outcome
        return f"{self.status} {self.body[:120].decode(errors='replace')}"


def request(port, method, path, body=b"", headers=None, timeout=30.0):
    """One request on a connection of its own ("Connection: close"); never raises."""
    started = time.monotonic()
    connected = None
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    except socket.timeout:
        return Answer(TIMED_OUT, started=started, ended=time.monotonic())
    except OSError:
        return Answer(REFUSED, started=started, ended=time.monotonic())
    connected = time.monotonic()
    try:
        lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1", "Connection: close"]
        for name, value in (headers or {}).items():
            lines.append(f"{name}: {value}")
        if body or method in ("POST", "PATCH", "PUT"):
            lines.append("Content-Type: application/json")
            lines.append(f"Content-Length: {len(body)}")
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        received = bytearray()
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            received += chunk
        return _parse(bytes(received), started, connected)
    except socket.timeout:
        return Answer(TIMED_OUT, started=started, connected=connected, ended=time.monotonic())
    except OSError:
        return Answer(DROPPED, started=started, connected=connected, ended=time.monotonic())
    finally:
        sock.close()


def _parse(received, started, connected):
    ended = time.monotonic()
    head_end = received.find(b"\r\n\r\n")
    if head_end < 0 or not received.startswith(b"HTTP/1."):
        return Answer(DROPPED, started=started, connected=connected, ended=ended)
    head = received[:head_end].decode("latin-1")
    body = received[head_end + 4:]
    length = None
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    if length is not None:
        if len(body) < length:
            return Answer(DROPPED, started=started, connected=connected, ended=ended)
        body = body[:length]
    return Answer(ANSWERED, int(head[9:12]), body, started, connected, ended)


class Listen:
    """Listen `index` of a scenario: a track of its own, so rows per track name are rows per
    listen; even listens go through Jellyfin, odd ones through MultiScrobbler."""

    def __init__(self, tag, index, account):
        self.tag, self.index, self.account = tag, index, account
        self.track = f"Fault {tag} Track {index}"
        self.artist = f"Fault {tag} Artist {index % 17}"
        self.album = f"Fault {tag} Album {index % 29}"
        self.played = datetime.datetime.now(datetime.timezone.utc).strftime(
            "%Y-%m-%dT%H:%M:%S.%fZ")

    def path_and_body(self):
        if self.index % 2 == 0:
            body = {
                "NotificationType": "PlaybackStart", "ServerId": "faultsuite0000000000000000000001",
                "ServerName": "faults", "UserId": self.account.uuid, "Username": "faults",
                "ItemType": "Audio", "Name": self.track, "Artist": self.artist,
                "Album": self.album, "Year": 1997, "RunTime": "00:03:30",
                "RunTimeTicks": 2100000000, "IsPaused": False, "IsAutomated": False,
            }
            path = f"/api/v1/ingress/jellyfin?key={self.account.token}"
        else:
            body = {"track": self.track, "album": self.album, "artists": [self.artist],
                    "playDate": self.played, "duration": 210}
            path = f"/api/v1/ingress/multiscrobbler?key={self.account.token}"
        return path, json.dumps(body).encode()


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


class Load:
    """`ingest_clients` threads sending listens of `tag` and `read_clients` threads reading
    `read_paths`, from start() until stop(). A listen not yet acknowledged at stop() is resent
    for at most `settle` more seconds."""

    def __init__(self, port_of, accounts, tag, ingest_clients=12, read_clients=3,
                 read_paths=("/api/v1/serverinfo",), settle=40.0):
        self.port_of = port_of  # a function: the service's port may change across restarts
        self.accounts, self.tag = accounts, tag
        self.ingest_clients, self.read_clients = ingest_clients, read_clients
        self.read_paths, self.settle = list(read_paths), settle
        self.lock = threading.Lock()
        self.next_index = 0
        self.listens = []  # Listen, by index
        self.acknowledged = set()  # indexes answered "success"
        self.answers = []  # every ingest Answer
        self.reads = []  # every read Answer
        self.stopping = threading.Event()
        self.give_up_at = None
        self.threads = []

    def start(self):
        for _ in range(self.ingest_clients):
            self.threads.append(threading.Thread(target=self._ingest, daemon=True))
        for n in range(self.read_clients):
            self.threads.append(threading.Thread(target=self._read, args=(n,), daemon=True))
        for thread in self.threads:
            thread.start()

    def stop(self):
        self.give_up_at = time.monotonic() + self.settle
        self.stopping.set()
        for thread in self.threads:
            thread.join()

    def _take(self):
        with self.lock:
            index = self.next_index
            self.next_index += 1
            listen = Listen(self.tag, index, self.accounts[index % len(self.accounts)])
            self.listens.append(listen)
            return listen

    def _ingest(self):
        # A listen that was not acknowledged is sent again later, as a relay would, while the
        # client goes on with new ones: one listen held up (by a claim of a killed process,
        # say) then does not stop the client from showing that the service answers again.
        deferred = []  # [due time, listen]
        while True:
            now = time.monotonic()
            due = next((entry for entry in deferred if entry[0] <= now), None)
            if self.stopping.is_set():
                if not deferred or now >= self.give_up_at:
                    return
                if due is None:
                    time.sleep(0.05)
                    continue
            if due is not None:
                deferred.remove(due)
                listen = due[1]
            elif len(deferred) < MAX_DEFERRED:
                listen = self._take()
            else:
                time.sleep(0.05)
                continue
            path, body = listen.path_and_body()
            answer = request(self.port_of(), "POST", path, body)
            with self.lock:
                self.answers.append(answer)
            if answer.success:
                with self.lock:
                    self.acknowledged.add(listen.index)
                continue
            deferred.append([time.monotonic() + (0.2 if answer.outcome == REFUSED else 0.05),
                             listen])

    def _read(self, n):
        k = n
        while not self.stopping.is_set():
            path = self.read_paths[k % len(self.read_paths)]
            k += 1
            answer = request(self.port_of(), "GET", path)
            with self.lock:
                self.reads.append(answer)

    # What happened, for the report.
    def sent(self):
        return len(self.answers)

    def failures(self):
        """Ingest answers other than success, counted by their description."""
        counts = {}
        for answer in self.answers:
            if not answer.success:
                counts[answer.describe()] = counts.get(answer.describe(), 0) + 1
        return counts

    def failed_reads(self):
        return sum(1 for a in self.reads if not (a.outcome == ANSWERED and a.status == 200))

    def first_success_after(self, moment):
        """The end time of the first acknowledged listen sent at or after `moment`."""
        ends = [a.ended for a in self.answers if a.success and a.started >= moment]
        return min(ends) if ends else None

    def latencies(self, start, end, reads=False):
        """Seconds of the answered requests sent in [start, end)."""
        source = self.reads if reads else self.answers
        return [a.seconds for a in source
                if a.outcome == ANSWERED and start <= a.started < end]


def summary_ms(values):
    if not values:
        return "none"
    return (f"p50 {percentile(values, 0.5) * 1000:.1f} ms, p99 {percentile(values, 0.99) * 1000:.1f} "
            f"ms, n {len(values)}")


def median(values):
    return statistics.median(values) if values else float("nan")
