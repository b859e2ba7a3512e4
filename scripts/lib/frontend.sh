# Builds the web front-end (frontend/) into frontend/build when its sources changed since the
# last build. Sourced by scripts/run and scripts/test; needs node and npm (scripts/setup).

# build_frontend ROOT: installs the locked npm packages when the lockfile changed, then builds.
# Prints one line when it builds; silent when the build is current. Fails when the build fails.
build_frontend() {
  local dir="$1/frontend" stamp sources
  stamp="$dir/build/.sources"
  sources=$(cd "$dir" && find src build.mjs package.json package-lock.json tsconfig.json -type f \
    -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
  [ -f "$stamp" ] && [ -f "$dir/build/index.html" ] && [ "$(cat "$stamp")" = "$sources" ] && return 0

  echo "frontend: sources changed, building frontend/build"
  local lock
  lock=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$dir/node_modules/.lock-sha256" ] || [ "$(cat "$dir/node_modules/.lock-sha256")" != "$lock" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) || return 1
    echo "$lock" >"$dir/node_modules/.lock-sha256"
  fi
  (cd "$dir" && node build.mjs) || return 1
  echo "$sources" >"$stamp"
}

# typecheck_frontend ROOT: tsc over the front-end, its tests and build script (tsconfig.json).
# REQUIRES: build_frontend installed its packages. Prints tsc's errors and returns non-zero
# when there are any.
typecheck_frontend() {
  (cd "$1/frontend" && node_modules/.bin/tsc --noEmit -p .)
}
