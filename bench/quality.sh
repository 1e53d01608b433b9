#!/usr/bin/env bash
# Search quality of Orvinta's whole pipeline on the SciFact collection: each
# model's run of bench_quality (bench/bench_quality.cpp) and one table.
#
#   bench/quality.sh [--docs N] [--keep] [MODEL ...]
#
# MODEL is "minilm" (the stand-in, the default), "embeddinggemma", or a
# model directory holding onnx/model_q4.onnx and tokenizer.json; the named
# ones are prepared (or found ready) by scripts/prepare_model.py.
#   --docs N   the first N abstracts and the claims judged only against them
#              (--docs 1000 takes a few minutes with the stand-in)
#   --keep     keep each store, with the claims' query vectors, as
#              $ORVINTA_CACHE/bench/quality/store-<model>[-<N>].db (the
#              source of bench_storage --source)
#
# Settings (environment):
#   ORVINTA_SCIFACT   the collection (default ../shared/data/scifact beside
#                     the source tree): corpus.jsonl, queries_train.jsonl,
#                     qrels_train.tsv; read in place, never copied here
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
KEEP=no
MODELS=()
while [ $# -gt 0 ]; do
    case "$1" in
        --docs) DOCS="$2"; shift 2 ;;
        --keep) KEEP=yes; shift ;;
        -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
        *) MODELS+=("$1"); shift ;;
    esac
done
[ ${#MODELS[@]} -gt 0 ] || MODELS=(minilm)

for file in corpus.jsonl queries_train.jsonl qrels_train.tsv; do
    if [ ! -f "$DATA/$file" ]; then
        log "no $file in $DATA (set ORVINTA_SCIFACT to the collection)"
        exit 1
    fi
done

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
    args=("$DATA" "$dir")
    [ -z "$DOCS" ] || args+=(--docs "$DOCS")
    [ "$KEEP" = no ] || args+=(--keep "$WORK/store-$name${DOCS:+-$DOCS}.db")
    log "$name: ${DOCS:-all} abstracts"
    "$PROGRAM" "${args[@]}" >"$OUT/$name.jsonl"
done

echo
echo "Search quality on SciFact (training split), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo n/a)"
echo "index: DocumentStorage.search (vector index); exact: the same stored vectors ranked by vector_distance_cos"
echo
python3 - "$OUT"/*.jsonl <<'EOF'
import json, sys
rows = []
for path in sys.argv[1:]:
    for line in open(path):
        record = json.loads(line)
        if record.get("bench") == "quality":
            rows.append(record)
head = ("model", "docs", "claims", "nDCG@10 index/exact", "recall@10 index/exact", "MRR@10 index/exact",
        "index vs exact", "indexing", "whole run")
print("| " + " | ".join(head) + " |")
print("|" + "---|" * len(head))
for r in rows:
    pair = lambda key: f'{r[key]:.3f} / {r["exact_" + key]:.3f}'
    print(f'| {r["model"]} | {r["abstracts"]} | {r["claims"]} | {pair("ndcg_at_10")} | {pair("recall_at_10")} | '
          f'{pair("mrr_at_10")} | {r["index_recall_vs_exact"]:.3f} | {r["index_s"] / 60:.1f} min | '
          f'{r["wall_s"] / 60:.1f} min |')
EOF
echo
log "JSON lines: $OUT"
