/*
 * An exception that keeps its message in std::runtime_error as bytes and reads them back as UTF-8
 * when a QString is wanted.
 */
#include "services/error.h"

Error::Error(const QString &text)
    : std::runtime_error(text.toStdString())
{
}

Error::Error(const std::string &text)
    : std::runtime_error(text)
{
}

Error::Error(const char *text)
    : std::runtime_error(text)
{
}

QString Error::text() const
{
    return QString::fromUtf8(what());
}
