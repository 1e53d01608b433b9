#!/usr/bin/env bash
# End-to-end benchmark: Orvinta's C++ pipeline against the Python peer
# (bench/peer/peer.py) on one real model and one generated corpus, run one
# after the other, ending in one table of figures and C++/peer ratios.
#
#   bench/run.sh                      everything, with what is cached reused
#
# Settings (environment):
#   ORVINTA_BENCH_MODEL  "minilm" (the small stand-in, default) or
#                        "embeddinggemma" (the product's model, D = 768;
#                        built once by scripts/prepare_model.py --model
#                        embeddinggemma: ~1.1 GB download, ~7 GB PyTorch
#                        environment, a few minutes)
#   ORVINTA_BENCH_FILES  corpus size in files               (default 2000)
#   ORVINTA_BENCH_SEED   corpus seed                        (default 1)
#   ORVINTA_BENCH_ROWS   store sizes for search at scale, comma-separated
#                        (default 1000,10000; 100000 works, but filling
#                        it once takes the better part of an hour and
#                        ~8 GB: a row of the default libSQL vector index
#                        takes ~84 KB at D = 384, about twice that at 768)
#   ORVINTA_BENCH_INDEX_ROUNDS
#                        rounds of the C++ index passes (default 1; see
#                        "index" below: 2 or more let the two kinds of pass
#                        take turns, which the ratio of their times needs
#                        on a busy machine)
#   ORVINTA_BENCH_CPP    the C++ program (default: the newest
#                        build*/bench/bench_e2e in the source tree)
#   ORVINTA_BENCH_SKIP   "peer" or "cpp" to run only the other side
#   ORVINTA_CACHE        cache directory (default ~/.cache/orvinta)
#
# What it does:
#   1. the Python environment and the model: scripts/prepare_model.py
#      (ORVINTA_BENCH_MODEL); then, when bench_agreement is built,
#      bench/agreement.py: the C++ Embedder against onnxruntime + tokenizers
#      from Python on the same texts (cosine >= 0.99999), and the ids the
#      embedder feeds the model after cutting huge texts against those of
#      the whole text's encoding (exactly equal). A failure is reported and
#      makes the script's exit status 1, after the table;
#   2. the corpus and its queries: bench/corpus.py (cached by size and seed);
#   3. startup: five rounds, the peer, the C++ services and the real window
#      (model present and missing) in turn; then for each side (peer, then
#      C++ when built): index the corpus into a new store, search it with
#      every query;
#   4. search at scale: stores of ORVINTA_BENCH_ROWS rows filled once by the
#      peer around the vectors of its corpus store (cached), searched by both
#      sides with the same queries; a size whose store would take more than a
#      quarter of the free disk is skipped, and the table says so;
#   5. the table (bench/peer/table.py), whose JSON lines stay in
#      $ORVINTA_CACHE/bench/results/<time>/{peer,cpp}.jsonl.
#
# ---------------------------------------------------------------------------
# The C++ program: bench_e2e (bench/bench_e2e.cpp, built as
# build*/bench/bench_e2e). It takes the peer's sub-commands and arguments:
#
#   bench_e2e startup MODEL_DIR DB
#   bench_e2e index   CORPUS_DIR DB MODEL_DIR
#   bench_e2e search  DB MODEL_DIR QUERIES_FILE --label LABEL
#
# MODEL_DIR holds onnx/model_q4.onnx and tokenizer.json. DB is the store
# file to create (startup, index: any old file there is replaced) or to
# search as it is (search: no initialize, the rows are already there); the
# program hands DB to the store as it is given.
# QUERIES_FILE has one query a line (blank lines ignored). CORPUS_DIR is
# passed to scan_directory exactly as given, so that both sides report the
# same path strings.
#
# It prints JSON lines on standard output, one object a line, nothing else
# there (progress and errors go to standard error). Unknown keys are
# ignored; a figure the program cannot take apart is null. Times of whole
# stages are sums over all files, in seconds; latencies in milliseconds;
# p50 is the median, p95 the nearest-rank 95th percentile; sizes in MiB
# (1,048,576 bytes).
#
#   startup (one line):
#     {"bench": "startup", "impl": "cpp", "dimension": D,
#      "import_ms": ..,       process start to main() (loading the program)
#      "session_ms": ..,      the ONNX Runtime session created alone
#      "tokenizer_ms": ..,    the tokenizer loaded alone (C++: each after the
#                             rest, in a process of its own: as the first
#                             load of a process, like the embedder's)
#      "model_load_ms": ..,   Embedder constructor (session and tokenizer;
#                             C++ loads the two at the same time, the peer
#                             one after the other)
#      "probe_ms": ..,        embed("test")
#      "db_open_ms": ..,      DocumentStorage constructor
#      "initialize_ms": ..,   initialize(D)
#      "ready_ms": ..,        from process start to all of the above done
#      "peak_rss_mb": ..}
#   index (the startup line above, then one line after the last file):
#     {"bench": "index", "impl": "cpp",
#      "files": N,            files listed by scan_directory
#      "indexed": n,          files stored
#      "wall_s": ..,          from the start of the scan to the last insert
#      "files_per_s": ..,     files / wall_s
#      "scan_s": .., "extract_s": .., "tokenize_s": .., "inference_s": ..,
#      "insert_s": ..,        insert (vector text, statement, commit)
#      "peak_rss_mb": ..,     the process's peak resident set size
#      "db_mb": ..}           the store file (with its -wal) after indexing
#     The C++ side runs the corpus in ORVINTA_BENCH_INDEX_ROUNDS rounds of
#     two passes each, taking turns: the index worker as the window runs it
#     (wall_s, the median over the rounds, and wall_s_rounds) and the
#     worker's calls one after the other, each timed (the stage sums, their
#     medians; stages_wall_s, inference_s_rounds; inference_s is embed_s
#     minus tokenize_s). same_rows says whether both passes stored the same
#     rows in the same order, announced in it; load_average is the
#     machine's at the end.
#   search (one summary line, then one hits line per query, first pass):
#     {"bench": "search", "impl": "cpp", "label": LABEL, "rows": ..,
#      "queries": ..,         timed queries (one warm-up query is not)
#      "query_embed_ms_p50": .., "query_embed_ms_p95": ..,   embed alone
#      "search_ms_p50": .., "search_ms_p95": ..,             search alone
#      "total_ms_p50": .., "total_ms_p95": ..,               both
#      "recall_at_10": ..,    the first pass's answers against an exact scan
#                             of the same table (a hit counts when among the
#                             scan's ten or no farther than the tenth),
#      "recall_at_10_worst": .., averaged over the queries, and the lowest
#      "kb_per_row": ..,      the store file's size over its rows, in KiB
#      "peak_rss_mb": ..}
#     {"bench": "hits", "impl": "cpp", "label": LABEL, "query": "...",
#      "top10": ["path", ...], "scores": [0.1234, ...]}
#
# The real window's start (C++ only: the peer has no window) is measured by
# bench_startup (bench/bench_startup.cpp, beside bench_e2e), with the model
# present and without, in each startup round:
#     {"bench": "window", "impl": "cpp", "model": "present" | "missing",
#      "shown_ms": ..,      process start to the window's first paint
#      "construct_ms": .., "main_ms": .., "peak_rss_mb": ..}
# ---------------------------------------------------------------------------
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE="${ORVINTA_CACHE:-$HOME/.cache/orvinta}"
FILES="${ORVINTA_BENCH_FILES:-2000}"
SEED="${ORVINTA_BENCH_SEED:-1}"
ROWS="${ORVINTA_BENCH_ROWS:-1000,10000}"
SKIP="${ORVINTA_BENCH_SKIP:-}"
MODEL="${ORVINTA_BENCH_MODEL:-minilm}"
WORK="$CACHE/bench"
OUT="$WORK/results/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$OUT"

