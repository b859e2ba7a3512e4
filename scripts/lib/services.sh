# Helpers that start private MariaDB and Redis servers on loopback, each in a folder of its own.
# Sourced by scripts/run and scripts/test. Every function prints nothing on success unless it
# says so, and returns non-zero with a message on failure.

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
# makes sure USER (password PASSWORD) can reach DATABASE over TCP.
start_mariadb() {
  local dir=$1 port=$2 user=$3 password=$4 database=$5
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --no-defaults --datadir="$dir/data" --user="$(id -un)" \
      --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 ||
      { echo "mariadb-install-db failed, see $dir/install.log" >&2; return 1; }
  fi
  mariadbd --no-defaults --datadir="$dir/data" --socket="$dir/mysqld.sock" \
    --pid-file="$dir/mysqld.pid" --port="$port" --bind-address=127.0.0.1 \
    --user="$(id -un)" --skip-log-bin --innodb-buffer-pool-size=256M \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
    --max-connections=500 --log-error="$dir/error.log" >/dev/null 2>&1 &
  local i
  for i in $(seq 1 120); do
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
GRANT ALL PRIVILEGES ON *.* TO '$user'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$user'@'localhost' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
}

stop_mariadb() {
  local dir=$1
  [ -S "$dir/mysqld.sock" ] || [ -f "$dir/mysqld.pid" ] || return 0
  mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -uroot shutdown >/dev/null 2>&1 ||
    { [ -f "$dir/mysqld.pid" ] && kill "$(cat "$dir/mysqld.pid")" 2>/dev/null; }
  local i
  for i in $(seq 1 60); do
    [ -f "$dir/mysqld.pid" ] || return 0
    sleep 0.25
  done
}

# start_redis DIR PORT: a Redis server on 127.0.0.1:PORT keeping its files in DIR.
start_redis() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  redis-server --bind 127.0.0.1 --port "$port" --dir "$dir" --daemonize yes \
    --pidfile "$dir/redis.pid" --logfile "$dir/redis.log" --save "" --appendonly no \
    >/dev/null || { echo "Redis did not start, see $dir/redis.log" >&2; return 1; }
  local i
  for i in $(seq 1 80); do
    redis-cli -h 127.0.0.1 -p "$port" ping >/dev/null 2>&1 && return 0
    sleep 0.25
  done
  echo "Redis did not answer, see $dir/redis.log" >&2
  return 1
}

stop_redis() {
  local dir=$1 port=$2
  redis-cli -h 127.0.0.1 -p "$port" shutdown nosave >/dev/null 2>&1 ||
    { [ -f "$dir/redis.pid" ] && kill "$(cat "$dir/redis.pid")" 2>/dev/null; }
  return 0
}
