"""Preparing a model in the layout the embedder loads (scripts/prepare_model.py
chooses which): the model's contract with the application, the parts both
models share, the stand-in, and EmbeddingGemma's build in stages."""
