#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each one for a
# bounded time on a copy of its seed corpus. Not part of CI.
#
#   fuzz/run.sh [target...]        (default: every fuzz/fuzz_*.cpp)
#
#   FUZZ_SECONDS   run time per target (default 60)
#   FUZZ_WORK      where corpora, logs and findings go
#                  (default ${TMPDIR:-/tmp}/orvinta-fuzz); never the tree
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_EACH="${FUZZ_SECONDS:-60}"
WORK="${FUZZ_WORK:-${TMPDIR:-/tmp}/orvinta-fuzz}"
BUILD="$ROOT/build-fuzz"

log() { printf 'fuzz: %s\n' "$*" >&2; }

# The project's own dependencies, as for the tests, and clang with libFuzzer and the sanitizer runtimes, from Debian's packages,
# installed by the project's set-up with everything else.
ORVINTA_EXTRA_PACKAGES="clang libclang-rt-14-dev" bash "$ROOT/scripts/setup.sh"

cd "$ROOT"
cmake --preset fuzz >/dev/null
targets=("$@")
if ((${#targets[@]} == 0)); then
    for source in "$ROOT"/fuzz/fuzz_*.cpp; do
        targets+=("$(basename "$source" .cpp)")
    done
fi
cmake --build --preset fuzz --target "${targets[@]}" -- -j"${FUZZ_JOBS:-3}" >/dev/null

# Per target: the largest input worth trying, and the longest a single unit
# may take before it counts as a hang. Units slower than the slow mark are
# kept as slow-unit-* findings too.
options_for() {
    case "$1" in
        fuzz_extract_text) echo "-max_len=16384 -timeout=10 -report_slow_units=2 -dict=$ROOT/fuzz/pdf.dict" ;;
        fuzz_unpack_archive) echo "-max_len=16384 -timeout=10 -report_slow_units=2 -dict=$ROOT/fuzz/zip.dict" ;;
        fuzz_manifest) echo "-max_len=4096 -timeout=5 -dict=$ROOT/fuzz/manifest.dict" ;;
        fuzz_vector_text) echo "-max_len=4096 -timeout=5" ;;
        fuzz_text_pieces) echo "-max_len=256 -timeout=10" ;;
        *) echo "-timeout=10" ;;
    esac
}

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
summary=()
for target in "${targets[@]}"; do
    dir="$WORK/$target"
    rm -rf "$dir"
    mkdir -p "$dir/corpus" "$dir/findings"
    # New units go to the copy, never into the tree.
    cp -r "$ROOT/fuzz/corpus/$target/." "$dir/corpus/"
    log "running $target for ${SECONDS_EACH}s (log: $dir/log)"
    # shellcheck disable=SC2046
    "$BUILD/fuzz/$target" $(options_for "$target") -max_total_time="$SECONDS_EACH" \
        -print_final_stats=1 -artifact_prefix="$dir/findings/" "$dir/corpus" >"$dir/log" 2>&1 && status=0 || status=$?
    executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n1)"
    if [ -z "$executions" ]; then
        executions="$(sed -n 's/^#\([0-9]*\).*/\1/p' "$dir/log" | tail -n1)"
    fi
    rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -n1)"
    coverage="$(grep -o 'cov: [0-9]*' "$dir/log" | tail -n1)"
    findings="$(find "$dir/findings" -type f | wc -l)"
    summary+=("$(printf '%-20s %10s runs %6s/s  %-10s corpus %4s  findings %s (exit %s)' \
        "$target" "${executions:-?}" "${rate:-?}" "${coverage:-cov: ?}" \
        "$(find "$dir/corpus" -type f | wc -l)" "$findings" "$status")")
    if ((findings)); then
        summary+=("$(find "$dir/findings" -type f -printf '    %p\n')")
        summary+=("$(grep -m3 -E '^(==[0-9]+==ERROR|SUMMARY:|fuzz_[a-z_]+: |ALARM|Slowest unit)' "$dir/log" | sed 's/^/    /')")
    fi
done

printf '\n%s\n' "fuzz results (work directory $WORK):"
printf '%s\n' "${summary[@]}"
