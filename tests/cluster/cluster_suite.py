#!/usr/bin/env python3
"""A three-node MariaDB Galera cluster on loopback (Debian's galera-4), two service instances
on two of its nodes, one Redis, and nginx in front of the instances as the load balancer.

Modes:
  test   Ingest and read load through nginx while one database node is killed (and started
         again: it must rejoin and be synced) and then one instance is killed. Afterwards
         every listen answered "success" must be stored exactly once, none half stored, each
         background job taken once per period by one instance at a time, and the surviving
         instance must have taken over the killed one's jobs.
  bench  Ingest throughput through nginx over the two instances on the cluster, and of one
         instance on one stand-alone node, in the same run, and their ratio.

Usage: cluster_suite.py --binary BUILD/tunelark --root REPOSITORY [test|bench] [--keep]
Everything runs on loopback in a temporary folder that is removed at the end (kept with
--keep). The exit status is non-zero when a check failed."""

import argparse
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "faults"))

import checks  # noqa: E402
import load  # noqa: E402
from servers import MariaDB, Redis, Service, free_port, wait_for, _login_name  # noqa: E402

PROVIDER = "/usr/lib/galera/libgalera_smm.so"


class GaleraNode(MariaDB):
    """One node of the cluster: a mariadbd with the Galera provider, its group, IST and SST
    ports of its own, all on 127.0.0.1."""

    def __init__(self, folder, index, user, password, database):
        super().__init__(folder, user, password, database)
        self.index = index
        self.group_port, self.ist_port, self.sst_port = free_port(), free_port(), free_port()
        self.peers = []

    def start(self, bootstrap=False, timeout=300):
        data = os.path.join(self.folder, "data")
        os.makedirs(os.path.join(self.folder, "tmp"), exist_ok=True)
        if not os.path.isdir(os.path.join(data, "mysql")):
            with open(os.path.join(self.folder, "install.log"), "w") as log:
                subprocess.run(
                    ["mariadb-install-db", "--no-defaults", f"--datadir={data}",
                     f"--tmpdir={self.folder}/tmp", f"--user={_login_name()}",
                     "--auth-root-authentication-method=socket", "--skip-test-db"],
                    stdout=log, stderr=subprocess.STDOUT, check=True)
        if os.getuid() == 0:
            # The rsync daemon of a state transfer drops root for "nobody", which must then be
            # able to write the joiner's data folder (throwaway data on loopback only).
            for path in (os.path.dirname(self.folder), self.folder):
                os.chmod(path, 0o755)
            subprocess.run(["chmod", "-R", "a+rwX", data], check=True)
        members = ",".join(f"127.0.0.1:{p.group_port}" for p in self.peers)
        options = (f"base_host=127.0.0.1;base_port={self.group_port};"
                   f"gmcast.listen_addr=tcp://127.0.0.1:{self.group_port};"
                   f"ist.recv_addr=127.0.0.1:{self.ist_port};gcache.size=256M;"
                   "evs.suspect_timeout=PT5S;evs.inactive_timeout=PT10S")
        args = ["mariadbd", "--no-defaults", f"--datadir={data}", f"--socket={self.socket_path}",
                f"--pid-file={self.folder}/mysqld.pid", f"--tmpdir={self.folder}/tmp",
                f"--port={self.port}", "--bind-address=127.0.0.1", f"--user={_login_name()}",
                "--innodb-buffer-pool-size=128M", "--character-set-server=utf8mb4",
                "--collation-server=utf8mb4_unicode_ci", "--max-connections=500",
                f"--log-error={self.folder}/error.log", "--binlog-format=ROW",
                "--innodb-autoinc-lock-mode=2", "--wsrep-on=ON", f"--wsrep-provider={PROVIDER}",
                f"--wsrep-cluster-address=gcomm://{'' if bootstrap else members}",
                "--wsrep-cluster-name=tunelark", f"--wsrep-node-name=node{self.index}",
                f"--wsrep-node-address=127.0.0.1:{self.group_port}",
                f"--wsrep-node-incoming-address=127.0.0.1:{self.port}",
                f"--wsrep-sst-receive-address=127.0.0.1:{self.sst_port}",
                "--wsrep-sst-method=rsync", f"--wsrep-provider-options={options}",
                "--wsrep-slave-threads=4"]
        position = self.recovered_position(args)
        if position:
            # A node that was killed does not know where it stopped; with the position that
            # InnoDB recovered, the cluster sends it the missed writes (IST) rather than a
            # whole copy (SST). This is what the service manager's galera_recovery does.
            args.append(f"--wsrep-start-position={position}")
        log = open(os.path.join(self.folder, "error.log"), "a")
        self.process = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        log.close()
        if not wait_for(self.synced, timeout, 0.25):
            raise RuntimeError(f"node {self.index} did not sync, see {self.folder}/error.log")

    def recovered_position(self, args):
        if not os.path.exists(os.path.join(self.folder, "data", "grastate.dat")):
            return None
        recovery_log = os.path.join(self.folder, "recovery.log")
        if os.path.exists(recovery_log):
            os.remove(recovery_log)
        recover = [a for a in args if not a.startswith("--log-error=")]
        recover += [f"--log-error={recovery_log}", "--wsrep-recover"]
        subprocess.run(recover, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=300)
        found = None
        with open(recovery_log, errors="replace") as f:
            for line in f:
                if "WSREP: Recovered position:" in line:
                    found = line.split("Recovered position:")[1].strip()
        if found and not found.endswith(":-1"):
            return found
        return None

    def status(self, name):
        try:
            rows = self.sql(f"SHOW GLOBAL STATUS LIKE '{name}'", database="", timeout=10)
        except (RuntimeError, subprocess.TimeoutExpired):
            return ""
        return rows[0][1] if rows else ""

    def synced(self):
        if self.process.poll() is not None:
            raise RuntimeError(f"node {self.index} ended, see {self.folder}/error.log")
        return self.status("wsrep_local_state_comment") == "Synced"

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            # The process group: the SST script's rsync daemon goes with the server.
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(timeout=60)


