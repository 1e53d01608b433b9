"""The original model's own vectors (PyTorch, float32, the release's
sentence-transformers modules) of the reference texts and of the real texts
the checks read: what every graph is held to. The vectors are made in a
separate environment with PyTorch (venv-export), which runs this module:
    python -m model.embeddinggemma.export RELEASE_DIR EXPORT_DIR REAL_TEXTS_JSON
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

from model.common import ensure_venv, log, tree_mb
from model.contract import DOC_PREFIX, MAX_TOKENS, QUERY_PREFIX, load_tokenizer
from model.embeddinggemma import NAME, RECIPE
from model.embeddinggemma.checks import REAL_TEXTS, real_long_texts

SCRIPTS = Path(__file__).resolve().parents[2]


def reference_texts():
    """(text, is_query) pairs: queries and documents of several kinds, and
    two long documents added by the export stage (exactly MAX_TOKENS tokens
    and far more). SentenceTransformer strips blanks from both ends of the
    prefixed text and the embedder does not, so no text here may end in
    one (an empty text would: the prefixes end in a blank)."""
    return [
        ("how do I renew my passport", True),
        ("Which invoices from March are still unpaid?", True),
        ("Wie hoch war der Umsatz im dritten Quartal?", True),
        ("The quarterly budget review showed higher travel costs than planned.", False),
        ("A man is eating a piece of bread.", False),
        ("Dear Ms. Kowalski,\n\nthank you for your letter of 17 March 2024. Enclosed is the signed contract.", False),
        ("Le comité a approuvé le budget à l'unanimité après une longue discussion.", False),
        ("東京の天気は明日晴れるでしょう。", False),
        ("def search(query):\n    return index.nearest(embed(query), k=10)  # ten nearest", False),
        ("Emoji 😀✓ and symbols ∑ ∫ ≤ — with\ttabs and    runs of blanks.", False),
    ]


def long_documents(tokenizer_path):
    """Two documents: one whose prefixed encoding is exactly MAX_TOKENS
    tokens (special tokens included), and one about ten times longer."""
    from tokenizers import Tokenizer

    tokenizer = Tokenizer.from_file(str(tokenizer_path))
    words = ("the index keeps every document as a vector so that a question finds texts by meaning "
             "rather than by exact words reports letters notes invoices and manuals").split()
    text = ""
    i = 0
    while True:
        candidate = text + ("" if not text else " ") + words[i % len(words)]
        if len(tokenizer.encode(DOC_PREFIX + candidate).ids) > MAX_TOKENS - 8:
            break
        text = candidate
        i += 1
    # Single digits are single tokens: top up one at a time.
    while len(tokenizer.encode(DOC_PREFIX + text).ids) < MAX_TOKENS:
        text += str(i % 10)
        i += 1
    if len(tokenizer.encode(DOC_PREFIX + text).ids) != MAX_TOKENS:
        raise SystemExit("prepare_model: could not make a text of exactly MAX_TOKENS tokens")
    longer = " ".join(f"Section {n}: the report on river {n % 37} lists {n * 7} measurements." for n in range(2000))
    return [(text, False), (longer, False)]


def export_stage(release, out, real_texts):
    """Runs inside venv-export: the vectors of the reference texts and of the
    real texts (token ids in `real_texts`, a JSON file) as the original model
    computes them (the release's sentence-transformers modules: transformer,
    mean pooling, two dense layers, normalisation) in float32."""
    import numpy as np
    import torch
    from sentence_transformers import SentenceTransformer

    torch.manual_seed(0)
    out.mkdir(parents=True, exist_ok=True)
    # The long ones: exactly MAX_TOKENS tokens, ~40,000 tokens, and the
    # release's own model card (a natural text of a few thousand tokens).
    card = (release / "README.md").read_text(encoding="utf-8").strip()
    texts = reference_texts() + long_documents(release / "tokenizer.json") + [(card, False)]

    started = time.monotonic()
    reference = SentenceTransformer(str(release), device="cpu")
    if reference.prompts.get("query") != QUERY_PREFIX or reference.prompts.get("document") != DOC_PREFIX:
        raise SystemExit("prepare_model: the release's prompts are not the embedder's prefixes")
    if reference.max_seq_length != MAX_TOKENS:
        raise SystemExit(f"prepare_model: the release keeps {reference.max_seq_length} tokens, not {MAX_TOKENS}")
    vectors = []
    with torch.inference_mode():
        for text, is_query in texts:
            vectors.append(reference.encode([text], prompt_name="query" if is_query else "document",
                                            convert_to_numpy=True, batch_size=1)[0])
    np.save(out / "reference.npy", np.stack(vectors).astype(np.float32))
    (out / "reference.json").write_text(json.dumps([{"text": t, "query": q} for t, q in texts]))
    log(f"PyTorch reference: {len(texts)} texts in {time.monotonic() - started:.1f} s")

    # The real texts come as the embedder's token ids; the modules run on
    # them as encode() runs them on its own encoding.
    started = time.monotonic()
    real = json.loads(Path(real_texts).read_text())
    vectors = []
    with torch.inference_mode():
        for item in real:
            ids = torch.tensor([item["ids"]], dtype=torch.int64)
            features = reference({"input_ids": ids, "attention_mask": torch.ones_like(ids)})
            vectors.append(features["sentence_embedding"][0].numpy())
    np.save(out / "real.npy", np.stack(vectors).astype(np.float32))
    shutil.copyfile(real_texts, out / "real.json")
    log(f"PyTorch reference: {len(real)} real texts of {MAX_TOKENS:,} tokens in {time.monotonic() - started:.1f} s")


def ensure_export_venv(cache, requirements, figures):
    """The PyTorch environment, made once (again when its pins change)."""
    venv = cache / "venv-export"
    started = time.monotonic()
    if ensure_venv(venv, requirements,
                   f"creating the export environment {venv} (PyTorch with its CUDA libraries: about 7 GB)"):
        figures["export_env_s"] = round(time.monotonic() - started, 1)
        figures["export_env_mb"] = round(tree_mb(venv))
        log(f"export environment: {figures['export_env_mb']} MB in {figures['export_env_s']} s")
    return venv / "bin" / "python"


def ensure_export(cache, root, release, figures, force):
    """The original model's vectors of the reference texts and of the real
    texts that bench/requirements.txt's packages give (chosen here, with the
    light environment's packages; made again when the choice changes)."""
    export_dir = cache / "models" / NAME / "export"
    stamp = export_dir / ".complete"
    real = [{"name": name, "ids": ids}
            for name, ids in real_long_texts(load_tokenizer(release / "tokenizer.json"),
                                             root / "bench" / "requirements.txt")]
    if len(real) < REAL_TEXTS:
        raise SystemExit(f"prepare_model: only {len(real)} of {REAL_TEXTS} real texts of 2,048 tokens in the "
                         f"packages bench/requirements.txt pins")
    real_json = json.dumps(real)
    recipe = f"{RECIPE}:{hashlib.sha256(real_json.encode()).hexdigest()}"
    if not force and stamp.exists() and stamp.read_text().strip() == recipe:
        return export_dir
    python = ensure_export_venv(cache, root / "bench" / "requirements-export.txt", figures)
    if export_dir.exists():
        shutil.rmtree(export_dir)
    export_dir.mkdir(parents=True)
    log(f"the original model's vectors with PyTorch ({len(real)} real texts of {MAX_TOKENS:,} tokens among them)")
    started = time.monotonic()
    chosen = export_dir / "real.partial.json"
    chosen.write_text(real_json)
    subprocess.run([str(python), "-m", __name__, str(release), str(export_dir), str(chosen)], check=True,
                   env=dict(os.environ, TOKENIZERS_PARALLELISM="false",
                            PYTHONPATH=os.pathsep.join(filter(None, (str(SCRIPTS), os.environ.get("PYTHONPATH"))))))
    chosen.unlink()
    figures["export_s"] = round(time.monotonic() - started, 1)
    stamp.write_text(recipe + "\n")
    return export_dir


if __name__ == "__main__":
    if len(sys.argv) == 4:
        export_stage(Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3]))
    else:
        raise SystemExit("usage: python -m model.embeddinggemma.export RELEASE_DIR EXPORT_DIR REAL_TEXTS_JSON")
