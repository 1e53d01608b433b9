// FileScanner::extract_text on a file of arbitrary bytes. The first byte
// chooses the branch (odd: "input.txt", even: "input.pdf") and the rest is
// the file. The text branch is checked against the rule it follows: every
// byte of a well-formed UTF-8 sequence kept, every other byte dropped, CR LF
// and lone CR made LF. The PDF branch must give a text ending in LF (or the
// empty text) or no value, and never crash or hang.
#include "services/error.h"
#include "services/scanner.h"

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
    std::fprintf(stderr, "fuzz_extract_text: %s\n", what);
    std::abort();
}

// The length of the well-formed sequence at `bytes`, after Unicode's table
// of well-formed byte sequences; 0 when there is none.
std::size_t well_formed_length(const std::uint8_t *bytes, std::size_t available)
{
    struct Row
    {
        std::uint8_t lead_low, lead_high, second_low, second_high;
        std::size_t length;
    };
    static constexpr Row TABLE[] = {
        {0x00, 0x7F, 0x00, 0x00, 1}, {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
        {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
        {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    for (const Row &row : TABLE) {
        if (bytes[0] < row.lead_low || bytes[0] > row.lead_high)
            continue;
        if (available < row.length)
            return 0;
        if (row.length > 1 && (bytes[1] < row.second_low || bytes[1] > row.second_high))
            return 0;
        for (std::size_t i = 2; i < row.length; ++i)
            if (bytes[i] < 0x80 || bytes[i] > 0xBF)
                return 0;
        return row.length;
    }
    return 0;
}

QByteArray expected_text(const std::uint8_t *data, std::size_t size)
{
    QByteArray kept;
    for (std::size_t i = 0; i < size;) {
        const std::size_t length = well_formed_length(data + i, size - i);
        if (length == 0) {
            ++i;
            continue;
        }
        kept.append(reinterpret_cast<const char *>(data + i), qsizetype(length));
        i += length;
    }
    kept.replace("\r\n", "\n");
    kept.replace('\r', '\n');
    return kept;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static QTemporaryDir directory;
    if (!directory.isValid())
        finding("cannot make a temporary directory");
    if (size == 0)
        return 0;

    const bool text = (data[0] & 1) != 0;
    const QString path = directory.filePath(text ? QStringLiteral("input.txt") : QStringLiteral("input.pdf"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(reinterpret_cast<const char *>(data + 1), qint64(size - 1)) != qint64(size - 1))
            finding("cannot write the input file");
    }

    std::optional<QString> result;
    try {
        result = FileScanner().extract_text(path);
    } catch (const Error &error) {
        std::fprintf(stderr, "%s\n", error.what());
        finding("extract_text failed on a readable file");
    }

    if (text) {
        if (!result)
            finding("a .txt file gave no value");
        if (result->toUtf8() != expected_text(data + 1, size - 1))
            finding("the text differs from the well-formed bytes with LF line ends");
    } else if (result && !result->isEmpty() && !result->endsWith(QLatin1Char('\n'))) {
        finding("a PDF text does not end with the last page's LF");
    }
    QFile::remove(path);
    return 0;
}
