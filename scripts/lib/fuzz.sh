# shellcheck shell=bash
# The libFuzzer targets of fuzz/, built with clang 16 and AddressSanitizer and UBSan in
# build/fuzz. Sourced by scripts/fuzz, which runs them for a while, and scripts/test, which
# gives each a short run that comes out the same every time.
#
# Each target starts from the seeds in fuzz/seeds/<target>/, where there are some, and uses
# fuzz/dictionaries/<target>.dict, where there is one, for the tokens of its input.

# build_fuzz_targets ROOT [TARGET ...]: installs clang 16 (scripts/setup), configures
# build/fuzz and builds the named targets, or every one it defines. Prints the compiler's
# errors and returns non-zero when the build fails.
build_fuzz_targets() {
  local root=$1
  shift
  local build="$root/build/fuzz"
  # clang 16: 14 cannot build the core library (parenthesised aggregate initialisation, and
  # its assembler fails on the server's coroutines under the sanitizers).
  "$root/scripts/setup" clang-16 libclang-rt-16-dev || return 1
  CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DTUNELARK_SANITIZE=ON -DTUNELARK_FUZZ=ON -DTUNELARK_TESTS=OFF >/dev/null || return 1
  local targets=("$@")
  [ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(fuzz_target_names "$root")
  if [ ${#targets[@]} -eq 0 ]; then
    echo "fuzz: build/fuzz defines no fuzz target" >&2
    return 1
  fi
  ninja -C "$build" --quiet ${TUNELARK_BUILD_JOBS:+-j "$TUNELARK_BUILD_JOBS"} \
    "${targets[@]/%/_fuzzer}"
}

# fuzz_target_names ROOT: the name of every target build/fuzz defines (json for
# json_fuzzer), one a line. REQUIRES: build_fuzz_targets configured build/fuzz.
fuzz_target_names() {
  ninja -C "$1/build/fuzz" -t targets all |
    sed -n 's|^fuzz/\([a-z0-9_]*\)_fuzzer: .*|\1|p' | sort
}

# _fuzz_inputs ROOT TARGET OPTIONS_ARRAY DIRS_ARRAY: appends the dictionary option and the
# seed folder to the two arrays, where the target has them.
_fuzz_inputs() {
  local root=$1 target=$2
  local -n inputs_options=$3 inputs_dirs=$4
  [ -d "$root/fuzz/seeds/$target" ] && inputs_dirs+=("$root/fuzz/seeds/$target")
  [ -f "$root/fuzz/dictionaries/$target.dict" ] &&
    inputs_options+=(-dict="$root/fuzz/dictionaries/$target.dict")
  return 0
}

# run_fuzz_target ROOT TARGET SECONDS: fuzzes TARGET for SECONDS, keeping new inputs in
# build/fuzz/corpus/TARGET/ and crashing ones in build/fuzz/crashes/TARGET/. Prints the last
# status line, or where to look when it failed (and returns non-zero).
run_fuzz_target() {
  local root=$1 target=$2 seconds=$3
  local build="$root/build/fuzz"
  local corpus="$build/corpus/$target" crashes="$build/crashes/$target"
  local dirs=("$corpus")
  local options=(-max_total_time="$seconds" -max_len=4096 -artifact_prefix="$crashes/")
  mkdir -p "$corpus" "$crashes"
  _fuzz_inputs "$root" "$target" options dirs
  if "$build/fuzz/${target}_fuzzer" "${options[@]}" "${dirs[@]}" >"$build/$target.log" 2>&1; then
    echo "$target: $(grep -E '^#[0-9]+' "$build/$target.log" | tail -n 1)"
  else
    echo "$target: failure, see $build/$target.log and $crashes" >&2
    return 1
  fi
}

# How many inputs the short run tries after the seeds, from a fixed random seed: a second or
# two for the slowest target.
FUZZ_SMOKE_RUNS=${FUZZ_SMOKE_RUNS:-1000}

# smoke_fuzz_target ROOT TARGET: runs every seed of TARGET once, then FUZZ_SMOKE_RUNS inputs
# mutated from them with random seed 1, from an empty corpus of its own so that neither the
# seeds nor build/fuzz/corpus change and each run tries the same inputs. Prints one line;
# when a crash is found, returns non-zero and says where its log and input are
# (build/fuzz/smoke/).
smoke_fuzz_target() {
  local root=$1 target=$2
  local smoke="$root/build/fuzz/smoke" binary="$root/build/fuzz/fuzz/${target}_fuzzer"
  local log="$smoke/$target.log" corpus="$smoke/$target.corpus"
  local options=(-max_len=4096 -artifact_prefix="$smoke/$target-") dirs=() seeds=0
  rm -rf "$corpus" "$smoke/$target-"*
  mkdir -p "$corpus"
  _fuzz_inputs "$root" "$target" options dirs
  [ ${#dirs[@]} -gt 0 ] && seeds=$(find "${dirs[@]}" -type f | wc -l)
  if "$binary" -runs=0 "${options[@]}" "${dirs[@]}" >"$log" 2>&1 &&
    "$binary" -seed=1 -runs="$FUZZ_SMOKE_RUNS" "${options[@]}" "$corpus" "${dirs[@]}" \
      >>"$log" 2>&1; then
    echo "fuzz: $target: $seeds seeds and $FUZZ_SMOKE_RUNS mutated inputs pass"
    rm -rf "$corpus"
  else
    grep -a -m 1 -E 'runtime error|ERROR: |invariant broken' "$log" >&2 || true
    echo "fuzz: $target FAILED its short run, see $log and $smoke/$target-*" >&2
    return 1
  fi
}

# smoke_fuzz_targets ROOT: builds every target and gives each its short run, a few at once
# (TUNELARK_BUILD_JOBS, default 4). Returns non-zero when the build or any run failed, after
# all have run.
smoke_fuzz_targets() {
  local root=$1 status=0 target
  build_fuzz_targets "$root" || {
    echo "fuzz: the fuzz targets do not build (build/fuzz)" >&2
    return 1
  }
  local targets pids=()
  mapfile -t targets < <(fuzz_target_names "$root")
  for target in "${targets[@]}"; do
    smoke_fuzz_target "$root" "$target" &
    pids+=($!)
    if [ ${#pids[@]} -ge "${TUNELARK_BUILD_JOBS:-4}" ]; then
      wait "${pids[0]}" || status=1
      pids=("${pids[@]:1}")
    fi
  done
  local pid
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  return "$status"
}
