"""4-bit blocks of a weight matrix rounded for the activations they multiply
(quantise.py uses it for the MLP's matrices).

The runtime's quantiser gives each block of BLOCK values along the input
dimension the scale and zero point of its whole range (its minimum and
maximum) and rounds to nearest. What a layer's output loses is the error of
each weight times the activation it multiplies, so an input channel whose
activations are large (the MLP's inputs have a few such channels) weighs
more. Here each block's range is searched: its lower and upper ends are each
shrunk by the factors of SHRINK (1 keeps the whole range, the runtime's
choice), and the pair with the least error weighted by the mean square of
each channel's activations wins. The result is in the runtime's MatMulNBits
layout (4-bit codes two to a byte, the lower nibble first; a float scale and
a 4-bit zero point per block, zero points two to a byte), so the model runs
exactly as fast as with the runtime's rounding.
"""
import numpy as np

BITS = 4
LEVELS = (1 << BITS) - 1
SHRINK = (1.0, 0.97, 0.94, 0.91, 0.88, 0.85, 0.82, 0.79, 0.76, 0.73)


def round_blocks(weight, activation_moments, block):
    """weight [K, N] (a MatMul's B), activation_moments [K] (the mean square
    of each input channel). Returns the MatMulNBits initializers: codes
    [N, K / block, block / 2] uint8, scales [N * K / block] float32, zero
    points [N * ceil(K / block / 2)] uint8."""
    k, n = weight.shape
    blocks = k // block
    if blocks * block != k or block % 2:
        raise SystemExit(f"prepare_model: {k} rows do not make blocks of {block}")
    values = weight.T.reshape(n, blocks, block).astype(np.float64)
    importance = (activation_moments / activation_moments.mean()).reshape(1, blocks, block)
    lowest = np.minimum(values.min(axis=2), 0.0)
    highest = np.maximum(values.max(axis=2), 0.0)
    best_error = codes = scales = zero_points = None
    for low_factor in SHRINK:
        for high_factor in SHRINK:
            low, high = lowest * low_factor, highest * high_factor
            scale = (high - low) / LEVELS
            scale = np.where(scale == 0.0, 1.0, scale).astype(np.float32).astype(np.float64)
            zero = np.clip(np.round(-low / scale), 0, LEVELS)
            q = np.clip(np.round(values / scale[..., None] + zero[..., None]), 0, LEVELS)
            error = ((((q - zero[..., None]) * scale[..., None]) - values) ** 2 * importance).sum(axis=2)
            if best_error is None:
                best_error, codes, scales, zero_points = error, q, scale, zero
                continue
            better = error < best_error
            best_error = np.where(better, error, best_error)
            codes = np.where(better[..., None], q, codes)
            scales = np.where(better, scale, scales)
            zero_points = np.where(better, zero, zero_points)
    codes = codes.astype(np.uint8)
    packed_codes = codes[..., 0::2] | (codes[..., 1::2] << 4)
    zeros = np.zeros((n, blocks + blocks % 2), dtype=np.uint8)
    zeros[:, :blocks] = zero_points.astype(np.uint8)
    packed_zeros = zeros[:, 0::2] | (zeros[:, 1::2] << 4)
    return packed_codes, scales.astype(np.float32).reshape(-1), packed_zeros.reshape(-1)


def dequantise(codes, scales, zero_points, k, n, block):
    """The float weight [K, N] that round_blocks' initializers stand for."""
    blocks = k // block
    q = np.stack([codes & 15, codes >> 4], axis=-1).reshape(n, blocks, block).astype(np.float32)
    zero = np.stack([zero_points & 15, zero_points >> 4], axis=-1).reshape(n, -1)[:, :blocks].astype(np.float32)
    return ((q - zero[..., None]) * scales.reshape(n, blocks)[..., None]).reshape(n, k).T
