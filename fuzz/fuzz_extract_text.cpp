// Text extraction on a file of arbitrary bytes. The first byte chooses the
// branch (odd: FileScanner::extract_text of "input.txt", even: the PDF reader
// of "input.pdf", run in this process as its helper program runs it, so that
// its coverage guides the fuzzer) and the rest is the file. The text branch
// must follow the rule of text_rule.h; the PDF branch must give a text
// ending in LF (or the empty text) or no value, and never crash or hang.
#include "base/error.h"
#include "services/scanner.h"
#include "support/pdf_in_process.h"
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
    std::fprintf(stderr, "fuzz_extract_text: %s\n", what);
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

    const bool text = (data[0] & 1) != 0;
    const QByteArray content(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const QString path = directory.filePath(text ? QStringLiteral("input.txt") : QStringLiteral("input.pdf"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
            finding("cannot write the input file");
    }

    std::optional<QString> result;
    try {
        if (text)
            result = FileScanner().extract_text(path);
        else
            result = read_pdf_in_this_process(path);
    } catch (const Error &error) {
        std::fprintf(stderr, "%s\n", error.what());
        finding("extract_text failed on a readable file");
    }

    if (text) {
        if (!result)
            finding("a .txt file gave no value");
        if (result->toUtf8() != expected_text(content))
            finding("the text differs from the well-formed bytes with LF line ends");
    } else if (result && !result->isEmpty() && !result->endsWith(QLatin1Char('\n'))) {
        finding("a PDF text does not end with the last page's LF");
    }
    QFile::remove(path);
    return 0;
}
