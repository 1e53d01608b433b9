#!/usr/bin/env python3
"""Orvinta's embedder against the same model run from Python, on one model
directory (bench/run.sh runs it before the timed parts).

    agreement.py BENCH_AGREEMENT MODEL_DIR

1. Vectors: bench_agreement (the C++ Embedder) and onnxruntime + tokenizers
   here, with the same prefixes, truncation at 2,048 tokens and padding, on
   queries, documents and long texts: cosine >= 0.99999 for each.
2. Token ids: the embedder cuts a long text before encoding it; the ids it
   passes to the runtime must be exactly those of encoding the whole text
   with the tokenizer's own truncation. bench_agreement runs once more on a
   model that gives back the ids it was fed (made here, beside a link to the
   same tokenizer.json), and each is compared with the whole text's encoding:
   huge mixed texts, long blank runs, byte-fallback runs, text exactly at
   and around the cut.

Prints one JSON line with the figures on standard output, the details on
standard error; exits 1 when a check fails.
"""
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import onnxruntime as ort

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))
from model.contract import (DOC_PREFIX, MAX_TOKENS, MODEL_FILE, QUERY_PREFIX,  # noqa: E402
                            TOKENIZER_FILE, load_tokenizer)

COSINE_FLOOR = 0.99999


def log(message):
    print(f"agreement: {message}", file=sys.stderr, flush=True)


def open_tokenizer(model_dir, truncate=True):
    tokenizer = load_tokenizer(Path(model_dir) / TOKENIZER_FILE)
    if not truncate:
        tokenizer.no_truncation()
    return tokenizer


def run_cpp(program, model_dir, items, work):
    texts = work / "texts.jsonl"
    with open(texts, "w", encoding="utf-8") as f:
        for text, is_query in items:
            f.write(json.dumps({"text": text, "query": is_query}) + "\n")
    result = subprocess.run([str(program), str(model_dir), str(texts)], check=True, capture_output=True)
    lines = result.stdout.decode().splitlines()
    if len(lines) != len(items):
        raise SystemExit(f"agreement: bench_agreement gave {len(lines)} vectors for {len(items)} texts")
    return [np.array(json.loads(line)["vector"], dtype=np.float64) for line in lines]


def vector_texts(tokenizer):
    words = ("the index keeps every document as a vector so that a question finds texts by meaning "
             "rather than by exact words reports letters notes invoices and manuals").split()
    long_text = " ".join(words[i % len(words)] + str(i % 7) for i in range(3000))
    return [
        ("how do I renew my passport", True),
        ("Which invoices from March are still unpaid?", True),
        ("", True),
        ("", False),
        ("The quarterly budget review showed higher travel costs than planned.", False),
        ("Dear Ms. Kowalski,\n\nthank you for your letter of 17 March 2024.\r\nEnclosed is the contract.", False),
        ("東京の天気は明日晴れるでしょう。 Le comité a approuvé le budget à l'unanimité.", False),
        ("Emoji 😀✓ 𝔘𝔫𝔦𝔠𝔬𝔡𝔢 and symbols ∑ ∫ ≤ — with\ttabs and    runs of blanks.  ", False),
        (long_text, False),
        (long_text, True),
    ]


