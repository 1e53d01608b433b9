// The error type and the text of a caught failure (base/error.h).
#include "base/error.h"

#include <system_error>

// Carries failures as texts, from an errno value or a caught exception to the words shown, with
// each Error holding its text both for what() and as a QString.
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

QString system_reason(int error)
{
    // strerror_r underneath, in the user's language: safe on any thread.
    return QString::fromLocal8Bit(std::generic_category().message(error));
}

Error file_error(const QString &path, int error)
{
    return file_error(path, system_reason(error));
}

Error file_error(const QString &path, const QString &reason)
{
    // Both texts go in through one arg call, so a "%2" inside the path stays as it is.
    return Error(QStringLiteral("%1: %2").arg(path, reason));
}

QString failure_text(const std::exception_ptr &failure)
{
    // The pointer must not be null, which std::rethrow_exception requires.
    try {
        std::rethrow_exception(failure);
    } catch (const Error &error) {
        // Caught ahead of its base std::exception, or what() would replace the kept QString.
        return error.text();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}