class Nginx:
    def __init__(self, folder, upstream_ports):
        self.folder, self.port = folder, free_port()
        os.makedirs(os.path.join(folder, "logs"), exist_ok=True)
        servers = "\n".join(f"    server 127.0.0.1:{p} max_fails=1 fail_timeout=2s;"
                            for p in upstream_ports)
        self.conf = os.path.join(folder, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(f"""worker_processes 2;
pid {folder}/nginx.pid;
error_log {folder}/logs/error.log warn;
events {{ worker_connections 2048; }}
http {{
  access_log off;
  client_body_temp_path {folder}/body;
  proxy_temp_path {folder}/proxy;
  upstream tunelark {{
{servers}
  }}
  server {{
    listen 127.0.0.1:{self.port};
    location / {{
      proxy_pass http://tunelark;
      # No upstream keep-alive, as in the README's proxy: the per-connection limiters of
      # the instances would otherwise count every client that shares a proxy connection.
      proxy_http_version 1.1;
      proxy_set_header X-Forwarded-For $remote_addr;
      # A request that never reached an instance (refused, reset before sending) is safe to
      # try on the next one; a sent POST is not, and nginx does not resend those.
      proxy_next_upstream error timeout;
      proxy_connect_timeout 2s;
    }}
  }}
}}
""")
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            ["nginx", "-p", self.folder, "-c", self.conf, "-g", "daemon off;"],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.folder, "stderr.log"), "w"),
            start_new_session=True)
        if not wait_for(self._serving, 60):
            raise RuntimeError(f"nginx did not start, see {self.folder}/logs/error.log")

    def _serving(self):
        if self.process.poll() is not None:
            raise RuntimeError(f"nginx ended, see {self.folder}/stderr.log")
        answer = load.request(self.port, "GET", "/api/v1/serverinfo", timeout=2)
        return answer.outcome == load.ANSWERED and answer.status == 200

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()


class Account:
    def __init__(self, name, uuid, token):
        self.name, self.uuid, self.token = name, uuid, token


def create_accounts(db, count):
    accounts = []
    for n in range(count):
        name = f"cluster{n}"
        token = secrets.token_hex(16)
        db.sql("INSERT INTO `users` (`uuid`, `username`, `password`, `token`) VALUES "
               f"(UUID_TO_BIN(UUID(), true), '{name}', '', '{token}')")
        uuid = db.sql(f"SELECT BIN_TO_UUID(`uuid`, true) FROM `users` WHERE `username` = '{name}'")
        accounts.append(Account(name, uuid[0][0], token))
    return accounts


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


