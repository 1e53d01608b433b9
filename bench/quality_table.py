#!/usr/bin/env python3
"""The table of bench/quality.sh from bench_quality's JSON lines: a heading
that names the collection, the split and the files its claims and
judgements came from (as bench_quality read them), then one row per model.

    quality_table.py RESULTS.jsonl ...
"""
import json
import sys


def main():
    rows = []
    for path in sys.argv[1:]:
        with open(path, encoding="utf-8") as lines:
            for line in lines:
                record = json.loads(line)
                if record.get("bench") == "quality":
                    rows.append(record)
    sources = sorted({(r.get("collection", "?"), r.get("split", "?"), r.get("queries_file", "?"),
                       r.get("qrels_file", "?")) for r in rows})
    for collection, split, queries, qrels in sources:
        print(f"Search quality on {collection}, split {split} (claims from {queries}, judgements from {qrels})")
    print("index: DocumentStorage.search (vector index); exact: the same stored vectors ranked by vector_distance_cos")
    print()
    head = ("model", "split", "docs", "claims", "nDCG@10 index/exact", "recall@10 index/exact",
            "MRR@10 index/exact", "index vs exact", "indexing", "whole run")
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for r in rows:
        def pair(key):
            return f'{r[key]:.3f} / {r["exact_" + key]:.3f}'
        print(f'| {r["model"]} | {r.get("split", "?")} | {r["abstracts"]} | {r["claims"]} | {pair("ndcg_at_10")} | '
              f'{pair("recall_at_10")} | {pair("mrr_at_10")} | {r["index_recall_vs_exact"]:.3f} | '
              f'{r["index_s"] / 60:.1f} min | {r["wall_s"] / 60:.1f} min |')


if __name__ == "__main__":
    main()
