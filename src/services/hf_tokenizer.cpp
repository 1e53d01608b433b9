// The tokenizer through the crate's C interface (services/hf_tokenizer.h).
#include "services/hf_tokenizer.h"

#include "base/error.h"
#include "base/file_name.h"

#include <orvinta_tokenizers.h>

namespace {

// Takes the crate's error text, frees it and throws it.
[[noreturn]] void throw_crate_error(char *message)
{
    // The text is copied before the crate's buffer is freed, because nothing after the throw could
    // release it.
    const QString text = message ? QString::fromUtf8(message) : QStringLiteral("tokenizer failure");
    orvinta_tok_string_free(message);
    throw Error(text);
}

} // namespace

void HfTokenizer::Free::operator()(OrvintaTokenizer *tokenizer) const
{
    // Memory allocated by the crate goes back to the crate, not to delete. The unique_ptr calls
    // this only for a handle that is not null.
    orvinta_tok_free(tokenizer);
}

HfTokenizer::HfTokenizer(const QString &path)
{
    char *error = nullptr;
    // The encoded path is a temporary that lives until the call returns. A null handle signals
    // failure, and the message is then in error.
    handle.reset(orvinta_tok_from_file(encode_file_name(path).constData(), &error));
    if (!handle)
        throw_crate_error(error);
}

void HfTokenizer::enable_padding(std::uint32_t pad_id, const QString &pad_token)
{
    char *error = nullptr;
    if (!orvinta_tok_enable_padding(handle.get(), pad_id, pad_token.toUtf8().constData(), &error))
        throw_crate_error(error);
}

void HfTokenizer::enable_truncation(std::size_t max_length)
{
    // This changes the tokenizer behind the handle, so it belongs before any thread starts to
    // encode.
    char *error = nullptr;
    if (!orvinta_tok_enable_truncation(handle.get(), max_length, &error))
        throw_crate_error(error);
}

HfTokenizer::Encoding HfTokenizer::encode(const QString &text, bool add_special_tokens) const
{
    // Held in a local so that the bytes outlive the call. Their length is passed explicitly, so a
    // zero character inside the text does not end it.
    const QByteArray utf8 = text.toUtf8();
    OrvintaEncoding raw{};
    char *error = nullptr;
    std::size_t content_end = 0;
    if (!orvinta_tok_encode_with_end(handle.get(), reinterpret_cast<const std::uint8_t *>(utf8.constData()),
                                     std::size_t(utf8.size()), add_special_tokens, &raw, &content_end, &error))
        throw_crate_error(error);
    Encoding encoding;
    encoding.content_end = content_end;
    // Ids and mask share one length and are copied into vectors, so the result stays valid once
    // raw is freed.
    encoding.ids.assign(raw.ids, raw.ids + raw.length);
    encoding.attention_mask.assign(raw.attention_mask, raw.attention_mask + raw.length);
    orvinta_tok_encoding_free(&raw);
    return encoding;
}

std::size_t HfTokenizer::longest_token_chars() const
{
    return orvinta_tok_longest_token_chars(handle.get());
}