log() { printf 'bench: %s\n' "$*" >&2; }

# 1. Environment and model.
PY="$(python3 "$ROOT/scripts/prepare_model.py" --venv)"
MODEL_INFO="$(python3 "$ROOT/scripts/prepare_model.py" --model "$MODEL")"
MODEL_DIR="$(printf '%s' "$MODEL_INFO" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["model_dir"])')"
log "model: $MODEL_DIR"

# 2. Corpus and queries.
CORPUS="$WORK/corpus-$FILES-$SEED"
QUERIES="$WORK/queries-$SEED.txt"
log "corpus: $CORPUS"
"$PY" "$ROOT/bench/corpus.py" "$CORPUS" --files "$FILES" --seed "$SEED" --queries "$QUERIES" >/dev/null

PEER=("$PY" "$ROOT/bench/peer/peer.py")
CPP="${ORVINTA_BENCH_CPP:-}"
if [ -z "$CPP" ]; then
    CPP="$(ls -t "$ROOT"/build*/bench/bench_e2e 2>/dev/null | head -n1 || true)"
fi

if [ "$SKIP" = "cpp" ] || [ -z "$CPP" ] || [ ! -x "$CPP" ]; then
    [ "$SKIP" = "cpp" ] || log "cpp: no bench_e2e built (cmake target bench_e2e); its column stays n/a"
    CPP=""
