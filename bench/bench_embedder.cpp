// Embedder benchmark: load times, embed latency by text length, two threads
// against one, and resident memory over 1,000 embeddings of varying length.
//
//   bench_embedder                       the fixture model only
//   ORVINTA_BENCH_MODEL_DIR=<dir> bench_embedder
//                                        also a real model directory
//                                        (<dir>/onnx/model_q4.onnx, <dir>/tokenizer.json)
#include "bench/support/machine.h"
#include "bench/support/process_stats.h"
#include "bench/support/timing.h"
#include "services/embedder.h"
#include "services/hf_tokenizer.h"
#include "services/model_contract.h"
#include "services/model_layout.h"
#include "support/testing.h"

#include <onnxruntime_cxx_api.h>

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace {

using bench::Clock;
using bench::ms_since;

const QString QUERY_PREFIX = model_contract::query_prefix();
const QString DOC_PREFIX = model_contract::document_prefix();
// Prose with punctuation, unlike bench::document_words: the tokenizer's
// share of the time depends on it.
const QStringList WORDS =
    QStringLiteral(
        "the index keeps every document of the user as a vector so that a question finds texts by their meaning "
        "rather than by exact words; reports, letters, notes, invoices and manuals in plain text or PDF files, "
        "written in English, with names like Kowalski, numbers like 2024-03-17 and 4,096, and punctuation!")
        .split(QLatin1Char(' '));

struct Timing
{
    double median = 0;
    double p95 = 0;
    int runs = 0;
};

// Runs `action` once to warm up, then until `max_runs` or, with at least
// `min_runs` done, until `budget_ms` has passed.
Timing time_runs(const std::function<void()> &action, int min_runs, int max_runs, double budget_ms)
{
    action();
    std::vector<double> samples;
    const auto start = Clock::now();
    while (int(samples.size()) < max_runs && (int(samples.size()) < min_runs || ms_since(start) < budget_ms)) {
        const auto t = Clock::now();
        action();
        samples.push_back(ms_since(t));
    }
    Timing timing;
    timing.runs = int(samples.size());
    timing.median = bench::median(samples);
    timing.p95 = bench::percentile(samples, 95);
    return timing;
}

double median_of(int runs, const std::function<void()> &action)
{
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
        const auto t = Clock::now();
        action();
        samples.push_back(ms_since(t));
    }
    return bench::median(samples);
}

QString words(int count)
{
    QStringList picked;
    for (int i = 0; i < count; ++i)
        picked << WORDS[i % WORDS.size()];
    return picked.join(QLatin1Char(' '));
}

// Counts tokens as the model would see them without the 2048 limit.
class TokenCounter
{
public:
    explicit TokenCounter(const QString &tokenizer_path)
        : tokenizer(tokenizer_path)
    {
        // Override whatever padding and truncation the file itself sets.
        tokenizer.enable_padding(model_contract::PAD_ID, model_contract::pad_token());
        tokenizer.enable_truncation(1 << 24);
    }
    std::size_t count(const QString &text) const { return tokenizer.encode(text).ids.size(); }

    // The fewest words whose prefixed text has at least `tokens` tokens.
    int words_for(const QString &prefix, std::size_t tokens) const
    {
        int low = 0;
        int high = 1;
        while (count(prefix + words(high)) < tokens)
            high *= 2;
        while (low + 1 < high) {
            const int middle = (low + high) / 2;
            (count(prefix + words(middle)) < tokens ? low : high) = middle;
        }
        return high;
    }

private:
    HfTokenizer tokenizer;
};

void print_timing(const char *what, const Timing &t)
{
    std::printf("  %-44s median %8.3f ms   p95 %8.3f ms   (%d runs)\n", what, t.median, t.p95, t.runs);
}

