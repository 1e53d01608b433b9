#!/usr/bin/env bash
# Runs one long step that prints little of its own (compiling the libSQL
# amalgamation, the tokenizers crate) and says at regular times that it is
# still at work, so that a first build does not look stuck:
#
#   scripts/with_progress.sh LABEL COMMAND [ARGUMENTS...]
#
# Every ORVINTA_PROGRESS_SECONDS seconds (default 60) while COMMAND runs, a
# line "LABEL: still at work, M:SS so far" goes to the standard error output.
# COMMAND keeps the terminal; the exit status is COMMAND's.
set -uo pipefail
label="$1"
shift
interval="${ORVINTA_PROGRESS_SECONDS:-60}"

(
    elapsed=0
    # The sleep holds none of the caller's outputs: a pipe that reads them
    # ends as soon as the step does, not when the last sleep would.
    while sleep "$interval" </dev/null >/dev/null 2>&1; do
        elapsed=$((elapsed + interval))
        printf '%s: still at work, %d:%02d so far\n' "$label" $((elapsed / 60)) $((elapsed % 60)) >&2
    done
) &
ticker=$!
trap 'kill "$ticker" 2>/dev/null' EXIT

status=0
"$@" || status=$?
kill "$ticker" 2>/dev/null
wait "$ticker" 2>/dev/null
exit "$status"
