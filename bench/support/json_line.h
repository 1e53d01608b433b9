// JSON lines, the form the end-to-end and quality benchmarks print their
// figures in.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

/// One JSON object on one line, keys in the order added. Strings are written
/// as Python's json.dumps writes them (everything outside ASCII as \u
/// escapes of UTF-16 units), so a path with a lone surrogate reads back as
/// the same string the peer reports. A number that is not finite is null.
class JsonLine
{
public:
    JsonLine &add(const char *key, const QString &value);
    JsonLine &add(const char *key, const char *value);
    JsonLine &add(const char *key, double value);
    JsonLine &add(const char *key, qint64 value);
    JsonLine &add(const char *key, int value);
    /// null when there is no value.
    JsonLine &add(const char *key, const std::optional<double> &value);
    JsonLine &add_null(const char *key);
    JsonLine &add(const char *key, const QStringList &values);
    JsonLine &add(const char *key, const std::vector<double> &values);

    /// Writes the line to standard output and flushes it.
    void print();

private:
    void start(const char *key);
    void append_number(double value);
    void append_string(const QString &value);

    std::string out = "{";
};
