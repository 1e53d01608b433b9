#!/usr/bin/env python3
"""How much of a short text's time is the model's linear products alone: the
model's own 4-bit and 8-bit matrix products, with its weights, run as one
graph of nothing else, against the whole model, taking turns.

    "$(python3 scripts/prepare_model.py --venv)" bench/products_floor.py MODEL_DIR [--tokens 14,300]
                                                    [--rounds 5] [--runs 40] [--threads 8]

MODEL_DIR is a model directory (onnx/model_q4.onnx and tokenizer.json).
"Products alone" is a graph of every MatMulNBits, DynamicQuantizeMatMul and
MatMulIntegerToFloat node of the model with its initializers, each fed
random activations of its width sliced from one input (so none waits on
another and no norm, attention, rotary or copy runs between them); the
outputs stay in the runtime (IO binding), so nothing is copied out. It is a
floor for the model's time in this runtime on these cores: no graph layout
of the same products runs faster. Both run with the Embedder's session
settings (sleeping threads, the runtime's one thread a core, or --threads)
and again with spinning threads. Per round and length, each of the four
sessions runs --runs times in turn; prints the medians and one JSON line.
"""
import argparse
import json
import os
import sys
import time
from pathlib import Path

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))
from longdocs import load  # noqa: E402
from model.contract import MODEL_FILE  # noqa: E402

PRODUCTS = {"MatMulNBits", "DynamicQuantizeMatMul", "MatMulIntegerToFloat"}


def products_graph(model_path):
    """The model's products as one graph; returns it, the widest input and
    the number of products."""
    model = onnx.load(str(model_path))
    weights = {i.name: i for i in model.graph.initializer}
    products, initializers, widths = [], {}, set()
    for node in model.graph.node:
        if node.op_type not in PRODUCTS:
            continue
        if node.op_type == "MatMulNBits":
            width = next(a.i for a in node.attribute if a.name == "K")
        else:
            width = weights[node.input[1]].dims[0]
        widths.add(width)
        for name in node.input[1:]:
            if name in weights:
                initializers[name] = weights[name]
        product = onnx.NodeProto()
        product.CopyFrom(node)
        product.input[0] = f"activations_{width}"
        del product.output[:]
        product.output.append(f"{node.name}/product")
        products.append(product)
    if not products:
        raise SystemExit(f"products_floor: {model_path} has none of {sorted(PRODUCTS)}")
    for name, value in [("start", 0), ("axis", -1)] + [(f"end_{w}", w) for w in widths]:
        initializers[name] = onnx.numpy_helper.from_array(np.array([value], dtype=np.int64), name)
    slices = [helper.make_node("Slice", ["activations", "start", f"end_{w}", "axis"], [f"activations_{w}"])
              for w in sorted(widths)]
    widest = max(widths)
    graph = helper.make_graph(slices + products, "products",
                              [helper.make_tensor_value_info("activations", TensorProto.FLOAT, [1, "tokens", widest])],
                              [helper.make_tensor_value_info(n.output[0], TensorProto.FLOAT, None) for n in products],
                              list(initializers.values()))
    products_model = helper.make_model(graph, opset_imports=model.opset_import, ir_version=model.ir_version)
    return products_model, widest, len(products)


def session(source, threads, spinning):
    options = ort.SessionOptions()
    if threads:
        options.intra_op_num_threads = threads
    options.add_session_config_entry("session.intra_op.allow_spinning", "1" if spinning else "0")
    return ort.InferenceSession(source, options, providers=["CPUExecutionProvider"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("model_dir", type=Path)
    parser.add_argument("--tokens", default="14,300")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--threads", type=int, default=0)
    args = parser.parse_args()
    model_path = args.model_dir / MODEL_FILE
    products, widest, count = products_graph(model_path)
    blob = products.SerializeToString()
    runners = {}
    for spinning in (False, True):
        runners[("whole", spinning)] = session(str(model_path), args.threads, spinning)
        runners[("products", spinning)] = session(blob, args.threads, spinning)
    rng = np.random.default_rng(1)
    lengths = [int(t) for t in args.tokens.split(",")]

    def timed(kind, sess, tokens):
        if kind == "whole":
            ids = np.array([[2] + list(rng.integers(1000, 200000, tokens - 1))], dtype=np.int64)
            feed = {"input_ids": ids, "attention_mask": np.ones_like(ids)}

            def once():
                sess.run(["sentence_embedding"], feed)
        else:
            binding = sess.io_binding()
            binding.bind_cpu_input("activations", rng.standard_normal((1, tokens, widest), dtype=np.float32))
            for output in sess.get_outputs():
                binding.bind_output(output.name)

            def once():
                sess.run_with_iobinding(binding)
        once()
        times = []
        for _ in range(args.runs):
            started = time.perf_counter()
            once()
            times.append(time.perf_counter() - started)
        return float(np.median(times)) * 1000

    records, loads = [], [load()]
    for r in range(args.rounds):
        order = list(runners.items()) if r % 2 == 0 else list(reversed(runners.items()))
        for tokens in lengths:
            for (kind, spinning), sess in order:
                records.append({"round": r, "tokens": tokens, "kind": kind, "spinning": spinning,
                                "ms": timed(kind, sess, tokens)})
        loads.append(load())
        print(f"products_floor: round {r + 1} of {args.rounds}: load {loads[-1]:.2f}", file=sys.stderr, flush=True)

    def median(kind, spinning, tokens):
        return round(float(np.median([x["ms"] for x in records if x["kind"] == kind and x["spinning"] == spinning
                                      and x["tokens"] == tokens])), 2)

    result = {"bench": "products_floor", "model": str(model_path), "products": count, "rounds": args.rounds,
              "runs": args.runs, "threads": args.threads or "default", "cpus": os.cpu_count(),
              "load": [round(min(loads), 2), round(max(loads), 2)], "rows": []}
    low, high = result["load"]
    print(f"\n{count} products, {args.rounds} rounds of {args.runs} runs, load {low}-{high}\n")
    print("| tokens | threads | whole model ms | products alone ms | share |")
    print("|---|---|---|---|---|")
    for tokens in lengths:
        for spinning in (False, True):
            whole, alone = median("whole", spinning, tokens), median("products", spinning, tokens)
            result["rows"].append({"tokens": tokens, "spinning": spinning, "whole_ms": whole, "products_ms": alone})
            print(f"| {tokens} | {'spinning' if spinning else 'sleeping'} | {whole} | {alone} | {alone / whole:.2f} |")
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
