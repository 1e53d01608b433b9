// Loading the model and its tokenizer at once, and running the model on a
// text (services/embedder.h).
#include "services/embedder.h"

#include "base/error.h"
#include "base/file_name.h"
#include "base/text.h"
#include "platform/files.h"
#include "services/configuration.h"
#include "services/model_contract.h"
#include "services/model_layout.h"

#include <QStringList>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace {

using model_contract::MAX_TOKENS;

// The most code points of a prefixed text that one encoding is given,
// whatever the tokenizer. The tokenizers library holds 60 to 250 bytes for
// each character it is given (the most for a text without white space, one
// word of a BPE model), so neither a text whose beginning gives too few
// tokens (a tokenizer that drops white space or control characters, over
// megabytes of them) nor a vocabulary with a very long token (whose length
// the first cut is made from) has more than this encoded: at most about
// 500 MB inside the library (bench_sparse_log --long-token).
constexpr qsizetype MOST_ENCODED_CODE_POINTS = qsizetype(1) << 21;

// One environment for the whole process. It is never destroyed: a session
// must not outlive its environment, and an Embedder held by a static or by
// a thread still running at exit would otherwise race the static destructors.
const Ort::Env &ort_env()
{
    static const Ort::Env *env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "orvinta");
    return *env;
}

// Only a regular file is loaded: a FIFO or a device in its place would keep
// the loader waiting, or reading, for ever. A missing file is left to the
// library, whose words for it the caller expects.
void require_regular_file(const QString &path)
{
    const platform::FileKind kind = platform::file_kind(path);
    if (kind != platform::FileKind::Missing && kind != platform::FileKind::Regular)
        throw Error(QStringLiteral("%1: not a regular file").arg(path));
}

Ort::SessionOptions session_options()
{
    Ort::SessionOptions options;
    // The runtime's threads wait for the next operator asleep rather than
    // spinning: a model run is hundreds of operators, and spinning threads
    // take the cores from everything else on the machine, the other thread
    // that embeds at the same time (a search during indexing) included.
    // bench/FINDINGS.md: with other work on the cores a 300-token text or a
    // query in about half the time; on a quiet machine a long document 2 %
    // slower, a query a few milliseconds.
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    return options;
}

Ort::Session open_session(const QString &path)
{
    require_regular_file(path);
    // The weights of a large model lie beside its graph, read by the library
    // when the session is created.
    require_regular_file(path + QStringLiteral("_data"));
    try {
        const QByteArray native = encode_file_name(path);
        return Ort::Session(ort_env(), native.constData(), session_options());
    } catch (const Ort::Exception &e) {
        throw Error(e.what());
    }
}

HfTokenizer open_tokenizer(const QString &path)
{
    require_regular_file(path);
    return model_contract::load_tokenizer(path);
}

QString shape_text(const std::vector<std::int64_t> &shape)
{
    QStringList dims;
    for (const std::int64_t dim : shape)
        dims << QString::number(dim);
    return QLatin1Char('[') + dims.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Row 0 of the embedding output, which the model declares as float [1, D].
std::vector<float> first_row(const Ort::Value &output)
{
    if (!output.IsTensor())
        throw Error("the model's embedding output is not a tensor");
    const auto info = output.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw Error("the model's embedding output is not a tensor of 32-bit floats");
    const std::vector<std::int64_t> shape = info.GetShape();
    if (shape.size() != 2 || shape[0] < 1)
        throw Error(
            QStringLiteral("the model's embedding output has shape %1, expected [1, D]").arg(shape_text(shape)));
    const float *row = output.GetTensorData<float>();
    return std::vector<float>(row, row + shape[1]);
}

} // namespace

QString Embedder::get_model_dir()
{
    return Configuration::from_environment().make_data_dir().model_dir;
}

Embedder::Embedder()
    : Embedder(get_model_dir())
{
}

// The tokenizer file is read and parsed on a second thread while the session
// is created on this one: each takes seconds with the real model, and
// neither needs the other.
Embedder::Embedder(const QString &model_dir)
    : Embedder(model_dir, std::async(std::launch::async, open_tokenizer, model_layout::tokenizer_file(model_dir)))
{
}

