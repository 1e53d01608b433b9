// Two builds of the same model side by side, such as the plain 4-bit export
// and the files as the preparation saves them: session creation, tokenizer
// load, inference per document, and whether the vectors are the same.
//
//   bench_model_files DIR_A DIR_B [--rounds 5] [--docs 4]
//
// Each directory holds onnx/model_q4.onnx (with its data file) and
// tokenizer.json. Both are loaded once untimed first, so that both sides read
// their files from the page cache. Then in each round the two directories
// take turns (B first in odd rounds): the session is created with default
// options, as the embedder creates it; the tokenizer is loaded and set up as
// the embedder's; `docs` documents of about 300 tokens and one of 2,048 are
// embedded one at a time (the session run alone is timed, on ids encoded
// beforehand). Every document is encoded by A's tokenizer and by B's: the ids
// must be equal, else the run stops.
//
// Output: per directory the medians over the rounds, A/B ratios, and how far
// B's vectors are from A's: the lowest cosine and the largest difference of
// any element (0 when they are equal bit for bit).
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
#include <memory>
#include <random>
#include <vector>

using bench::Clock;
using bench::median;
using bench::ms_since;

namespace {

HfTokenizer open_tokenizer(const QString &dir)
{
    return model_contract::load_tokenizer(model_layout::tokenizer_file(dir));
}

std::unique_ptr<Ort::Session> open_session(const Ort::Env &env, const QString &dir)
{
    const QByteArray path = QFile::encodeName(model_layout::model_file(dir));
    return std::make_unique<Ort::Session>(env, path.constData(), Ort::SessionOptions{});
}

// The sentence embedding of one encoded document.
std::vector<float> embed(Ort::Session &session, std::vector<std::int64_t> ids, std::vector<std::int64_t> mask)
{
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<std::int64_t, 2> shape{1, std::int64_t(ids.size())};
    const std::array<Ort::Value, 2> inputs{
        Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(), shape.data(), shape.size()),
        Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), shape.data(), shape.size()),
    };
    static constexpr std::array<const char *, 2> input_names{"input_ids", "attention_mask"};
    static constexpr std::array<const char *, 2> output_names{"last_hidden_state", "sentence_embedding"};
    const auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(),
                                     output_names.data(), output_names.size());
    const auto shape_out = outputs.at(1).GetTensorTypeAndShapeInfo().GetShape();
    const float *data = outputs[1].GetTensorData<float>();
    return std::vector<float>(data, data + shape_out.at(1));
}

// A document of at least `tokens` tokens (cut at 2,048), its own shuffle of
// the words, with the document prefix.
QString document(const HfTokenizer &tokenizer, std::size_t tokens, std::mt19937 &random)
{
    return model_contract::document_prefix() + bench::random_document(tokenizer, tokens, random);
}

struct Side
{
    QString dir;
    std::vector<double> session_ms, tokenizer_ms, medium_ms, long_ms;
    std::vector<std::vector<float>> vectors; // of the last round
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QStringList args = QCoreApplication::arguments().mid(1);
    const int rounds = bench::take_count(args, "--rounds", 5);
    const int docs = bench::take_count(args, "--docs", 4);
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: bench_model_files DIR_A DIR_B [--rounds N] [--docs N]\n");
        return 2;
    }
    try {
        const Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "orvinta-bench");
        std::array<Side, 2> sides{Side{args[0], {}, {}, {}, {}, {}}, Side{args[1], {}, {}, {}, {}, {}}};
        std::printf("load average at start: %s\n", bench::load_average_line().constData());

        // The documents, encoded by both tokenizers; loading each side once
        // also brings its files into the page cache.
        std::vector<std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>> encoded;
        {
            const HfTokenizer a = open_tokenizer(sides[0].dir);
            const HfTokenizer b = open_tokenizer(sides[1].dir);
            open_session(env, sides[0].dir);
            open_session(env, sides[1].dir);
            std::mt19937 random(11);
            for (int d = 0; d <= docs; ++d) {
                const QString text = document(a, d < docs ? 300 : 2048, random);
                HfTokenizer::Encoding ea = a.encode(text);
                if (ea.ids != b.encode(text).ids)
                    throw Error("the two tokenizers give different ids");
                encoded.emplace_back(std::move(ea.ids), std::move(ea.attention_mask));
            }
        }
        std::size_t fewest = encoded.front().first.size(), most = fewest;
        for (std::size_t d = 0; d + 1 < encoded.size(); ++d) {
            fewest = std::min(fewest, encoded[d].first.size());
            most = std::max(most, encoded[d].first.size());
        }
        std::printf("%d documents of %zu-%zu tokens and one of %zu, %d rounds\n", docs, fewest, most,
                    encoded.back().first.size(), rounds);

        for (int round = 0; round < rounds; ++round) {
            for (const int k : {round % 2, 1 - round % 2}) {
                Side &side = sides[std::size_t(k)];
                auto t = Clock::now();
                const auto session = open_session(env, side.dir);
                side.session_ms.push_back(ms_since(t));
                t = Clock::now();
                open_tokenizer(side.dir);
                side.tokenizer_ms.push_back(ms_since(t));
                side.vectors.clear();
                double medium = 0;
                for (std::size_t d = 0; d < encoded.size(); ++d) {
                    t = Clock::now();
                    side.vectors.push_back(embed(*session, encoded[d].first, encoded[d].second));
                    if (d + 1 < encoded.size())
                        medium += ms_since(t);
                    else
                        side.long_ms.push_back(ms_since(t));
                }
                side.medium_ms.push_back(medium / docs);
                std::fprintf(stderr, "bench_model_files: round %d: %s session %.0f ms\n", round + 1,
                             qPrintable(side.dir), side.session_ms.back());
            }
        }

        std::printf("%-14s %12s %12s %8s\n", "", "A", "B", "A/B");
        const auto line = [&](const char *what, std::vector<double> Side::*field) {
            const double a = median(sides[0].*field), b = median(sides[1].*field);
            std::printf("%-14s %12.1f %12.1f %8.2f\n", what, a, b, a / b);
        };
        line("session ms", &Side::session_ms);
        line("tokenizer ms", &Side::tokenizer_ms);
        line("300 tokens ms", &Side::medium_ms);
        line("2048 tokens ms", &Side::long_ms);
        double min_cosine = 1.0, max_diff = 0.0;
        for (std::size_t d = 0; d < encoded.size(); ++d) {
            const std::vector<float> &a = sides[0].vectors[d], &b = sides[1].vectors[d];
            double dot = 0, aa = 0, bb = 0;
            for (std::size_t i = 0; i < a.size(); ++i) {
                dot += double(a[i]) * b[i];
                aa += double(a[i]) * a[i];
                bb += double(b[i]) * b[i];
                max_diff = std::max(max_diff, double(std::fabs(a[i] - b[i])));
            }
            min_cosine = std::min(min_cosine, dot / std::sqrt(aa * bb));
        }
        std::printf("vectors B vs A: lowest cosine %.9f, largest element difference %.3g\n", min_cosine, max_diff);
        std::printf("A: %s\nB: %s\n", qPrintable(sides[0].dir), qPrintable(sides[1].dir));
        std::printf("load average at end: %s\n", bench::load_average_line().constData());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_model_files: %s\n", e.what());
        return 1;
    }
    return 0;
}
