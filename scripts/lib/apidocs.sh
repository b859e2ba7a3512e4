# shellcheck shell=bash
# Builds the API documentation (the npm project apidocs/) into docs/, which the service
# serves under /docs/. Sourced by scripts/run and scripts/test.
#
# build_apidocs ROOT: installs the locked packages (npm ci) when the lockfile changed, and
# rebuilds docs/ when a source of it changed or a built file is missing; each step says so
# on standard output. Prints nothing when all is up to date. Returns non-zero with the
# tool's output on standard error when a step fails, leaving the last good docs/ in place.
# Its own records (stamp, lock, log) live in build/apidocs, outside the served folder.
build_apidocs() {
  local root=$1
  local project="$root/apidocs" out="$root/docs" state="$root/build/apidocs"
  local sources=(package.json package-lock.json .npmrc build.mjs index.html viewer.js openapi.yaml)
  local built=(index.html viewer.js redoc.standalone.js openapi.json openapi.yaml)

  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    echo "apidocs: node and npm are needed to build docs/ (scripts/setup installs them)" >&2
    return 1
  fi

  mkdir -p "$out" "$state"
  # scripts/run and scripts/test may run at the same time in one checkout.
  local lock
  exec {lock}>"$state/lock"
  flock "$lock"

  local status=0
  _apidocs_build "$project" "$out" "$state" sources built || status=$?
  exec {lock}>&-
  return "$status"
}

# _apidocs_build PROJECT OUT STATE SOURCES_ARRAY BUILT_ARRAY: the steps, under the lock.
_apidocs_build() {
  local project=$1 out=$2 state=$3
  local -n source_files=$4 built_files=$5
  local log="$state/log"

  local lock_sum installed_sum=""
  lock_sum=$(sha256sum "$project/package-lock.json" | cut -d' ' -f1)
  [ -f "$project/node_modules/.tunelark-lock" ] &&
    installed_sum=$(cat "$project/node_modules/.tunelark-lock")
  if [ "$lock_sum" != "$installed_sum" ]; then
    echo "apidocs: installing the documentation viewer's packages (npm ci)"
    if ! (cd "$project" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) \
      >"$log" 2>&1; then
      cat "$log" >&2
      echo "apidocs: npm ci failed" >&2
      return 1
    fi
    echo "$lock_sum" >"$project/node_modules/.tunelark-lock"
  fi

  # The stamp covers the built files too, so one that was changed or removed by hand is
  # built again.
  local stamp="" name
  [ -f "$state/stamp" ] && stamp=$(cat "$state/stamp")
  for name in "${built_files[@]}"; do
    [ -f "$out/$name" ] || stamp=""
  done
  [ -n "$stamp" ] && [ "$stamp" = "$(_apidocs_stamp "$project" "$out" source_files built_files)" ] &&
    return 0

  echo "apidocs: building docs/ (apidocs/ or docs/ changed since the last build)"
  if ! node "$project/build.mjs" "$out" >"$log" 2>&1; then
    cat "$log" >&2
    echo "apidocs: the build failed" >&2
    return 1
  fi
  _apidocs_stamp "$project" "$out" source_files built_files >"$state/stamp"
  rm -f "$log"
}

# _apidocs_stamp PROJECT OUT SOURCES_ARRAY BUILT_ARRAY: one digest of the sources, the Node.js
# version and the built files.
_apidocs_stamp() {
  local project=$1 out=$2
  local -n stamp_sources=$3 stamp_built=$4
  {
    (cd "$project" && sha256sum "${stamp_sources[@]}")
    node --version
    (cd "$out" && sha256sum "${stamp_built[@]}")
  } | sha256sum | cut -d' ' -f1
}

# typecheck_apidocs ROOT: tsc over the build script and the page's start script (their types
# from JSDoc, apidocs/tsconfig.json). REQUIRES: build_apidocs installed the packages. Prints
# tsc's errors and returns non-zero when there are any.
typecheck_apidocs() {
  (cd "$1/apidocs" && node_modules/.bin/tsc --noEmit -p .)
}
