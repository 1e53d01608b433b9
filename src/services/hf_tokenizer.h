// The one wrapper of the tokenizers crate's C interface: a Hugging Face
// tokenizer loaded, set up and used to encode.
#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

struct OrvintaTokenizer;

/// A Hugging Face tokenizer loaded from a tokenizer.json file (through the
/// crate in native/tokenizers-capi). Configure it once, then encode from any
/// number of threads: encoding only reads it.
class HfTokenizer
{
public:
    struct Encoding
    {
        std::vector<std::int64_t> ids;
        std::vector<std::int64_t> attention_mask;
        /// How far into the text the kept tokens reach: the end, in code
        /// points, of the last token that stands for some of the text (0 when
        /// none does). Nothing after it reached the encoding.
        std::size_t content_end = 0;
    };

    /// Loads `path`; fails with the library's Error.
    explicit HfTokenizer(const QString &path);

    void enable_padding(std::uint32_t pad_id, const QString &pad_token);
    void enable_truncation(std::size_t max_length);

    /// Encodes `text` as one sequence, with the post-processor's special
    /// tokens when `add_special_tokens`.
    Encoding encode(const QString &text, bool add_special_tokens = true) const;

    /// The length in characters of the longest vocabulary token.
    std::size_t longest_token_chars() const;

private:
    struct Free
    {
        void operator()(OrvintaTokenizer *tokenizer) const;
    };
    std::unique_ptr<OrvintaTokenizer, Free> handle;
};
