#pragma once

// What the plain-text branch of text extraction must give for a file's
// bytes, written independently of the scanner: every byte of a well-formed
// UTF-8 sequence kept (after Unicode's table of well-formed byte sequences),
// every other byte dropped, then CR LF and lone CR made LF.

#include <QByteArray>

#include <cstddef>
#include <cstdint>

// The check carries no coverage feedback of its own: it would only slow
// long inputs down, comparison by comparison.
#define ORVINTA_FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))

// The length of the well-formed sequence at `bytes`; 0 when there is none.
ORVINTA_FUZZ_NO_COVERAGE inline std::size_t well_formed_length(const std::uint8_t *bytes, std::size_t available)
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

ORVINTA_FUZZ_NO_COVERAGE inline QByteArray expected_text(const QByteArray &content)
{
    const auto *data = reinterpret_cast<const std::uint8_t *>(content.constData());
    const std::size_t size = std::size_t(content.size());
    QByteArray kept;
    std::size_t run = 0; // start of the well-formed bytes not yet kept
    for (std::size_t i = 0; i < size;) {
        const std::size_t length = data[i] < 0x80 ? 1 : well_formed_length(data + i, size - i);
        if (length > 0) {
            i += length;
            continue;
        }
        kept.append(content.constData() + run, qsizetype(i - run));
        run = ++i;
    }
    kept.append(content.constData() + run, qsizetype(size - run));
    kept.replace("\r\n", "\n");
    kept.replace('\r', '\n');
    return kept;
}
