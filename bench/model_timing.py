#!/usr/bin/env python3
"""Inference time of two models side by side, taking turns: one document of
2,048 tokens, its first 300 tokens and one short query per model and round,
the order swapped every round so that the machine's load falls on both alike.

    "$(python3 scripts/prepare_model.py --venv)" bench/model_timing.py [--rounds N] [--threads N]
                                                  [--option KEY=VALUE ...] MODEL_A MODEL_B

MODEL is a model directory (onnx/model_q4.onnx and tokenizer.json). The
documents and queries are longdocs.py's manual pages of 2,048 tokens or more
and their NAME descriptions, a different page each round. --threads 0 leaves
the runtime's own count (one a physical core, as the embedder runs it).
--option sets a session configuration entry of ONNX Runtime on B's session
only (such as session.intra_op.allow_spinning=0): with the same directory
twice it measures that option alone. Prints the medians, the median of the
per-round ratios B / A, and one JSON line.
"""
import argparse
import json
import os
import sys
import time
from pathlib import Path

import numpy as np
import onnxruntime as ort
from tokenizers import Tokenizer

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))
from longdocs import load, man_pages  # noqa: E402
from model.contract import DOC_PREFIX, MAX_TOKENS, MODEL_FILE, QUERY_PREFIX, TOKENIZER_FILE  # noqa: E402

PIECE_TOKENS = 300


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("models", nargs=2, type=Path)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--option", action="append", default=[], metavar="KEY=VALUE")
    args = parser.parse_args()
    tokenizer_path = args.models[0] / TOKENIZER_FILE
    tokenizer = Tokenizer.from_file(str(tokenizer_path))
    tokenizer.enable_truncation(max_length=MAX_TOKENS)
    piece = Tokenizer.from_file(str(tokenizer_path))
    piece.enable_truncation(max_length=PIECE_TOKENS)
    whole = Tokenizer.from_file(str(tokenizer_path))
    pages = man_pages(whole, os.environ.get("ORVINTA_MAN_DIRS", "/usr/share/man").split(":"), args.threads)
    if len(pages) < args.rounds + 1:
        raise SystemExit(f"model_timing: only {len(pages)} manual pages of {MAX_TOKENS:,} tokens")
    picked = [pages[i * len(pages) // (args.rounds + 1)] for i in range(args.rounds + 1)]

    sessions = []
    for k, m in enumerate(args.models):
        options = ort.SessionOptions()
        if args.threads:
            options.intra_op_num_threads = args.threads
        for option in args.option if k == 1 else []:
            key, _, value = option.partition("=")
            options.add_session_config_entry(key, value)
        sessions.append(ort.InferenceSession(str(m / MODEL_FILE), options,
                                             providers=["CPUExecutionProvider"]))

    def seconds(session, text, encoder=tokenizer):
        ids = np.array([encoder.encode(text).ids], dtype=np.int64)
        started = time.perf_counter()
        session.run(["sentence_embedding"], {"input_ids": ids, "attention_mask": np.ones_like(ids)})
        return time.perf_counter() - started

    for session in sessions:  # the first runs allocate
        seconds(session, DOC_PREFIX + picked[0]["doc"])
        seconds(session, DOC_PREFIX + picked[0]["doc"], piece)
        seconds(session, QUERY_PREFIX + picked[0]["query"])
    doc_s, piece_s, query_s = ([], []), ([], []), ([], [])
    loads = [load()]
    for r, page in enumerate(picked[1:]):
        for i in ((0, 1) if r % 2 == 0 else (1, 0)):
            doc_s[i].append(seconds(sessions[i], DOC_PREFIX + page["doc"]))
            piece_s[i].append(seconds(sessions[i], DOC_PREFIX + page["doc"], piece))
            query_s[i].append(seconds(sessions[i], QUERY_PREFIX + page["query"]))
        loads.append(load())

    def ratio(times):
        return round(float(np.median(np.divide(times[1], times[0]))), 3)

    result = {"bench": "model_timing", "models": [str(m) for m in args.models], "rounds": args.rounds,
              "threads": args.threads, "options_b": args.option, "cpus": os.cpu_count(),
              "load": [round(min(loads), 1), round(max(loads), 1)],
              "doc_s": [round(float(np.median(t)), 3) for t in doc_s],
              "piece_ms": [round(1000 * float(np.median(t)), 1) for t in piece_s],
              "query_ms": [round(1000 * float(np.median(t)), 1) for t in query_s],
              "doc_ratio": ratio(doc_s), "piece_ratio": ratio(piece_s), "query_ratio": ratio(query_s)}
    print(f"\n{args.rounds} rounds taking turns, {args.threads or 'default'} threads, {os.cpu_count()} CPUs, "
          f"load {result['load'][0]}-{result['load'][1]}" + (f", B with {' '.join(args.option)}" if args.option else "")
          + "\n")
    print(f"| model | document of 2,048 tokens (median) | its first {PIECE_TOKENS} tokens | query (median) |")
    print("|---|---|---|---|")
    for m, d, p, q in zip(args.models, result["doc_s"], result["piece_ms"], result["query_ms"]):
        print(f"| {m} | {d} s | {p} ms | {q} ms |")
    print(f"\nB / A, median of the rounds' ratios: document {result['doc_ratio']}, {PIECE_TOKENS} tokens "
          f"{result['piece_ratio']}, query {result['query_ratio']}\n")
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
