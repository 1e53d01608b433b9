#!/usr/bin/env python3
"""EmbeddingGemma's inference time in llama.cpp against Orvinta's, taking
turns in one run on the same release weights and the same texts.

    python3 bench/llama_timing.py [--rounds 5] [--threads 8] [--configs f16-fa,q4_0-fa,...] [--quiet-below L]
                               [--orvinta build/bench/bench_inference MODEL_DIR ...]

What it builds once, in $ORVINTA_CACHE/llama/ (never in the source tree):
  source/     the llama-cpp-python source release from PyPI (LLAMA_CPP_PYTHON),
              which carries the llama.cpp it binds and that llama.cpp's own
              converter (convert_hf_to_gguf.py)
  venv/       a Python environment with llama-cpp-python compiled from that
              source for this processor, and bench/requirements.txt
  converter/  the converter's extra packages (the gguf package from PyPI,
              sentencepiece), put beside PyTorch and transformers of the
              EmbeddingGemma export environment (venv-export), which the
              converter needs as well
  gguf/       the release weights that scripts/prepare_model.py --model
              embeddinggemma verified, converted with the sentence head's two
              dense layers (--sentence-transformers-dense-modules: without it
              the converter leaves them out and the vectors are wrong without
              a warning) to 16-bit floats, then quantised by llama.cpp to
              Q8_0 and Q4_0
  reference/  the original model's own vectors of the texts below (PyTorch,
              float32, sentence-transformers in venv-export)

The texts, the same for every runtime: manual pages of at least 2,048 tokens
(cut there: the document) and the descriptions of their NAME lines that make
14 tokens (the query; bench/longdocs.py finds both), and SciFact abstracts
of 290-310 tokens ($ORVINTA_SCIFACT, default ../shared/data/scifact beside the
source tree), each with the embedder's prefix and counted with its special
tokens. One of each per round, a different one each round.

Each round, with the load average before and after it (--quiet-below L
waits before each round, up to --wait minutes, for the one-minute load to
fall below L): Orvinta's product embedder (bench_inference, one round, the
model directories taking turns) when --orvinta is given (--orvinta again for
another build of it, such as one of an earlier commit: the builds take turns
too), then every llama.cpp configuration (the configurations take turns),
then a large float matrix product (numpy's BLAS and ONNX Runtime's MatMul,
4,096 x 4,096 x 4,096) to show what the cores reach at that moment.
llama.cpp runs each text as Orvinta does: one text, one run, every token in
one batch, mean pooling and the dense head in its graph, and is fed the ids
of Orvinta's tokenizer. A configuration is WEIGHTS-fa or WEIGHTS-nofa (flash
attention on or off; llama-cpp-python turns it off unless asked); WEIGHTS
is f16, q8_0 or q4_0.

Prints the medians per runtime and length with the median of the rounds'
ratios to the first runtime (the first model directory), the cosine of each
runtime's vectors to the original model's (lowest over the texts of a
length), the work of one document against each runtime's time beside the
float product's rate, then one JSON line with everything.
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tarfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
from model.contract import DOC_PREFIX, MAX_TOKENS, QUERY_PREFIX  # noqa: E402

CACHE = Path(os.environ.get("ORVINTA_CACHE", Path.home() / ".cache" / "orvinta"))
WORK = CACHE / "llama"
VENV = WORK / "venv"
PREPARED = CACHE / "models" / "embeddinggemma-300m-q4"
RELEASE = PREPARED / "release"
EXPORT_PYTHON = CACHE / "venv-export" / "bin" / "python"
SCIFACT = Path(os.environ.get("ORVINTA_SCIFACT", ROOT.parent / "shared" / "data" / "scifact"))

LLAMA_CPP_PYTHON = "0.3.38"
GGUF = "0.19.0"
SENTENCEPIECE = "0.2.3"
# Bumped when a built file would change, so that it is made again.
RECIPE = "1"
WEIGHTS = ("f16", "q8_0", "q4_0")
DEFAULT_CONFIGS = "f16-fa,f16-nofa,q8_0-fa,q4_0-fa"
KINDS = (("document", MAX_TOKENS, MAX_TOKENS), ("abstract", 290, 310), ("query", 14, 14))


def log(message):
    print(f"llama_timing: {message}", file=sys.stderr, flush=True)


def load():
    return round(os.getloadavg()[0], 2)


def run(command, **kwargs):
    subprocess.run([str(c) for c in command], check=True, **kwargs)


def quiet(command, **kwargs):
    """Runs a chatty tool; its output is shown only when it fails."""
    done = subprocess.run([str(c) for c in command], capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        sys.stderr.write(done.stdout + done.stderr)
        raise SystemExit(f"llama_timing: {Path(str(command[1])).name} failed")


# --- what is built once ----------------------------------------------------------

def stamp_ok(path, value):
    return path.exists() and path.read_text().strip() == value


def source_release():
    """The source release, unpacked; the venv is built from the same file."""
    out = WORK / "source"
    sdist = out / f"llama_cpp_python-{LLAMA_CPP_PYTHON}.tar.gz"
    tree = out / f"llama_cpp_python-{LLAMA_CPP_PYTHON}"
    if stamp_ok(out / ".complete", LLAMA_CPP_PYTHON):
        return sdist, tree
    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)
    log(f"downloading the llama-cpp-python {LLAMA_CPP_PYTHON} source release")
    run([sys.executable, "-m", "pip", "--disable-pip-version-check", "-q", "download", "--no-deps",
         "--no-binary", ":all:", "-d", out, f"llama-cpp-python=={LLAMA_CPP_PYTHON}"])
    with tarfile.open(sdist) as archive:
        archive.extractall(out, filter="data")
    (out / ".complete").write_text(LLAMA_CPP_PYTHON + "\n")
    return sdist, tree


def ensure_venv(sdist):
    """llama-cpp-python compiled from the source release (llama.cpp's own
    build: this processor's instruction set, OpenMP), and the benchmark pins."""
    requirements = ROOT / "bench" / "requirements.txt"
    digest = hashlib.sha256(requirements.read_bytes() + LLAMA_CPP_PYTHON.encode()).hexdigest()
    python = VENV / "bin" / "python"
    if python.exists() and stamp_ok(VENV / ".complete", digest):
        return python
    if VENV.exists():
        shutil.rmtree(VENV)
    log(f"building llama-cpp-python {LLAMA_CPP_PYTHON} from source into {VENV} (a few minutes)")
    started = time.monotonic()
    run([shutil.which("python3") or sys.executable, "-m", "venv", VENV])
    pip = [python, "-m", "pip", "--disable-pip-version-check", "-q", "install"]
    run(pip + ["-r", requirements])
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4"))
    run(pip + ["--no-binary", "llama-cpp-python", sdist], env=env)
    (VENV / ".complete").write_text(digest + "\n")
    log(f"built in {time.monotonic() - started:.0f} s")
    return python


def ensure_gguf(tree, python):
    """The release converted by llama.cpp's converter, and quantised by llama.cpp."""
    out = WORK / "gguf"
    files = {w: out / f"embeddinggemma-300m-{w}.gguf" for w in WEIGHTS}
    if stamp_ok(out / ".complete", RECIPE) and all(f.exists() for f in files.values()):
        return files
    if not (RELEASE / ".verified").exists() or not EXPORT_PYTHON.exists():
        raise SystemExit("llama_timing: run scripts/prepare_model.py --model embeddinggemma first "
                         "(the verified release and its export environment)")
    extra = WORK / "converter"
    if not stamp_ok(extra / ".complete", GGUF + SENTENCEPIECE):
        if extra.exists():
            shutil.rmtree(extra)
        run([python, "-m", "pip", "--disable-pip-version-check", "-q", "install", "--no-deps", "--target", extra,
             f"gguf=={GGUF}", f"sentencepiece=={SENTENCEPIECE}"])
        (extra / ".complete").write_text(GGUF + SENTENCEPIECE + "\n")
    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)
    log("converting the release to GGUF (16-bit floats, with the dense head)")
    quiet([EXPORT_PYTHON, tree / "vendor" / "llama.cpp" / "convert_hf_to_gguf.py", RELEASE,
           "--outtype", "f16", "--outfile", files["f16"], "--sentence-transformers-dense-modules"],
          env=dict(os.environ, PYTHONPATH=str(extra)))
    for weights in WEIGHTS[1:]:
        log(f"quantising to {weights} with llama.cpp")
        quiet([python, Path(__file__).resolve(), "--quantise", files["f16"], files[weights], weights])
    (out / ".complete").write_text(RECIPE + "\n")
    return files