fi
RUN_PEER=yes
[ "$SKIP" != "peer" ] || RUN_PEER=no
[ -z "$CPP" ] || log "cpp: $CPP"

# The two pipelines must compute the same thing before their times mean
# anything.
AGREEMENT="${CPP:+$(dirname "$CPP")/bench_agreement}"
agreement_failed=no
if [ -n "$AGREEMENT" ] && [ -x "$AGREEMENT" ]; then
    log "agreement: C++ embedder against Python on the same texts and model"
    "$PY" "$ROOT/bench/agreement.py" "$AGREEMENT" "$MODEL_DIR" >"$OUT/agreement.json" || agreement_failed=yes
else
    log "agreement: no bench_agreement built; not checked"
fi

# Start-up is short and easily disturbed by whatever else the machine does,
# so the two sides take turns, five rounds, and the table takes medians.
WINDOW="${CPP:+$(dirname "$CPP")/bench_startup}"
log "startup: five rounds, the sides in turn"
for _ in 1 2 3 4 5; do
    [ "$RUN_PEER" = no ] || "${PEER[@]}" startup "$MODEL_DIR" "$OUT/peer-startup.db" >>"$OUT/peer.jsonl"
    [ -z "$CPP" ] || "$CPP" startup "$MODEL_DIR" "$OUT/cpp-startup.db" >>"$OUT/cpp.jsonl"
    # The real window, model present and missing (the peer has no window).
    if [ -n "$WINDOW" ] && [ -x "$WINDOW" ]; then
        for model in "$MODEL_DIR" --missing; do
            QT_QPA_PLATFORM=offscreen "$WINDOW" "$model" >>"$OUT/cpp.jsonl" 2>/dev/null ||
                log "cpp: bench_startup $model failed"
        done
    fi
done

# One side: index the corpus into a new store, search it.
run_side() {
    local name="$1"; shift
    local out="$OUT/$name.jsonl"
    log "$name: indexing $FILES files"
    "$@" index "$CORPUS" "$OUT/$name.db" "$MODEL_DIR" >>"$out"
    log "$name: searching the corpus store"
    "$@" search "$OUT/$name.db" "$MODEL_DIR" "$QUERIES" --label corpus >>"$out"
}

[ "$RUN_PEER" = no ] || run_side peer "${PEER[@]}"
[ -z "$CPP" ] || run_side cpp "$CPP"

