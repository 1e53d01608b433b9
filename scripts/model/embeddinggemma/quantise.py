"""The float graph's weights in 4 and 8 bits, with ONNX Runtime's quantisers
(the linked release) and each 4-bit block rounded for the activations it
multiplies (block_rounding.py)."""
from pathlib import Path

from model.embeddinggemma import block_rounding
from model.embeddinggemma.checks import open_session

# The weights, with ONNX Runtime's quantisers (the linked release):
# - each layer's MLP: 4 bits in blocks of 16 values with a zero point per
#   block (MatMulNBits); symmetric blocks and blocks of 32 lost more. Each
#   block's range is chosen for the activations it multiplies
#   (block_rounding.py, weighed on CALIBRATION_TEXTS): on the checks'
#   real texts the median cosine rose from 0.971 to 0.980 and the lowest from
#   0.950 to 0.967, at the same speed (bench/FINDINGS.md);
# - each layer's attention projections and the sentence head's two dense
#   layers: 8 bits per output channel, multiplied with the activations
#   quantised to 8 bits at run time (DynamicQuantizeMatMul and
#   MatMulIntegerToFloat), which is faster than the float MatMul. The weights
#   are unsigned: the runtime multiplies signed ones with an instruction that
#   saturates on x86 processors without VNNI, unsigned ones without that
#   limit (its quantisation notes). The linked runtime's MatMulNBits takes
#   4 bits only, and 8-bit weights dequantised before a float MatMul made a
#   query several times slower;
# - the embedding table: 4 bits in blocks of 32 (GatherBlockQuantized); in
#   float it changed nothing measurable.
# Measured against the float export (bench/FINDINGS.md): 4-bit
# MatMuls in blocks of 32 everywhere lost most on long texts, where the
# rounding of the layers' weights adds up over the mean of many tokens; the
# attention projections and the head lose the most per byte.
LAYERS = 24
MATMUL_BLOCK_SIZE = 16
# Real texts of 2,048 tokens (others than the checks read) whose activations
# weigh the MLP's rounding (block_rounding.py).
CALIBRATION_TEXTS = 24
TABLE_BLOCK_SIZE = 32


def eight_bit_nodes(model):
    """The MatMul nodes whose weights get 8 bits: every layer's attention
    projections (query, key and value as one matrix, and the output) and the
    sentence head's two dense layers."""
    weights = {i.name for i in model.graph.initializer}
    names = [n.name for n in model.graph.node if n.op_type == "MatMul" and n.input[1] in weights
             and ("/self_attn/" in n.name or n.name.endswith("_dense/MatMul"))]
    return names


def activation_moments(float_model, tensors, texts):
    """The mean square of every channel of the named tensors over the token
    ids in `texts`, as the float graph computes them; rounded to three
    significant digits, so that the last bits of one processor's arithmetic
    do not move a rounding choice."""
    import numpy as np
    import onnx

    model = onnx.load(str(float_model), load_external_data=False)
    for name in tensors:
        model.graph.output.append(onnx.helper.make_tensor_value_info(name, onnx.TensorProto.FLOAT, None))
    probe = float_model.with_name("calibration.onnx")  # beside the weights it names
    onnx.save(model, str(probe))
    try:
        session = open_session(probe)
        sums, count = {name: 0.0 for name in tensors}, 0
        for ids in texts:
            ids = np.array([ids], dtype=np.int64)
            for name, value in zip(tensors, session.run(tensors, {"input_ids": ids,
                                                                  "attention_mask": np.ones_like(ids)})):
                sums[name] = sums[name] + (value.reshape(-1, value.shape[-1]).astype(np.float64) ** 2).sum(axis=0)
            count += ids.shape[1]
    finally:
        probe.unlink(missing_ok=True)
    rounded = {}
    for name, total in sums.items():
        mean = total / count
        digits = 2 - np.floor(np.log10(np.maximum(mean, 1e-30)))
        rounded[name] = np.round(mean * 10.0 ** digits) / 10.0 ** digits
    return rounded


