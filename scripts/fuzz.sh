#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/fuzz_*.cpp) with clang and runs each one for a bounded
# number of inputs: first every file of fuzz/regressions/<target>/, then fuzzing that starts
# from a scratch copy of fuzz/corpus/<target>/ (the committed corpus is never written).
#
#   scripts/fuzz.sh                      configure, build, run every target
#   scripts/fuzz.sh --build-only         configure and build only
#   scripts/fuzz.sh --no-build [TARGET]  run (the named targets) from an existing build
#
# Environment: FUZZ_BUILD_DIR (build-fuzz), FUZZ_RUNS (100000), FUZZ_MAX_LEN (4096),
# FUZZ_ARTIFACT_DIR (<build dir>/fuzz-artifacts: crashing inputs), FUZZ_JOBS (2).
# Exit status: 0 every target passed; 1 a target crashed or the build failed;
# 77 clang or its libFuzzer runtime is not installed (CTest counts that as skipped).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)

build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
runs=${FUZZ_RUNS:-100000}
max_len=${FUZZ_MAX_LEN:-4096}
jobs=${FUZZ_JOBS:-2}
case "$build_dir" in /*) ;; *) build_dir="$source_dir/$build_dir" ;; esac
artifact_dir=${FUZZ_ARTIFACT_DIR:-$build_dir/fuzz-artifacts}

build=1
run=1
case "${1:-}" in
  --build-only) run=0; shift ;;
  --no-build) build=0; shift ;;
  -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
esac

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

# Scratch space for corpora and the settings target's file; memory-backed when possible.
scratch_base=${TMPDIR:-}
if [ -z "$scratch_base" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch_base=/dev/shm; else scratch_base=/tmp; fi
fi
scratch=$(mktemp -d "$scratch_base/tablebot-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

toolchain_works() {
  command -v clang++ >/dev/null 2>&1 || return 1
  printf '%s\n' 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
    >"$scratch/probe.cpp"
  clang++ -fsanitize=fuzzer,address,undefined "$scratch/probe.cpp" -o "$scratch/probe" \
    >/dev/null 2>&1
}

skip() {
  echo "fuzz: clang/libFuzzer not available; fuzzing skipped" >&2
  exit 77
}

if [ "$build" -eq 1 ]; then
  toolchain_works || skip
  launcher=()
  if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  if [ -f "$build_dir/CMakeCache.txt" ] &&
    ! grep -q '^CMAKE_CXX_COMPILER:FILEPATH=.*clang' "$build_dir/CMakeCache.txt"; then
    echo "fuzz: $build_dir was configured with another compiler; remove it first" >&2
    exit 1
  fi
  CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DTABLEBOT_FUZZ=ON "${launcher[@]}" >/dev/null
  cmake --build "$build_dir" -j"$jobs" --target fuzz_targets >"$scratch/build.log" 2>&1 || {
    tail -n 40 "$scratch/build.log" >&2
    echo "fuzz: the build of the fuzz targets failed" >&2
    exit 1
  }
fi
[ "$run" -eq 1 ] || exit 0

mkdir -p "$artifact_dir"
failed=()
for target in "${targets[@]}"; do
  binary="$build_dir/fuzz/$target"
  if [ ! -x "$binary" ]; then
    toolchain_works || skip
    echo "fuzz: $binary is missing; build first (scripts/fuzz.sh --build-only)" >&2
    exit 1
  fi
  work="$scratch/$target"
  mkdir -p "$work/corpus"
  if [ -d "fuzz/corpus/$target" ]; then cp -R "fuzz/corpus/$target/." "$work/corpus/"; fi
  options=(-max_len="$max_len" -timeout=10 -artifact_prefix="$artifact_dir/$target-")

  # Earlier crashes first: each file is run once; dotfiles (.gitkeep) are not inputs.
  regressions=()
  if [ -d "fuzz/regressions/$target" ]; then
    while IFS= read -r -d '' file; do regressions+=("$file"); done \
      < <(find "fuzz/regressions/$target" -type f ! -name '.*' -print0 | sort -z)
  fi
  status=0
  if [ ${#regressions[@]} -gt 0 ]; then
    TMPDIR="$work" "$binary" "${options[@]}" "${regressions[@]}" >"$work/log" 2>&1 || status=$?
  fi
  started=$SECONDS
  if [ "$status" -eq 0 ]; then
    TMPDIR="$work" "$binary" "${options[@]}" -runs="$runs" "$work/corpus" >"$work/log" 2>&1 ||
      status=$?
  fi
  seconds=$((SECONDS - started))

  if [ "$status" -eq 0 ]; then
    done_runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$work/log" | tail -n 1)
    echo "$target: ${#regressions[@]} regression inputs, ${done_runs:-?} inputs in ${seconds} s: ok"
  else
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$work/log" | tail -n 1)
    log_copy="$artifact_dir/$target.log"
    cp "$work/log" "$log_copy"
    grep -E 'ERROR|runtime error|SUMMARY|^    #[0-9]' "$work/log" | head -n 30 >&2 || true
    echo "$target: FAILED (exit $status) after ${seconds} s; input: ${artifact:-none written}; log: $log_copy"
    failed+=("$target${artifact:+ ($artifact)}")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: crashing target(s): ${failed[*]}" >&2
  exit 1
fi
