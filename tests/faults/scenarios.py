"""The faults, one function each. A scenario runs the steady load, applies its fault in the
middle, and returns its verdicts: (number, passed, line)."""

import json
import signal
import socket
import subprocess
import threading
import time

import checks
from load import DROPPED, TIMED_OUT, Listen, Load, percentile, request, summary_ms

# The service must answer a listen with "success" again within this many seconds after a
# fault ends.
RECOVERY_BOUND = 30.0


def under_load(suite, tag, fault, before=3.0, after=5.0):
    """Runs the load, calls fault(load) after `before` seconds (it returns the moment the
    fault ended), keeps the load on for `after` more seconds, and stops it."""
    load = Load(suite.port, suite.accounts, tag, ingest_clients=suite.clients,
                read_paths=suite.read_paths)
    load.start()
    time.sleep(before)
    try:
        ended = fault(load)
        time.sleep(after)
    finally:
        load.stop()
    return load, ended


def verdict(number, name, suite, load, ended, extra="", passed=True):
    outcome = checks.Outcome(load, suite.db)
    first = load.first_success_after(ended)
    recovered = None if first is None else first - ended
    line = f"{name}: {outcome.line()}, "
    line += "never recovered" if recovered is None else f"recovered in {recovered:.1f} s"
    notes = []
    if outcome.half:
        notes.append("half stored: " + ", ".join(f"{n} {what}" for what, n in outcome.half.items()))
    if outcome.stored_unacknowledged:
        notes.append(f"{outcome.stored_unacknowledged} stored whose answer was not success")
    if extra:
        notes.append(extra)
    if notes:
        line += " (" + "; ".join(notes) + ")"
    passed = (passed and outcome.ok() and recovered is not None and recovered <= RECOVERY_BOUND
              and suite.service.alive())
    if not suite.service.alive():
        line += "; the service ended"
    return (number, passed, line)


def failures_text(load, limit=3):
    failures = sorted(load.failures().items(), key=lambda item: -item[1])
    if not failures:
        return ""
    return "other answers: " + ", ".join(f"{n} x {text}" for text, n in failures[:limit])


# 1. MariaDB stopped cleanly for 10 s and started again.
def mariadb_stopped(suite):
    down = 10.0 * suite.scale

    def fault(load):
        suite.db.stop()
        time.sleep(down)
        suite.db.start()
        return time.monotonic()

    load, ended = under_load(suite, "s1", fault)
    return [verdict("1", f"MariaDB stopped {down:.0f} s", suite, load, ended, failures_text(load))]


# 2. MariaDB killed with SIGKILL and started again (crash recovery).
def mariadb_killed(suite):
    def fault(load):
        suite.db.kill()
        suite.db.start()
        return time.monotonic()

    load, ended = under_load(suite, "s2", fault)
    return [verdict("2", "MariaDB killed (SIGKILL) and restarted", suite, load, ended,
                    failures_text(load))]


