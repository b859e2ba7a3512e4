"""The processes the fault suite controls: a MariaDB server, a Redis server and the service,
each started from a folder of its own on loopback, and each stopped, killed and started again
at the suite's command. Nothing here is shared with other test runs."""

import os
import resource
import shutil
import signal
import socket
import subprocess
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, timeout, step=0.1):
    """Calls condition() until it is true or `timeout` seconds passed; its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def port_answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class MariaDB:
    """A mariadbd of the suite's own. Durable commits (the server's defaults): a commit it
    acknowledged survives a SIGKILL."""

    def __init__(self, folder, user, password, database):
        self.folder = folder
        self.port = free_port()
        self.user, self.password, self.database = user, password, database
        self.socket_path = os.path.join(folder, "mysqld.sock")
        self.process = None

    def start(self):
        data = os.path.join(self.folder, "data")
        os.makedirs(os.path.join(self.folder, "tmp"), exist_ok=True)
        if not os.path.isdir(os.path.join(data, "mysql")):
            with open(os.path.join(self.folder, "install.log"), "w") as log:
                subprocess.run(
                    ["mariadb-install-db", "--no-defaults", f"--datadir={data}",
                     f"--tmpdir={self.folder}/tmp", f"--user={_login_name()}",
                     "--auth-root-authentication-method=socket", "--skip-test-db"],
                    stdout=log, stderr=subprocess.STDOUT, check=True)
        log = open(os.path.join(self.folder, "error.log"), "a")
        self.process = subprocess.Popen(
            ["mariadbd", "--no-defaults", f"--datadir={data}", f"--socket={self.socket_path}",
             f"--pid-file={self.folder}/mysqld.pid", f"--tmpdir={self.folder}/tmp",
             f"--port={self.port}", "--bind-address=127.0.0.1", f"--user={_login_name()}",
             "--skip-log-bin", "--innodb-buffer-pool-size=128M",
             "--character-set-server=utf8mb4", "--collation-server=utf8mb4_unicode_ci",
             "--max-connections=500", f"--log-error={self.folder}/error.log"],
            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        if not wait_for(self._pings, 120, 0.1):
            raise RuntimeError(f"MariaDB did not start, see {self.folder}/error.log")

    def _pings(self):
        if self.process.poll() is not None:
            raise RuntimeError(f"MariaDB ended at start, see {self.folder}/error.log")
        return subprocess.run(
            ["mariadb-admin", "--no-defaults", f"--socket={self.socket_path}", "-uroot", "ping"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    def create_account(self):
        self.sql(f"""