def eight_bit_projections(float_model, staged, eight_bit):
    """Writes `float_model` to `staged` with the MatMuls named in `eight_bit`
    quantised by the runtime to 8-bit weights per channel (activations
    quantised at run time), and returns the result loaded."""
    import logging

    import onnx
    from onnxruntime.quantization import QuantType, quantize_dynamic
    from onnxruntime.quantization import matmul_4bits_quantizer

    # Both quantisers log every node (the 4-bit one sets the root logger to
    # INFO on import), and the 4-bit one warns that it raises the opset to 21
    # for the 4-bit types: the graph is written at opset 20, whose operators
    # read the same at 21, and the checks load the result in the linked
    # runtime.
    logging.getLogger().setLevel(logging.ERROR)
    logging.getLogger(matmul_4bits_quantizer.__name__).setLevel(logging.ERROR)
    quantize_dynamic(float_model, staged, op_types_to_quantize=["MatMul"], nodes_to_quantize=eight_bit,
                     per_channel=True, weight_type=QuantType.QUInt8, use_external_data_format=True,
                     # The runtime's own operators (its RMS norms) have no
                     # ONNX shape inference: every tensor here is float.
                     extra_options={"MatMulConstBOnly": True, "DefaultTensorType": onnx.TensorProto.FLOAT})
    return onnx.load(str(staged))


def four_bit_blocks(model):
    """`model` with every MatMul left with a float weight quantised by the
    runtime to 4 bits in blocks of MATMUL_BLOCK_SIZE, and the embedding table
    in blocks of TABLE_BLOCK_SIZE, with the runtime's own rounding."""
    from onnxruntime.quantization.matmul_4bits_quantizer import MatMul4BitsQuantizer

    for op, block, axis in (("MatMul", MATMUL_BLOCK_SIZE, 0), ("Gather", TABLE_BLOCK_SIZE, 1)):
        quantizer = MatMul4BitsQuantizer(model, block_size=block, is_symmetric=False, op_types_to_quantize=(op,),
                                         quant_axes=((op, axis),))
        quantizer.process()
        model = quantizer.model.model
    return model


def quantise(float_model, out_model, calibration_texts):
    import tempfile

    import numpy as np
    import onnx
    from onnx import numpy_helper

    model = onnx.load(str(float_model), load_external_data=False)
    eight_bit = eight_bit_nodes(model)
    if len(eight_bit) != 2 * LAYERS + 2:
        raise SystemExit(f"prepare_model: found {len(eight_bit)} attention and head matrices, expected {2 * LAYERS + 2}")
    weights = {i.name for i in model.graph.initializer}
    four_bit = {n.name: n for n in model.graph.node
                if n.op_type == "MatMul" and n.input[1] in weights and n.name not in eight_bit}
    moments = activation_moments(float_model, sorted({n.input[0] for n in four_bit.values()}), calibration_texts)
    out_model.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=out_model.parent) as scratch:
        model = eight_bit_projections(float_model, Path(scratch) / "eight_bit.onnx", eight_bit)
    # The MLP: every MatMul left with a float weight; the runtime's quantiser
    # lays out the nodes, then each block is rounded for its activations.
    float_weights = {i.name: numpy_helper.to_array(i) for i in model.graph.initializer
                     if i.name in {n.input[1] for n in four_bit.values()}}
    model = four_bit_blocks(model)
    initializers = {i.name: i for i in model.graph.initializer}
    for node in model.graph.node:
        if node.op_type != "MatMulNBits":
            continue
        source = four_bit[node.name.removesuffix("_Q4")]
        weight = float_weights[source.input[1]]
        k, n = weight.shape
        codes, scales, zeros = (numpy_helper.to_array(initializers[name]) for name in node.input[1:4])
        # The runtime's own blocks read back as the weight: the layout is
        # the one round_blocks writes.
        plain = block_rounding.dequantise(codes, scales, zeros, k, n, MATMUL_BLOCK_SIZE)
        if np.linalg.norm(plain - weight) > 0.1 * np.linalg.norm(weight):
            raise SystemExit(f"prepare_model: {node.name} is not laid out as expected")
        for name, value in zip(node.input[1:4], block_rounding.round_blocks(weight, moments[source.input[0]],
                                                                          MATMUL_BLOCK_SIZE)):
            if value.shape != tuple(initializers[name].dims):
                raise SystemExit(f"prepare_model: {name} has another shape than the runtime's")
            initializers[name].CopyFrom(numpy_helper.from_array(value, name))
    ops = [n.op_type for n in model.graph.node]
    if ops.count("MatMulNBits") != 2 * LAYERS or ops.count("MatMulInteger") != 2 * LAYERS + 2 \
            or ops.count("GatherBlockQuantized") != 1:
        raise SystemExit(f"prepare_model: {ops.count('MatMulNBits')} 4-bit and {ops.count('MatMulInteger')} "
                         f"8-bit matrices, {ops.count('GatherBlockQuantized')} 4-bit tables after quantising")
    data = out_model.with_name(out_model.name + "_data")
    out_model.unlink(missing_ok=True)
    data.unlink(missing_ok=True)
    onnx.save(model, str(out_model), save_as_external_data=True, all_tensors_to_one_file=True,
              location=data.name, size_threshold=1024)
