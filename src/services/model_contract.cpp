// The model's prefixes and its tokenizer's set-up
// (services/model_contract.h).
#include "services/model_contract.h"

namespace model_contract {

QString pad_token()
{
    return QString::fromUtf16(data::pad_token);
}

QString query_prefix()
{
    return QString::fromUtf16(data::query_prefix);
}

QString document_prefix()
{
    return QString::fromUtf16(data::document_prefix);
}

HfTokenizer load_tokenizer(const QString &path)
{
    HfTokenizer tokenizer(path);
    // Set after the file is read, so these settings win over its own. PAD_ID and pad_token() must
    // name the same token, since padding writes both into the encoding.
    tokenizer.enable_padding(PAD_ID, pad_token());
    tokenizer.enable_truncation(MAX_TOKENS);
    return tokenizer;
}

} // namespace model_contract
