#!/usr/bin/env bash
# The long quiet steps of a first build say that they are still at work
# (scripts/with_progress.sh): a line at each interval while the step runs,
# none once it has ended, and the step's own exit status and output.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }

# A step of 2.5 s, told about every second: two lines (at 1 s and 2 s).
ORVINTA_PROGRESS_SECONDS=1 bash "$ROOT/scripts/with_progress.sh" "compiling X" \
    sh -c 'sleep 2.5; echo "own output"; exit 3' >"$WORK/out" 2>"$WORK/err"
status=$?
[ "$status" -eq 3 ] || fail "exit status $status, expected the step's 3"
[ "$(cat "$WORK/out")" = "own output" ] || fail "the step's output is \"$(cat "$WORK/out")\""
expected="$(printf 'compiling X: still at work, 0:01 so far\ncompiling X: still at work, 0:02 so far')"
[ "$(cat "$WORK/err")" = "$expected" ] || fail "progress lines: $(cat "$WORK/err")"

# Nothing more once the step has ended.
sleep 1.5
[ "$(wc -l <"$WORK/err")" -eq 2 ] || fail "a progress line came after the step had ended: $(cat "$WORK/err")"

# A quick step says nothing but its own words, and succeeds.
output="$(bash "$ROOT/scripts/with_progress.sh" "quick" echo done 2>&1)"
[ "$output" = "done" ] || fail "a quick step printed \"$output\""

if ((failures)); then
    echo "$failures failed"
    exit 1
fi
echo "all passed"
