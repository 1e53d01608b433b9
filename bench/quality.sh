#!/usr/bin/env bash
# Search quality of Orvinta's whole pipeline on the SciFact collection: each
# model's run of bench_quality (bench/bench_quality.cpp) and one table.
#
#   bench/quality.sh [--split S] [--docs N] [--keep] [MODEL ...]
#
# MODEL is "minilm" (the stand-in, the default), "embeddinggemma", or a
# model directory holding onnx/model_q4.onnx and tokenizer.json; the named
# ones are prepared (or found ready) by scripts/prepare_model.py.
#   --split S  the claims and judgements of split S (default train):
#              queries_S.jsonl and qrels_S.tsv, or queries.jsonl and
#              qrels/S.tsv; the table names the split and files read
#   --docs N   the first N abstracts and the claims judged only against them
#              (--docs 1000 takes a few minutes with the stand-in)
#   --keep     keep each store, with the claims' query vectors, as
#              $ORVINTA_CACHE/bench/quality/store-<model>[-<N>][-<S>].db
#              (the source of bench_storage --source; S when not train)
#
# Settings (environment):
#   ORVINTA_SCIFACT   the collection (default ../shared/data/scifact beside
#                     the source tree, which holds the train split):
#                     corpus.jsonl and a split's files; read in place,
#                     never copied here
#   ORVINTA_CACHE     cache directory (default ~/.cache/orvinta)
#
# The JSON lines (bench_quality's "claim" lines and its "quality" line) stay
# in $ORVINTA_CACHE/bench/quality/results/<time>/<model>.jsonl.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE="${ORVINTA_CACHE:-$HOME/.cache/orvinta}"
DATA="${ORVINTA_SCIFACT:-$ROOT/../shared/data/scifact}"
WORK="$CACHE/bench/quality"
OUT="$WORK/results/$(date +%Y%m%d-%H%M%S)"

log() { printf 'quality: %s\n' "$*" >&2; }

DOCS=""
SPLIT=train
KEEP=no
MODELS=()
while [ $# -gt 0 ]; do
    case "$1" in
        --split) SPLIT="$2"; shift 2 ;;
        --docs) DOCS="$2"; shift 2 ;;
        --keep) KEEP=yes; shift ;;
        -h|--help) sed -n '2,27p' "$0"; exit 0 ;;
        *) MODELS+=("$1"); shift ;;
    esac
done
[ ${#MODELS[@]} -gt 0 ] || MODELS=(minilm)

if [ ! -f "$DATA/corpus.jsonl" ]; then
    log "no corpus.jsonl in $DATA (set ORVINTA_SCIFACT to the collection)"
    exit 1
fi

(cd "$ROOT" && cmake --preset default >/dev/null && cmake --build --preset default --target bench_quality >/dev/null)
PROGRAM="$ROOT/build/bench/bench_quality"
mkdir -p "$OUT"

model_dir() {
    case "$1" in
        minilm) python3 "$ROOT/scripts/prepare_model.py" ;;
        embeddinggemma) python3 "$ROOT/scripts/prepare_model.py" --model embeddinggemma ;;
        *) printf '{"model_dir": "%s"}\n' "$(cd "$1" && pwd)" ;;
    esac | python3 -c 'import json, sys; print(json.load(sys.stdin)["model_dir"])'
}

for model in "${MODELS[@]}"; do
    dir="$(model_dir "$model")"
    name="$(basename "$(dirname "$dir")")"
    args=("$DATA" "$dir" --split "$SPLIT")
    [ -z "$DOCS" ] || args+=(--docs "$DOCS")
    suffix="${DOCS:+-$DOCS}"
    [ "$SPLIT" = train ] || suffix="$suffix-$SPLIT"
    [ "$KEEP" = no ] || args+=(--keep "$WORK/store-$name$suffix.db")
    log "$name: ${DOCS:-all} abstracts"
    "$PROGRAM" "${args[@]}" >"$OUT/$name.jsonl"
done

echo
python3 "$ROOT/bench/quality_table.py" "$OUT"/*.jsonl
echo "$(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo n/a)"
echo
log "JSON lines: $OUT"
