// Model download figures over loopback: transfer throughput, the cost of
// the ~20,000 progress reports, and the time to unpack a realistic archive
// (one large incompressible entry plus a small tokenizer.json). The archive
// carries the fixture model besides, so that the install's load check
// passes; it loads in milliseconds.
//
//   bench_download [megabytes=160]

#include "base/error.h"
#include "bench/support/process_stats.h"
#include "bench/support/timing.h"
#include "services/configuration.h"
#include "services/updater.h"
#include "services/zip_archive.h"
#include "support/archives.h"
#include "support/http_server.h"
#include "support/testing.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>

namespace {

using bench::Clock;
using bench::seconds_since;

QByteArray random_bytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(20240611);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / qsizetype(sizeof(quint32)));
    return bytes;
}

QByteArray tokenizer_json()
{
    QByteArray json = R"({"version": "1.0", "model": {"type": "BPE", "vocab": {)";
    for (int i = 0; i < 60000; ++i)
        json += "\"tok" + QByteArray::number(i) + "\": " + QByteArray::number(i) + ", ";
    json += R"("end": 0}}})";
    return json;
}

struct Counter
{
    long long calls = 0;
    double seconds = 0;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qsizetype megabytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 160;
    const qsizetype size = megabytes * 1024 * 1024;
    ScratchConfiguration scratch;
    QDir().mkpath(QFileInfo(scratch.configuration.update_download_path).path());
    // The usual time-outs: a loaded machine may keep a block waiting.
    scratch.configuration.timeouts = Timeouts{};
    QTemporaryDir work;

    std::printf("payload: %lld MiB of incompressible data\n", static_cast<long long>(megabytes));
    const QByteArray weights = random_bytes(size);
    const QByteArray tokenizer = tokenizer_json();

    // The archive the model server would hand out: deflated like a usual
    // ZIP tool does it, which for quantised weights gains next to nothing.
    auto start = Clock::now();
    const QByteArray archive = zip_archive(QList<ArchiveEntry>{{QStringLiteral("vocabulary.json"), tokenizer},
                                                               {QStringLiteral("onnx/weights.bin"), weights}}
                                           + fixture_model_entries());
    const QString archive_file = work.filePath(QStringLiteral("archive.zip"));
    write_file(archive_file, archive);
    std::printf("archive built: %.1f MiB (deflated) in %.2f s\n", double(archive.size()) / 1048576.0,
                seconds_since(start));

    HttpServer server;
    server.set("/models.zip", HttpServer::Reply::ok(archive));
    server.set("/raw", HttpServer::Reply::ok(weights));
    scratch.configuration.endpoints.model_url = server.url(QStringLiteral("/models.zip"));
    const Updater updater(scratch.configuration);

    // 1. The bare transfer (same code path as the model download), with and
    //    without the block report.
    for (const bool with_callback : {false, true, false, true}) {
        Counter counter;
        start = Clock::now();
        const double cpu = thread_cpu_seconds();
        updater.download_update(server.url(QStringLiteral("/raw")),
                                with_callback
                                    ? BlockCallback([&](std::int64_t, std::int64_t, std::int64_t) { ++counter.calls; })
                                    : BlockCallback());
        const double wall = seconds_since(start);
        std::printf("transfer %s: %.2f s, %.0f MiB/s, client CPU %.2f s, %lld block reports\n",
                    with_callback ? "with block reports   " : "without block reports", wall,
                    double(size) / 1048576.0 / wall, thread_cpu_seconds() - cpu, counter.calls);
    }

    // 2. The whole model download: transfer, progress reports, unpacking and
    //    deleting the archive. The callback is timed from inside.
    const QString dest_dir = work.filePath(QStringLiteral("models"));
    Counter progress;
    start = Clock::now();
    double cpu = thread_cpu_seconds();
    Clock::time_point transfer_end;
    updater.download_models(dest_dir, [&](int percent, std::int64_t, std::int64_t) {
        const auto entered = Clock::now();
        ++progress.calls;
        if (percent == 100)
            transfer_end = entered;
        progress.seconds += std::chrono::duration<double>(Clock::now() - entered).count();
    });
    const double total = seconds_since(start);
    const double transfer = std::chrono::duration<double>(transfer_end - start).count();
    std::printf("download_models: %.2f s in all (transfer %.2f s = %.0f MiB/s, unpack, load check and delete %.2f s), "
                "client "
                "CPU %.2f s\n",
                total, transfer, double(archive.size()) / 1048576.0 / transfer, total - transfer,
                thread_cpu_seconds() - cpu);
    std::printf("progress callback: %lld calls, %.3f ms inside them in all (%.0f ns per call)\n", progress.calls,
                progress.seconds * 1e3, progress.seconds * 1e9 / double(std::max(progress.calls, 1LL)));

    // 3. Unpacking alone, from the archive on disk.
    const QString target = work.filePath(QStringLiteral("unpacked"));
    QDir().mkpath(target);
    start = Clock::now();
    cpu = thread_cpu_seconds();
    {
        const ZipArchive reader(archive_file);
        reader.extract_to(target);
    }
    const double unpack = seconds_since(start);
    std::printf("unpack alone: %.2f s (%.0f MiB/s), CPU %.2f s\n", unpack, double(size) / 1048576.0 / unpack,
                thread_cpu_seconds() - cpu);
    if (QFileInfo(target + QStringLiteral("/onnx/weights.bin")).size() != size)
        std::printf("unpacked model has the wrong size\n");
    return 0;
}
