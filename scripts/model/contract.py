"""The model's contract with the application, as src/services/model_contract.json
states it (the C++ build compiles in the same file): the prefixes that tell a
query from a document, the cut, the padding, the model's two files and which
of its outputs is the embedding."""
import json
from pathlib import Path

_CONTRACT = json.loads((Path(__file__).resolve().parents[2] / "src" / "services" / "model_contract.json")
                       .read_text(encoding="utf-8"))

QUERY_PREFIX = _CONTRACT["query_prefix"]
DOC_PREFIX = _CONTRACT["document_prefix"]
# The most tokens of one text that the model sees; the rest is cut off.
MAX_TOKENS = _CONTRACT["max_tokens"]
PAD_ID = _CONTRACT["pad_id"]
PAD_TOKEN = _CONTRACT["pad_token"]
# Relative to the model directory, and a model archive's entries.
MODEL_FILE = _CONTRACT["model_file"]
TOKENIZER_FILE = _CONTRACT["tokenizer_file"]
# Which of the model's outputs is the embedding: its position among them
# (the embedder takes it so) and its name in the graph.
EMBEDDING_OUTPUT = _CONTRACT["embedding_output"]["index"]
EMBEDDING_OUTPUT_NAME = _CONTRACT["embedding_output"]["name"]


def load_tokenizer(path):
    """The tokenizer.json at `path` set up as the embedder sets it up
    (padding, truncation at MAX_TOKENS), whatever the file itself sets."""
    from tokenizers import Tokenizer

    tokenizer = Tokenizer.from_file(str(path))
    tokenizer.enable_padding(pad_id=PAD_ID, pad_token=PAD_TOKEN)
    tokenizer.enable_truncation(max_length=MAX_TOKENS)
    return tokenizer
