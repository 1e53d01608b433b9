"""EmbeddingGemma-300m for scripts/prepare_model.py --model embeddinggemma:
its original release, checked against published digests (release.py),
written out as an ONNX graph with the sentence head in it (graph.py),
quantised to 4-bit weights (quantise.py, block_rounding.py), saved in files
that load faster (loading.py), checked against the original model run by
PyTorch (export.py, checks.py) and packed as the model download unpacks it
(build.py, which runs the stages).

The weights are under the Gemma Terms of Use: the prepared model is for
local use and benchmarks, and never goes into the repository.

Stages, each cached under models/embeddinggemma-300m-q4/ and redone only
when missing:
  release/   the verified files of the release
  export/    the original model's own vectors (PyTorch, float32, the
             release's sentence-transformers modules) of the reference texts
             and of the real texts of 2,048 tokens that the checks use, made
             in a separate environment with PyTorch (venv-export,
             bench/requirements-export.txt): what every graph is held to
  float/     the float graph (model.onnx + model.onnx_data) of graph.py,
             written from the release's weights
  model/     onnx/model_q4.onnx, onnx/model_q4.onnx_data, tokenizer.json:
             the 4-bit graph as the runtime rewrites it on loading, and the
             release's tokenizer written so that it loads faster (both
             checked to give the same vectors and the same tokenizer)
  models.zip those three entries, as the model download unpacks it
  .complete  written last, after every check passed
"""
NAME = "embeddinggemma-300m-q4"
DIMENSION = 768
EOS_ID = 1
# Bumped whenever a stage's output would change, so that old builds are redone.
RECIPE = "2"
# The same for the stages after the export (graph, 4-bit weights, tokenizer
# file, archive): bumping it redoes them but not the export.
MODEL_RECIPE = "4"
