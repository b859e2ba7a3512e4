# shellcheck shell=bash
# The Debian package's check in the full scripts/test. Needs lintian (scripts/setup test).

# lint_package ROOT: builds the package and its -dbgsym package as scripts/package does (the
# release build in build/package, quick when it is current) and fails when lintian reports an
# error or a warning on either, printing what it found.
lint_package() {
  local root=$1 deb ddeb
  "$root/scripts/package" >/dev/null || return 1
  deb=$(ls -t "$root"/build/package/tunelark_*.deb | head -n 1)
  ddeb=$(ls -t "$root"/build/package/tunelark-dbgsym_*.ddeb | head -n 1)
  # lintian warns on stderr that it runs as root, which a container's CI does.
  lintian --fail-on error,warning --info "$deb" "$ddeb" \
    2> >(grep -v 'running with root privileges' >&2)
}
