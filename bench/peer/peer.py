#!/usr/bin/env python3
"""The Python peer of Orvinta's indexing and search pipeline, for comparing
speed and results with the C++ program on the same corpus and model.

It does what the application does, in the same order and with the same
settings: the same walk and extension rules, the text read as UTF-8 with bad
bytes dropped and line ends made LF, PDF text page by page with pypdf, the
document and query prefixes, truncation at 2,048 tokens with padding id 0
"<pad>", one text per inference run, the same SQL on libSQL with the vector
as JSON text, the first 1,000 characters stored, one commit per document,
one file at a time.

Sub-commands (each prints JSON lines on standard output; see bench/run.sh for
the keys):
  startup MODEL_DIR DB             load model and tokenizer, probe, open and lay
                                   the store: the application's start, timed
  index   DIR DB MODEL_DIR         index DIR into a new DB, timed per stage
  search  DB MODEL_DIR QUERIES     embed and search each query (one a line);
                                   latencies and the top ten paths per query
  fill    SOURCE_DB DB ROWS        a store of ROWS synthetic rows around the
                                   vectors of SOURCE_DB, for search at scale
"""
import argparse
import json
import logging
import math
import os
import resource
import statistics
import sys
import time

T_PROCESS = time.monotonic()

import numpy as np  # noqa: E402
import onnxruntime as ort  # noqa: E402
import libsql  # noqa: E402
from pypdf import PdfReader  # noqa: E402
# Loaded with the other libraries, inside the import time.
from tokenizers import Tokenizer  # noqa: E402,F401

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from model.contract import DOC_PREFIX, MODEL_FILE, QUERY_PREFIX, TOKENIZER_FILE, load_tokenizer  # noqa: E402

T_IMPORTED = time.monotonic()
# Unreadable PDFs are skipped without a word, as in the application.
logging.getLogger("pypdf").setLevel(logging.CRITICAL)

STORED_CHARS = 1000
TEXT_EXTENSIONS = {".css", ".csv", ".html", ".js", ".json", ".log", ".md", ".py", ".txt", ".xml"}


class Stopwatch:
    """Sums of seconds per named stage."""

    def __init__(self):
        self.sums = {}

    def add(self, stage, seconds):
        self.sums[stage] = self.sums.get(stage, 0.0) + seconds


class Embedder:
    def __init__(self, model_dir, watch=None):
        self.watch = watch or Stopwatch()
        t0 = time.perf_counter()
        self.session = ort.InferenceSession(os.path.join(model_dir, MODEL_FILE))
        t1 = time.perf_counter()
        self.tokenizer = load_tokenizer(os.path.join(model_dir, TOKENIZER_FILE))
        t2 = time.perf_counter()
        self.session_s, self.tokenizer_s = t1 - t0, t2 - t1

    def embed(self, text, is_query=True):
        prefix = QUERY_PREFIX if is_query else DOC_PREFIX
        t0 = time.perf_counter()
        encoding = self.tokenizer.encode(prefix + text)
        ids = np.array([encoding.ids], dtype=np.int64)
        mask = np.array([encoding.attention_mask], dtype=np.int64)
        t1 = time.perf_counter()
        outputs = self.session.run(None, {"input_ids": ids, "attention_mask": mask})
        t2 = time.perf_counter()
        self.watch.add("tokenize_s", t1 - t0)
        self.watch.add("inference_s", t2 - t1)
        if len(outputs) != 2:
            raise RuntimeError(f"the model gave {len(outputs)} outputs, not 2")
        return outputs[1][0].tolist()


