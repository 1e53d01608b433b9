// The one error type of Orvinta, and how a failure is worded.
#pragma once

#include <QString>

#include <exception>
#include <stdexcept>
#include <string>

/// The one error type of Orvinta: a failure that carries a text, as the
/// library or the system worded it. Thrown by the services and caught only
/// where the design says so, and at every slot and thread boundary.
class Error : public std::runtime_error
{
public:
    explicit Error(const QString &text);
    explicit Error(const std::string &text);
    explicit Error(const char *text);

    /// The text as it was given: a file name in it that is not UTF-8 keeps
    /// its bytes (base/file_name.h), which what() cannot.
    QString text() const;

private:
    QString message;
};

/// The system's words for `error` (an errno value, or the value of an
/// error_code from the standard file-system library, which are the same).
QString system_reason(int error);

/// The error of a failed operation on the file at `path`: "path: " and the
/// reason, by default the system's words for `error` (an errno value). Every
/// failure that concerns one file is worded so.
Error file_error(const QString &path, int error);
Error file_error(const QString &path, const QString &reason);

/// The text of a caught failure: an Error's text, another exception's
/// what(), or "unknown failure".
QString failure_text(const std::exception_ptr &failure);
