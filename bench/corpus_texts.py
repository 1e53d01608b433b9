#!/usr/bin/env python3
"""Writes the texts of a generated corpus as Orvinta would read them, without
the files: one JSON object per line, {"kind": ..., "text": ...}, for
bench_storage to embed (a store of 100,000 documents needs the documents'
vectors, not 100,000 files on disk).

    corpus_texts.py FILE [--documents N] [--seed S] [--queries FILE] [--query-count Q]

The documents are drawn by bench/corpus.py's writer from its text kinds, in
their shares of the corpus (notes, Markdown, long texts, JSON, CSV, HTML,
XML, CSS, JS, Python, logs, PDFs); a PDF contributes the text of its pages
(title and paragraphs), as extraction gives it. Files with nothing to read
and the tricky variants are left out. --queries writes search queries, one a
line, as corpus.py --queries does. Same arguments, same bytes.
"""
import argparse
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpus  # noqa: E402

SKIPPED = {"binary", "tricky"}


def pdf_text(w, topic):
    pages = []
    for _ in range(w.rng.randint(1, 30)):
        if w.rng.random() < 0.05:
            continue
        lines = [w.title(topic)]
        lines += w.words(topic, w.rng.randint(150, 380), ascii_only=True)
        pages.append("\n".join(lines))
    return "\n".join(pages)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("file", type=Path)
    parser.add_argument("--documents", type=int, default=10000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--queries", type=Path)
    parser.add_argument("--query-count", type=int, default=100)
    args = parser.parse_args()

    kinds = [(kind, share) for kind, share in corpus.TEXT_KINDS if kind not in SKIPPED]
    w = corpus.Writer(args.seed)
    makers = {"note": w.note, "markdown": w.markdown, "long": w.long, "json": w.json_doc, "csv": w.csv_doc,
              "html": w.html, "xml": w.xml, "css": w.css, "js": w.js, "python": w.python, "log": w.log,
              "pdf": lambda topic: pdf_text(w, topic)}
    names = [kind for kind, _ in kinds]
    weights = [share for _, share in kinds]
    args.file.parent.mkdir(parents=True, exist_ok=True)
    partial = args.file.with_name(args.file.name + ".partial")
    with open(partial, "w", encoding="utf-8") as out:
        for _ in range(args.documents):
            kind = w.rng.choices(names, weights)[0]
            out.write(json.dumps({"kind": kind, "text": makers[kind](w.topic())}, ensure_ascii=False) + "\n")
    partial.replace(args.file)

    if args.queries:
        corpus.write_queries(args.queries, args.seed, args.query_count)


if __name__ == "__main__":
    main()