def quantise(source, target, weights):
    """Runs in the llama venv: llama.cpp's own quantiser."""
    import llama_cpp

    params = llama_cpp.llama_model_quantize_default_params()
    params.ftype = {"q8_0": llama_cpp.LLAMA_FTYPE_MOSTLY_Q8_0, "q4_0": llama_cpp.LLAMA_FTYPE_MOSTLY_Q4_0}[weights]
    params.nthread = os.cpu_count()
    if llama_cpp.llama_model_quantize(str(source).encode(), str(target).encode(), params) != 0:
        raise SystemExit(f"llama_timing: quantising to {weights} failed")



# The original model's vectors of the texts, in the export environment.
REFERENCE_CODE = """
import json, sys
import numpy as np
import torch
from sentence_transformers import SentenceTransformer
model = SentenceTransformer(sys.argv[1], device="cpu")
rows = [json.loads(line) for line in open(sys.argv[2], encoding="utf-8")]
with torch.inference_mode():
    vectors = [model.encode([r["text"]], prompt_name="query" if r["query"] else "document",
                            convert_to_numpy=True, batch_size=1)[0] for r in rows]
np.save(sys.argv[3], np.stack(vectors).astype(np.float32))
"""


def reference_vectors(texts_file):
    digest = hashlib.sha256(texts_file.read_bytes()).hexdigest()[:16]
    out = WORK / "reference" / f"{digest}.npy"
    if not out.exists():
        out.parent.mkdir(parents=True, exist_ok=True)
        log("the original model's vectors of the texts (PyTorch)")
        partial = out.with_suffix(".partial.npy")
        run([EXPORT_PYTHON, "-c", REFERENCE_CODE, RELEASE, texts_file, partial],
            env=dict(os.environ, TOKENIZERS_PARALLELISM="false"))
        partial.replace(out)
    import numpy as np

    return np.load(out)


