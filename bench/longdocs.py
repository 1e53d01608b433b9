#!/usr/bin/env python3
"""Known-item search over long real documents: the 4-bit model against the
float graph of the same weights (or any models given).

    "$(python3 scripts/prepare_model.py --venv)" bench/longdocs.py [--docs N] [--threads N] [MODEL ...]

The documents are the manual pages installed on this machine
(/usr/share/man/man1 to man9, or ORVINTA_MAN_DIRS, colon-separated), as
`man` renders them, read at run time and never copied into the source tree.
A page counts when the rest of it, without its NAME section, is at least
2,048 tokens long with the document prefix: every document is cut by the
model's limit, where 4-bit weights lose the most. The query for a page is
the description in its NAME line ("grep - print lines that match patterns"
gives "print lines that match patterns"), which its authors wrote and which
the document no longer contains. Pages whose description is not unique
(case aside), or whose text another page repeats, are left out: their
queries have no single right answer.

Each query is ranked against every document by cosine (an exact scan, the
same prefixes, cut at 2,048 tokens and special tokens as the embedder's);
the one relevant page gives nDCG@10 = 1 / log2(rank + 1) within the ten,
0 beyond. The first MODEL is the reference: the others report their
document vectors' cosine to its ones and their nDCG@10 against its.

MODEL is an .onnx file with the embedder's inputs and outputs; by default
the float graph and the 4-bit model that scripts/prepare_model.py --model
embeddinggemma built (in that order). The tokenizer is the 4-bit model's
tokenizer.json (--tokenizer to change it).
  --docs N     an evenly spread N of the pages (all by default)
  --threads N  ONNX Runtime's threads per run (its default when not given)

Vectors are kept by model and text in $ORVINTA_CACHE/bench/longdocs/ (a
model is known by the digest of its files), so a second run embeds only
what it has not seen. Prints a table and one JSON line with the figures.
"""
import argparse
import concurrent.futures
import gzip
import hashlib
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import onnxruntime as ort
from tokenizers import Tokenizer

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))
from model.contract import DOC_PREFIX, MAX_TOKENS, QUERY_PREFIX  # noqa: E402

CACHE = Path(os.environ.get("ORVINTA_CACHE", Path.home() / ".cache" / "orvinta"))
PREPARED = CACHE / "models" / "embeddinggemma-300m-q4"


def log(message):
    print(f"longdocs: {message}", file=sys.stderr, flush=True)


def load():
    return os.getloadavg()[0]


# --- the documents --------------------------------------------------------------

def render(path):
    """The page as `man` lays it out in plain text (no bold, no hyphenation)."""
    env = dict(os.environ, MANWIDTH="100", MANPAGER="cat", PAGER="cat", LC_ALL="C.UTF-8")
    shown = subprocess.run(["man", "--nh", "--nj", "-l", str(path)], capture_output=True, env=env)
    if shown.returncode != 0:
        return None
    plain = subprocess.run(["col", "-bx"], input=shown.stdout, capture_output=True)
    return plain.stdout.decode("utf-8", "replace") if plain.returncode == 0 else None


def tidy(lines):
    """Blanks collapsed within lines, blank lines kept as paragraph breaks."""
    out = []
    for line in lines:
        words = " ".join(line.split())
        if words or (out and out[-1]):
            out.append(words)
    return "\n".join(out).strip()


def split_page(path):
    """(description, rest of the page) or None: the header and footer lines
    and the NAME section are taken out of the document."""
    opener = gzip.open if path.suffix == ".gz" else open
    with opener(path, "rb") as f:
        if f.read(4) == b".so ":
            return None  # a link to another page
    text = render(path)
    if not text:
        return None
    lines = text.splitlines()[1:-1]
    start = next((i for i, line in enumerate(lines) if line.strip() == "NAME"), None)
    if start is None:
        return None
    end = next((i for i in range(start + 1, len(lines)) if lines[i][:1].strip()), len(lines))
    name = " ".join(" ".join(lines[start + 1:end]).split())
    if " - " not in name:
        return None
    return name.split(" - ", 1)[1].strip(), tidy(lines[:start] + lines[end:])