# 4. Search at scale: stores filled once around the vectors of the peer's
# corpus store (kept as the fill source, so later runs need no peer index).
# The tag names the peer's index options too: a store filled under other
# options would be searched with an index the product no longer builds.
index_options="$(sed -n '/libsql_vector_idx(/,/))/p' "$ROOT/bench/peer/peer.py" | md5sum | cut -c1-8)"
TAG="corpus-$FILES-$SEED-$(basename "$(dirname "$MODEL_DIR")")-index-$index_options"
source_db="$WORK/fill-source-$TAG.db"
if [ ! -f "$source_db" ] && [ -f "$OUT/peer.db" ]; then
    cp "$OUT/peer.db" "$source_db"
fi
IFS=',' read -r -a SIZES <<<"$ROWS"
for rows in "${SIZES[@]}"; do
    [ -n "$rows" ] || continue
    store="$WORK/rows-$rows-$TAG.db"
    # A store larger than a quarter of the free disk is not made or copied.
    free_bytes=$(( $(df -Pk "$WORK" | awk 'NR == 2 { print $4 }') * 1024 ))
    if [ -f "$store.complete" ]; then
        projected=$(stat -c %s "$store")
    elif [ -f "$source_db" ]; then
        source_rows="$("$PY" -c 'import libsql, sys; print(libsql.connect("file:" + sys.argv[1]).execute("select count(*) from documents").fetchone()[0])' "$source_db")"
        projected=$(( $(stat -c %s "$source_db") / (source_rows > 0 ? source_rows : 1) * rows ))
    else
        projected=0
    fi
    if [ "$projected" -gt $(( free_bytes / 4 )) ]; then
        log "rows $rows: skipped, its store (~$(( projected >> 20 )) MiB) would take more than a quarter of the free disk ($(( free_bytes >> 20 )) MiB)"
        printf '{"bench": "skipped", "label": "rows-%s", "rows": %s, "projected_mb": %s, "free_mb": %s}\n' \
            "$rows" "$rows" "$(( projected >> 20 ))" "$(( free_bytes >> 20 ))" >>"$OUT/peer.jsonl"
        continue
    fi
    if [ ! -f "$store.complete" ]; then
        if [ ! -f "$source_db" ]; then
            log "rows $rows: no peer store to fill from (run the peer once); skipped"
            continue
        fi
        log "rows $rows: filling $store (once)"
        "${PEER[@]}" fill "$source_db" "$store" "$rows" --seed "$SEED" >>"$OUT/fill.jsonl"
        touch "$store.complete"
    fi
    # Each side searches its own copy, so neither sees the other's changes.
    if [ "$RUN_PEER" = yes ]; then
        cp "$store" "$OUT/peer-rows.db"
        log "peer: searching $rows rows"
        "${PEER[@]}" search "$OUT/peer-rows.db" "$MODEL_DIR" "$QUERIES" --label "rows-$rows" >>"$OUT/peer.jsonl"
        rm -f "$OUT/peer-rows.db"
    fi
    if [ -n "$CPP" ]; then
        cp "$store" "$OUT/cpp-rows.db"
        log "cpp: searching $rows rows"
        "$CPP" search "$OUT/cpp-rows.db" "$MODEL_DIR" "$QUERIES" --label "rows-$rows" >>"$OUT/cpp.jsonl"
        rm -f "$OUT/cpp-rows.db"
    fi
done

# The stores are large and made again on every run; the JSON lines stay.
rm -f "$OUT"/*.db "$OUT"/*.db-wal "$OUT"/*.db-shm

# 5. The table.
echo
echo "Orvinta end-to-end: $FILES files (seed $SEED), model $(basename "$(dirname "$MODEL_DIR")"), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo n/a)"
echo "ratio = C++ / peer (below 1: C++ takes less time, or has fewer files per second)"
echo
"$PY" "$ROOT/bench/peer/table.py" "$OUT/peer.jsonl" "$OUT/cpp.jsonl"
echo
[ ! -s "$OUT/agreement.json" ] || echo "agreement C++ / Python: $(cat "$OUT/agreement.json")"
log "JSON lines: $OUT"
if [ "$agreement_failed" = yes ]; then
    log "agreement: FAILED (details above); the figures compare pipelines that differ"
    exit 1
fi
