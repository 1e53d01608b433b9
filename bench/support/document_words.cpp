// Generated documents of a chosen token length
// (bench/support/document_words.h).
#include "bench/support/document_words.h"

#include "services/model_contract.h"

#include <algorithm>

namespace bench {

// Builds filler text from a fixed word list, adding random words until the tokenizer counts enough
// tokens for the prefix and text together.
const QStringList &document_words()
{
    static const QStringList words =
        QStringLiteral(
            "the index keeps every document of the user as a vector so that a question finds texts by their meaning "
            "rather than by exact words reports letters notes invoices and manuals in plain text or PDF files "
            "written in English with names like Kowalski numbers like 2024 and 4096 protein membrane galaxy "
            "theorem climate river market contract patient neural lattice enzyme orbit voltage tariff harvest "
            "glacier")
            .split(QLatin1Char(' '));
    return words;
}

QString random_document(const HfTokenizer &tokenizer, std::size_t tokens, std::mt19937 &random)
{
    const QString prefix = model_contract::document_prefix();
    // An encoding truncated at MAX_TOKENS never grows past it, so without this cap a larger
    // request would loop forever.
    const std::size_t wanted = std::min(tokens, model_contract::MAX_TOKENS);
    std::uniform_int_distribution<qsizetype> pick(0, document_words().size() - 1);
    QString text;
    do {
        // Each count encodes the whole text again, so words go in by sixteens; the text can
        // overshoot, and holds sixteen words even for 0 tokens.
        for (int i = 0; i < 16; ++i)
            text += document_words().at(pick(random)) + QLatin1Char(' ');
    } while (tokenizer.encode(prefix + text).ids.size() < wanted);
    return text;
}

} // namespace bench