def man_pages(tokenizer, dirs, threads):
    paths = []
    seen = set()
    for root in dirs:
        for section in sorted(Path(root).glob("man[1-9]")):
            for path in sorted(section.iterdir()):
                # Under 2,500 bytes (compressed) no page renders to 2,048 tokens.
                if path.is_symlink() or not path.is_file() or path.stat().st_size < 2500:
                    continue
                if path.resolve() not in seen:
                    seen.add(path.resolve())
                    paths.append(path)
    with concurrent.futures.ThreadPoolExecutor(max_workers=threads) as pool:
        split = list(pool.map(split_page, paths))
    pages = []
    for path, got in zip(paths, split):
        if not got or len(got[0].split()) < 3:
            continue
        query, doc = got
        if len(tokenizer.encode(DOC_PREFIX + doc, add_special_tokens=True).ids) >= MAX_TOKENS:
            pages.append({"page": f"{path.parent.name}/{path.name}", "query": query, "doc": doc})
    queries, docs = {}, {}
    for p in pages:
        queries[p["query"].lower()] = queries.get(p["query"].lower(), 0) + 1
        docs[p["doc"]] = docs.get(p["doc"], 0) + 1
    return [p for p in pages if queries[p["query"].lower()] == 1 and docs[p["doc"]] == 1]


# --- the models ------------------------------------------------------------------

