#!/usr/bin/env python3
"""Reads the JSON lines of the C++ benchmark and of the Python peer and
prints one comparison table (format: bench/run.sh).

    table.py PEER_JSONL [CPP_JSONL]
"""
import json
import statistics
import sys


def load(path):
    records = []
    if path:
        try:
            with open(path, encoding="utf-8") as f:
                for line in f:
                    line = line.strip()
                    if line.startswith("{"):
                        try:
                            records.append(json.loads(line))
                        except json.JSONDecodeError:
                            pass
        except FileNotFoundError:
            pass
    return records


def pick(records, bench, label=None):
    return [r for r in records if r.get("bench") == bench and (label is None or r.get("label") == label)]


def median_of(records, key):
    values = [r[key] for r in records if isinstance(r.get(key), (int, float))]
    return statistics.median(values) if values else None


def overlap(peer, cpp, label):
    """Mean share of the peer's top ten that the C++ program also returned."""
    mine = {r["query"]: r.get("top10", []) for r in pick(peer, "hits", label)}
    shares = []
    for r in pick(cpp, "hits", label):
        ours = mine.get(r["query"])
        if ours:
            shares.append(len(set(ours) & set(r.get("top10", []))) / max(len(ours), 1))
    return statistics.mean(shares) if shares else None


def fmt(value):
    if value is None:
        return "n/a"
    if isinstance(value, float):
        return f"{value:.3f}" if abs(value) < 10 else f"{value:.1f}"
    return str(value)


def as_float(value):
    return float(value) if isinstance(value, int) and not isinstance(value, bool) else value


def main():
    peer = load(sys.argv[1])
    cpp = load(sys.argv[2] if len(sys.argv) > 2 else None)
    rows = []

    def row(name, peer_value, cpp_value):
        ratio = None
        if isinstance(peer_value, (int, float)) and isinstance(cpp_value, (int, float)) and peer_value:
            ratio = cpp_value / peer_value
        rows.append((name, fmt(cpp_value), fmt(peer_value), "n/a" if ratio is None else f"{ratio:.2f}"))

    for key in ("ready_ms", "model_load_ms", "session_ms", "tokenizer_ms", "probe_ms", "db_open_ms",
                "initialize_ms"):
        row(f"startup {key}", median_of(pick(peer, "startup"), key), median_of(pick(cpp, "startup"), key))

    def load_ratio(records):
        """Median over the rounds of the model's load (session and tokenizer)
        against the longer of the two loaded alone: 1.00 when the two loads
        overlap completely, about 1 + shorter / longer one after the other."""
        ratios = []
        for r in records:
            parts = [r.get("session_ms"), r.get("tokenizer_ms")]
            if isinstance(r.get("model_load_ms"), (int, float)) and all(isinstance(p, (int, float)) for p in parts):
                ratios.append(r["model_load_ms"] / max(parts))
        return statistics.median(ratios) if ratios else None

    row("startup model_load_ms / longer of session_ms, tokenizer_ms", load_ratio(pick(peer, "startup")),
        load_ratio(pick(cpp, "startup")))

    # The window (C++ only): process start to its first paint, to read
    # against model_load_ms above, the embedder's own load.
    for model in ("present", "missing"):
        shown = median_of([r for r in pick(cpp, "window") if r.get("model") == model], "shown_ms")
        row(f"startup window shown_ms (model {model})", None, shown)

    p_index = (pick(peer, "index") or [{}])[-1]
    c_index = (pick(cpp, "index") or [{}])[-1]
    row("index files", p_index.get("files"), c_index.get("files"))
    row("index indexed", p_index.get("indexed"), c_index.get("indexed"))
    for key in ("files_per_s", "wall_s", "scan_s", "extract_s", "tokenize_s", "inference_s", "insert_s",
                "peak_rss_mb", "db_mb"):
        row(f"index {key}", p_index.get(key), c_index.get(key))

    def overhead(index):
        wall, inference = index.get("wall_s"), index.get("inference_s")
        return wall / inference if isinstance(wall, (int, float)) and inference else None

    # Wall time against the model's inference alone: 1.00 would mean every
    # other stage vanished.
    row("index overhead wall_s / inference_s", overhead(p_index), overhead(c_index))

    labels = []
    for r in pick(peer, "search") + pick(cpp, "search"):
        if r.get("label") not in labels:
            labels.append(r.get("label"))
    for label in labels:
        p = (pick(peer, "search", label) or [{}])[-1]
        c = (pick(cpp, "search", label) or [{}])[-1]
        rows_count = p.get("rows", c.get("rows"))
        for key in ("query_embed_ms_p50", "search_ms_p50", "search_ms_p95", "total_ms_p50", "total_ms_p95",
                    "recall_at_10", "recall_at_10_worst", "kb_per_row"):
            # A JSON writer may print 1.0 as 1: these are all fractional figures.
            row(f"search {label} ({rows_count} rows) {key}", as_float(p.get(key)), as_float(c.get(key)))
        if cpp:
            share = overlap(peer, cpp, label)
            rows.append((f"search {label} top-10 overlap", fmt(share), "", ""))

    for r in pick(peer, "skipped"):
        rows.append((f"search {r.get('label')}: skipped, store ~{r.get('projected_mb')} MiB "
                     f"> a quarter of {r.get('free_mb')} MiB free", "", "", ""))

    header = ("metric", "C++", "peer", "C++/peer")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(4)]
    line = "  ".join("{:<%d}" % widths[0] if i == 0 else "{:>%d}" % widths[i] for i in range(4))
    print(line.format(*header))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print(line.format(*r))


if __name__ == "__main__":
    main()
