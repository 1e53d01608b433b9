// Generated documents: ordinary words shuffled into texts of a chosen token
// length.
#pragma once

#include "services/hf_tokenizer.h"

#include <QString>
#include <QStringList>

#include <cstddef>
#include <random>

namespace bench {

/// Words of ordinary documents: prose, names and numbers.
const QStringList &document_words();

/// A text of document_words() drawn by `random`, sixteen at a time, until
/// the document prefix and the text encode by `tokenizer` (set up as the
/// embedder's) to at least `tokens` tokens, or to all that truncation keeps.
QString random_document(const HfTokenizer &tokenizer, std::size_t tokens, std::mt19937 &random);

} // namespace bench
