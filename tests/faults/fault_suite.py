#!/usr/bin/env python3
"""The fault suite: the service binary against a MariaDB and a Redis of the suite's own, under
steady ingest and read load, with one fault applied in the middle of each scenario. After each
fault it checks against the database that every listen answered "success" is stored exactly
once, that no listen is half stored, that the service answers again within a bound without a
restart, and that its output shows no crash. Each scenario prints one line; the exit status is
non-zero when any scenario failed.

Usage: fault_suite.py --binary BUILD/tunelark --root REPOSITORY [--artwork-helper PROGRAM]
       [--long] [--only 1,3,5] [--keep]
Everything runs on loopback and in a temporary folder that is removed at the end (kept with
--keep). --long runs each fault three times as long under more clients."""

import argparse
import os
import resource
import secrets
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import checks  # noqa: E402
import scenarios  # noqa: E402
from servers import MariaDB, Redis, Service  # noqa: E402


class Account:
    def __init__(self, name, uuid, token):
        self.name, self.uuid, self.token = name, uuid, token


def create_accounts(db, count):
    accounts = []
    for n in range(count):
        name = f"faults-listener-{n}"
        token = secrets.token_hex(16)
        db.sql("INSERT INTO `users` (`uuid`, `username`, `password`, `token`) VALUES "
               f"(UUID_TO_BIN(UUID(), true), '{name}', '', '{token}')")
        uuid = db.sql(f"SELECT BIN_TO_UUID(`uuid`, true) FROM `users` WHERE `username` = '{name}'")
        accounts.append(Account(name, uuid[0][0], token))
    return accounts


class Suite:
    """The running servers and what the scenarios share."""

    def __init__(self, options, folder):
        self.options = options
        self.folder = folder
        self.scale = 3 if options.long else 1
        self.clients = 24 if options.long else 12
        self.outside = scenarios.SilentOutside()
        self.db = MariaDB(os.path.join(folder, "mariadb"), "tunelark", secrets.token_hex(16),
                          "tunelark")
        self.cache = Redis(os.path.join(folder, "redis"))
        self.service = Service(options.binary, options.root, os.path.join(folder, "service"),
                               self.db, self.cache, self.outside.settings())

    def start(self):
        self.db.start()
        self.db.create_account()
        self.cache.start()
        self.service.start()
        self.accounts = create_accounts(self.db, 20)
        self.read_paths = ["/api/v1/serverinfo", "/api/v1/stats",
                           f"/api/v1/profile/{self.accounts[0].name}"]
        self.failed = []

    def port(self):
        return self.service.port

    def close(self):
        self.service.stop()
        self.cache.stop()
        self.db.stop()
        self.outside.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--long", action="store_true")
    parser.add_argument("--only", default="")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--artwork-helper", default="",
                        help="the fault_artwork_import program (scenario 6)")
    options = parser.parse_args()
    options.binary = os.path.abspath(options.binary)
    options.root = os.path.abspath(options.root)
    if options.artwork_helper:
        options.artwork_helper = os.path.abspath(options.artwork_helper)
    chosen = [s for s in options.only.split(",") if s] or [s.number for s in scenarios.ALL]

    # A stop from outside still stops every server the suite started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    # Thousands of idle connections are held from this process.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    folder = tempfile.mkdtemp(prefix="tunelark-faults.")
    started = time.monotonic()
    suite = None
    status = 0
    try:
        suite = Suite(options, folder)
        suite.start()
        print(f"fault suite: service on port {suite.port()}, "
              f"{suite.clients} ingest clients, faults x{suite.scale}", flush=True)
        for scenario in scenarios.ALL:
            if scenario.number not in chosen:
                continue
            since = len(suite.service.output())
            verdicts = scenario.run(suite)
            broken = checks.broken_lines(suite.service.output(), since)
            for number, passed, line in verdicts:
                if broken:
                    passed = False
                    line += f"; the service printed {len(broken)} crash lines: {broken[0]}"
                print(f"{'ok  ' if passed else 'FAIL'} {number} {line}", flush=True)
                if not passed:
                    status = 1
    except Exception as failure:  # the suite itself failed: say where, keep the folder
        print(f"FAIL the suite stopped: {failure!r}", flush=True)
        status = 1
        options.keep = True
    finally:
        if suite is not None:
            suite.close()
        if options.keep:
            print(f"fault suite: files kept in {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)
    print(f"fault suite: {time.monotonic() - started:.0f} s, "
          f"{'all scenarios held' if status == 0 else 'some scenarios failed'}", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
