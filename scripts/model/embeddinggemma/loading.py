"""The model's files written so that they load faster, with the same
vectors and the same tokenizer."""
import json
import shutil

from model.contract import load_tokenizer
from model.embeddinggemma.checks import embed_ids, open_session


def optimise_graph(quantised_model, out_model, reference_texts, tokenizer_path):
    """Saves the graph as the linked runtime leaves it after its hardware-
    independent rewrites (constant folding, fusions: the extended level),
    which it would otherwise redo at every start of the application: the
    session then loads in about two thirds of the time. The runtime applies
    the same rewrites to either file, so every reference text must give the
    same vector bit for bit."""
    import numpy as np
    import onnxruntime as ort

    out_model.parent.mkdir(parents=True, exist_ok=True)
    data = out_model.with_name(out_model.name + "_data")
    out_model.unlink(missing_ok=True)
    data.unlink(missing_ok=True)
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_EXTENDED
    options.optimized_model_filepath = str(out_model)
    options.add_session_config_entry("session.optimized_model_external_initializers_file_name", data.name)
    options.add_session_config_entry("session.optimized_model_external_initializers_min_size_in_bytes", "1024")
    ort.InferenceSession(str(quantised_model), options, providers=["CPUExecutionProvider"])

    tokenizer = load_tokenizer(tokenizer_path)
    before, after = open_session(quantised_model), open_session(out_model)
    for text in reference_texts:
        ids = tokenizer.encode(text).ids
        if not np.array_equal(embed_ids(before, [ids]), embed_ids(after, [ids])):
            raise SystemExit("prepare_model: the rewritten graph gives another vector")


def write_tokenizer(release_tokenizer, out):
    """The release's tokenizer.json without indentation and with its merges
    as "left right" texts instead of pairs, the library's other form for
    them, which it reads faster: the file loads in about 60% of the time.
    That form needs pieces without blanks (else the release's file is kept);
    the library's own serialisation of both files must then be the same."""
    from tokenizers import Tokenizer

    tokenizer = json.loads(release_tokenizer.read_text(encoding="utf-8"))
    merges = tokenizer["model"]["merges"]
    if any(isinstance(m, str) or " " in m[0] or " " in m[1] for m in merges):
        shutil.copyfile(release_tokenizer, out)
        return
    tokenizer["model"]["merges"] = [f"{left} {right}" for left, right in merges]
    out.write_text(json.dumps(tokenizer, ensure_ascii=False, separators=(",", ":")), encoding="utf-8")
    if Tokenizer.from_file(str(out)).to_str() != Tokenizer.from_file(str(release_tokenizer)).to_str():
        raise SystemExit("prepare_model: the rewritten tokenizer.json is another tokenizer")
