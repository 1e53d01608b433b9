// Several documents in one session run against one at a time: time per
// document by batch size and length, and how far each batched vector is from
// the vector of the same document embedded alone.
//
//   bench_batch MODEL_DIR [--rounds 3] [--sizes 1,4,8,16] [--lengths short,medium,long]
//
// MODEL_DIR holds onnx/model_q4.onnx and tokenizer.json. The session is
// created with default options, as the embedder creates it; documents are
// encoded with the document prefix by a tokenizer set up as the embedder's
// (truncation at 2048), padded on the right to the longest of their batch
// with pad id 0 and attention mask 0. Lengths: short about 24 tokens,
// medium about 300 (an abstract), long 2048 (the truncation limit). The
// documents of a batch are of nearly equal length, as a batcher that groups
// by length would give it. Batch sizes take turns within each round.
//
// One line per length and batch size:
//   length, tokens, batch, ms per document (median over rounds), against
//   batch 1, the lowest cosine between a batched vector and the same
//   document's vector from batch 1.
#include "base/error.h"
#include "bench/support/command_line.h"
#include "bench/support/document_words.h"
#include "bench/support/machine.h"
#include "bench/support/timing.h"
#include "services/hf_tokenizer.h"
#include "services/model_contract.h"
#include "services/model_layout.h"

#include <onnxruntime_cxx_api.h>

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <vector>

using bench::Clock;
using bench::median;

namespace {

struct Encoded
{
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> mask;
};

// `count` documents of about `tokens` tokens each, each its own shuffle of
// the words, encoded as the embedder encodes a document.
std::vector<Encoded> documents(const HfTokenizer &tokenizer, std::size_t tokens, int count, std::mt19937 &random)
{
    std::vector<Encoded> out;
    for (int d = 0; d < count; ++d) {
        const QString text = bench::random_document(tokenizer, tokens, random);
        HfTokenizer::Encoding encoding = tokenizer.encode(model_contract::document_prefix() + text);
        out.push_back({std::move(encoding.ids), std::move(encoding.attention_mask)});
    }
    return out;
}

class Model
{
public:
    explicit Model(const QString &path)
        : env(ORT_LOGGING_LEVEL_WARNING, "orvinta-bench")
        , session(env, QFile::encodeName(path).constData(), Ort::SessionOptions{})
    {
        Ort::AllocatorWithDefaultOptions allocator;
        for (std::size_t i = 0; i < session.GetOutputCount(); ++i)
            names.push_back(session.GetOutputNameAllocated(i, allocator));
        for (const auto &name : names)
            output_names.push_back(name.get());
    }

    // One run over `batch`, padded on the right; one vector per document.
    std::vector<std::vector<float>> embed(const std::vector<const Encoded *> &batch)
    {
        std::size_t longest = 0;
        for (const Encoded *doc : batch)
            longest = std::max(longest, doc->ids.size());
        std::vector<std::int64_t> ids(batch.size() * longest, 0);
        std::vector<std::int64_t> mask(batch.size() * longest, 0);
        for (std::size_t b = 0; b < batch.size(); ++b) {
            std::copy(batch[b]->ids.begin(), batch[b]->ids.end(), ids.begin() + std::ptrdiff_t(b * longest));
            std::copy(batch[b]->mask.begin(), batch[b]->mask.end(), mask.begin() + std::ptrdiff_t(b * longest));
        }
        const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        const std::array<std::int64_t, 2> shape{std::int64_t(batch.size()), std::int64_t(longest)};
        const std::array<Ort::Value, 2> inputs{
            Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(), shape.data(), shape.size()),
            Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), shape.data(), shape.size()),
        };
        static constexpr std::array<const char *, 2> input_names{"input_ids", "attention_mask"};
        const auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(),
                                         output_names.data(), output_names.size());
        const auto out_shape = outputs.at(1).GetTensorTypeAndShapeInfo().GetShape();
        if (out_shape.size() != 2 || out_shape[0] != std::int64_t(batch.size()))
            throw Error("the model does not take a batch: its embedding output has another first dimension");
        const float *data = outputs[1].GetTensorData<float>();
        std::vector<std::vector<float>> vectors;
        for (std::size_t b = 0; b < batch.size(); ++b)
            vectors.emplace_back(data + b * std::size_t(out_shape[1]), data + (b + 1) * std::size_t(out_shape[1]));
        return vectors;
    }

