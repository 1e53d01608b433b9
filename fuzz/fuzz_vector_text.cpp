// DocumentStorage::vector_text on arbitrary 32-bit patterns (every four
// input bytes one float, NaN, infinities, -0.0 and subnormals included).
// Each element must read back with strtod to the same bits, in the form a
// JSON writer gives; NaN and the infinities are written as "NaN",
// "Infinity" and "-Infinity". Every 16th input also goes through the
// engine's vector32 on an in-memory database: a vector of finite values
// must come back as exactly the input's bytes, one with NaN or an infinity
// must be refused with an Error.
#include "base/error.h"
#include "services/libsql.h"
#include "services/storage.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

[[noreturn]] void finding(const std::string &what)
{
    std::fprintf(stderr, "fuzz_vector_text: %s\n", what.c_str());
    std::abort();
}

std::uint32_t bits(float value)
{
    std::uint32_t out;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

std::uint64_t bits(double value)
{
    std::uint64_t out;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A JSON number as a writer with default settings prints a double:
// positional for decimal exponents -4 to 15 (a whole number with ".0"),
// otherwise one digit, an optional fraction and a signed exponent of at
// least two digits.
bool writer_form(const std::string &token)
{
    std::size_t i = token.starts_with('-') ? 1 : 0;
    const std::size_t e = token.find('e');
    const std::string mantissa = token.substr(i, e == std::string::npos ? std::string::npos : e - i);
    const std::size_t point = mantissa.find('.');
    if (e == std::string::npos) {
        if (point == std::string::npos || point == 0 || point + 1 == mantissa.size())
            return false;
        if (mantissa.size() > 1 && mantissa[0] == '0' && point != 1)
            return false;
        for (std::size_t k = 0; k < mantissa.size(); ++k)
            if (k != point && !is_digit(mantissa[k]))
                return false;
        return true;
    }
    if (mantissa.empty() || !is_digit(mantissa[0]) || mantissa[0] == '0')
        return false;
    if (mantissa.size() > 1) {
        if (mantissa[1] != '.' || mantissa.size() == 2)
            return false;
        for (std::size_t k = 2; k < mantissa.size(); ++k)
            if (!is_digit(mantissa[k]))
                return false;
    }
    const std::string exponent = token.substr(e + 1);
    if (exponent.size() < 3 || (exponent[0] != '+' && exponent[0] != '-'))
        return false;
    for (std::size_t k = 1; k < exponent.size(); ++k)
        if (!is_digit(exponent[k]))
            return false;
    const int value = std::stoi(exponent);
    return value < -4 || value >= 16;
}

// What is wrong with `token` as the text of `value`; nothing when it is right.
const char *element_fault(const std::string &token, float value)
{
    if (std::isnan(value))
        return token == "NaN" ? nullptr : "NaN is not written as NaN";
    if (std::isinf(value))
        return token == (value < 0 ? "-Infinity" : "Infinity") ? nullptr : "an infinity is not written as Infinity";
    if (!writer_form(token))
        return "not in the form a JSON writer gives";
    char *end = nullptr;
    const double parsed = std::strtod(token.c_str(), &end);
    if (end != token.c_str() + token.size())
        return "strtod does not read it whole";
    if (bits(parsed) != bits(double(value)))
        return "does not read back to the widened value";
    if (bits(float(parsed)) != bits(value))
        return "does not read back to the same float";
    return nullptr;
}

std::unique_ptr<libsql::Connection> connection;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Nothing here may reach the account's data directory.
    static QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    qunsetenv("XDG_DATA_HOME");
    connection = std::make_unique<libsql::Connection>(QStringLiteral("file::memory:"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<float> vector(size / sizeof(float));
    if (!vector.empty())
        std::memcpy(vector.data(), data, vector.size() * sizeof(float));

    const QString text = DocumentStorage::vector_text(vector);
    const std::string written = text.toStdString();
    if (written.size() < 2 || written.front() != '[' || written.back() != ']')
        finding("not enclosed in brackets: " + written);
    std::vector<std::string> tokens;
    if (written.size() > 2) {
        std::size_t start = 1;
        for (;;) {
            const std::size_t comma = written.find(", ", start);
            if (comma == std::string::npos) {
                tokens.push_back(written.substr(start, written.size() - 1 - start));
                break;
            }
            tokens.push_back(written.substr(start, comma - start));
            start = comma + 2;
        }
    }
    if (tokens.size() != vector.size())
        finding("the text has " + std::to_string(tokens.size()) + " elements for " + std::to_string(vector.size())
                + " values: " + written);
    bool finite = true;
    for (std::size_t i = 0; i < vector.size(); ++i) {
        if (const char *fault = element_fault(tokens[i], vector[i]))
            finding("element " + std::to_string(i) + " \"" + tokens[i] + "\": " + fault);
        finite = finite && std::isfinite(vector[i]);
    }

    static unsigned runs = 0;
    if (runs++ % 16 != 0 || vector.empty())
        return 0;
    std::optional<QByteArray> stored;
    try {
        auto statement = connection->prepare(QStringLiteral("select vector32(?)"));
        statement.bind(1, text);
        if (!statement.step())
            finding("vector32 gave no row");
        stored = statement.column_blob(0);
    } catch (const Error &error) {
        if (finite)
            finding("the engine refused a vector of finite values: " + error.text().toStdString());
    }
    if (stored && !finite)
        finding("the engine took a vector with NaN or an infinity");
    if (stored && *stored != QByteArray(reinterpret_cast<const char *>(vector.data()), qsizetype(size / 4 * 4)))
        finding("the stored vector differs from the input bit for bit");
    return 0;
}
