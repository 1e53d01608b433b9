"""EmbeddingGemma's sentence model written out as an ONNX graph, operator by
operator, from the release's weights (build.py builds it and checks it
against the original model run by PyTorch).

The graph computes what the original computes (transformer, mean pooling,
the two dense layers, unit length) for any batch and any length up to the
2,048 positions of the model, with the work laid out for the runtime:

- The 20 sliding-window layers attend only where the window reaches: a
  token sees the tokens at most RADIUS positions away (the release's window
  of 512 is 257 positions for the bidirectional model, |i - j| <= 256). The
  queries go in blocks of QUERY_BLOCK tokens, each against the QUERY_BLOCK +
  2 * RADIUS keys around it, so a 2,048-token text computes 8 blocks of
  768 x 768 scores per head where the whole square would be 2,048 x 2,048,
  three quarters of it masked away. A text of at most QUERY_BLOCK + 2 *
  RADIUS tokens is one block of all its tokens, which is the whole square:
  the same operators, no padding.
- The three query heads share the one key and value head, so the queries
  of all heads are rows of one product (tokens x heads against the keys)
  and keys and values are never copied per head.
- The attention scale (1/16, a power of two) is folded into the query
  norm's weights, the norms' 1 + w into their weights; the rotary tables,
  the masks and the block layout are computed once per run and shared by
  every layer.
- The norms are the runtime's RMS norm operators (SimplifiedLayerNormalization,
  and SkipSimplifiedLayerNormalization where a residual sum comes first), the
  rotary embedding its RotaryEmbedding; the query, key and value projections
  are one matrix, and so are the MLP's gate and up projections.

Every operator is in the ONNX Runtime release the application links (1.21):
the standard ones at opset 20, and SimplifiedLayerNormalization,
SkipSimplifiedLayerNormalization and RotaryEmbedding in its CPU provider.
"""
import json
from pathlib import Path

import numpy as np

HIDDEN = 768
HEADS = 3
HEAD_DIM = 256
FFN = 1152
LAYERS = 24
MAX_POSITIONS = 2048
EPS = 1e-6
# The window of the sliding layers: the release's 512 for a causal model is
# 512 // 2 + 1 positions of distance for the bidirectional one (exclusive).
RADIUS = 256
QUERY_BLOCK = 256
OPSET = 20
IR_VERSION = 10


def load_safetensors(path):
    with open(path, "rb") as f:
        size = int.from_bytes(f.read(8), "little")
        header = json.loads(f.read(size))
        data = f.read()
    tensors = {}
    for name, meta in header.items():
        if name == "__metadata__":
            continue
        if meta["dtype"] != "F32":
            raise SystemExit(f"prepare_model: {name} is {meta['dtype']}, expected F32")
        start, end = meta["data_offsets"]
        tensors[name] = np.frombuffer(data[start:end], dtype=np.float32).reshape(meta["shape"])
    return tensors


def read_config(release):
    config = json.loads((Path(release) / "config.json").read_text())
    expected = {"hidden_size": HIDDEN, "num_attention_heads": HEADS, "num_key_value_heads": 1,
                "head_dim": HEAD_DIM, "intermediate_size": FFN, "num_hidden_layers": LAYERS,
                "max_position_embeddings": MAX_POSITIONS, "query_pre_attn_scalar": HEAD_DIM,
                "sliding_window": 2 * RADIUS, "use_bidirectional_attention": True,
                "hidden_activation": "gelu_pytorch_tanh", "rms_norm_eps": EPS, "attention_bias": False,
                "attn_logit_softcapping": None, "rope_scaling": None}
    wrong = {k: config.get(k) for k, v in expected.items() if config.get(k) != v}
    if wrong:
        raise SystemExit(f"prepare_model: the release's configuration differs from the graph's: {wrong}")
    return config


def rotary_tables(base):
    """cos and sin of position x frequency, [MAX_POSITIONS, HEAD_DIM / 2], as
    the original computes them in float32."""
    inv_freq = (1.0 / (np.float32(base) ** (np.arange(0, HEAD_DIM, 2, dtype=np.int64).astype(np.float32)
                                             / np.float32(HEAD_DIM)))).astype(np.float32)
    angles = np.arange(MAX_POSITIONS, dtype=np.float32)[:, None] * inv_freq[None, :]
    return np.cos(angles).astype(np.float32), np.sin(angles).astype(np.float32)