def id_texts(limit_chars):
    """Texts for the cut: each far beyond, or right at, the number of
    characters the embedder encodes."""
    mixed = "".join(("search ", "café ", "😀", "   ", "tests", "x\n", "𝔘", "\t\t")[(i * 7 + i // 3) % 8]
                    for i in range(100000))
    blanks = " " * 300000 + "end"
    newlines = "\n" * 300000 + "end"
    fallback = "𝔘" * 300000
    mixed_fallback = "".join("𝔘\u0378a " [i % 4] for i in range(400000))
    huge = [
        ("huge mixed document", mixed, False),
        ("huge run of blanks", blanks, False),
        ("huge run of line breaks", newlines, True),
        ("huge run of fallback bytes", fallback, True),
        ("huge mixed fallback bytes", mixed_fallback, False),
        ("blank run across the cut", "word " * 20000 + " " * (limit_chars + 1000), False),
    ]
    for name, text, _ in huge:
        if len(text) <= limit_chars:
            raise SystemExit(f"agreement: the {name} ({len(text):,} characters) does not reach the cut")
    items = list(huge)
    # Just under, at and just over the cut, for both prefixes.
    for delta in (-1, 0, 1):
        for is_query, prefix in ((True, QUERY_PREFIX), (False, DOC_PREFIX)):
            text = ("a" + " " * 30) * (limit_chars // 31 + 2)
            text = text[: limit_chars - len(prefix) + delta]
            items.append((f"blanks at the cut {delta:+d} ({'query' if is_query else 'document'})", text, is_query))
    return items


def echo_model(path):
    """A model whose second output is the input ids as floats, [1, T]."""
    import onnx
    from onnx import TensorProto, helper

    graph = helper.make_graph(
        [helper.make_node("Cast", ["input_ids"], ["sentence_embedding"], to=TensorProto.FLOAT),
         helper.make_node("Cast", ["attention_mask"], ["mask_as_float"], to=TensorProto.FLOAT)],
        "echo",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "sequence"]),
         helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "sequence"])],
        [helper.make_tensor_value_info("mask_as_float", TensorProto.FLOAT, ["batch", "sequence"]),
         helper.make_tensor_value_info("sentence_embedding", TensorProto.FLOAT, ["batch", "sequence"])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    path.parent.mkdir(parents=True, exist_ok=True)
    onnx.save(model, str(path))


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__.split("\n\n")[1])
    program, model_dir = Path(sys.argv[1]), Path(sys.argv[2])
    tokenizer = open_tokenizer(model_dir)
    whole = open_tokenizer(model_dir)
    session = ort.InferenceSession(str(model_dir / MODEL_FILE), providers=["CPUExecutionProvider"])
    longest = max(len(token) for token in tokenizer.get_vocab(True))
    # Where the embedder starts cutting (it reads further when the kept tokens
    # need it): the huge texts below lie far beyond it.
    limit_chars = MAX_TOKENS * longest * 4
    figures = {"model_dir": str(model_dir)}
    failed = []

    with tempfile.TemporaryDirectory(prefix="orvinta-agreement-") as scratch:
        work = Path(scratch)

        # 1. Vectors.
        items = vector_texts(tokenizer)
        started = time.monotonic()
        cpp = run_cpp(program, model_dir, items, work)
        figures["cpp_s"] = round(time.monotonic() - started, 1)
        cosines = []
        for (text, is_query), vector in zip(items, cpp):
            enc = tokenizer.encode((QUERY_PREFIX if is_query else DOC_PREFIX) + text)
            feed = {"input_ids": np.array([enc.ids], dtype=np.int64),
                    "attention_mask": np.array([enc.attention_mask], dtype=np.int64)}
            python = session.run(None, feed)[1][0].astype(np.float64)
            if python.shape != vector.shape:
                failed.append(f"vector of {len(text)} characters: shape {vector.shape} against {python.shape}")
                continue
            cos = float(np.dot(python, vector) / (np.linalg.norm(python) * np.linalg.norm(vector)))
            cosines.append(cos)
            if cos < COSINE_FLOOR:
                failed.append(f"vector of {text[:40]!r} ({len(enc.ids)} tokens): cosine {cos:.7f}")
        figures["texts"] = len(items)
        figures["min_cosine"] = round(min(cosines), 7) if cosines else None
        log(f"vectors: {len(items)} texts, min cosine C++ / Python {figures['min_cosine']} (floor {COSINE_FLOOR})")

        # 2. The ids after the cut.
        echo_dir = work / "echo"
        echo_model(echo_dir / MODEL_FILE)
        (echo_dir / TOKENIZER_FILE).symlink_to((model_dir / TOKENIZER_FILE).resolve())
        cases = id_texts(limit_chars)
        started = time.monotonic()
        fed = run_cpp(program, echo_dir, [(text, is_query) for _, text, is_query in cases], work)
        figures["cpp_ids_s"] = round(time.monotonic() - started, 1)
        exact = 0
        whole_s = 0.0
        for (name, text, is_query), ids in zip(cases, fed):
            t = time.monotonic()
            expected = whole.encode((QUERY_PREFIX if is_query else DOC_PREFIX) + text).ids
            whole_s += time.monotonic() - t
            got = [int(x) for x in ids]
            if got == expected:
                exact += 1
                continue
            first = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
            failed.append(f"ids of {name!r} ({len(text):,} characters): {len(got)} ids against {len(expected)}, "
                          f"first difference at {first}: {got[first:first + 6]} against {expected[first:first + 6]}")
        figures["id_cases"] = len(cases)
        figures["id_cases_exact"] = exact
        figures["cut_chars"] = limit_chars
        figures["whole_encoding_s"] = round(whole_s, 1)
        log(f"ids: {exact} of {len(cases)} texts give exactly the ids of the whole encoding "
            f"(texts cut from {limit_chars:,} characters on)")

    for failure in failed:
        log("FAILED " + failure)
    figures["passed"] = not failed
    print(json.dumps(figures))
    return 0 if not failed else 1


if __name__ == "__main__":
    sys.exit(main())
