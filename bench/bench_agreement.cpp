// Orvinta's Embedder on given texts, for bench/agreement.py, which compares
// its output with the same model run from Python (onnxruntime and tokenizers).
//
//   bench_agreement MODEL_DIR TEXTS_FILE
//
// TEXTS_FILE has one JSON object a line: {"text": "...", "query": true|false}.
// For each, one line on standard output: {"vector": [...]}, the Embedder's
// vector for that text (query or document prefix), nothing else there.
// MODEL_DIR holds onnx/model_q4.onnx and tokenizer.json; the model may be any
// whose second output is [1, D], such as one that gives back the token ids it
// was fed, which shows exactly what the Embedder passed to the runtime.
#include "base/error.h"
#include "bench/support/scratch_store.h"
#include "services/embedder.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <string>

namespace {

int run(const QString &model_dir, const QString &texts_path)
{
    QFile texts(texts_path);
    if (!texts.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("cannot read %1: %2").arg(texts_path, texts.errorString()));
    const Embedder embedder(bench::model_dir_argument(model_dir));
    int line_number = 0;
    while (!texts.atEnd()) {
        const QByteArray line = texts.readLine().trimmed();
        ++line_number;
        if (line.isEmpty())
            continue;
        const QJsonObject item = QJsonDocument::fromJson(line).object();
        if (!item.value(QStringLiteral("text")).isString())
            throw Error(QStringLiteral("line %1 of %2 has no text").arg(line_number).arg(texts_path));
        const std::vector<float> vector =
            embedder.embed(item.value(QStringLiteral("text")).toString(), item.value(QStringLiteral("query")).toBool());
        std::string out = "{\"vector\": [";
        char number[32];
        for (std::size_t i = 0; i < vector.size(); ++i) {
            std::snprintf(number, sizeof number, i ? ", %.9g" : "%.9g", double(vector[i]));
            out += number;
        }
        out += "]}\n";
        std::fputs(out.c_str(), stdout);
    }
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.size() != 2) {
        std::fputs("usage: bench_agreement MODEL_DIR TEXTS_FILE\n", stderr);
        return 2;
    }
    try {
        return run(args[0], args[1]);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_agreement: %s\n", e.what());
        return 1;
    }
}
