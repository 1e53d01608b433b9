"""Checks of the built model against the original model's own vectors, in
the light environment (the linked runtime's release), and the real texts of
2,048 tokens they read."""
import json
from pathlib import Path

from model.common import log
from model.contract import DOC_PREFIX, MAX_TOKENS, MODEL_FILE, QUERY_PREFIX, TOKENIZER_FILE, load_tokenizer
from model.embeddinggemma import DIMENSION, EOS_ID

# Every floor is the cosine to the original model's own vectors (PyTorch,
# float32). The 4-bit model measured 0.99 on short texts and 0.94-0.97 on the
# texts of 2,048 tokens among the reference texts (a few phrases repeated
# thousands of times 0.94 and 0.97, the release's model card 0.97); 4-bit
# weights in blocks of 32 everywhere gave 0.975 and 0.87-0.93. A broken graph
# or quantisation falls far below either floor.
QUANTISED_FLOOR = 0.99
QUANTISED_LONG_FLOOR = 0.9
# Real texts cut at 2,048 tokens (see real_long_texts): the median and the
# lowest cosine of the 4-bit vectors.
REAL_TEXTS = 48
REAL_LONG_MEDIAN_FLOOR = 0.97
REAL_LONG_FLOOR = 0.95
# The float graph computes what the original computes.
EXPORT_FLOOR = 0.9999
QUANTISED_BATCH_FLOOR = 0.9


def real_long_texts(tokenizer, requirements, count=REAL_TEXTS, skip=()):
    """(name, ids) pairs: `count` files of at least MAX_TOKENS tokens (with
    the document prefix) that people wrote, from the packages `requirements`
    pins, so that every build reads the same ones: first up to a third of
    descriptions and licences (README-like METADATA, LICENSE, .md, .rst,
    .txt), then Python modules, each kind taken in turn from one package
    after another in the order of their names, and within a package in the
    order of the file names; the names in `skip` left out."""
    import importlib.metadata

    pinned = {line.split("==")[0].strip().lower().replace("_", "-")
              for line in requirements.read_text().splitlines() if "==" in line and not line.startswith("#")}
    kinds = {"prose": {}, "code": {}}
    for dist in importlib.metadata.distributions():
        name = dist.metadata["Name"].lower().replace("_", "-")
        if name not in pinned:
            continue
        for file in dist.files or ():
            path = Path(dist.locate_file(file))
            if path.suffix == ".py":
                kind = "code"
            elif path.suffix in (".md", ".rst", ".txt") or path.name.startswith(("METADATA", "LICENSE", "COPYING")):
                kind = "prose"
            else:
                continue
            # Smaller files fall short of MAX_TOKENS tokens.
            if path.is_file() and path.stat().st_size >= 12000:
                kinds[kind].setdefault(name, []).append((str(file), path))
    chosen = []
    for kind, wanted in (("prose", count // 3), ("code", count)):
        queues = {name: sorted(files) for name, files in sorted(kinds[kind].items())}
        while len(chosen) < wanted and any(queues.values()):
            for name, files in queues.items():
                if files and len(chosen) < wanted:
                    label, path = files.pop(0)
                    if f"{name}: {label}" in skip:
                        continue
                    text = path.read_text(encoding="utf-8", errors="replace").strip()
                    ids = tokenizer.encode(DOC_PREFIX + text).ids
                    if len(ids) == MAX_TOKENS:
                        chosen.append((f"{name}: {label}", ids))
    return chosen


def open_session(path):
    import onnxruntime as ort

    return ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])


def embed_ids(session, rows):
    """Sentence embeddings of a batch of id lists (padded with 0 at the end)."""
    import numpy as np

    width = max(len(r) for r in rows)
    ids = np.zeros((len(rows), width), dtype=np.int64)
    mask = np.zeros((len(rows), width), dtype=np.int64)
    for i, r in enumerate(rows):
        ids[i, :len(r)] = r
        mask[i, :len(r)] = 1
    states, embedding = session.run(["last_hidden_state", "sentence_embedding"],
                                    {"input_ids": ids, "attention_mask": mask})
    if states.shape != (len(rows), width, DIMENSION) or embedding.shape != (len(rows), DIMENSION):
        raise SystemExit(f"prepare_model: output shapes {states.shape} and {embedding.shape}")
    return embedding


def cosine(a, b):
    import numpy as np

    return float(np.dot(a, b) / (np.linalg.norm(a) * np.linalg.norm(b)))