# --- the texts --------------------------------------------------------------------

def pick_texts(rounds):
    """One text of each kind per round, the same in every run with the same
    number of rounds (kept in the cache: finding the manual pages takes
    minutes)."""
    out = WORK / "texts" / f"{rounds}.jsonl"
    if out.exists():
        return out
    from tokenizers import Tokenizer

    sys.path.insert(0, str(ROOT / "bench"))
    from longdocs import man_pages

    whole = Tokenizer.from_file(str(RELEASE / "tokenizer.json"))

    def tokens(prefix, text):
        return len(whole.encode(prefix + text).ids)

    def spread(items):
        if len(items) < rounds:
            raise SystemExit(f"llama_timing: only {len(items)} texts of a kind for {rounds} rounds")
        return [items[i * len(items) // rounds] for i in range(rounds)]

    log("finding manual pages of 2,048 tokens or more (a few minutes, once)")
    pages = man_pages(whole, ["/usr/share/man"], os.cpu_count())
    documents = spread([p["doc"] for p in pages])
    queries = spread([p["query"] for p in pages if tokens(QUERY_PREFIX, p["query"]) == KINDS[2][1]])
    abstracts = []
    with open(SCIFACT / "corpus.jsonl", encoding="utf-8") as f:
        for line in f:
            row = json.loads(line)
            text = row["title"] + "\n" + row["text"]
            if KINDS[1][1] <= tokens(DOC_PREFIX, text) <= KINDS[1][2]:
                abstracts.append(text)
    abstracts = spread(abstracts)
    out.parent.mkdir(parents=True, exist_ok=True)
    partial = out.with_suffix(".partial")
    with open(partial, "w", encoding="utf-8") as f:
        for r in range(rounds):
            for kind, text, query in (("document", documents[r], False), ("abstract", abstracts[r], False),
                                      ("query", queries[r], True)):
                f.write(json.dumps({"kind": kind, "text": text, "query": query}) + "\n")
    partial.replace(out)
    return out


# --- the work of one document ---------------------------------------------------

def model_flops(tokens):
    """Floating-point operations of one run over `tokens` tokens (a
    multiply-add is two): the linear layers, and the attention's two
    products within the sliding layers' window, over all pairs, and as
    the blocks of scripts/model/embeddinggemma/graph.py compute them (256
    queries against 768 keys, or all pairs up to 768 tokens)."""
    hidden, heads, head_dim, ffn, radius, block = 768, 3, 256, 1152, 256, 256
    per_token = 2 * (hidden * (heads + 2) * head_dim + heads * head_dim * hidden + 3 * hidden * ffn)
    linear = 24 * tokens * per_token + 2 * 2 * hidden * 4 * hidden
    pairs_window = sum(min(tokens - 1, i + radius) - max(0, i - radius) + 1 for i in range(tokens))
    span = block + 2 * radius
    pairs_blocks = tokens * tokens if tokens <= span else -(-tokens // block) * block * span
    per_pair = 2 * 2 * heads * head_dim
    return {"linear": linear, "attention_window": per_pair * (4 * tokens * tokens + 20 * pairs_window),
            "attention_full": per_pair * 24 * tokens * tokens,
            "attention_blocks": per_pair * (4 * tokens * tokens + 20 * pairs_blocks)}


def gemm_gflops(size, threads):
    """The best of three float products of two size x size matrices, by
    numpy's BLAS and by ONNX Runtime's MatMul, in GFLOP/s."""
    import numpy as np
    import onnxruntime as ort
    from onnx import TensorProto, helper

    rng = np.random.default_rng(0)
    a = rng.standard_normal((size, size), dtype=np.float32)
    b = rng.standard_normal((size, size), dtype=np.float32)
    flop = 2.0 * size ** 3

    def best(call):
        times = []
        for _ in range(3):
            started = time.perf_counter()
            call()
            times.append(time.perf_counter() - started)
        return round(flop / min(times) / 1e9, 1)

    graph = helper.make_graph([helper.make_node("MatMul", ["a", "b"], ["c"])], "gemm",
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, [size, size]) for n in "ab"],
                              [helper.make_tensor_value_info("c", TensorProto.FLOAT, [size, size])])
    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    session = ort.InferenceSession(helper.make_model(graph, ir_version=10, opset_imports=[helper.make_opsetid("", 20)])
                                   .SerializeToString(), options, providers=["CPUExecutionProvider"])
    return {"numpy": best(lambda: a @ b), "onnxruntime": best(lambda: session.run(None, {"a": a, "b": b}))}


# --- llama.cpp ------------------------------------------------------------------

class LlamaRuntime:
    """One GGUF file in llama.cpp, set up as Orvinta runs its model: one text
    per run, all of it in one batch, the model's own pooling (mean) and
    dense head."""

    def __init__(self, path, flash_attention, threads):
        import llama_cpp

        self.llama_cpp = llama_cpp
        self.model = llama_cpp.Llama(model_path=str(path), embedding=True, n_ctx=MAX_TOKENS, n_batch=MAX_TOKENS,
                                     n_ubatch=MAX_TOKENS, n_threads=threads, n_threads_batch=threads,
                                     flash_attn=flash_attention, verbose=False)
        self.width = self.model.n_embd()

    def embed(self, ids):
        """The vector of the token ids (Orvinta's tokenizer's), unnormalised
        as llama.cpp gives it."""
        batch, context = self.model._batch, self.model._ctx
        batch.reset()
        batch.add_sequence(ids, 0, True)
        context.kv_cache_clear()
        context.decode(batch)
        vector = self.llama_cpp.llama_get_embeddings_seq(context.ctx, 0)[:self.width]
        batch.reset()
        return vector


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--configs", default=DEFAULT_CONFIGS)
    parser.add_argument("--gemm", type=int, default=4096, help="the size of the float product (0: none)")
    parser.add_argument("--quiet-below", type=float, default=0,
                        help="before each round, wait (up to --wait minutes) for the load to fall below this")
    parser.add_argument("--wait", type=float, default=20)
    parser.add_argument("--orvinta", nargs="+", metavar="ARG", action="append", default=[],
                        help="bench_inference's path, then the model directories to time (again for another build)")
    args = parser.parse_args()
    configs = [c.strip() for c in args.configs.split(",") if c.strip()]
    for config in configs:
        weights, _, attention = config.partition("-")
        if weights not in WEIGHTS or attention not in ("fa", "nofa"):
            raise SystemExit(f"llama_timing: unknown configuration {config} (WEIGHTS-fa or WEIGHTS-nofa)")

    if Path(sys.prefix).resolve() != VENV.resolve():
        sdist, tree = source_release()
        python = ensure_venv(sdist)
        ensure_gguf(tree, python)
        os.execv(str(python), [str(python), str(Path(__file__).resolve())] + sys.argv[1:])

    import numpy as np
    from tokenizers import Tokenizer

    texts_file = pick_texts(args.rounds)
    rows = [json.loads(line) for line in texts_file.read_text(encoding="utf-8").splitlines()]
    reference = reference_vectors(texts_file)
    tokenizer = Tokenizer.from_file(str(RELEASE / "tokenizer.json"))
    tokenizer.enable_truncation(max_length=MAX_TOKENS)

    ids = [tokenizer.encode((QUERY_PREFIX if r["query"] else DOC_PREFIX) + r["text"]).ids for r in rows]
    gguf = {w: WORK / "gguf" / f"embeddinggemma-300m-{w}.gguf" for w in WEIGHTS}
    runtimes = {c: LlamaRuntime(gguf[c.partition("-")[0]], c.endswith("-fa"), args.threads) for c in configs}
    for runtime in runtimes.values():  # the first runs allocate
        for i in range(len(KINDS)):
            runtime.embed(ids[i])

    def cosine(a, b):
        a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
        return float(a @ b / np.linalg.norm(a) / np.linalg.norm(b))

    records = []  # {"runtime", "round", "kind", "tokens", "ms", "cosine", "load"}
    gemm = []
    for r in range(args.rounds):
        waited = time.monotonic()
        while args.quiet_below and load() >= args.quiet_below and time.monotonic() - waited < 60 * args.wait:
            time.sleep(10)
        load_before = load()
        groups = args.orvinta if r % 2 == 0 else args.orvinta[::-1]
        for program, *dirs in groups:
            result = subprocess.run([program, texts_file, *dirs, "--rounds", "1", "--from-round", str(r), "--vectors"],
                                    check=True, capture_output=True, text=True)
            # Named by the model directory, and by the program too when
            # several builds are compared.
            label = (lambda model: model) if len(args.orvinta) == 1 else (lambda model: f"{program} {model}")
            vectors = {}
            for line in result.stdout.splitlines():
                if line.startswith("{"):
                    item = json.loads(line)
                    if item["bench"] == "inference_vector":
                        vectors[(label(item["model"]), item["kind"])] = item["vector"]
                    elif item["bench"] == "inference":
                        records.append({"runtime": label(item["model"]), "round": r, "kind": item["kind"],
                                        "tokens": item["tokens"], "ms": item["ms"]})
            for record in records:
                if record["round"] == r and "cosine" not in record:
                    i = r * len(KINDS) + [k[0] for k in KINDS].index(record["kind"])
                    record["cosine"] = cosine(vectors[(record["runtime"], record["kind"])], reference[i])
        turn = r % len(configs) if configs else 0
        for config in configs[turn:] + configs[:turn]:
            for k, (kind, _, _) in enumerate(KINDS):
                i = r * len(KINDS) + k
                started = time.perf_counter()
                vector = runtimes[config].embed(ids[i])
                ms = 1000 * (time.perf_counter() - started)
                records.append({"runtime": f"llama.cpp {config}", "round": r, "kind": kind, "tokens": len(ids[i]),
                                "ms": ms, "cosine": cosine(vector, reference[i])})
        if args.gemm:
            gemm.append(gemm_gflops(args.gemm, args.threads))
        for record in records:
            if record["round"] == r:
                record["load"] = [load_before, load()]
        log(f"round {r + 1} of {args.rounds}: load {load_before} -> {load()}")

    report(records, gemm, args)


def report(records, gemm, args):
    import numpy as np

    runtimes = list(dict.fromkeys(r["runtime"] for r in records))
    first = runtimes[0]
    loads = [x for r in records for x in r["load"]]
    print(f"\n{args.rounds} rounds taking turns, {args.threads} threads, {os.cpu_count()} CPUs, "
          f"load {min(loads)}-{max(loads)}\n")
    summary = []
    print(f"Times are medians over the rounds; in brackets the median of the rounds' ratios to {first}.\n")
    print("| runtime | " + " | ".join(f"{kind} ms" for kind, _, _ in KINDS)
          + " | cosine to the original, lowest (document / abstract / query) |")
    print("|---|" + "---|" * (len(KINDS) + 1))
    for runtime in runtimes:
        row = {"runtime": runtime}
        cells, cosines = [], []
        for kind, _, _ in KINDS:
            mine = {r["round"]: r for r in records if r["runtime"] == runtime and r["kind"] == kind}
            base = {r["round"]: r for r in records if r["runtime"] == first and r["kind"] == kind}
            ms = float(np.median([r["ms"] for r in mine.values()]))
            ratio = float(np.median([mine[k]["ms"] / base[k]["ms"] for k in mine if k in base]))
            low = min(r["cosine"] for r in mine.values())
            row[kind] = {"ms": round(ms, 1), "ratio": round(ratio, 3), "cosine_min": round(low, 5),
                         "tokens": sorted({r["tokens"] for r in mine.values()})}
            cells.append(f"{ms:,.1f} ({ratio:.2f})")
            cosines.append(f"{low:.4f}")
        print(f"| {runtime} | " + " | ".join(cells) + " | " + " / ".join(cosines) + " |")
        summary.append(row)
    document_tokens = max(r["tokens"] for r in records if r["kind"] == "document")
    flops = model_flops(document_tokens)
    print(f"\nWork of one {document_tokens:,}-token document: {flops['linear'] / 1e9:.1f} GFLOP in the linear layers, "
          f"{flops['attention_window'] / 1e9:.1f} GFLOP of attention within the window "
          f"({flops['attention_full'] / 1e9:.1f} GFLOP over all pairs, {flops['attention_blocks'] / 1e9:.1f} GFLOP "
          f"in the blocks of Orvinta's graph)")
    for row in summary:
        seconds = row["document"]["ms"] / 1000
        window = (flops["linear"] + flops["attention_window"]) / seconds / 1e9
        full = (flops["linear"] + flops["attention_full"]) / seconds / 1e9
        row["document"]["gflops_window"], row["document"]["gflops_all_pairs"] = round(window, 1), round(full, 1)
        print(f"  {row['runtime']}: {window:.0f} GFLOP/s counting the window's work "
              f"({full:.0f} counting all pairs)")
    if gemm:
        best = {k: float(np.median([g[k] for g in gemm])) for k in gemm[0]}
        print(f"A {args.gemm} x {args.gemm} float product on the same cores, median of the rounds: "
              f"{best['numpy']:.0f} GFLOP/s (numpy's BLAS), {best['onnxruntime']:.0f} GFLOP/s (ONNX Runtime)")
    print(json.dumps({"bench": "llama_timing", "rounds": args.rounds, "threads": args.threads,
                      "cpus": os.cpu_count(), "load": [min(loads), max(loads)], "runtimes": summary,
                      "flops": flops, "gemm": gemm, "records": records}))


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--quantise":
        quantise(Path(sys.argv[2]), Path(sys.argv[3]), sys.argv[4])
    else:
        main()