class Builder:
    def __init__(self):
        from onnx import helper

        self.helper = helper
        self.nodes = []
        self.initializers = []
        self.count = 0
        self.small = {}

    def const(self, name, array):
        from onnx import numpy_helper

        self.initializers.append(numpy_helper.from_array(np.ascontiguousarray(array), name))
        return name

    def node(self, op, inputs, outputs=1, name=None, domain="", **attributes):
        self.count += 1
        name = name or f"/{op}_{self.count}"
        if isinstance(outputs, int):
            outputs = [f"{name}/out{i}" for i in range(outputs)]
        self.nodes.append(self.helper.make_node(op, inputs, outputs, name=name, domain=domain, **attributes))
        return outputs[0] if len(outputs) == 1 else outputs

    def ints(self, values):
        """A small int64 constant, one initializer per value."""
        array = np.array(values, dtype=np.int64)
        key = (array.shape, array.tobytes())
        if key not in self.small:
            self.small[key] = self.const(f"/const_{len(self.small)}", array)
        return self.small[key]


def build(release, out_path, query_block=QUERY_BLOCK, fuse_qkv=True, fuse_gate_up=True):
    """Writes the float graph to out_path (weights beside it in
    out_path + "_data")."""
    import onnx
    from onnx import TensorProto, helper

    config = read_config(release)
    release = Path(release)
    w = load_safetensors(release / "model.safetensors")
    dense1 = load_safetensors(release / "2_Dense" / "model.safetensors")["linear.weight"]
    dense2 = load_safetensors(release / "3_Dense" / "model.safetensors")["linear.weight"]
    g = Builder()
    n = g.node

    def norm_weight(name, scale=1.0):
        # Gemma's RMS norm multiplies by 1 + w, in float32.
        return (np.float32(1.0) + w[name]) * np.float32(scale)

    def linear(name, x, weight):
        """x @ weight.T, the weight [out, in] as the release stores it."""
        return n("MatMul", [x, g.const(name + ".weight", weight.T)], name=name + "/MatMul")

    # --- once per run: shapes, positions, rotary tables, masks ---------------
    one, zero = g.ints([1]), g.ints([0])
    ids_shape = n("Shape", ["input_ids"], name="/ids_shape")
    batch = n("Slice", [ids_shape, zero, one], name="/batch")
    length = n("Slice", [ids_shape, one, g.ints([2])], name="/length")
    positions = n("Range", [g.ints(0),
                            n("Squeeze", [length, zero], name="/length_scalar"),
                            g.ints(1)], name="/positions")
    position_ids = n("Expand", [n("Unsqueeze", [positions, zero], name="/positions_row"),
                                n("Concat", [batch, length], name="/batch_length", axis=0)],
                     name="/position_ids")
    global_cos, global_sin = rotary_tables(config["rope_theta"])
    local_cos, local_sin = rotary_tables(config["rope_local_base_freq"])
    tables = {"full_attention": (g.const("rotary_global_cos", global_cos), g.const("rotary_global_sin", global_sin)),
              "sliding_attention": (g.const("rotary_local_cos", local_cos), g.const("rotary_local_sin", local_sin))}

    lowest = g.const("lowest", np.array(np.finfo(np.float32).min, dtype=np.float32))
    zero_f = g.const("zero_f", np.array(0.0, dtype=np.float32))
    key_kept = n("Cast", ["attention_mask"], name="/key_kept", to=TensorProto.BOOL)  # [B, T]
    # Full layers: [B, 1, T] added to the scores of every query row.
    full_mask = n("Unsqueeze", [n("Where", [key_kept, zero_f, lowest], name="/full_mask_2d"), one],
                  name="/full_mask")

    # Sliding layers: blocks of `block` queries, each against `keys` keys
    # from `start`; one block of all tokens when the text is short enough.
    span = query_block + 2 * RADIUS
    short = n("LessOrEqual", [length, g.ints([span])], name="/short")
    block = n("Where", [short, length, g.ints([query_block])], name="/block")
    keys = n("Min", [length, g.ints([span])], name="/keys")
    blocks = n("Div", [n("Add", [length, n("Sub", [block, one], name="/block_less_one")], name="/length_up"), block],
               name="/blocks")
    padded = n("Mul", [blocks, block], name="/padded_length")
    block_ids = n("Range", [g.ints(0),
                            n("Squeeze", [blocks, zero], name="/blocks_scalar"),
                            g.ints(1)], name="/block_ids")  # [nb]
    first_query = n("Mul", [block_ids, block], name="/first_query")  # [nb]
    latest_start = n("Sub", [length, keys], name="/latest_start")
    start = n("Min", [n("Max", [n("Sub", [first_query, g.ints([RADIUS])], name="/reach_back"), zero],
                        name="/start_low"), latest_start], name="/start")  # [nb]
    key_offsets = n("Range", [g.ints(0),
                              n("Squeeze", [keys, zero], name="/keys_scalar"),
                              g.ints(1)], name="/key_offsets")  # [K]
    key_index = n("Add", [n("Unsqueeze", [start, one], name="/start_col"),
                          n("Unsqueeze", [key_offsets, zero], name="/key_offsets_row")], name="/key_index")  # [nb, K]
    query_offsets = n("Range", [g.ints(0),
                                n("Squeeze", [block, zero], name="/block_scalar"),
                                g.ints(1)], name="/query_offsets")  # [Q]
    query_position = n("Add", [n("Unsqueeze", [first_query, one], name="/first_query_col"),
                               n("Unsqueeze", [query_offsets, zero], name="/query_offsets_row")],
                       name="/query_position")  # [nb, Q]
    distance = n("Abs", [n("Sub", [n("Unsqueeze", [query_position, g.ints([2])], name="/qpos3"),
                                   n("Unsqueeze", [key_index, one], name="/kpos3")], name="/offset")],
                 name="/distance")  # [nb, Q, K]
    near = n("LessOrEqual", [distance, g.ints([RADIUS])], name="/near")  # [nb, Q, K]
    key_kept_blocks = n("Gather", [key_kept, key_index], name="/key_kept_blocks", axis=1)  # [B, nb, K]
    sliding_keep = n("And", [n("Unsqueeze", [near, zero], name="/near4"),
                             n("Unsqueeze", [key_kept_blocks, g.ints([2])], name="/kept4")],
                     name="/sliding_keep")  # [B, nb, Q, K]
    # Rows of the scores are (token, head) pairs: [B, nb, Q, 1, K] against
    # [B, nb, Q, HEADS, K].
    sliding_mask = n("Unsqueeze", [n("Where", [sliding_keep, zero_f, lowest], name="/sliding_mask_4d"),
                                   g.ints([3])], name="/sliding_mask")
    # [B, T, HIDDEN] padded at the end of the tokens to whole blocks.
    query_pad = n("Concat", [g.ints([0, 0, 0, 0]), n("Sub", [padded, length], name="/pad_tail"), g.ints([0])],
                  name="/query_pad", axis=0)
    block_shape = n("Concat", [batch, blocks, n("Mul", [block, g.ints([HEADS])], name="/block_rows"),
                               g.ints([HEAD_DIM])], name="/block_shape", axis=0)
    score_shape = n("Concat", [batch, blocks, block, g.ints([HEADS]), keys], name="/score_shape", axis=0)
    block_score_shape = n("Concat", [batch, blocks, n("Mul", [block, g.ints([HEADS])], name="/rows_"),
                                     keys], name="/block_score_shape", axis=0)
    padded_hidden = n("Concat", [batch, padded, g.ints([HIDDEN])], name="/padded_hidden", axis=0)
    rows_shape = g.ints([0, -1, HEAD_DIM])
    hidden_shape = g.ints([0, -1, HIDDEN])

    def attention(prefix, q, k, v, kind):
        """q [B, T, HEADS*D] (rotated, scaled), k and v [B, T, D]; the
        context [B, T, HEADS*D]."""
        if kind == "full_attention":
            rows = n("Reshape", [q, rows_shape], name=prefix + "/q_rows")  # [B, T*HEADS, D]
            scores = n("MatMul", [rows, n("Transpose", [k], name=prefix + "/k_t", perm=[0, 2, 1])],
                       name=prefix + "/scores")  # [B, T*HEADS, T]
            probs = n("Softmax", [n("Add", [scores, full_mask], name=prefix + "/masked")], name=prefix + "/probs",
                      axis=-1)
            return n("Reshape", [n("MatMul", [probs, v], name=prefix + "/context_rows"), hidden_shape],
                     name=prefix + "/context")
        qp = n("Pad", [q, query_pad], name=prefix + "/q_padded")  # [B, Tp, HEADS*D]
        qb = n("Reshape", [qp, block_shape], name=prefix + "/q_blocks")  # [B, nb, Q*HEADS, D]
        kb = n("Gather", [k, key_index], name=prefix + "/k_blocks", axis=1)  # [B, nb, K, D]
        vb = n("Gather", [v, key_index], name=prefix + "/v_blocks", axis=1)
        scores = n("MatMul", [qb, n("Transpose", [kb], name=prefix + "/k_blocks_t", perm=[0, 1, 3, 2])],
                   name=prefix + "/scores")  # [B, nb, Q*HEADS, K]
        masked = n("Add", [n("Reshape", [scores, score_shape], name=prefix + "/scores5"), sliding_mask],
                   name=prefix + "/masked")
        probs = n("Softmax", [n("Reshape", [masked, block_score_shape], name=prefix + "/masked4")],
                  name=prefix + "/probs", axis=-1)
        context = n("Reshape", [n("MatMul", [probs, vb], name=prefix + "/context_blocks"), padded_hidden],
                    name=prefix + "/context_padded")  # [B, Tp, HIDDEN]
        return n("Slice", [context, zero, length, one], name=prefix + "/context")

    # --- the layers ------------------------------------------------------------
    table = g.const("embed_tokens.weight", w["embed_tokens.weight"])
    embedded = n("Gather", [table, "input_ids"], name="/embed_tokens/Gather")
    x = n("Mul", [embedded, g.const("embed_scale", np.array(HIDDEN ** 0.5, dtype=np.float32))],
          name="/embed_tokens/Mul")
    pending = None  # the last block's normed output, still to be added to x
    for layer, kind in enumerate(config["layer_types"]):
        p = f"layers.{layer}"
        prefix = f"/{p}"
        if pending is None:
            h = n("SimplifiedLayerNormalization", [x, g.const(p + ".input_layernorm", norm_weight(p + ".input_layernorm.weight"))],
                  name=prefix + "/input_layernorm", axis=-1, epsilon=EPS, stash_type=1)
        else:
            h, _, _, x = n("SkipSimplifiedLayerNormalization",
                           [pending, x, g.const(p + ".input_layernorm", norm_weight(p + ".input_layernorm.weight"))],
                           [prefix + "/input_layernorm/out", "", "", prefix + "/residual_in"],
                           name=prefix + "/input_layernorm", domain="com.microsoft", epsilon=EPS)
        a = p + ".self_attn"
        if fuse_qkv:
            qkv_weight = np.concatenate([w[a + ".q_proj.weight"], w[a + ".k_proj.weight"], w[a + ".v_proj.weight"]])
            qkv = linear(prefix + "/self_attn/qkv_proj", h, qkv_weight)
            q, k, v = n("Split", [qkv, g.ints([HIDDEN, HEAD_DIM, HEAD_DIM])], 3,
                        name=prefix + "/self_attn/qkv_split", axis=-1)
        else:
            q, k, v = (linear(f"{prefix}/self_attn/{x}_proj", h, w[f"{a}.{x}_proj.weight"]) for x in "qkv")
        q = n("SimplifiedLayerNormalization",
              [n("Reshape", [q, g.ints([0, 0, HEADS, HEAD_DIM])], name=prefix + "/self_attn/q_heads"),
               g.const(a + ".q_norm", norm_weight(a + ".q_norm.weight", HEAD_DIM ** -0.5))],
              name=prefix + "/self_attn/q_norm", axis=-1, epsilon=EPS, stash_type=1)
        k = n("SimplifiedLayerNormalization", [k, g.const(a + ".k_norm", norm_weight(a + ".k_norm.weight"))],
              name=prefix + "/self_attn/k_norm", axis=-1, epsilon=EPS, stash_type=1)
        cos, sin = tables[kind]
        q = n("RotaryEmbedding", [n("Reshape", [q, hidden_shape], name=prefix + "/self_attn/q_flat"), position_ids,
                                  cos, sin], name=prefix + "/self_attn/q_rotary", domain="com.microsoft",
              interleaved=0, num_heads=HEADS)
        k = n("RotaryEmbedding", [k, position_ids, cos, sin], name=prefix + "/self_attn/k_rotary",
              domain="com.microsoft", interleaved=0, num_heads=1)
        context = attention(prefix + "/self_attn", q, k, v, kind)
        o = linear(prefix + "/self_attn/o_proj", context, w[a + ".o_proj.weight"])
        o = n("SimplifiedLayerNormalization",
              [o, g.const(p + ".post_attention_layernorm", norm_weight(p + ".post_attention_layernorm.weight"))],
              name=prefix + "/post_attention_layernorm", axis=-1, epsilon=EPS, stash_type=1)
        h, _, _, x = n("SkipSimplifiedLayerNormalization",
                       [o, x, g.const(p + ".pre_feedforward_layernorm",
                                      norm_weight(p + ".pre_feedforward_layernorm.weight"))],
                       [prefix + "/pre_feedforward_layernorm/out", "", "", prefix + "/residual_mid"],
                       name=prefix + "/pre_feedforward_layernorm", domain="com.microsoft", epsilon=EPS)
        m = p + ".mlp"
        if fuse_gate_up:
            gate_up = linear(prefix + "/mlp/gate_up_proj", h,
                             np.concatenate([w[m + ".gate_proj.weight"], w[m + ".up_proj.weight"]]))
            gate, up = n("Split", [gate_up, g.ints([FFN, FFN])], 2,
                         name=prefix + "/mlp/gate_up_split", axis=-1)
        else:
            gate, up = (linear(f"{prefix}/mlp/{x}_proj", h, w[f"{m}.{x}_proj.weight"]) for x in ("gate", "up"))
        act = n("Mul", [n("Gelu", [gate], name=prefix + "/mlp/act", approximate="tanh"), up], name=prefix + "/mlp/Mul")
        d = linear(prefix + "/mlp/down_proj", act, w[m + ".down_proj.weight"])
        pending = n("SimplifiedLayerNormalization",
                    [d, g.const(p + ".post_feedforward_layernorm", norm_weight(p + ".post_feedforward_layernorm.weight"))],
                    name=prefix + "/post_feedforward_layernorm", axis=-1, epsilon=EPS, stash_type=1)

    states = n("SkipSimplifiedLayerNormalization", [pending, x, g.const("norm", norm_weight("norm.weight"))],
               ["last_hidden_state", "", "", "/residual_out"], name="/norm", domain="com.microsoft", epsilon=EPS)[0]

    # --- the sentence head: mean over the kept tokens, two dense layers, unit length
    weights = n("Unsqueeze", [n("Cast", ["attention_mask"], name="/mask_f", to=TensorProto.FLOAT),
                              g.ints([-1])], name="/mask_weights")  # [B, T, 1]
    summed = n("ReduceSum", [n("Mul", [states, weights], name="/masked_states"), one], name="/summed", keepdims=0)
    counted = n("Max", [n("ReduceSum", [weights, one], name="/counted_raw", keepdims=0),
                        g.const("count_floor", np.array(1e-9, dtype=np.float32))], name="/counted")
    pooled = n("Div", [summed, counted], name="/pooled")
    dense = linear("/second_dense", linear("/first_dense", pooled, dense1), dense2)
    length_l2 = n("Max", [n("ReduceL2", [dense, g.ints([-1])], name="/l2", keepdims=1),
                          g.const("norm_floor", np.array(1e-12, dtype=np.float32))], name="/l2_floor")
    n("Div", [dense, length_l2], ["sentence_embedding"], name="/normalize")

    graph = helper.make_graph(
        g.nodes, "embeddinggemma",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "sequence"]),
         helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "sequence"])],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", HIDDEN]),
         helper.make_tensor_value_info("sentence_embedding", TensorProto.FLOAT, ["batch", HIDDEN])],
        g.initializers)
    model = helper.make_model(graph, ir_version=IR_VERSION, producer_name="orvinta",
                              opset_imports=[helper.make_opsetid("", OPSET), helper.make_opsetid("com.microsoft", 1)])
    out_path = Path(out_path)
    out_path.parent.mkdir(parents=True, exist_ok=True)
    data = out_path.with_name(out_path.name + "_data")
    data.unlink(missing_ok=True)
    onnx.save(model, str(out_path), save_as_external_data=True, all_tensors_to_one_file=True,
              location=data.name, size_threshold=1024)
