// The plain-text branch of FileScanner::extract_text where a long text is
// decoded piece by piece (every 1 MiB of well-formed bytes): the input is
// written after 1 MiB - 8 + (first byte & 7) bytes of ASCII, so that it
// straddles the first piece's end, and the result must follow the rule of
// text_rule.h. Each run reads over a megabyte, hence a target of its own.
#include "base/error.h"
#include "services/scanner.h"
#include "text_rule.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

[[noreturn]] void finding(const char *what)
{
    std::fprintf(stderr, "fuzz_text_pieces: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static QTemporaryDir directory;
    if (!directory.isValid())
        finding("cannot make a temporary directory");
    if (size == 0)
        return 0;

    QByteArray content((qsizetype(1) << 20) - 8 + (data[0] & 7), 'a');
    content.append(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const QString path = directory.filePath(QStringLiteral("input.txt"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
            finding("cannot write the input file");
    }

    std::optional<QString> result;
    try {
        result = FileScanner().extract_text(path);
    } catch (const Error &error) {
        std::fprintf(stderr, "%s\n", error.what());
        finding("extract_text failed on a readable file");
    }
    if (!result)
        finding("a .txt file gave no value");
    if (result->toUtf8() != expected_text(content))
        finding("the text differs from the well-formed bytes with LF line ends");
    QFile::remove(path);
    return 0;
}