private:
    Ort::Env env;
    Ort::Session session;
    std::vector<Ort::AllocatedStringPtr> names;
    std::vector<const char *> output_names;
};

double cosine(const std::vector<float> &a, const std::vector<float> &b)
{
    double dot = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return dot / std::sqrt(aa * bb);
}

std::vector<int> numbers(const QString &list)
{
    std::vector<int> out;
    for (const QString &part : list.split(QLatin1Char(','), Qt::SkipEmptyParts))
        out.push_back(part.toInt());
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QStringList args = QCoreApplication::arguments().mid(1);
    const int rounds = bench::take_count(args, "--rounds", 3);
    const std::vector<int> sizes = numbers(bench::take_option(args, "--sizes").value_or(QStringLiteral("1,4,8,16")));
    const QStringList lengths = bench::take_option(args, "--lengths")
                                    .value_or(QStringLiteral("short,medium,long"))
                                    .split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (args.size() != 1 || sizes.empty() || sizes.front() != 1) {
        std::fprintf(stderr,
                     "usage: bench_batch MODEL_DIR [--rounds N] [--sizes 1,...] [--lengths short,medium,long]\n");
        return 2;
    }
    const std::map<QString, std::size_t> tokens_of{{QStringLiteral("short"), 24},
                                                   {QStringLiteral("medium"), 300},
                                                   {QStringLiteral("long"), 2048}};
    try {
        std::printf("load average at start: %s\n", bench::load_average_line().constData());
        const HfTokenizer tokenizer = model_contract::load_tokenizer(model_layout::tokenizer_file(args[0]));
        Model model(model_layout::model_file(args[0]));
        const int largest = *std::max_element(sizes.begin(), sizes.end());
        std::mt19937 random(7);

        std::printf("%-7s %6s %5s %14s %10s %12s\n", "length", "tokens", "batch", "ms/document", "vs batch 1",
                    "min cosine");
        for (const QString &length : lengths) {
            const std::vector<Encoded> docs = documents(tokenizer, tokens_of.at(length), largest, random);
            std::size_t shortest = docs.front().ids.size(), longest = shortest;
            for (const Encoded &doc : docs) {
                shortest = std::min(shortest, doc.ids.size());
                longest = std::max(longest, doc.ids.size());
            }
            // Each document alone: the reference vectors.
            std::vector<std::vector<float>> alone;
            for (const Encoded &doc : docs)
                alone.push_back(model.embed({&doc}).front());

            std::map<int, std::vector<double>> per_doc_ms;
            std::map<int, double> min_cosine;
            for (int round = 0; round < rounds; ++round) {
                // Every size embeds all `largest` documents in each round; the
                // order of the sizes turns from round to round.
                for (std::size_t k = 0; k < sizes.size(); ++k) {
                    const int size = sizes[(k + std::size_t(round)) % sizes.size()];
                    double cos_min = 1.0;
                    const auto start = Clock::now();
                    for (int first = 0; first < largest; first += size) {
                        std::vector<const Encoded *> batch;
                        for (int d = first; d < std::min(largest, first + size); ++d)
                            batch.push_back(&docs[std::size_t(d)]);
                        const auto vectors = model.embed(batch);
                        for (std::size_t b = 0; b < vectors.size(); ++b)
                            cos_min = std::min(cos_min, cosine(vectors[b], alone[std::size_t(first) + b]));
                    }
                    per_doc_ms[size].push_back(bench::ms_since(start) / largest);
                    min_cosine[size] = std::min(min_cosine.count(size) ? min_cosine[size] : 1.0, cos_min);
                }
            }
            const double single = median(per_doc_ms[1]);
            for (const int size : sizes) {
                const double ms = median(per_doc_ms[size]);
                std::printf("%-7s %6s %5d %14.2f %10.3f %12.7f\n", qPrintable(length),
                            qPrintable(QStringLiteral("%1-%2").arg(shortest).arg(longest)), size, ms, ms / single,
                            min_cosine[size]);
            }
        }
        std::printf("load average at end: %s\n", bench::load_average_line().constData());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_batch: %s\n", e.what());
        return 1;
    }
    return 0;
}
