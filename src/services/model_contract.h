// What the model expects of its text and which of its outputs is the
// embedding: the prefixes, the padding, the cut and the output's position
// (their values: services/model_contract.json).
#pragma once

#include "services/hf_tokenizer.h"
#include "services/model_contract_data.h"

#include <QString>

#include <cstddef>
#include <cstdint>

/// What the model expects of the text it is given, in one place for the
/// embedder and for anything that must encode a text exactly as the embedder
/// does: a prefix that tells a search query from a document, and a tokenizer
/// that pads with the model's pad token and cuts at the model's length.
namespace model_contract {

/// The most tokens of one text that the model sees; the rest is cut off.
inline constexpr std::size_t MAX_TOKENS = data::max_tokens;

/// Which of the model's outputs, counted from 0 in the order the model
/// declares them, holds the embedding; the others are not used.
inline constexpr std::size_t EMBEDDING_OUTPUT = data::embedding_output;

/// The padding token and its id.
inline constexpr std::uint32_t PAD_ID = data::pad_id;
QString pad_token();

/// Put before the text of a search query and of a document.
QString query_prefix();
QString document_prefix();

/// Loads the tokenizer.json at `path` and sets it up as the model expects
/// (padding, truncation at MAX_TOKENS), whatever the file itself sets.
/// Fails with the library's Error.
HfTokenizer load_tokenizer(const QString &path);

} // namespace model_contract
