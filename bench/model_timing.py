#!/usr/bin/env python3
"""Inference time of two models side by side, taking turns: one document of
2,048 tokens and one short query per model and round, the order swapped every
round so that the machine's load falls on both alike.

    "$(python3 scripts/prepare_model.py --venv)" bench/model_timing.py [--rounds N] [--threads N] MODEL_A MODEL_B

MODEL is a model directory (onnx/model_q4.onnx and tokenizer.json). The
documents and queries are longdocs.py's manual pages of 2,048 tokens or more
and their NAME descriptions, a different page each round. Prints the
medians, the median of the per-round ratios B / A, and one JSON line.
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
from longdocs import DOC_PREFIX, MAX_TOKENS, QUERY_PREFIX, load, man_pages  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("models", nargs=2, type=Path)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()
    tokenizer_path = args.models[0] / "tokenizer.json"
    tokenizer = Tokenizer.from_file(str(tokenizer_path))
    tokenizer.enable_truncation(max_length=MAX_TOKENS)
    whole = Tokenizer.from_file(str(tokenizer_path))
    pages = man_pages(whole, os.environ.get("ORVINTA_MAN_DIRS", "/usr/share/man").split(":"), args.threads)
    if len(pages) < args.rounds + 1:
        raise SystemExit(f"model_timing: only {len(pages)} manual pages of {MAX_TOKENS:,} tokens")
    picked = [pages[i * len(pages) // (args.rounds + 1)] for i in range(args.rounds + 1)]

    options = ort.SessionOptions()
    options.intra_op_num_threads = args.threads
    sessions = [ort.InferenceSession(str(m / "onnx" / "model_q4.onnx"), options, providers=["CPUExecutionProvider"])
                for m in args.models]

    def seconds(session, text):
        ids = np.array([tokenizer.encode(text).ids], dtype=np.int64)
        started = time.perf_counter()
        session.run(["sentence_embedding"], {"input_ids": ids, "attention_mask": np.ones_like(ids)})
        return time.perf_counter() - started

    for session in sessions:  # the first runs allocate
        seconds(session, DOC_PREFIX + picked[0]["doc"])
        seconds(session, QUERY_PREFIX + picked[0]["query"])
    doc_s, query_s = ([], []), ([], [])
    loads = [load()]
    for r, page in enumerate(picked[1:]):
        for i in ((0, 1) if r % 2 == 0 else (1, 0)):
            doc_s[i].append(seconds(sessions[i], DOC_PREFIX + page["doc"]))
            query_s[i].append(seconds(sessions[i], QUERY_PREFIX + page["query"]))
        loads.append(load())

    result = {"bench": "model_timing", "models": [str(m) for m in args.models], "rounds": args.rounds,
              "threads": args.threads, "cpus": os.cpu_count(),
              "load": [round(min(loads), 1), round(max(loads), 1)],
              "doc_s": [round(float(np.median(t)), 3) for t in doc_s],
              "query_ms": [round(1000 * float(np.median(t)), 1) for t in query_s],
              "doc_ratio": round(float(np.median(np.divide(doc_s[1], doc_s[0]))), 3),
              "query_ratio": round(float(np.median(np.divide(query_s[1], query_s[0]))), 3)}
    print(f"\n{args.rounds} rounds taking turns, {args.threads} threads, {os.cpu_count()} CPUs, "
          f"load {result['load'][0]}-{result['load'][1]}\n")
    print("| model | document of 2,048 tokens (median) | query (median) |")
    print("|---|---|---|")
    for m, d, q in zip(args.models, result["doc_s"], result["query_ms"]):
        print(f"| {m} | {d} s | {q} ms |")
    print(f"\nB / A, median of the rounds' ratios: document {result['doc_ratio']}, query {result['query_ratio']}\n")
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
