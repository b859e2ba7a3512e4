# shellcheck shell=bash
# Keeps the benchmarks of bench/ from rotting between the runs that use them. Sourced by
# scripts/test.

# check_bench ROOT BUILD: builds the load clients (bench_tools) in the configured tree BUILD,
# which must have -DTUNELARK_BENCH=ON, and checks the syntax of every script in bench/: bash
# -n for the shell scripts, py_compile for Python (its byte code in BUILD/pycache), node
# --check for JavaScript. Prints what failed, and returns non-zero, after every check ran.
check_bench() {
  local root=$1 build=$2 status=0 file
  ninja -C "$build" --quiet ${TUNELARK_BUILD_JOBS:+-j "$TUNELARK_BUILD_JOBS"} bench_tools ||
    { echo "bench: the load clients of bench/tools do not build" >&2; status=1; }
  while IFS= read -r -d '' file; do
    case "$file" in
      *.py) PYTHONPYCACHEPREFIX="$build/pycache" python3 -m py_compile "$file" ;;
      *.js | *.mjs) node --check "$file" ;;
      *.cpp | */CMakeLists.txt) continue ;;
      *)
        if head -n 1 "$file" | grep -q '^#!.*bash'; then
          bash -n "$file"
        else
          echo "bench: $file is of no kind that is checked" >&2
          false
        fi
        ;;
    esac || { echo "bench: $file does not parse" >&2; status=1; }
  done < <(find "$root/bench" -type f -print0 | sort -z)
  return "$status"
}
