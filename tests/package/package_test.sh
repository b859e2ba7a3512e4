#!/usr/bin/env bash
# Builds the Debian package from a configured build folder, unpacks it into a throwaway root
# (dpkg -x: no root rights, nothing touches the machine), checks the layout and the unit,
# and starts the installed binary against the test MariaDB and Redis (TEST_MYSQL_* and
# TEST_REDIS_*), as the unit would run it: from its own working folder holding only .env.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tunelark-package.XXXXXX")
database="pkg_$$_$RANDOM"
service_pid=""
export MYSQL_PWD="${TEST_MYSQL_PASS:-}"
mysql_args=(-h "${TEST_MYSQL_HOST:-127.0.0.1}" -P "${TEST_MYSQL_PORT:-3306}" -u "${TEST_MYSQL_USER:-root}")

cleanup() {
  local status=$?
  set +e
  if [ -n "$service_pid" ]; then
    kill -KILL "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null
  fi
  mariadb "${mysql_args[@]}" -e "DROP DATABASE IF EXISTS \`$database\`" 2>/dev/null
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/package/tunelark_*.deb)
dpkg-deb --field "$deb" Package | grep -qx tunelark || fail "package name"
dpkg-deb --field "$deb" Depends | grep -q adduser || fail "Depends lacks adduser"

dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no executable $script"
  sh -n "$work/control/$script" || fail "$script does not parse"
done
grep -q 'adduser --system' "$work/control/postinst" || fail "postinst creates no user"
grep -q '/var/lib/tunelark/.env' "$work/control/postinst" || fail "postinst does not write .env"
if dpkg-deb -c "$deb" | grep -q '/var/lib/tunelark'; then fail "the package ships files in /var/lib/tunelark"; fi

root="$work/root"
dpkg -x "$deb" "$root"
unit=$(find "$root" -path '*/lib/systemd/system/tunelark.service' | head -n 1)
[ -n "$unit" ] || fail "no systemd unit in the package"
# The install prefix, as the unit names the binary: /usr for a package built for Debian.
prefix=$(sed -n 's|^ExecStart=\(.*\)/bin/tunelark$|\1|p' "$unit")
[ -n "$prefix" ] || fail "the unit has no ExecStart of the installed binary"
share="$root$prefix/share/tunelark"
for path in "$root$prefix/bin/tunelark" "$share/migrations/0001_initial_schema.up.sql" \
  "$share/frontend/build/index.html" "$share/docs/index.html" "$share/img/placeholder.jpg" \
  "$root$prefix/share/doc/tunelark/env.example" "$root$prefix/share/doc/tunelark/README.md" \
  "$share/scripts/backup" "$share/scripts/restore" "$share/scripts/lib/backup.sh" \
  "$root$prefix/share/doc/tunelark/copyright" "$root$prefix/share/doc/tunelark/changelog.gz"; do
  [ -e "$path" ] || fail "missing $path"
done
for page in tunelark tunelark-admin tunelark-import tunelark-export; do
  gzip -t "$root$prefix/share/man/man1/$page.1.gz" 2>/dev/null || fail "no man page $page(1)"
done
if find "$root" -name '.git*' | grep -q .; then fail "the package ships VCS files"; fi
for line in User=tunelark WorkingDirectory=/var/lib/tunelark Restart=on-failure \
  LimitNOFILE=65536 MemoryHigh=512M MemoryMax=768M TasksMax=512 NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
  ReadWritePaths=/var/lib/tunelark ConditionPathExists=/var/lib/tunelark/.env; do
  grep -qx "$line" "$unit" || fail "unit lacks $line"
done
units=$(dirname "$unit")
for line in User=tunelark "ExecStart=$prefix/share/tunelark/scripts/backup -C /var/lib/tunelark --keep \${TUNELARK_BACKUP_KEEP}" \
  Environment=TUNELARK_BACKUP_KEEP=14 UMask=0077; do
  grep -qxF "$line" "$units/tunelark-backup.service" || fail "the backup unit lacks $line"
done
grep -qx 'WantedBy=timers.target' "$units/tunelark-backup.timer" || fail "the backup timer"
# The timer stays off: postinst enables it again only where it was on before (the form of
# dh_installsystemd --no-enable), and never starts it.
grep -q "deb-systemd-helper debian-installed 'tunelark-backup.timer'" "$work/control/postinst" ||
  fail "postinst turns the backup timer on"
if grep -q "invoke start.*tunelark-backup" "$work/control/postinst"; then
  fail "postinst starts the backup timer"
