# Installs the locked npm packages of the client end-to-end tests (tests/clients) when the
# lockfile changed since the last install. Sourced by scripts/test; needs npm (scripts/setup).

# install_client_packages ROOT: silent when the installed packages are current.
install_client_packages() {
  local dir="$1/tests/clients" lock
  lock=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  [ -f "$dir/node_modules/.lock-sha256" ] && [ "$(cat "$dir/node_modules/.lock-sha256")" = "$lock" ] &&
    return 0
  echo "clients: installing the client tests' npm packages (npm ci)"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) || return 1
  echo "$lock" >"$dir/node_modules/.lock-sha256"
}