class Cluster:
    def __init__(self, folder, binary, root, instances=2):
        self.folder = folder
        password = secrets.token_hex(16)
        self.nodes = [GaleraNode(os.path.join(folder, f"node{i}"), i, "tunelark", password,
                                 "tunelark") for i in (1, 2, 3)]
        for node in self.nodes:
            node.peers = self.nodes
        self.redis = Redis(os.path.join(folder, "redis"))
        self.binary, self.root, self.count = binary, root, instances
        self.instances, self.nginx = [], None

    def start(self):
        log("starting the first node (new cluster)")
        self.nodes[0].start(bootstrap=True)
        self.nodes[0].create_account()
        for node in self.nodes[1:]:
            log(f"node {node.index} joins")
            node.start()
        log(f"cluster size {self.nodes[0].status('wsrep_cluster_size')}")
        self.redis.start()
        # Both instances start at once, on two nodes: the migration lock must hold across them.
        for i in range(self.count):
            service = Service(self.binary, self.root, os.path.join(self.folder, f"instance{i}"),
                              self.nodes[i], self.redis,
                              {"DEV_MODE": "false", "REDIS_PREFIX": "cluster:",
                               "REVERSE_PROXIES": "127.0.0.1"})
            self.instances.append(service)
        starters = [s for s in self.instances]
        for s in starters:
            s.process = None
        import threading
        errors = []

        def start(service):
            try:
                service.start(timeout=180)
            except RuntimeError as error:
                errors.append(str(error))
        threads = [threading.Thread(target=start, args=(s,)) for s in starters]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise RuntimeError("; ".join(errors))
        self.nginx = Nginx(os.path.join(self.folder, "nginx"), [s.port for s in self.instances])
        self.nginx.start()
        log(f"instances on ports {[s.port for s in self.instances]}, nginx on {self.nginx.port}")

    def stop(self):
        if self.nginx:
            self.nginx.stop()
        for s in self.instances:
            s.stop()
        self.redis.stop()
        for node in reversed(self.nodes):
            node.stop()


def migration_report(cluster):
    applied = [s.output().count("Database migrations complete") for s in cluster.instances]
    version = cluster.nodes[2].sql("SELECT CONCAT(`version`, '/', `dirty`) FROM "
                                   "`schema_migrations`")
    return applied, version[0][0] if version else "?"


def lease_rows(node):
    return {name: (holder, int(fence)) for name, holder, fence in node.sql(
        "SELECT `name`, `holder`, `fence` FROM `job_leases`")}