def file_digest(model):
    digest = hashlib.sha256()
    for path in (model, model.with_name(model.name + "_data")):
        if path.exists():
            with open(path, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    digest.update(block)
    return digest.hexdigest()


def text_key(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def vectors(model, tokenizer, texts, threads, label):
    """Unit vectors of the prefixed texts, one run each, from the cache where
    it has them."""
    store = CACHE / "bench" / "longdocs" / f"{file_digest(model)}.npz"
    known = {}
    if store.exists():
        with np.load(store) as z:
            known = dict(zip(z["keys"].tolist(), z["vectors"]))
    keys = [text_key(t) for t in texts]
    missing = [i for i, k in enumerate(keys) if k not in known]
    seconds = None
    if missing:
        options = ort.SessionOptions()
        if threads:
            options.intra_op_num_threads = threads
        session = ort.InferenceSession(str(model), options, providers=["CPUExecutionProvider"])
        started = time.monotonic()
        for n, i in enumerate(missing, 1):
            ids = np.array([tokenizer.encode(texts[i]).ids], dtype=np.int64)
            known[keys[i]] = session.run(["sentence_embedding"],
                                         {"input_ids": ids, "attention_mask": np.ones_like(ids)})[0][0]
            if n % 50 == 0 or n == len(missing):
                log(f"{label}: {n} of {len(missing)} texts embedded, {time.monotonic() - started:.0f} s, "
                    f"load {load():.1f}")
        seconds = time.monotonic() - started
        store.parent.mkdir(parents=True, exist_ok=True)
        partial = store.with_suffix(".partial.npz")
        np.savez(partial, keys=np.array(list(known)), vectors=np.stack(list(known.values())))
        partial.replace(store)
    v = np.stack([known[k] for k in keys]).astype(np.float64)
    return v / np.linalg.norm(v, axis=1, keepdims=True), seconds, len(missing)


def scores(query_vectors, doc_vectors):
    """nDCG@10, the share ranked first and MRR@10, with document i the one
    relevant to query i."""
    similarity = query_vectors @ doc_vectors.T
    own = np.diag(similarity)
    # Ties go against the relevant document.
    ranks = (similarity >= own[:, None]).sum(axis=1)
    within = ranks <= 10
    return {"ndcg_at_10": float(np.mean(np.where(within, 1.0 / np.log2(ranks + 1), 0.0))),
            "first": float(np.mean(ranks == 1)),
            "mrr_at_10": float(np.mean(np.where(within, 1.0 / ranks, 0.0))),
            "ranks": ranks}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("models", nargs="*", type=Path)
    parser.add_argument("--docs", type=int, default=0)
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--tokenizer", type=Path)
    args = parser.parse_args()
    models = args.models or [PREPARED / "float" / "model.onnx", PREPARED / "model" / "onnx" / "model_q4.onnx"]
    tokenizer_path = args.tokenizer or models[-1].parent.parent / "tokenizer.json"
    for path in models + [tokenizer_path]:
        if not path.is_file():
            raise SystemExit(f"longdocs: no {path} (scripts/prepare_model.py --model embeddinggemma builds it)")
    tokenizer = Tokenizer.from_file(str(tokenizer_path))
    tokenizer.enable_truncation(max_length=MAX_TOKENS)
    whole = Tokenizer.from_file(str(tokenizer_path))

    started_load = load()
    dirs = os.environ.get("ORVINTA_MAN_DIRS", "/usr/share/man").split(":")
    t = time.monotonic()
    pages = man_pages(whole, dirs, args.threads or os.cpu_count())
    if args.docs and args.docs < len(pages):
        pages = [pages[i * len(pages) // args.docs] for i in range(args.docs)]
    if len(pages) < 20:
        raise SystemExit(f"longdocs: only {len(pages)} manual pages of {MAX_TOKENS:,} tokens in {dirs}")
    log(f"{len(pages)} pages of at least {MAX_TOKENS:,} tokens in {time.monotonic() - t:.0f} s")

    docs = [DOC_PREFIX + p["doc"] for p in pages]
    queries = [QUERY_PREFIX + p["query"] for p in pages]
    rows = []
    reference = None
    for model in models:
        label = str(model)
        doc_vectors, seconds, embedded = vectors(model, tokenizer, docs, args.threads, label)
        query_vectors, _, _ = vectors(model, tokenizer, queries, args.threads, label)
        row = {"model": label, **scores(query_vectors, doc_vectors)}
        if seconds is not None:
            row["doc_s"] = round(seconds / embedded, 2)
        if reference is None:
            reference = (doc_vectors, row)
        else:
            cosines = (doc_vectors * reference[0]).sum(axis=1)
            row["doc_cosine_median"] = float(np.median(cosines))
            row["doc_cosine_min"] = float(cosines.min())
            row["ndcg_vs_reference"] = row["ndcg_at_10"] - reference[1]["ndcg_at_10"]
            row["rank_changes"] = int((row["ranks"] != reference[1]["ranks"]).sum())
        rows.append(row)

    print(f"\nKnown-item search over {len(pages)} manual pages of 2,048 tokens or more "
          f"({os.cpu_count()} CPUs, load {started_load:.1f} at start, {load():.1f} at end)\n")
    head = ("model", "nDCG@10", "first", "MRR@10", "vs first model", "doc cosine median / min", "s a document")
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for r in rows:
        versus = f'{r["ndcg_vs_reference"]:+.4f} ({r["rank_changes"]} ranks moved)' if "ndcg_vs_reference" in r else ""
        cosine = f'{r["doc_cosine_median"]:.4f} / {r["doc_cosine_min"]:.4f}' if "doc_cosine_median" in r else ""
        print(f'| {r["model"]} | {r["ndcg_at_10"]:.4f} | {r["first"]:.3f} | {r["mrr_at_10"]:.4f} | {versus} | '
              f'{cosine} | {r.get("doc_s", "cached")} |')
    print()
    for r in rows:
        del r["ranks"]
    print(json.dumps({"bench": "longdocs", "pages": len(pages), "cpus": os.cpu_count(),
                      "load_start": round(started_load, 1), "load_end": round(load(), 1), "models": rows}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
