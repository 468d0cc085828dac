#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in their own build directory, then runs each
# for a fixed time starting from its seed corpus. Any crash, sanitizer
# report, leak, time-out or memory blow-up fails the run; the input that
# caused it is left in $FUZZ_BUILD_DIR/findings/<target>/.
#
#   FUZZ_BUILD_DIR  build directory (build-fuzz)
#   FUZZ_SECONDS    seconds per target (20)
#   FUZZ_JOBS       parallel compile jobs (nproc)
#   FUZZ_TARGETS    space-separated subset, e.g. "httpHead xmlNode"
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/install-deps.sh
bash scripts/install-deps.sh clang libclang-rt-dev

build=${FUZZ_BUILD_DIR:-build-fuzz}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
seconds=${FUZZ_SECONDS:-20}

CC=clang CXX=clang++ cmake -S . -B "$build" -DMV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target mv_fuzz -j"${FUZZ_JOBS:-$(nproc)}"

if [ -n "${FUZZ_TARGETS:-}" ]; then
  targets=($FUZZ_TARGETS)
else
  targets=()
  for src in tests/fuzz/fuzz_*.cpp; do
    n=$(basename "$src" .cpp)
    targets+=("${n#fuzz_}")
  done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
for t in "${targets[@]}"; do
  seeds="$root/tests/fuzz/corpus/$t"
  # New inputs go to a scratch corpus, never into the repository.
  work="$build/corpus/$t"
  findings="$build/findings/$t"
  mkdir -p "$work" "$findings"
  echo "== fuzz $t (${seconds}s)"
  if ! "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$seeds" \
      </dev/null >"$build/fuzz-$t.log" 2>&1; then
    tail -n 60 "$build/fuzz-$t.log"
    failed+=("$t")
  else
    grep -E "^stat::(number_of_executed_units|new_units_added)" "$build/fuzz-$t.log" | tr '\n' ' '
    echo
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets with findings: ${failed[*]} (inputs in $build/findings/)"
  exit 1
fi
echo "fuzz targets clean: ${targets[*]}"