class FileScanner:
    @staticmethod
    def scan_directory(directory):
        files = []
        # os.walk: top down, listing order, links to directories not followed,
        # unreadable directories skipped silently.
        for dirpath, _dirnames, filenames in os.walk(directory):
            files.extend(os.path.join(dirpath, name) for name in filenames)
        return files

    def extract_text(self, filepath):
        ext = os.path.splitext(os.path.basename(filepath))[1].lower()
        if ext == ".pdf":
            return self._extract_pdf(filepath)
        if ext in TEXT_EXTENSIONS:
            return self._extract_text_file(filepath)
        return None

    @staticmethod
    def _extract_text_file(filepath):
        with open(filepath, encoding="utf-8", errors="ignore") as f:
            return f.read()

    @staticmethod
    def _extract_pdf(filepath):
        try:
            reader = PdfReader(filepath)
            text = ""
            for page in reader.pages:
                text += page.extract_text() + "\n"
            return text
        except Exception:
            return None


class DocumentStorage:
    def __init__(self, db_path):
        self.conn = libsql.connect("file:" + os.path.abspath(db_path))

    def initialize(self, dimension):
        self.conn.execute("drop table if exists documents")
        self.conn.execute(f"""
            create table documents (
                id integer primary key autoincrement,
                filepath text not null,
                text text not null,
                embedding f32_blob({int(dimension)})
            )
        """)
        self.conn.execute("create index documents_idx on documents(libsql_vector_idx(embedding, "
                          "'compress_neighbors=float16', 'max_neighbors=48', 'search_l=500'))")
        self.conn.commit()

    def insert(self, filepath, text, embedding):
        self.conn.execute("insert into documents (filepath, text, embedding) values (?, ?, vector32(?))",
                          (filepath, text[:STORED_CHARS], json.dumps(embedding)))
        self.conn.commit()

    def search(self, query_embedding, limit=10):
        vector = json.dumps(query_embedding)
        rows = self.conn.execute("""
            select d.filepath, d.text, vector_distance_cos(d.embedding, vector32(?)) as distance
            from vector_top_k('documents_idx', vector32(?), ?) as vtk
            join documents d on d.rowid = vtk.id
            order by distance asc
        """, (vector, vector, limit)).fetchall()
        return [{"distance": 1.0 - row[2], "entity": {"filepath": row[0], "text": row[1]}} for row in rows]

    def count(self):
        return self.conn.execute("select count(*) from documents").fetchall()[0][0]


# --- measurements ------------------------------------------------------------

def process_age_ms():
    """Milliseconds since the process began (Linux, 10 ms steps), else since
    this module began loading."""
    try:
        with open("/proc/self/stat") as f:
            start_ticks = int(f.read().rsplit(")", 1)[1].split()[19])
        with open("/proc/uptime") as f:
            uptime = float(f.read().split()[0])
        return round((uptime - start_ticks / os.sysconf("SC_CLK_TCK")) * 1000, 1)
    except (OSError, ValueError, IndexError):
        return round((time.monotonic() - T_PROCESS) * 1000, 1)


def peak_rss_mb():
    return round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, 1)


def db_mb(path):
    size = sum(os.path.getsize(path + suffix) for suffix in ("", "-wal") if os.path.exists(path + suffix))
    return round(size / (1024 * 1024), 2)


def percentile(values, p):
    """Nearest-rank percentile."""
    ordered = sorted(values)
    k = max(0, min(len(ordered) - 1, math.ceil(p / 100 * len(ordered)) - 1))
    return ordered[k]


def emit(record):
    print(json.dumps(record), flush=True)