# 3. Every session of the service's database user killed from the server side, for 10 s.
def sessions_killed(suite):
    seconds = 10.0 * suite.scale
    rounds = [0]

    def fault(load):
        killer = subprocess.Popen(
            ["mariadb", "--no-defaults", f"--socket={suite.db.socket_path}", "-uroot", "-N", "-B",
             "--force", "--unbuffered"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        until = time.monotonic() + seconds
        # Each round waits for its own answer, so the storm ends when the time is up.
        while time.monotonic() < until:
            killer.stdin.write(f"KILL CONNECTION USER '{suite.db.user}'@'127.0.0.1'; SELECT 1;\n")
            killer.stdin.flush()
            killer.stdout.readline()
            rounds[0] += 1
            time.sleep(0.005)
        killer.stdin.close()
        killer.wait(timeout=30)
        return time.monotonic()

    load, ended = under_load(suite, "s3", fault)
    return [verdict("3", f"every session killed, {rounds[0]} rounds in {seconds:.0f} s", suite,
                    load, ended, failures_text(load))]


# 4. Redis stopped for 10 s and started again: no request fails, and de-duplication works again.
def redis_stopped(suite):
    down = 10.0 * suite.scale

    def fault(load):
        suite.cache.stop()
        time.sleep(down)
        suite.cache.start()
        return time.monotonic()

    load, ended = under_load(suite, "s4", fault)
    failed = sum(load.failures().values())
    failed_reads = load.failed_reads()
    # The same listen twice, through each webhook, once the cache is back.
    repeats = []
    for index in (0, 1):
        listen = Listen("s4-repeat", index, suite.accounts[index])
        path, body = listen.path_and_body()
        answers = [request(suite.port(), "POST", path, body) for _ in range(2)]
        repeats.append(all(a.success for a in answers))
    rows = checks.rows_per_track(suite.db, "s4-repeat")
    deduplicated = all(repeats) and sorted(rows.values()) == [1, 1]
    extra = (f"failed requests {failed} (must be 0), failed reads {failed_reads} (must be 0), "
             f"a repeat after the restart stored {'once' if deduplicated else rows}")
    if failed:
        extra += "; " + failures_text(load)
    return [verdict("4", f"Redis stopped {down:.0f} s", suite, load, ended, extra,
                    passed=failed == 0 and failed_reads == 0 and deduplicated)]


# 5. The service killed with SIGKILL under load and started again; then stopped with SIGTERM
# under load: every request it had accepted is answered before it exits.
def service_killed(suite):
    def kill(load):
        suite.service.signal(signal.SIGKILL)
        suite.service.wait(30)
        restarted = time.monotonic()
        suite.service.start()
        return restarted

    load, ended = under_load(suite, "s5k", kill)
    verdicts = [verdict("5", "service killed (SIGKILL) and restarted", suite, load, ended,
                        failures_text(load))]

    moments = {}

    def terminate(load):
        moments["signal"] = time.monotonic()
        suite.service.signal(signal.SIGTERM)
        moments["status"] = suite.service.wait(60)
        moments["exit"] = time.monotonic()
        restarted = time.monotonic()
        suite.service.start()
        return restarted

    load, ended = under_load(suite, "s5t", terminate)
    sent_before = [a for a in load.answers if a.connected is not None and a.connected < moments["signal"]]
    unanswered = [a for a in sent_before if a.outcome in (DROPPED, TIMED_OUT)]
    closed_later = [a for a in load.answers if a.outcome == DROPPED and a.connected is not None
                    and moments["signal"] <= a.connected <= moments["exit"]]
    status = moments["status"]
    extra = (f"exit status {status}, stopped in {moments['exit'] - moments['signal']:.1f} s, "
             f"requests connected before the signal and left unanswered {len(unanswered)} "
             f"(must be 0), connected while stopping and closed unanswered {len(closed_later)}")
    verdicts.append(verdict("5", "service stopped (SIGTERM) and restarted", suite, load, ended,
                            extra, passed=status == 0 and not unanswered))
    return verdicts


# 9. The database allows the service fewer sessions than its pool holds (MAX_USER_CONNECTIONS
# below the pool's 25, from a start on): the pool serves every request with the sessions it
# may have, waiting for one to come free, and no request fails.
def sessions_limited(suite):
    seconds = 10.0 * suite.scale
    limit = 6
    account = f"'{suite.db.user}'@'127.0.0.1'"
    suite.service.signal(signal.SIGTERM)
    suite.service.wait(60)
    suite.db.sql(f"ALTER USER {account} WITH MAX_USER_CONNECTIONS {limit}")
    try:
        suite.service.start()

        def fault(load):
            time.sleep(seconds)
            return time.monotonic()

        load, ended = under_load(suite, "s9", fault, before=1.0, after=1.0)
        most = suite.db.value(
            "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
            f"WHERE `USER` = '{suite.db.user}'")
    finally:
        suite.db.sql(f"ALTER USER {account} WITH MAX_USER_CONNECTIONS 0")
    failed = sum(load.failures().values())
    failed_reads = load.failed_reads()
    extra = (f"{limit} sessions allowed, {most} open at the end; failed requests {failed} "
             f"(must be 0), failed reads {failed_reads} (must be 0)")
    if failed:
        extra += "; " + failures_text(load)
    return [verdict("9", f"{limit} database sessions for a pool of 25, {seconds:.0f} s", suite,
                    load, ended, extra, passed=failed == 0 and failed_reads == 0)]


class SilentOutside:
    """Outside services that never answer: a TCP port that accepts and holds every connection
    (Spotify, Subsonic, SendGrid) and a UDP port that takes queries and answers none (DNS)."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1024)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.dns.bind(("127.0.0.1", 0))
        self.held = []
        self.lock = threading.Lock()
        self.closing = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def settings(self):
        return {
            "SENDGRID_API_URL": self.url(), "SENDGRID_API_KEY": "fault-suite",
            "SPOTIFY_ACCOUNTS_URL": self.url(), "SPOTIFY_API_URL": self.url(),
            "DNS_RESOLVER": f"127.0.0.1:{self.dns.getsockname()[1]}",
        }

    def _accept(self):
        while not self.closing.is_set():
            try:
                connection, _ = self.listener.accept()
            except OSError:
                continue
            with self.lock:
                self.held.append(connection)

    def release(self):
        """Closes every held connection: the waits on them end at once."""
        with self.lock:
            held, self.held = self.held, []
        for connection in held:
            connection.close()
        return len(held)

    def close(self):
        self.closing.set()
        self.thread.join()
        self.release()
        self.listener.close()
        self.dns.close()


def p99(values):
    return percentile(values, 0.99)


def keeps_latency(before, during):
    """Whether the slowest of the normal requests stay within reach of their time before."""
    return bool(during) and p99(during) <= 3 * p99(before) + 0.05


# 7. 10,000 idle connections held open while normal traffic goes on.
def idle_connections(suite):
    count = 10000 * (2 if suite.scale > 1 else 1)
    load = Load(suite.port, suite.accounts, "s7", ingest_clients=suite.clients,
                read_paths=suite.read_paths)
    load.start()
    t0 = time.monotonic()
    time.sleep(4)
    t1 = time.monotonic()
    rss_before = suite.service.rss_kib()
    idle = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", suite.port()))
            idle.append(s)
        time.sleep(2)
        t2 = time.monotonic()
        time.sleep(6 * suite.scale)
        t3 = time.monotonic()
        rss_during = suite.service.rss_kib()
        held = 0
        for s in idle:
            try:
                if s.recv(1, socket.MSG_DONTWAIT) != b"":
                    held += 1
            except BlockingIOError:
                held += 1
            except OSError:
                pass
    finally:
        for s in idle:
            s.close()
        time.sleep(1)
        load.stop()
    before = load.latencies(t0, t1) + load.latencies(t0, t1, reads=True)
    during = load.latencies(t2, t3) + load.latencies(t2, t3, reads=True)
    failed = sum(load.failures().values()) + load.failed_reads()
    extra = (f"{held} of {count} idle connections held; latency before {summary_ms(before)}, "
             f"with them {summary_ms(during)}; RSS {rss_before // 1024} MiB before, "
             f"{rss_during // 1024} MiB with them; failed requests {failed}")
    passed = keeps_latency(before, during) and failed == 0 and held == count
    return [verdict("7", f"{count} idle connections", suite, load, t2, extra, passed)]


def _jwt(suite):
    """Registers and logs in an account for the routes that need an access token."""
    credentials = json.dumps({"username": "faultslinker", "password": "password1"}).encode()
    registered = request(suite.port(), "POST", "/api/v1/register", credentials)
    login = request(suite.port(), "POST", "/api/v1/login", credentials)
    try:
        return json.loads(login.body)["token"]
    except (ValueError, KeyError):
        raise RuntimeError(f"no access token: register answered {registered.describe()}, "
                           f"login {login.describe()}")


# 8. Outside services that never answer (Subsonic, SendGrid, DNS, Spotify) during the load:
# unrelated requests keep their latency.
def silent_outside(suite):
    token = _jwt(suite)
    suite.db.sql("UPDATE `users` SET `email` = 'reader@mail.test' "
                 f"WHERE `username` = '{suite.accounts[1].name}'")
    outside = suite.outside
    link = json.dumps({"url": outside.url(), "username": "u", "password": "p"}).encode()
    waits = [
        ("/api/v1/user/navidrome", link, {"Authorization": f"Bearer {token}"}),
        ("/api/v1/register", json.dumps({"username": "faultsmx", "email": "a@mail.test",
                                         "password": "password1"}).encode(), {}),
        ("/api/v1/sendreset", b'{"email":"reader@mail.test"}', {}),
        ("/api/v1/link/spotify?state=faults&code=faults", b"", {}),
    ]
    load = Load(suite.port, suite.accounts, "s8", ingest_clients=suite.clients,
                read_paths=suite.read_paths)
    stop = threading.Event()
    outside_answers = []
    lock = threading.Lock()

    def wait_outside(n):
        k = n
        while not stop.is_set():
            path, body, headers = waits[k % len(waits)]
            k += 1
            answer = request(suite.port(), "POST", path, body, headers, timeout=120)
            with lock:
                outside_answers.append(answer)

    load.start()
    t0 = time.monotonic()
    time.sleep(4)
    t1 = time.monotonic()
    waiting = [threading.Thread(target=wait_outside, args=(n,), daemon=True) for n in range(16)]
    for thread in waiting:
        thread.start()
    time.sleep(3)
    t2 = time.monotonic()
    time.sleep(8 * suite.scale)
    t3 = time.monotonic()
    stop.set()
    held = outside.release()
    for thread in waiting:
        thread.join(timeout=60)
    # Waits begun after the release would hold again; let them go too.
    outside.release()
    load.stop()
    before = load.latencies(t0, t1) + load.latencies(t0, t1, reads=True)
    during = load.latencies(t2, t3) + load.latencies(t2, t3, reads=True)
    failed = sum(load.failures().values()) + load.failed_reads()
    refused = sum(1 for a in outside_answers if a.status == 429)
    extra = (f"latency before {summary_ms(before)}, with silent services {summary_ms(during)}; "
             f"{len(outside_answers)} outside waits answered ({refused} refused as too many), "
             f"{held} held by the silent server at the end; failed requests {failed}")
    passed = keeps_latency(before, during) and failed == 0
    return [verdict("8", "silent Subsonic, SendGrid, DNS and Spotify", suite, load, t2, extra,
                    passed)]


class ImageHost:
    """A loopback image host: /<uuid> answers an image of its own of `size` bytes."""

    def __init__(self, size):
        import http.server

        host = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = host.image(self.path.lstrip("/"))
                self.send_response(200)
                self.send_header("Content-Type", "image/jpeg")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *_):
                pass

        self.size = size
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def image(self, uuid):
        seed = uuid.encode()
        return b"\xff\xd8" + (seed * (self.size // len(seed) + 1))[:self.size - 4] + b"\xff\xd9"

    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}/"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# 6. The artwork folder's file system full: the import fails cleanly, no half-written image is
# ever served, and the service keeps serving.
def artwork_disk_full(suite):
    import os
    import uuid as uuids

    helper = suite.options.artwork_helper
    if not helper:
        return [("6", True, "artwork folder full: skipped, no --artwork-helper given")]
    img = os.path.join(suite.service.data, "img")
    placeholder = open(os.path.join(img, "placeholder.jpg"), "rb").read()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", img],
                             capture_output=True).returncode == 0
    if not mounted:
        return [("6", True, "artwork folder full: skipped, a small file system cannot be "
                 "mounted here (needs root)")]
    host = ImageHost(300 * 1024)
    torn = []
    served = [0]
    try:
        with open(os.path.join(img, "placeholder.jpg"), "wb") as copy:
            copy.write(placeholder)
        names = [str(uuids.uuid4()) for _ in range(8)]
        stop = threading.Event()

        def read():
            k = 0
            while not stop.is_set():
                name = names[k % len(names)]
                k += 1
                answer = request(suite.port(), "GET", f"/img/{name}_full.jpg")
                served[0] += 1
                if answer.status == 200 and answer.body not in (host.image(name), placeholder):
                    torn.append(name)

        readers = [threading.Thread(target=read, daemon=True) for _ in range(3)]
        results = []

        def fault(load):
            for thread in readers:
                thread.start()
            # Three rounds: the disk fills in the first; later ones fail the same way.
            for _ in range(3):
                done = subprocess.run([helper, suite.service.data, host.url()] + names,
                                      capture_output=True, text=True, timeout=120)
                results.extend(done.stdout.splitlines())
            stop.set()
            for thread in readers:
                thread.join()
            return time.monotonic()

        load, ended = under_load(suite, "s6", fault)
        leftovers = [f for f in os.listdir(img) if f.endswith(".part")]
        stored = sum(1 for line in results if line.endswith(" stored"))
        full = sum(1 for line in results if "No space left on device" in line)
        others = [line for line in results if not line.endswith(" stored")
                  and "No space left on device" not in line]
        extra = (f"imports stored {stored}, failed for a full disk {full}, failed otherwise "
                 f"{len(others)}; images served {served[0]}, torn {len(torn)} (must be 0); "
                 f"partial files left {len(leftovers)} (must be 0)")
        if others:
            extra += f"; {others[0]}"
        passed = full > 0 and not torn and not leftovers and not others
        return [verdict("6", "artwork folder's disk full", suite, load, ended, extra, passed)]
    finally:
        host.close()
        subprocess.run(["umount", "-l", img], capture_output=True)


class Scenario:
    def __init__(self, number, run):
        self.number, self.run = number, run


ALL = [
    Scenario("1", mariadb_stopped),
    Scenario("2", mariadb_killed),
    Scenario("3", sessions_killed),
    Scenario("4", redis_stopped),
    Scenario("5", service_killed),
    Scenario("6", artwork_disk_full),
    Scenario("7", idle_connections),
    Scenario("8", silent_outside),
    Scenario("9", sessions_limited),
]
