#!/usr/bin/env python3
"""EmbeddingGemma's model built with one of the graph's layout choices undone,
to time each choice alone against the product's model (bench_inference or
model_timing.py, taking turns).

    "$(python3 scripts/prepare_model.py --venv)" bench/graph_variants.py VARIANT... [--out DIR]

VARIANT is one of:
  whole-square   the sliding layers compute every query against every key
                 and mask what lies outside the window (one block of all
                 tokens) instead of 256-query blocks against <= 768 keys;
  separate-qkv   query, key and value projected by three matrices;
  separate-mlp   the MLP's gate and up projections as two matrices;
  separate-both  both;
  as-built       none undone (the product's layout, rounded as below).

Each variant is a model directory in $ORVINTA_CACHE/bench/variants/VARIANT
(--out another parent), made from the release's weights that
scripts/prepare_model.py --model embeddinggemma has fetched: the graph by
scripts/model/embeddinggemma/graph.py, the same quantisers, the same
rewrites on saving. The quantisers are the runtime's, with the settings of
the product's model (attention projections and head 8-bit at run time, the
MLP 4-bit in blocks of 16, the table 4-bit in blocks of 32), but the MLP's
blocks keep the runtime's own rounding, without the search of
scripts/model/embeddinggemma/block_rounding.py: the same operators and layout, so the same time, not the same vectors; and
the counts of the preparation's checks (one matrix for query, key and
value, one for gate and up) are not required.
Prints one JSON line per variant with its directory.
"""
import argparse
import json
import os
import shutil
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
from model.contract import DOC_PREFIX, QUERY_PREFIX  # noqa: E402
from model.embeddinggemma import NAME, graph  # noqa: E402
from model.embeddinggemma.loading import optimise_graph  # noqa: E402
from model.embeddinggemma.quantise import eight_bit_nodes, eight_bit_projections, four_bit_blocks  # noqa: E402

CACHE = Path(os.environ.get("ORVINTA_CACHE", Path.home() / ".cache" / "orvinta"))
VARIANTS = {
    "whole-square": {"query_block": graph.MAX_POSITIONS},
    "separate-qkv": {"fuse_qkv": False},
    "separate-mlp": {"fuse_gate_up": False},
    "separate-both": {"fuse_qkv": False, "fuse_gate_up": False},
    "as-built": {},
}


def quantise(float_model, out_model):
    import onnx

    eight_bit = eight_bit_nodes(onnx.load(str(float_model), load_external_data=False))
    out_model.parent.mkdir(parents=True, exist_ok=True)
    model = four_bit_blocks(eight_bit_projections(float_model, out_model.with_name("eight_bit.onnx"), eight_bit))
    onnx.save(model, str(out_model), save_as_external_data=True, all_tensors_to_one_file=True,
              location=out_model.name + "_data", size_threshold=1024)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("variants", nargs="+", choices=sorted(VARIANTS))
    parser.add_argument("--out", type=Path, default=CACHE / "bench" / "variants")
    args = parser.parse_args()
    built = CACHE / "models" / NAME
    release = built / "release"
    tokenizer = built / "model" / "tokenizer.json"
    if not (release / "model.safetensors").exists() or not tokenizer.exists():
        raise SystemExit("graph_variants: run scripts/prepare_model.py --model embeddinggemma first")
    texts = json.loads((built / "export" / "reference.json").read_text())
    reference = [(QUERY_PREFIX if r["query"] else DOC_PREFIX) + r["text"]
                 for r in texts]
    for variant in args.variants:
        out = args.out / variant
        if out.exists():
            shutil.rmtree(out)
        float_model = out / "float" / "model.onnx"
        quantised = out / "quantised" / "model_q4.onnx"
        model_dir = out / "model"
        print(f"graph_variants: {variant}", file=sys.stderr, flush=True)
        graph.build(release, float_model, **VARIANTS[variant])
        quantise(float_model, quantised)
        (model_dir / "onnx").mkdir(parents=True)
        shutil.copy(tokenizer, model_dir / "tokenizer.json")
        optimise_graph(quantised, model_dir / "onnx" / "model_q4.onnx", reference[:3], model_dir / "tokenizer.json")
        shutil.rmtree(out / "float")
        shutil.rmtree(out / "quantised")
        print(json.dumps({"bench": "graph_variant", "variant": variant, "model_dir": str(model_dir)}), flush=True)


if __name__ == "__main__":
    main()
