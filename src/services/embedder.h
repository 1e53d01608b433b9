// The embedder: a text's vector from the local model and its tokenizer; the
// only service that sees ONNX Runtime.
#pragma once

#include "services/document_text.h"
#include "services/hf_tokenizer.h"

#include <onnxruntime_cxx_api.h>

#include <QString>

#include <future>
#include <vector>

/// Turns a text into an embedding vector with the local model and its
/// tokenizer. Never changed after construction: `embed` may run on several
/// threads at once.
class Embedder
{
public:
    /// The model directory of the configuration from the environment
    /// (services/configuration.h). Creates the application data directory
    /// (only that one) when it is missing.
    static QString get_model_dir();

    /// Loads the model directory of get_model_dir.
    Embedder();
    /// Loads onnx/model_q4.onnx and tokenizer.json (services/model_layout.h)
    /// from `model_dir`, both at once. Fails with the library's Error when
    /// either is missing or unusable; when both are, with the model's.
    explicit Embedder(const QString &model_dir);

    /// The embedding of `text`, encoded with the query prefix when
    /// `is_query`, else with the document prefix. Fails with an Error when
    /// the run fails or yields other than two outputs.
    std::vector<float> embed(const QString &text, bool is_query = true) const;
    /// The same for a text read from its file only as far as the model can
    /// see it: the vector of the whole text.
    std::vector<float> embed(DocumentText &text, bool is_query) const;

    /// How many code points of a text the model can use: the kept tokens
    /// come from no further (2,048 times the vocabulary's longest token,
    /// four times over), unless the text's beginning gives too few tokens,
    /// as a tokenizer that drops white space does over a long run of it. So
    /// the beginning of a text that holds this many characters other than
    /// white space gives the vector of the whole text.
    qsizetype text_code_points_used() const { return encoded_text_limit; }

private:
    Embedder(const QString &model_dir, std::future<HfTokenizer> tokenizer_load);
    HfTokenizer::Encoding encode_beginning(const QString &prefix, DocumentText &text) const;

    // Session::Run is safe on one session from several threads, but the C++
    // wrapper does not mark it const.
    mutable Ort::Session session;
    HfTokenizer tokenizer;
    /// Code points of a prefixed text that are encoded first: encoding a
    /// longer text whole would cost time and memory for tokens that
    /// truncation drops anyway. Grows for a text whose beginning yields too
    /// few tokens.
    qsizetype encoded_text_limit = 0;
    QString query_prefix;
    QString doc_prefix;
};