// The model is loaded where it lies: the Embedder takes its directory.
void bench_model(const QString &label, const QString &model_dir)
{
    std::printf("\n== %s: %s\n", qPrintable(label), qPrintable(model_dir));
    const QString model_path = model_layout::model_file(model_dir);
    const QString tokenizer_path = model_layout::tokenizer_file(model_dir);

    std::printf("  VmRSS at start: %.1f MiB\n", status_mib("VmRSS"));

    // Load times: the session and the tokenizer each on their own, then the
    // whole constructor. The first session load may include reading the file
    // from disk.
    {
        Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "orvinta-bench");
        const QByteArray native = QFile::encodeName(model_path);
        const auto t = Clock::now();
        {
            Ort::Session session(env, native.constData(), Ort::SessionOptions{});
        }
        const double first = ms_since(t);
        const double median =
            median_of(5, [&] { Ort::Session session(env, native.constData(), Ort::SessionOptions{}); });
        std::printf("  model load (session):      first %9.2f ms   median of 5 %9.2f ms\n", first, median);
    }
    std::printf("  tokenizer load (+config):  median of 5 %9.2f ms\n",
                median_of(5, [&] { model_contract::load_tokenizer(tokenizer_path); }));
    std::printf("  Embedder construction:     median of 3 %9.2f ms\n",
                median_of(3, [&] { Embedder embedder(model_dir); }));

    const double rss_before_load = status_mib("VmRSS");
    const Embedder embedder(model_dir);
    const double rss_after_load = status_mib("VmRSS");
    const TokenCounter counter(tokenizer_path);
    const std::size_t dim = embedder.embed(QStringLiteral("test")).size();
    std::printf("  dimension D: %zu; VmRSS %.1f MiB -> %.1f MiB when one Embedder is loaded\n", dim, rss_before_load,
                rss_after_load);

    // Latency by length.
    const QString query = QStringLiteral("how do I renew my passport before travelling abroad?");
    const std::size_t query_tokens = counter.count(QUERY_PREFIX + query);
    const Timing query_timing = time_runs([&] { embedder.embed(query); }, 20, 500, 2000);
    print_timing(qPrintable(QStringLiteral("short query (%1 tokens)").arg(query_tokens)), query_timing);

    for (const std::size_t tokens : {std::size_t(128), std::size_t(512), std::size_t(2048)}) {
        const QString text = words(counter.words_for(DOC_PREFIX, tokens));
        const QString what = QStringLiteral("document, %1 tokens").arg(std::min<std::size_t>(tokens, 2048));
        try {
            print_timing(qPrintable(what), time_runs([&] { embedder.embed(text, false); }, 10, 300, 5000));
        } catch (const std::exception &e) {
            std::printf("  %-44s failed: %s\n", qPrintable(what), e.what());
        }
    }
    // Longer texts are encoded whole before truncation: the tokenizer's
    // share grows with the text while the model's stays that of 2048 tokens.
    const std::vector<std::pair<const char *, QString>> over_limit{
        {"document, ~6000 tokens (model sees 2048)", words(counter.words_for(DOC_PREFIX, 6000))},
        {"document, 64 KiB of text (model sees 2048)", words(20000).left(1 << 16)},
        {"document, 1 MiB of text (model sees 2048)", words(200000).left(1 << 20)},
    };
    const double hwm_before_long = status_mib("VmHWM");
    const HfTokenizer tokenizer = model_contract::load_tokenizer(tokenizer_path);
    for (const auto &[what, text] : over_limit) {
        std::printf("  %-44s tokenizer alone: median of 3 %.3f ms\n", what,
                    median_of(3, [&] { tokenizer.encode(DOC_PREFIX + text); }));
        try {
            print_timing(what, time_runs([&] { embedder.embed(text, false); }, 5, 100, 5000));
        } catch (const std::exception &e) {
            std::printf("  %-44s failed: %s\n", what, e.what());
        }
    }
    std::printf("  VmHWM %.1f MiB before the texts over the limit, %.1f MiB after\n", hwm_before_long,
                status_mib("VmHWM"));

    // Two threads on one object against one thread, on 256-token documents.
    {
        const QString text = words(counter.words_for(DOC_PREFIX, 256));
        auto start = Clock::now();
        int single = 0;
        while (ms_since(start) < 3000 || single < 10) {
            embedder.embed(text, false);
            ++single;
        }
        const double single_rate = single / (ms_since(start) / 1000.0);
        const int per_thread = std::max(10, int(single_rate * 3));
        start = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < per_thread; ++i)
                    embedder.embed(text, false);
            });
        for (auto &thread : threads)
            thread.join();
        const double double_rate = 2 * per_thread / (ms_since(start) / 1000.0);
        std::printf(
            "  throughput, 256-token documents: 1 thread %.1f/s, 2 threads %.1f/s (x%.2f); %u hardware threads\n",
            single_rate, double_rate, double_rate / single_rate, std::thread::hardware_concurrency());
    }

    // Resident memory over 1,000 embeddings whose lengths jump around
    // between a few and over 2048 tokens: the runtime's arena grows with new
    // shapes; the question is whether it stops growing.
    {
        const int max_words = counter.words_for(DOC_PREFIX, 2200);
        std::uint32_t state = 12345;
        std::vector<double> rss{status_mib("VmRSS")};
        for (int i = 1; i <= 1000; ++i) {
            state = state * 1664525u + 1013904223u;
            const int count = 1 + int((state >> 8) % std::uint32_t(max_words));
            try {
                embedder.embed(words(count), (i % 2) != 0);
            } catch (const std::exception &) {
                // A model with fewer positions fails long texts; it was reported above.
            }
            if (i % 100 == 0)
                rss.push_back(status_mib("VmRSS"));
        }
        QStringList line;
        for (std::size_t i = 0; i < rss.size(); ++i)
            line << QStringLiteral("%1:%2").arg(i * 100).arg(rss[i], 0, 'f', 1);
        std::printf("  VmRSS (MiB) after n embeddings: %s\n", qPrintable(line.join(QLatin1Char(' '))));
        const double first_half = rss[5] - rss[0];
        const double second_half = rss[10] - rss[5];
        std::printf("  VmHWM %.1f MiB; growth first 500 %+.1f MiB, last 500 %+.1f MiB: %s\n", status_mib("VmHWM"),
                    first_half, second_half,
                    second_half <= std::max(1.0, 0.1 * first_half) ? "levels off" : "still growing");
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Line by line even into a file or pipe: a real model takes minutes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("load average at start: %s\n", bench::load_average_line().constData());
    try {
        bench_model(QStringLiteral("fixture"), fixture_model_dir());
        const QString real = qEnvironmentVariable("ORVINTA_BENCH_MODEL_DIR");
        if (!real.isEmpty())
            bench_model(QStringLiteral("ORVINTA_BENCH_MODEL_DIR"), real);
        else
            std::printf("\n(set ORVINTA_BENCH_MODEL_DIR to a model directory to measure a real model)\n");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_embedder: %s\n", e.what());
        return 1;
    }
    return 0;
}
