// ZipArchive unpacking of an arbitrary models.zip, as the model download
// does it. Failures (Error) are fine; after every run nothing may stand
// outside the target directory and nothing inside it may be a symbolic link
// (or anything but files and directories).
//
// The work root has a fixed path, so that the seed corpus can name it in
// absolute entry names: an entry that kept its absolute path would land in
// the root beside model/ and be caught.
#include "base/error.h"
#include "services/zip_archive.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include <sys/resource.h>

namespace fs = std::filesystem;

namespace {

const fs::path ROOT = "/tmp/orvinta-fuzz-unpack";

[[noreturn]] void finding(const std::string &what)
{
    std::fprintf(stderr, "fuzz_unpack_archive: %s\n", what.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A small input can still inflate to a lot: every file the unpacking
    // writes is held to 16 MiB, past which the write fails (EFBIG) rather
    // than filling the disk.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16 << 20, 16 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::error_code ec;
    fs::remove_all(ROOT, ec);
    const fs::path model = ROOT / "model";
    const fs::path archive = ROOT / "models.zip";
    if (!fs::create_directories(model, ec))
        finding("cannot make " + model.string() + ": " + ec.message());
    {
        QFile file(QString::fromStdString(archive.string()));
        if (!file.open(QIODevice::WriteOnly)
            || file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
            finding("cannot write the archive");
    }

    try {
        const ZipArchive zip(QString::fromStdString(archive.string()));
        zip.extract_to(QString::fromStdString(model.string()));
    } catch (const Error &) {
        // A damaged or hostile archive may fail; it must not escape.
    }

    std::set<std::string> top;
    for (const fs::directory_entry &entry : fs::directory_iterator(ROOT))
        top.insert(entry.path().filename().string());
    if (top != std::set<std::string>{"model", "models.zip"}) {
        std::string names;
        for (const std::string &name : top)
            names += " " + name;
        finding("the work root holds more than model/ and the archive:" + names);
    }
    if (fs::symlink_status(model).type() != fs::file_type::directory)
        finding("the target directory was replaced");
    for (fs::recursive_directory_iterator it(model, ec), end; it != end; it.increment(ec)) {
        if (ec)
            finding("cannot walk the target directory: " + ec.message());
        const fs::file_type type = it->symlink_status().type();
        if (type == fs::file_type::symlink)
            finding("a symbolic link was unpacked: " + it->path().string());
        if (type != fs::file_type::regular && type != fs::file_type::directory)
            finding("something other than a file or directory was unpacked: " + it->path().string());
    }

    fs::remove_all(ROOT, ec);
    return 0;
}