// Member order matters: when the session fails, its error is the one that
// leaves, even when the tokenizer failed too; the pending load is waited for
// (the future's destructor) and its outcome dropped.
Embedder::Embedder(const QString &model_dir, std::future<HfTokenizer> tokenizer_load)
    : session(open_session(model_layout::model_file(model_dir)))
    , tokenizer(tokenizer_load.get())
    , query_prefix(model_contract::query_prefix())
    , doc_prefix(model_contract::document_prefix())
{
    // No token stands for more characters than the longest one in the
    // vocabulary, so the kept tokens come from the first MAX_TOKENS times
    // that many characters. Four times that leaves room for normalization
    // that folds several characters into one, and keeps the cut far from
    // anything that could influence the kept tokens.
    const qsizetype longest = qsizetype(std::max<std::size_t>(tokenizer.longest_token_chars(), 1));
    encoded_text_limit = std::min(qsizetype(MAX_TOKENS) * longest * 4, MOST_ENCODED_CODE_POINTS);
}

// The encoding of prefix + text, from no more of the text than the kept
// tokens need. The cut text gives the same tokens as the whole one when the
// cut lies far beyond the last of them: truncation must have kept 2048 and
// they must come from the first quarter of what was encoded, which is what
// the first limit leaves for a tokenizer that keeps every character. A
// tokenizer that drops characters (a run of blanks longer than the limit)
// may fall short of that: then the limit grows and the text is encoded again.
HfTokenizer::Encoding Embedder::encode_beginning(const QString &prefix, DocumentText &text) const
{
    const qsizetype most = MOST_ENCODED_CODE_POINTS;
    qsizetype limit = encoded_text_limit;
    for (;;) {
        const qsizetype room = std::max<qsizetype>(limit - prefix.size(), 0);
        const bool cut = text.longer_than(room);
        HfTokenizer::Encoding encoding = tokenizer.encode(prefix + text.beginning(room));
        const qsizetype reach = qsizetype(encoding.content_end);
        if (!cut || limit >= most || (encoding.ids.size() >= MAX_TOKENS && 4 * reach <= limit))
            return encoding;
        limit = std::min(std::max(2 * limit, 4 * reach), most);
    }
}

std::vector<float> Embedder::embed(const QString &text, bool is_query) const
{
    DocumentText document(text);
    return embed(document, is_query);
}

std::vector<float> Embedder::embed(DocumentText &text, bool is_query) const
{
    HfTokenizer::Encoding encoding = encode_beginning(is_query ? query_prefix : doc_prefix, text);

    try {
        const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        const std::array<std::int64_t, 2> shape{1, std::int64_t(encoding.ids.size())};
        const std::array<Ort::Value, 2> inputs{
            Ort::Value::CreateTensor<std::int64_t>(memory, encoding.ids.data(), encoding.ids.size(), shape.data(),
                                                   shape.size()),
            Ort::Value::CreateTensor<std::int64_t>(memory, encoding.attention_mask.data(),
                                                   encoding.attention_mask.size(), shape.data(), shape.size())};
        static constexpr std::array<const char *, 2> input_names{"input_ids", "attention_mask"};

        // Every output the model declares, in its order.
        Ort::AllocatorWithDefaultOptions allocator;
        const std::size_t output_count = session.GetOutputCount();
        std::vector<Ort::AllocatedStringPtr> owned_names;
        std::vector<const char *> output_names;
        owned_names.reserve(output_count);
        output_names.reserve(output_count);
        for (std::size_t i = 0; i < output_count; ++i) {
            owned_names.push_back(session.GetOutputNameAllocated(i, allocator));
            output_names.push_back(owned_names.back().get());
        }

        const std::vector<Ort::Value> outputs = session.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(),
                                                            inputs.size(), output_names.data(), output_names.size());
        if (outputs.size() != 2)
            throw Error(QStringLiteral("the model gave %1 outputs, expected 2").arg(outputs.size()));
        return first_row(outputs[model_contract::EMBEDDING_OUTPUT]);
    } catch (const Ort::Exception &e) {
        throw Error(e.what());
    }
}
