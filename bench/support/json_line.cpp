// Figures printed as JSON lines (bench/support/json_line.h).
#include "bench/support/json_line.h"

#include <charconv>
#include <cmath>
#include <cstdio>

// Builds one JSON object as text in a single buffer. Each add writes a key through start, then its
// value, and returns the line so that calls can be chained; print closes the object and sends it
// out. Keys are copied unescaped, so they must hold no quotes, backslashes or control characters.
JsonLine &JsonLine::add(const char *key, const QString &value)
{
    start(key);
    append_string(value);
    return *this;
}

JsonLine &JsonLine::add(const char *key, const char *value)
{
    return add(key, QString::fromUtf8(value));
}

JsonLine &JsonLine::add(const char *key, double value)
{
    start(key);
    append_number(value);
    return *this;
}

JsonLine &JsonLine::add(const char *key, qint64 value)
{
    start(key);
    out += std::to_string(value);
    return *this;
}

JsonLine &JsonLine::add(const char *key, int value)
{
    return add(key, qint64(value));
}

JsonLine &JsonLine::add(const char *key, const std::optional<double> &value)
{
    if (value)
        return add(key, *value);
    return add_null(key);
}

JsonLine &JsonLine::add_null(const char *key)
{
    start(key);
    out += "null";
    return *this;
}

JsonLine &JsonLine::add(const char *key, const QStringList &values)
{
    start(key);
    out += '[';
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i > 0)
            out += ", ";
        append_string(values[i]);
    }
    out += ']';
    return *this;
}

JsonLine &JsonLine::add(const char *key, const std::vector<double> &values)
{
    start(key);
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            out += ", ";
        append_number(values[i]);
    }
    out += ']';
    return *this;
}

void JsonLine::print()
{
    // The closing brace stays in the buffer, so print comes once, after the last add.
    out += "}\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

void JsonLine::start(const char *key)
{
    // A size of 1 means only the opening brace is there, so the first key gets no comma: adding a
    // = 1, then b = 2 gives {"a": 1, "b": 2.
    out += out.size() > 1 ? ", \"" : "\"";
    out += key;
    out += "\": ";
}

void JsonLine::append_number(double value)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[64];
    // Gives the shortest digits that read back as the same double, in any locale. No terminator is
    // written, so the end comes from result.ptr.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void JsonLine::append_string(const QString &value)
{
    out += '"';
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        switch (u) {
        // clang-format off
        case u'"': out += "\\\""; break;
        case u'\\': out += "\\\\"; break;
        case u'\n': out += "\\n"; break;
        case u'\r': out += "\\r"; break;
        case u'\t': out += "\\t"; break;
        case u'\b': out += "\\b"; break;
        case u'\f': out += "\\f"; break;
        // clang-format on
        default:
            if (u < 0x20 || u > 0x7e) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(u));
                out += escape;
            } else {
                out += char(u);
            }
        }
    }
    out += '"';
}