def check(model_dir, float_dir, export_dir):
    """Checks against the original model's own vectors (export_dir): (a) the
    float graph computes what the original computes, (b) the 4-bit model
    stays close to it on short texts, on long ones and on the real texts of
    2,048 tokens, (c) truncation keeps the closing <eos>; returns the
    figures."""
    import numpy as np

    tokenizer = load_tokenizer(model_dir / TOKENIZER_FILE)
    whole = load_tokenizer(model_dir / TOKENIZER_FILE)
    whole.no_truncation()
    float_session = open_session(float_dir / "model.onnx")
    q4_session = open_session(model_dir / MODEL_FILE)

    for session in (float_session, q4_session):
        inputs = [(i.name, i.type, len(i.shape), all(isinstance(d, str) for d in i.shape))
                  for i in session.get_inputs()]
        outputs = [o.name for o in session.get_outputs()]
        if inputs != [("input_ids", "tensor(int64)", 2, True), ("attention_mask", "tensor(int64)", 2, True)] \
                or outputs != ["last_hidden_state", "sentence_embedding"]:
            raise SystemExit(f"prepare_model: unexpected model signature {inputs} -> {outputs}")

    texts = json.loads((export_dir / "reference.json").read_text())
    reference = np.load(export_dir / "reference.npy")
    figures = {"texts": len(texts)}
    prefixed = [(QUERY_PREFIX if t["query"] else DOC_PREFIX) + t["text"] for t in texts]
    encodings = [tokenizer.encode(p) for p in prefixed]
    lengths = [len(whole.encode(p).ids) for p in prefixed]
    if MAX_TOKENS not in lengths or max(lengths) < 4 * MAX_TOKENS:
        raise SystemExit("prepare_model: the reference texts lack the exact-length or the far longer document")

    # (a) and (b), one text at a time as the embedder runs them.
    float_vectors, q4_vectors = [], []
    float_cos, q4_cos = [], []
    for enc, ref in zip(encodings, reference):
        f = embed_ids(float_session, [enc.ids])[0]
        q = embed_ids(q4_session, [enc.ids])[0]
        float_vectors.append(f)
        q4_vectors.append(q)
        float_cos.append(cosine(f, ref))
        q4_cos.append(cosine(q, ref))
    exact = lengths.index(MAX_TOKENS)
    longest = lengths.index(max(lengths))
    short_q4 = [c for c, enc in zip(q4_cos, encodings) if len(enc.ids) < MAX_TOKENS]
    long_q4 = [c for c, enc in zip(q4_cos, encodings) if len(enc.ids) == MAX_TOKENS]

    # (a) and (b) on real texts cut at 2,048 tokens, where the rounding of
    # the weights adds up the most.
    real = json.loads((export_dir / "real.json").read_text())
    real_reference = np.load(export_dir / "real.npy")
    real_cos = []
    for item, ref in zip(real, real_reference):
        float_cos.append(cosine(embed_ids(float_session, [item["ids"]])[0], ref))
        real_cos.append(cosine(embed_ids(q4_session, [item["ids"]])[0], ref))

    figures["float_vs_pytorch_min_cosine"] = round(min(float_cos), 7)
    figures["float_vs_pytorch_cosine_2048_tokens"] = round(float_cos[exact], 7)
    figures["float_vs_pytorch_cosine_longest"] = round(float_cos[longest], 7)
    figures["longest_text_tokens"] = lengths[longest]
    figures["q4_vs_pytorch_min_cosine"] = round(min(short_q4), 5)
    figures["q4_vs_pytorch_mean_cosine"] = round(float(np.mean(short_q4)), 5)
    figures["q4_vs_pytorch_cosine_2048_tokens"] = [round(c, 5) for c in long_q4]
    figures["real_texts_2048_tokens"] = len(real)
    figures["q4_vs_pytorch_real_2048_median_cosine"] = round(float(np.median(real_cos)), 5) if real else None
    figures["q4_vs_pytorch_real_2048_min_cosine"] = round(min(real_cos), 5) if real else None
    figures["q4_vs_pytorch_real_2048_lowest"] = real[real_cos.index(min(real_cos))]["name"] if real else None

    # (c) the tokenizer's own truncation ends with <eos>; cutting the ids of
    # the whole encoding does not, and moves the vector.
    kept = encodings[longest].ids
    sliced = whole.encode(prefixed[longest]).ids[:MAX_TOKENS]
    if len(kept) != MAX_TOKENS or kept[-1] != EOS_ID or sliced[-1] == EOS_ID:
        raise SystemExit("prepare_model: truncation does not keep the closing <eos>")
    figures["sliced_ids_vs_pytorch_cosine"] = round(cosine(embed_ids(float_session, [sliced])[0],
                                                           reference[longest]), 5)

    # A padded batch gives each row its own vector: exactly in the float
    # graph. The 4-bit model quantises the activations of each 8-bit MatMul
    # with one scale for the whole run, so there a row moves with the rows
    # beside it (0.95 measured; the embedder runs one text at a time), while
    # padding counted as text gives about 0.25.
    short = encodings[0].ids
    batch = embed_ids(float_session, [kept, short])
    figures["batch_vs_single_min_cosine"] = round(min(cosine(batch[0], float_vectors[longest]),
                                                      cosine(batch[1], float_vectors[0])), 7)
    batch = embed_ids(q4_session, [kept, short])
    figures["q4_batch_vs_single_min_cosine"] = round(min(cosine(batch[0], q4_vectors[longest]),
                                                         cosine(batch[1], q4_vectors[0])), 5)
    norms = [abs(float(np.linalg.norm(v)) - 1.0) for v in q4_vectors]

    log(f"check (a): float graph vs PyTorch, {len(texts)} texts and {len(real)} real texts: min cosine "
        f"{figures['float_vs_pytorch_min_cosine']} (2,048 tokens {figures['float_vs_pytorch_cosine_2048_tokens']}, "
        f"{lengths[longest]:,} tokens cut to 2,048 {figures['float_vs_pytorch_cosine_longest']}); floor {EXPORT_FLOOR}")
    log(f"check (b): 4-bit vs PyTorch, {len(short_q4)} short texts: min cosine {figures['q4_vs_pytorch_min_cosine']}, "
        f"mean {figures['q4_vs_pytorch_mean_cosine']} (floor {QUANTISED_FLOOR}); {len(long_q4)} texts of 2,048 "
        f"tokens (exact, ~40,000 cut, model card): {figures['q4_vs_pytorch_cosine_2048_tokens']} "
        f"(floor {QUANTISED_LONG_FLOOR})")
    log(f"check (b): 4-bit vs PyTorch, {len(real)} real texts of 2,048 tokens (package descriptions, licences, "
        f"Python modules): median cosine {figures['q4_vs_pytorch_real_2048_median_cosine']} (floor "
        f"{REAL_LONG_MEDIAN_FLOOR}), min {figures['q4_vs_pytorch_real_2048_min_cosine']} (floor {REAL_LONG_FLOOR}; "
        f"{figures['q4_vs_pytorch_real_2048_lowest']})")
    log(f"check (c): truncation keeps <eos> as token 2,048; the sliced ids give cosine "
        f"{figures['sliced_ids_vs_pytorch_cosine']} to PyTorch")
    log(f"check: padded batch of two vs one at a time: min cosine {figures['batch_vs_single_min_cosine']} "
        f"(float), {figures['q4_batch_vs_single_min_cosine']} (4-bit, floor {QUANTISED_BATCH_FLOOR})")
    if min(float_cos) < EXPORT_FLOOR:
        raise SystemExit("prepare_model: the float graph does not compute what the original model computes")
    if len(long_q4) < 3 or min(short_q4) < QUANTISED_FLOOR or min(long_q4) < QUANTISED_LONG_FLOOR:
        raise SystemExit("prepare_model: the 4-bit model is too far from the original model")
    if len(real) < REAL_TEXTS:
        raise SystemExit(f"prepare_model: only {len(real)} of {REAL_TEXTS} real texts of 2,048 tokens")
    if np.median(real_cos) < REAL_LONG_MEDIAN_FLOOR or min(real_cos) < REAL_LONG_FLOOR:
        raise SystemExit("prepare_model: the 4-bit model is too far from the original model on long real texts")
    if figures["batch_vs_single_min_cosine"] < 0.99999 or figures["q4_batch_vs_single_min_cosine"] < QUANTISED_BATCH_FLOOR \
            or max(norms) > 1e-4:
        raise SystemExit("prepare_model: batches or vector lengths are wrong")
    return figures


def long_text_summary(figures):
    """The 4-bit model against the original on real texts of 2,048 tokens."""
    return (f"{figures.get('real_texts_2048_tokens')} real texts of 2,048 tokens: median cosine "
            f"{figures.get('q4_vs_pytorch_real_2048_median_cosine')} (floor {REAL_LONG_MEDIAN_FLOOR}), "
            f"min {figures.get('q4_vs_pytorch_real_2048_min_cosine')} (floor {REAL_LONG_FLOOR}) "
            f"to the original model's vectors")