fi
# Where systemd is at hand, it reads the units: a misspelt option is reported, not ignored.
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" "$units/tunelark-backup.service" "$units/tunelark-backup.timer" \
    >"$work/verify.log" 2>&1 || true
  if grep -i -e 'unknown' -e 'invalid' -e 'bad' "$work/verify.log" | grep -q .; then
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify"
  fi
fi

# The working folder as postinst makes it: .env written by postinst's own write_env, whose
# secret the service takes, then filled in as the administrator would.
home="$work/var-lib-tunelark"
mkdir -p "$home/data/img"
cp "$share/img/placeholder.jpg" "$home/data/img/placeholder.jpg"
eval "$(sed -n '/^write_env() {$/,/^}$/p' "$work/control/postinst")"
write_env "$home/postinst.env" "$root$prefix/share/doc/tunelark/env.example"
[ "$(stat -c %a "$home/postinst.env")" = 600 ] || fail "postinst writes .env readable by others"
secret_line=$(grep '^JWT_SECRET=' "$home/postinst.env")
[[ "$secret_line" =~ ^JWT_SECRET=[0-9a-f]{64}$ ]] || fail "postinst wrote $secret_line"
write_env "$home/again.env" "$root$prefix/share/doc/tunelark/env.example"
[ "$(grep '^JWT_SECRET=' "$home/again.env")" != "$secret_line" ] || fail "postinst repeats its secret"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mariadb "${mysql_args[@]}" -e "CREATE DATABASE \`$database\`"
(
  umask 077
  sed -e "s|^MYSQL_HOST=.*|MYSQL_HOST=${TEST_MYSQL_HOST:-127.0.0.1}:${TEST_MYSQL_PORT:-3306}|" \
    -e "s|^MYSQL_USER=.*|MYSQL_USER=${TEST_MYSQL_USER:-root}|" \
    -e "s|^MYSQL_PASS=.*|MYSQL_PASS=${TEST_MYSQL_PASS:-}|" \
    -e "s|^MYSQL_DB=.*|MYSQL_DB=$database|" \
    -e "s|^REDIS_HOST=.*|REDIS_HOST=${TEST_REDIS_HOST:-127.0.0.1}|" \
    -e "s|^REDIS_PORT=.*|REDIS_PORT=${TEST_REDIS_PORT:-6379}|" \
    -e "s|^TUNELARK_DOMAIN=.*|TUNELARK_DOMAIN=http://localhost:$port|" \
    -e "s|^BCRYPT_COST=.*|BCRYPT_COST=4|" \
    -e "s|^PORT=.*|PORT=$port|" \
    -e "s|^DATA_DIRECTORY=.*|DATA_DIRECTORY=$home/data|" \
    -e "s|=$prefix/share/tunelark/|=$share/|" \
    "$home/postinst.env" >"$home/.env"
  echo "DEV_MODE=true" >>"$home/.env"
  echo "REDIS_PREFIX=$database:" >>"$home/.env"
)
grep -q '=CHANGE$' "$home/.env" && fail ".env still holds a CHANGE"

(cd "$home" && exec "$root$prefix/bin/tunelark" >"$work/out.log" 2>"$work/err.log") &
service_pid=$!
for _ in $(seq 1 300); do
  curl -fsS -o /dev/null --max-time 2 "http://127.0.0.1:$port/healthz" 2>/dev/null && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$work/err.log" >&2; fail "the service ended"; }
  sleep 0.2
done
grep -q '^Database migrations complete$' "$work/out.log" || fail "migrations did not run"

check() {  # path expected-status expected-content-type-prefix
  local answer
  answer=$(curl -sS -o "$work/body" -w '%{http_code} %{content_type}' "http://127.0.0.1:$port$1")
  case "$answer" in
    "$2 $3"*) ;;
    *) fail "GET $1 answered $answer, expected $2 $3" ;;
  esac
}
check /healthz 200 application/json
grep -qx '{"status":"ok","database":"ok","cache":"ok"}' "$work/body" || fail "health body"
check / 200 text/html
check /docs/ 200 text/html
check /img/nothing_full.jpg 200 image/jpeg
check /api/v1/serverinfo 200 text/plain
check /metrics 200 text/plain

kill -TERM "$service_pid"
status=0
wait "$service_pid" || status=$?
service_pid=""
[ "$status" -eq 0 ] || { cat "$work/err.log" >&2; fail "exit status $status after SIGTERM"; }
echo "package: $(basename "$deb") installs and serves"