def run_test(cluster, args):
    failures = []
    applied, version = migration_report(cluster)
    log(f"migrations: applied by {applied.count(1)} instance(s), recorded {version}")
    if applied.count(1) != 1 or not version.endswith("/0"):
        failures.append(f"migrations applied {applied}, version {version}")
    accounts = create_accounts(cluster.nodes[0], 12)
    traffic = load.Load(lambda: cluster.nginx.port, accounts, "cluster", ingest_clients=12,
                        read_clients=2, settle=60.0)
    started = time.monotonic()
    traffic.start()
    time.sleep(args.phase)
    victim = cluster.nodes[1]
    log(f"killing node {victim.index} (instance 1's node)")
    victim.kill()
    time.sleep(args.phase)
    log(f"starting node {victim.index} again")
    victim.start()
    log(f"node {victim.index}: {victim.status('wsrep_local_state_comment')}, cluster size "
        f"{cluster.nodes[0].status('wsrep_cluster_size')}")
    # Let the jobs run a while on both instances before one of them goes.
    wait_for(lambda: time.monotonic() - started > 75, 120, 1)
    before = lease_rows(cluster.nodes[0])
    log(f"leases before the instance kill: {before}")
    pids = {str(s.process.pid): s for s in cluster.instances}

    def instance_of(holder):
        parts = holder.split("/")
        return pids.get(parts[-2]) if len(parts) >= 3 else None
    # The instance that holds the polls goes: the other one must take them over.
    holding = [instance_of(h) for h, _ in before.values() if instance_of(h)]
    victim_instance = holding[0] if holding else cluster.instances[0]
    survivor = [s for s in cluster.instances if s is not victim_instance]
    log(f"killing instance {cluster.instances.index(victim_instance)}, which holds "
        f"{len(holding)} lease(s)")
    victim_instance.signal(signal.SIGKILL)
    victim_instance.wait(30)
    time.sleep(args.takeover)
    traffic.stop()
    elapsed_minutes = (time.monotonic() - started) / 60
    after = lease_rows(cluster.nodes[0])
    log(f"leases after: {after}")
    for name in ("spotify", "navidrome"):
        holder, fence = after.get(name, ("", 0))
        # One take per period across both instances, not one per instance.
        if fence > elapsed_minutes + 1:
            failures.append(f"job {name} taken {fence} times in {elapsed_minutes:.1f} minutes")
        if fence <= before.get(name, ("", 0))[1] or instance_of(holder) not in survivor:
            failures.append(f"job {name} was not taken over: {before.get(name)} -> {after.get(name)}")
    if not before:
        failures.append("no job ran before the instance kill")

    outcome = checks.Outcome(traffic, cluster.nodes[2])
    log(f"listens: {outcome.line()}; failures seen by clients: {traffic.failures()}")
    if not outcome.ok():
        failures.append(f"listens: {outcome.line()}, half stored {outcome.half}")
    # The listens name 17 artists, first seen at once through two instances on two nodes.
    artists = cluster.nodes[0].sql(
        "SELECT COUNT(*), COUNT(DISTINCT `name`) FROM `artists` WHERE `name` LIKE "
        "'Fault cluster Artist %'")[0]
    log(f"artists: {artists[0]} rows for {artists[1]} names")
    if artists[0] != artists[1] or int(artists[1]) != 17:
        failures.append(f"artists: {artists[0]} rows for {artists[1]} names")
    counts = {n.index: n.value("SELECT COUNT(*) FROM `scrobbles`") for n in cluster.nodes}
    log(f"scrobbles per node: {counts}")
    if len(set(counts.values())) != 1:
        failures.append(f"nodes differ: {counts}")
    if not victim.synced() or cluster.nodes[0].status("wsrep_cluster_size") != "3":
        failures.append("the killed node did not rejoin")
    for s in survivor + [victim_instance]:
        broken = checks.broken_lines(s.output())
        if broken:
            failures.append(f"instance output: {broken[:3]}")
    return failures


def run_bench(cluster, args):
    accounts = create_accounts(cluster.nodes[0], 12)
    results = {}
    traffic = load.Load(lambda: cluster.nginx.port, accounts, "benchcluster", ingest_clients=24,
                        read_clients=0)
    traffic.start()
    time.sleep(args.seconds)
    traffic.stop()
    results["cluster"] = len(traffic.acknowledged) / args.seconds

    single = MariaDB(os.path.join(cluster.folder, "single"), "tunelark", secrets.token_hex(16),
                     "tunelark")
    single.start()
    single.create_account()
    service = Service(cluster.binary, cluster.root, os.path.join(cluster.folder, "single-instance"),
                      single, cluster.redis, {"REDIS_PREFIX": "single:"})
    service.start()
    accounts = create_accounts(single, 12)
    traffic = load.Load(lambda: service.port, accounts, "benchsingle", ingest_clients=24,
                        read_clients=0)
    traffic.start()
    time.sleep(args.seconds)
    traffic.stop()
    results["single"] = len(traffic.acknowledged) / args.seconds
    service.stop()
    single.stop()
    log(f"ingest, listens per second: two instances through nginx on three Galera nodes "
        f"{results['cluster']:.0f}; one instance on one node {results['single']:.0f}; "
        f"ratio {results['cluster'] / results['single']:.2f}")
    return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("mode", nargs="?", default="test", choices=("test", "bench"))
    parser.add_argument("--phase", type=float, default=15.0)
    parser.add_argument("--takeover", type=float, default=110.0)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    # A stop by signal still stops the servers, in the finally below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    folder = tempfile.mkdtemp(prefix="tunelark-cluster-")
    cluster = Cluster(folder, args.binary, args.root)
    failures = []
    try:
        cluster.start()
        failures = run_test(cluster, args) if args.mode == "test" else run_bench(cluster, args)
    except Exception as error:  # noqa: BLE001 - report and clean up whatever broke
        failures.append(f"{type(error).__name__}: {error}")
    finally:
        cluster.stop()
        if args.keep or failures:
            log(f"kept {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)
    for failure in failures:
        log(f"FAILED: {failure}")
    if not failures:
        log("all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