def fresh_db(path):
    for suffix in ("", "-wal", "-shm", "-journal"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


def bring_up(model_dir, db_path):
    """The application's start: model, probe embedding, store laid afresh."""
    t0 = time.perf_counter()
    embedder = Embedder(model_dir)
    t1 = time.perf_counter()
    dimension = len(embedder.embed("test"))
    t2 = time.perf_counter()
    storage = DocumentStorage(db_path)
    t3 = time.perf_counter()
    storage.initialize(dimension)
    t4 = time.perf_counter()
    timings = {
        "import_ms": round((T_IMPORTED - T_PROCESS) * 1000, 1),
        "session_ms": round(embedder.session_s * 1000, 1),
        "tokenizer_ms": round(embedder.tokenizer_s * 1000, 1),
        "model_load_ms": round((t1 - t0) * 1000, 1),
        "probe_ms": round((t2 - t1) * 1000, 1),
        "db_open_ms": round((t3 - t2) * 1000, 1),
        "initialize_ms": round((t4 - t3) * 1000, 1),
        "ready_ms": process_age_ms(),
    }
    embedder.watch.sums.clear()
    return embedder, storage, dimension, timings


# --- sub-commands --------------------------------------------------------------

def cmd_startup(args):
    fresh_db(args.db)
    _, _, dimension, timings = bring_up(args.model_dir, args.db)
    emit({"bench": "startup", "impl": "peer", "dimension": dimension, **timings, "peak_rss_mb": peak_rss_mb()})


def cmd_index(args):
    fresh_db(args.db)
    embedder, storage, dimension, timings = bring_up(args.model_dir, args.db)
    emit({"bench": "startup", "impl": "peer", "dimension": dimension, **timings, "peak_rss_mb": peak_rss_mb()})
    watch = embedder.watch
    scanner = FileScanner()

    t_start = time.perf_counter()
    files = scanner.scan_directory(args.dir)
    t_scanned = time.perf_counter()
    watch.add("scan_s", t_scanned - t_start)
    indexed = 0
    total = len(files)
    for i, path in enumerate(files, 1):
        t0 = time.perf_counter()
        text = scanner.extract_text(path)
        watch.add("extract_s", time.perf_counter() - t0)
        if text is None or not text.strip():
            continue
        vector = embedder.embed(text, is_query=False)
        t1 = time.perf_counter()
        storage.insert(path, text, vector)
        watch.add("insert_s", time.perf_counter() - t1)
        indexed += 1
        if not args.quiet and i % 200 == 0:
            print(f"peer: {i}/{total}", file=sys.stderr, flush=True)
    wall = time.perf_counter() - t_start

    sums = {k: round(v, 3) for k, v in sorted(watch.sums.items())}
    emit({"bench": "index", "impl": "peer", "files": total, "indexed": indexed, "wall_s": round(wall, 3),
          "files_per_s": round(total / wall, 2), "indexed_per_s": round(indexed / wall, 2), **sums,
          "peak_rss_mb": peak_rss_mb(), "db_mb": db_mb(args.db), "cpus": os.cpu_count()})


def cmd_search(args):
    embedder = Embedder(args.model_dir)
    storage = DocumentStorage(args.db)
    rows = storage.count()
    with open(args.queries, encoding="utf-8") as f:
        queries = [line.strip() for line in f if line.strip()]
    storage.search(embedder.embed(queries[0]))  # warm-up, not counted

    embed_ms, search_ms, total_ms = [], [], []
    hits = []
    vectors = []
    for _ in range(args.repeat):
        for query in queries:
            t0 = time.perf_counter()
            vector = embedder.embed(query)
            t1 = time.perf_counter()
            results = storage.search(vector)
            t2 = time.perf_counter()
            embed_ms.append((t1 - t0) * 1000)
            search_ms.append((t2 - t1) * 1000)
            total_ms.append((t2 - t0) * 1000)
            if len(hits) < len(queries):
                hits.append((query, results))
                vectors.append(vector)

    # The index's answers against an exact scan of the same table (after the
    # timed searches, so the scan does not warm their pages): a hit counts
    # when it is among the scan's ten or no farther than the tenth.
    recalls = []
    for vector, (_, results) in zip(vectors, hits):
        truth = storage.conn.execute(
            "select filepath, vector_distance_cos(embedding, vector32(?)) as distance from documents "
            "order by distance limit 10", (json.dumps(vector),)).fetchall()
        if not truth:
            recalls.append(1.0)
            continue
        expected = {path for path, _ in truth}
        bound = truth[-1][1] + 1e-9
        found = sum(1 for h in results if h["entity"]["filepath"] in expected or 1.0 - h["distance"] <= bound)
        recalls.append(min(found, len(truth)) / len(truth))

    def r(x):
        return round(x, 3)

    emit({"bench": "search", "impl": "peer", "label": args.label, "rows": rows, "queries": len(embed_ms),
          "query_embed_ms_p50": r(statistics.median(embed_ms)), "query_embed_ms_p95": r(percentile(embed_ms, 95)),
          "search_ms_p50": r(statistics.median(search_ms)), "search_ms_p95": r(percentile(search_ms, 95)),
          "total_ms_p50": r(statistics.median(total_ms)), "total_ms_p95": r(percentile(total_ms, 95)),
          "recall_at_10": round(statistics.mean(recalls), 4) if recalls else 1.0,
          "recall_at_10_worst": round(min(recalls), 2) if recalls else 1.0,
          "kb_per_row": round(os.path.getsize(args.db) / rows / 1024, 1) if rows else 0.0,
          "peak_rss_mb": peak_rss_mb()})
    for query, results in hits:
        emit({"bench": "hits", "impl": "peer", "label": args.label, "query": query,
              "top10": [h["entity"]["filepath"] for h in results],
              "scores": [round(h["distance"], 4) for h in results]})


def cmd_fill(args):
    """Rows around real document vectors (each a stored vector plus noise, of
    unit length), so the index sees clusters like a real collection's."""
    source = libsql.connect("file:" + os.path.abspath(args.source_db))
    base = source.execute("select filepath, text, vector_extract(embedding) from documents order by id").fetchall()
    if not base:
        sys.exit("peer: the source store has no rows")
    vectors = np.array([json.loads(v) for _, _, v in base], dtype=np.float32)
    dimension = vectors.shape[1]
    rng = np.random.default_rng(args.seed)
    partial = args.db + ".partial"
    fresh_db(partial)
    storage = DocumentStorage(partial)
    storage.initialize(dimension)
    t0 = time.perf_counter()
    for i in range(args.rows):
        k = i % len(base)
        v = vectors[k] + rng.standard_normal(dimension).astype(np.float32) * (0.35 / np.sqrt(dimension))
        v /= np.linalg.norm(v)
        storage.conn.execute("insert into documents (filepath, text, embedding) values (?, ?, vector32(?))",
                             (f"synthetic/{i:06d}/{os.path.basename(base[k][0])}", base[k][1],
                              json.dumps(v.tolist())))
        if i % 1000 == 999:
            storage.conn.commit()
            if not args.quiet:
                print(f"peer: filled {i + 1}/{args.rows} ({time.perf_counter() - t0:.0f} s)", file=sys.stderr,
                      flush=True)
    storage.conn.commit()
    wall = time.perf_counter() - t0
    del storage
    fresh_db(args.db)
    os.replace(partial, args.db)
    emit({"bench": "fill", "impl": "peer", "rows": args.rows, "dimension": dimension, "wall_s": round(wall, 1),
          "insert_ms_per_row": round(wall / args.rows * 1000, 3), "db_mb": db_mb(args.db)})


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("startup")
    p.add_argument("model_dir")
    p.add_argument("db")
    p.set_defaults(run=cmd_startup)
    p = sub.add_parser("index")
    p.add_argument("dir")
    p.add_argument("db")
    p.add_argument("model_dir")
    p.add_argument("--quiet", action="store_true", help="no progress on standard error")
    p.set_defaults(run=cmd_index)
    p = sub.add_parser("search")
    p.add_argument("db")
    p.add_argument("model_dir")
    p.add_argument("queries")
    p.add_argument("--repeat", type=int, default=1)
    p.add_argument("--label", default="corpus")
    p.set_defaults(run=cmd_search)
    p = sub.add_parser("fill")
    p.add_argument("source_db")
    p.add_argument("db")
    p.add_argument("rows", type=int)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--quiet", action="store_true", help="no progress on standard error")
    p.set_defaults(run=cmd_fill)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
