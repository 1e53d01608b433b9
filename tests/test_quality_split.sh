#!/usr/bin/env bash
# The split bench_quality searches is the one named, read from the files of
# that split in either layout, and the one the quality table names: a tiny
# collection with train and test claims, the fixture model.
#   test_quality_split.sh BENCH_QUALITY
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PROGRAM="$1"
MODEL="$ROOT/tests/fixtures/model/good"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() { printf 'FAIL %s: %s\n' "$1" "$2"; failures=$((failures + 1)); }

# Three abstracts; two train claims, one test claim.
collection() {
    mkdir -p "$1"
    printf '%s\n' '{"_id": "a1", "title": "Membranes", "text": "Proteins cross the membrane."}' \
        '{"_id": "a2", "title": "Rivers", "text": "A glacier feeds the river."}' \
        '{"_id": "a3", "title": "Markets", "text": "Tariffs move the market."}' >"$1/corpus.jsonl"
}
TRAIN_QUERIES='{"_id": "1", "text": "proteins and membranes"}
{"_id": "2", "text": "where rivers come from"}'
TRAIN_QRELS=$'query-id\tcorpus-id\tscore\n1\ta1\t1\n2\ta2\t1'
TEST_QUERIES='{"_id": "9", "text": "what tariffs do"}'
TEST_QRELS=$'query-id\tcorpus-id\tscore\n9\ta3\t1'

# Files named by their split.
collection "$WORK/named"
printf '%s\n' "$TRAIN_QUERIES" >"$WORK/named/queries_train.jsonl"
printf '%s\n' "$TRAIN_QRELS" >"$WORK/named/qrels_train.tsv"
printf '%s\n' "$TEST_QUERIES" >"$WORK/named/queries_test.jsonl"
printf '%s\n' "$TEST_QRELS" >"$WORK/named/qrels_test.tsv"
# One claims file for all splits, judgements per split under qrels/.
collection "$WORK/shared"
printf '%s\n%s\n' "$TRAIN_QUERIES" "$TEST_QUERIES" >"$WORK/shared/queries.jsonl"
mkdir -p "$WORK/shared/qrels"
printf '%s\n' "$TRAIN_QRELS" >"$WORK/shared/qrels/train.tsv"
printf '%s\n' "$TEST_QRELS" >"$WORK/shared/qrels/test.tsv"

# case NAME DATA SPLIT CLAIMS HEADING
check() {
    local name="$1" data="$2" split="$3" claims="$4" heading="$5" out="$WORK/$1.jsonl" table
    if ! "$PROGRAM" "$data" "$MODEL" --split "$split" >"$out" 2>"$WORK/$name.err"; then
        fail "$name" "bench_quality failed: $(cat "$WORK/$name.err")"
        return
    fi
    table="$(python3 "$ROOT/bench/quality_table.py" "$out")"
    grep -q "\"claims\": $claims," "$out" || fail "$name" "not $claims claims: $(grep '"quality"' "$out")"
    grep -qF "$heading" <<<"$table" || fail "$name" "no heading \"$heading\" in: $table"
    [ "$split" = train ] || ! grep -qi train <<<"$table" || fail "$name" "the table names train: $table"
}
check named-test "$WORK/named" test 1 "split test (claims from queries_test.jsonl, judgements from qrels_test.tsv)"
check named-train "$WORK/named" train 2 "split train (claims from queries_train.jsonl, judgements from qrels_train.tsv)"
check shared-test "$WORK/shared" test 1 "split test (claims from queries.jsonl, judgements from qrels/test.tsv)"

# A split the collection does not hold is an error, not another split.
if "$PROGRAM" "$WORK/named" "$MODEL" --split dev >/dev/null 2>"$WORK/dev.err"; then
    fail missing-split "bench_quality succeeded"
elif ! grep -q 'no split "dev"' "$WORK/dev.err"; then
    fail missing-split "$(cat "$WORK/dev.err")"
fi

[ "$failures" -eq 0 ] && echo "all cases passed"
exit $((failures > 0))
