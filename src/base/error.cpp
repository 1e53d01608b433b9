// The error type and the text of a caught failure (base/error.h).
#include "base/error.h"

#include <system_error>

Error::Error(const QString &text)
    : std::runtime_error(text.toStdString())
    , message(text)
{
}

Error::Error(const std::string &text)
    : std::runtime_error(text)
    , message(QString::fromStdString(text))
{
}

Error::Error(const char *text)
    : std::runtime_error(text)
    , message(QString::fromUtf8(text))
{
}

QString Error::text() const
{
    return message;
}

Error file_error(const QString &path, int error)
{
    return Error(QStringLiteral("%1: %2").arg(path, QString::fromStdString(std::generic_category().message(error))));
}

SkippedDocument::SkippedDocument(const QString &path, const QString &reason)
    : Error(QStringLiteral("%1: %2").arg(path, reason))
{
}

UnreadableFile::UnreadableFile(const QString &path, int error)
    : SkippedDocument(path, QString::fromStdString(std::generic_category().message(error)))
{
}

UnreadableFile::UnreadableFile(const QString &path, const QString &reason)
    : SkippedDocument(path, reason)
{
}

QString failure_text(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const Error &error) {
        return error.text();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}
