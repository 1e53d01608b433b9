/* C ABI of native/tokenizers-capi (the Hugging Face tokenizers crate).
 * Fallible calls return false or null and, when `error` is not null, store a
 * message to be released with orvinta_tok_string_free. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OrvintaTokenizer OrvintaTokenizer;

typedef struct OrvintaEncoding {
    uint32_t *ids;
    uint32_t *attention_mask;
    size_t length;
} OrvintaEncoding;

OrvintaTokenizer *orvinta_tok_from_file(const char *path, char **error);
void orvinta_tok_free(OrvintaTokenizer *tokenizer);
bool orvinta_tok_enable_padding(OrvintaTokenizer *tokenizer, uint32_t pad_id, const char *pad_token, char **error);
bool orvinta_tok_enable_truncation(OrvintaTokenizer *tokenizer, size_t max_length, char **error);
bool orvinta_tok_encode(const OrvintaTokenizer *tokenizer, const uint8_t *text, size_t length,
                        bool add_special_tokens, OrvintaEncoding *encoding, char **error);
/* As orvinta_tok_encode; *content_end (when given) is the end, in code points
 * of the text, of the last kept token that stands for some of the text. */
bool orvinta_tok_encode_with_end(const OrvintaTokenizer *tokenizer, const uint8_t *text, size_t length,
                                 bool add_special_tokens, OrvintaEncoding *encoding, size_t *content_end,
                                 char **error);
void orvinta_tok_encoding_free(OrvintaEncoding *encoding);
size_t orvinta_tok_longest_token_chars(const OrvintaTokenizer *tokenizer);
void orvinta_tok_string_free(char *text);

#ifdef __cplusplus
}
#endif
