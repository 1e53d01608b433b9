// read_manifest on arbitrary bytes, with the running version
// "1.0.0". It must never throw; `version` and `url` come only with an
// update; an update always names a version that is not the running one,
// on one line of at most 100 characters;
// and the running version is asked for at most once, only when there is a
// version to compare. The same body with a version file that cannot be
// read must ask for it the same way and answer no update.
#include "services/update_manifest.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

const QString RUNNING = QStringLiteral("1.0.0");

[[noreturn]] void finding(const char *what)
{
    std::fprintf(stderr, "fuzz_manifest: %s\n", what);
    std::abort();
}

UpdateInfo read(const QByteArray &body, const std::function<QString()> &running_version)
{
    try {
        return read_manifest(body, running_version);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        finding("read_manifest threw");
    } catch (...) {
        finding("read_manifest threw something that is not an exception");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));

    int asked = 0;
    const UpdateInfo info = read(body, [&] {
        ++asked;
        return RUNNING;
    });
    if (asked > 1)
        finding("the running version was asked for more than once");
    if (!info.available) {
        if (info.version || info.url)
            finding("no update, yet a version or address came with it");
    } else {
        if (asked != 1)
            finding("an update was offered without comparing with the running version");
        if (!info.version || info.version->isEmpty())
            finding("an update without a version");
        if (*info.version == RUNNING)
            finding("the running version was offered as an update");
        if (info.version->toUcs4().size() > 100 || info.version->contains(QLatin1Char('\n'))
            || info.version->contains(QLatin1Char('\r')))
            finding("an update whose version is not one short line");
    }

    int asked_broken = 0;
    const UpdateInfo broken = read(body, [&]() -> QString {
        ++asked_broken;
        throw std::runtime_error("no version file");
    });
    if (asked_broken != asked)
        finding("the running version was asked for differently the second time");
    // Without a version to compare there was no update the first time either.
    if (broken.available || broken.version || broken.url)
        finding("a version file that cannot be read gave an update");
    return 0;
}