CREATE DATABASE IF NOT EXISTS `{self.database}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER IF NOT EXISTS '{self.user}'@'127.0.0.1' IDENTIFIED BY '{self.password}';
GRANT ALL PRIVILEGES ON *.* TO '{self.user}'@'127.0.0.1';
FLUSH PRIVILEGES;""", database="")

    def sql(self, text, database=None, timeout=120):
        """Runs `text` as root over the socket; the rows as lists of strings."""
        database = self.database if database is None else database
        args = ["mariadb", "--no-defaults", f"--socket={self.socket_path}", "-uroot", "-N", "-B"]
        if database:
            args.append(database)
        done = subprocess.run(args, input=text, capture_output=True, text=True, timeout=timeout)
        if done.returncode != 0:
            raise RuntimeError(f"SQL failed: {done.stderr.strip()}")
        return [line.split("\t") for line in done.stdout.splitlines()]

    def value(self, text):
        rows = self.sql(text)
        return int(rows[0][0])

    def stop(self):
        """A clean shutdown, waited for."""
        if self.process is None or self.process.poll() is not None:
            return
        subprocess.run(
            ["mariadb-admin", "--no-defaults", f"--socket={self.socket_path}", "-uroot",
             "shutdown"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        try:
            self.process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.kill()

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait(timeout=60)


class Redis:
    def __init__(self, folder):
        self.folder = folder
        self.port = free_port()
        self.process = None

    def start(self):
        os.makedirs(self.folder, exist_ok=True)
        log = open(os.path.join(self.folder, "redis.log"), "a")
        self.process = subprocess.Popen(
            ["redis-server", "--bind", "127.0.0.1", "--port", str(self.port), "--dir",
             self.folder, "--save", "", "--appendonly", "no"],
            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        if not wait_for(lambda: self.process.poll() is None and self.pings(), 30):
            raise RuntimeError(f"Redis did not start, see {self.folder}/redis.log")

    def pings(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5) as s:
                s.sendall(b"PING\r\n")
                return s.recv(16).startswith(b"+PONG")
        except OSError:
            return False

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def _raise_open_files():
    """In the service's child before exec: the open-files limit up to the hard limit, so that
    thousands of idle clients do not exhaust its descriptors."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Service:
    """The service binary in a working folder of its own, its output in service.log."""

    def __init__(self, binary, root, folder, database, cache, extra=None):
        self.binary, self.folder = binary, folder
        self.port = free_port()
        self.process = None
        self.starts = 0
        os.makedirs(folder, exist_ok=True)
        migrations = os.path.join(folder, "migrations")
        if not os.path.exists(migrations):
            os.symlink(os.path.join(root, "migrations"), migrations)
        self.data = os.path.join(folder, "data")
        os.makedirs(os.path.join(self.data, "img"), exist_ok=True)
        shutil.copy(os.path.join(root, "data", "img", "placeholder.jpg"),
                    os.path.join(self.data, "img", "placeholder.jpg"))
        self.settings = {
            "JWT_SECRET": os.urandom(32).hex(),
            "MYSQL_HOST": f"127.0.0.1:{database.port}",
            "MYSQL_USER": database.user,
            "MYSQL_PASS": database.password,
            "MYSQL_DB": database.database,
            "REDIS_HOST": "127.0.0.1",
            "REDIS_PORT": str(cache.port),
            "REDIS_PREFIX": "faults:",
            "DATA_DIRECTORY": self.data,
            "FRONTEND_DIRECTORY": os.path.join(root, "frontend"),
            "API_DOCS_DIRECTORY": os.path.join(root, "docs"),
            "PORT": str(self.port),
            "DEV_MODE": "true",
            "BCRYPT_COST": "4",
        }
        self.settings.update(extra or {})
        self.log_path = os.path.join(folder, "service.log")

    def start(self, timeout=120):
        env_file = os.path.join(self.folder, ".env")
        with open(os.open(env_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            for name, value in self.settings.items():
                f.write(f"{name}={value}\n")
        log = open(self.log_path, "a")
        environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if name in os.environ:
                environment[name] = os.environ[name]
        self.process = subprocess.Popen(
            [self.binary], cwd=self.folder, env=environment, stdout=log, stderr=subprocess.STDOUT,
            start_new_session=True, preexec_fn=_raise_open_files)
        log.close()
        self.starts += 1
        if not wait_for(self._serving, timeout, 0.05):
            raise RuntimeError(f"the service did not start, see {self.log_path}")

    def _serving(self):
        if self.process.poll() is not None:
            raise RuntimeError(f"the service ended at start, see {self.log_path}")
        try:
            with urllib.request.urlopen(
                    f"http://127.0.0.1:{self.port}/api/v1/serverinfo", timeout=2) as answer:
                return answer.status == 200
        except OSError:
            return False

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def signal(self, number):
        if self.alive():
            self.process.send_signal(number)

    def wait(self, timeout):
        """The exit status (negative: the signal), or None when it did not end in time."""
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.alive():
            self.process.send_signal(signal.SIGTERM)
            if self.wait(60) is None:
                self.process.kill()
                self.process.wait()

    def output(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()


def _login_name():
    try:
        return os.getlogin()
    except OSError:
        import pwd
        return pwd.getpwuid(os.getuid()).pw_name

