# shellcheck shell=bash
# Helpers that start private MariaDB and Redis servers on loopback, each in a folder of its own.
# Sourced by scripts/run and scripts/test. Every function prints nothing on success unless it
# says so, and returns non-zero with a message on failure.

# port_is_free PORT: whether nothing listens on 127.0.0.1:PORT (a bind there succeeds).
port_is_free() {
  python3 - "$1" <<'PY' 2>/dev/null
import socket, sys
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)
finally:
    s.close()
PY
}

# pick_port PREFERRED: PREFERRED when it is free on loopback, otherwise any free port.
pick_port() {
  if port_is_free "$1"; then echo "$1"; else free_port; fi
}

free_port() {
  python3 - <<'PY' 2>/dev/null || shuf -i 20000-60000 -n 1
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

# start_mariadb DIR PORT USER PASSWORD DATABASE
# Initialises DIR on first use, starts mariadbd on 127.0.0.1:PORT in the background and
# makes sure USER (password PASSWORD) can reach DATABASE over TCP. MARIADB_OPTIONS, when set,
# adds server options after the defaults (a later option wins), e.g. a larger buffer pool.
# Each server keeps its temporary files in DIR/tmp: a server deletes the #sql* files of its
# temporary folder when it starts, so a shared /tmp would lose the on-disk temporary tables
# of the servers already running beside it.
start_mariadb() {
  local dir=$1 port=$2 user=$3 password=$4 database=$5
  mkdir -p "$dir/tmp"
  dir=$(cd "$dir" && pwd)
  if [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --user="$(id -un)" \
      --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 ||
      { echo "mariadb-install-db failed, see $dir/install.log" >&2; return 1; }
  fi
  # A session of its own keeps a Ctrl-C in the terminal from reaching the server directly:
  # whoever started it decides when it stops, after the clients that use it.
  setsid mariadbd --no-defaults --datadir="$dir/data" --socket="$dir/mysqld.sock" \
    --pid-file="$dir/mysqld.pid" --tmpdir="$dir/tmp" --port="$port" --bind-address=127.0.0.1 \
    --user="$(id -un)" --skip-log-bin --innodb-buffer-pool-size=256M \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
    --max-connections=500 --log-error="$dir/error.log" ${MARIADB_OPTIONS:-} >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 1 240); do
    kill -0 "$pid" 2>/dev/null || break
    if mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -uroot ping >/dev/null 2>&1; then
      break
    fi
    sleep 0.25
  done
  mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -uroot ping >/dev/null 2>&1 ||
    { echo "MariaDB did not start, see $dir/error.log" >&2; return 1; }
  mariadb --no-defaults --socket="$dir/mysqld.sock" -uroot <<SQL
CREATE DATABASE IF NOT EXISTS \`$database\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER IF NOT EXISTS '$user'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER IF NOT EXISTS '$user'@'localhost' IDENTIFIED BY '$password';
ALTER USER '$user'@'127.0.0.1' IDENTIFIED BY '$password';
ALTER USER '$user'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO '$user'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$user'@'localhost' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
}

# stop_mariadb DIR: stops the server that start_mariadb DIR started and waits for it to end.
# A pid file left by a server that died (or by one before a reboot) is only removed.
stop_mariadb() {
  local dir=$1 pid
  [ -f "$dir/mysqld.pid" ] || return 0
  pid=$(cat "$dir/mysqld.pid" 2>/dev/null)
  case "$(cat "/proc/$pid/comm" 2>/dev/null)" in
    mariadbd* | mysqld*) ;;
    *) rm -f "$dir/mysqld.pid"; return 0 ;;
  esac
  mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -uroot shutdown >/dev/null 2>&1 ||
    kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 1 240); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.25
  done
  echo "MariaDB (pid $pid) did not stop in time, see $dir/error.log" >&2
  return 0
}

# start_redis DIR PORT [persist]: a Redis server on 127.0.0.1:PORT keeping its files in DIR.
# With "persist" it snapshots to DIR now and then and on shutdown; otherwise it keeps nothing.
start_redis() {
  local dir=$1 port=$2 save=""
  [ "${3:-}" = persist ] && save="300 1 60 1000"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  local log_size
  log_size=$(stat -c %s "$dir/redis.log" 2>/dev/null || echo 0)
  redis-server --bind 127.0.0.1 --port "$port" --dir "$dir" --daemonize yes \
    --pidfile "$dir/redis.pid" --logfile "$dir/redis.log" --save "$save" --appendonly no \
    >/dev/null || { echo "Redis did not start, see $dir/redis.log" >&2; return 1; }
  # The pid file appears only once the server holds its port, so a ping alone could be
  # answered by some other server on that port.
  for _ in $(seq 1 80); do
    [ -f "$dir/redis.pid" ] && redis-cli -h 127.0.0.1 -p "$port" ping >/dev/null 2>&1 && return 0
    tail -c +"$((log_size + 1))" "$dir/redis.log" 2>/dev/null | grep -q 'Failed listening' && break
    sleep 0.25
  done
  echo "Redis did not answer, see $dir/redis.log" >&2
  return 1
}

# stop_redis DIR [PORT]: stops the Redis server whose pid file lies in DIR (SIGTERM: it saves
# first when started with "persist") and waits for it to end. The pid file, not the port,
# says which server is ours, so a stranger's Redis on a reused port is never touched.
stop_redis() {
  local dir=$1 pid
  [ -f "$dir/redis.pid" ] || return 0
  pid=$(cat "$dir/redis.pid" 2>/dev/null)
  case "$(cat "/proc/$pid/comm" 2>/dev/null)" in
    redis-server*) kill -TERM "$pid" 2>/dev/null ;;
    *) rm -f "$dir/redis.pid"; return 0 ;;
  esac
  for _ in $(seq 1 120); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.25
  done
  echo "Redis (pid $pid) did not stop in time" >&2
  return 0
}
