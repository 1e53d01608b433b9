// Inference time of Orvinta's Embedder with two or more model directories,
// taking turns: one text of each kind (such as a 2,048-token document, a
// 300-token abstract and a short query) per model and round.
//
//   bench_inference TEXTS_FILE MODEL_DIR... [--rounds 5] [--from-round 0] [--vectors]
//
// TEXTS_FILE has one JSON object a line: {"kind": "document", "text": "...",
// "query": false}. Round r embeds the r-th text of each kind (counting from
// 0, over again when a kind has fewer), every model in turn, the order of
// the models turned by one each round so that none is always first; each
// model embeds the texts in the order their kinds first appear. The time is
// Embedder::embed, as the index worker and the search call it: the
// tokenizer's encoding and the model's run. Before the first round every
// model embeds the first text of each kind once untimed (the first runs of a
// session allocate). --from-round K starts at round K (a driver that runs
// one round a process, such as bench/llama_timing.py, passes its own count).
//
// Output: one JSON line per model, round and text ("bench": "inference",
// with its tokens, milliseconds and the load average after its round; with
// --vectors the vector too), then per kind the median milliseconds of each
// model and the median of the rounds' ratios to the first model.
#include "base/error.h"
#include "bench/support/command_line.h"
#include "bench/support/json_line.h"
#include "bench/support/machine.h"
#include "bench/support/scratch_store.h"
#include "bench/support/timing.h"
#include "services/embedder.h"
#include "services/model_contract.h"
#include "services/model_layout.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

using bench::Clock;
using bench::median;
using bench::ms_since;

namespace {

struct Text
{
    QString kind;
    QString text;
    bool query = false;
    std::size_t tokens = 0;
};

// The texts grouped by kind, kinds in the order of their first text.
std::vector<std::pair<QString, std::vector<Text>>> read_texts(const QString &path, const QString &model_dir)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    const HfTokenizer tokenizer = model_contract::load_tokenizer(model_layout::tokenizer_file(model_dir));
    std::vector<std::pair<QString, std::vector<Text>>> kinds;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.isEmpty())
            continue;
        const QJsonObject item = QJsonDocument::fromJson(line).object();
        Text text{item.value(QStringLiteral("kind")).toString(), item.value(QStringLiteral("text")).toString(),
                  item.value(QStringLiteral("query")).toBool(), 0};
        if (text.kind.isEmpty())
            throw Error(QStringLiteral("a line of %1 has no kind").arg(path));
        const QString prefix = text.query ? model_contract::query_prefix() : model_contract::document_prefix();
        text.tokens = tokenizer.encode(prefix + text.text).ids.size();
        auto group = std::find_if(kinds.begin(), kinds.end(), [&](const auto &k) { return k.first == text.kind; });
        if (group == kinds.end())
            group = kinds.insert(kinds.end(), {text.kind, {}});
        group->second.push_back(std::move(text));
    }
    if (kinds.empty())
        throw Error(QStringLiteral("%1 holds no texts").arg(path));
    return kinds;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QStringList args = QCoreApplication::arguments().mid(1);
    const int rounds = std::max(1, bench::take_option(args, "--rounds").value_or(QStringLiteral("5")).toInt());
    const int from_round = std::max(0, bench::take_option(args, "--from-round").value_or(QStringLiteral("0")).toInt());
    const bool with_vectors = args.removeAll(QStringLiteral("--vectors")) > 0;
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: bench_inference TEXTS_FILE MODEL_DIR... [--rounds N] [--from-round K] "
                             "[--vectors]\n");
        return 2;
    }
    try {
        std::vector<QString> dirs;
        for (const QString &dir : args.mid(1))
            dirs.push_back(bench::model_dir_argument(dir));
        const auto kinds = read_texts(args[0], dirs.front());
        std::vector<std::unique_ptr<Embedder>> embedders;
        for (const QString &dir : dirs)
            embedders.push_back(std::make_unique<Embedder>(dir));
        for (const auto &embedder : embedders)
            for (const auto &[kind, texts] : kinds)
                embedder->embed(texts.front().text, texts.front().query);

        // ms[model][kind] over the rounds
        std::vector<std::map<QString, std::vector<double>>> ms(dirs.size());
        for (int round = from_round; round < from_round + rounds; ++round) {
            std::vector<std::pair<std::size_t, std::vector<std::pair<const Text *, double>>>> turns;
            for (std::size_t i = 0; i < dirs.size(); ++i) {
                const std::size_t m = (i + std::size_t(round)) % dirs.size();
                std::vector<std::pair<const Text *, double>> times;
                for (const auto &[kind, texts] : kinds) {
                    const Text &text = texts[std::size_t(round) % texts.size()];
                    const auto started = Clock::now();
                    const std::vector<float> vector = embedders[m]->embed(text.text, text.query);
                    times.emplace_back(&text, ms_since(started));
                    ms[m][kind].push_back(times.back().second);
                    if (with_vectors) {
                        JsonLine()
                            .add("bench", "inference_vector")
                            .add("round", round)
                            .add("model", dirs[m])
                            .add("kind", kind)
                            .add("vector", std::vector<double>(vector.begin(), vector.end()))
                            .print();
                    }
                }
                turns.emplace_back(m, std::move(times));
            }
            const QString load = QString::fromLatin1(bench::load_averages());
            for (const auto &[m, times] : turns)
                for (const auto &[text, milliseconds] : times)
                    JsonLine()
                        .add("bench", "inference")
                        .add("round", round)
                        .add("model", dirs[m])
                        .add("kind", text->kind)
                        .add("tokens", qint64(text->tokens))
                        .add("ms", milliseconds)
                        .add("load", load)
                        .print();
        }

        std::printf("\n%d rounds taking turns, load average at the end: %s\n", rounds,
                    bench::load_average_line().constData());
        for (const auto &[kind, texts] : kinds) {
            std::printf("%s (%zu tokens in the first):\n", qPrintable(kind), texts.front().tokens);
            for (std::size_t m = 0; m < dirs.size(); ++m) {
                std::vector<double> ratios;
                for (std::size_t r = 0; r < ms[m][kind].size(); ++r)
                    ratios.push_back(ms[m][kind][r] / ms[0][kind][r]);
                std::printf("  %10.1f ms  %6.3f x the first   %s\n", median(ms[m][kind]), median(ratios),
                            qPrintable(dirs[m]));
            }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_inference: %s\n", e.what());
        return 1;
    }
    return 0;
}
