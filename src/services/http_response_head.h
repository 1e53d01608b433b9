// The head of an HTTP response: its fields, and reading them from the header
// lines as the client hands them over.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>

namespace http {

/// The head of the final response, after any redirects.
struct ResponseHead
{
    int status = 0;
    QByteArray reason;
    /// The body's length as libcurl takes it: the declared Content-Length,
    /// or -1 when there is none or the body is chunked (which overrides it).
    std::int64_t content_length = -1;
    /// A Content-Length that is not a whole number; the handler decides.
    bool content_length_malformed = false;
    /// libcurl refused the rest of this head (a Content-Length it cannot
    /// read, say). The server has answered with a success status all the
    /// same; after the handler has seen it, the request fails with
    /// libcurl's description.
    bool refused = false;

    /// Whether the status is one of success (2xx).
    bool succeeded() const { return status >= 200 && status <= 299; }
};

/// Reads the header lines of one transfer into the head of its final
/// response: the heads of interim (1xx) responses and of redirects that the
/// client follows are read and set aside.
class ResponseHeadReader
{
public:
    /// What a header line was.
    enum class Line {
        Part,     ///< a line of a head not yet complete
        Location, ///< the target of a redirect: location()
        End,      ///< the end of the final response's head: head()
    };

    /// Takes one header line, with or without its line end.
    Line take(QByteArray line);

    /// The head read so far: the final response's once take() said End.
    ResponseHead &head() { return current; }
    const ResponseHead &head() const { return current; }
    /// The value of the latest Location line.
    const QByteArray &location() const { return redirect_target; }

private:
    ResponseHead current;
    bool has_location = false;
    QByteArray redirect_target;
};

/// A Content-Length value as a whole number of bytes; none when it is not
/// one (empty, a sign, anything but digits, or too long to be a length).
std::optional<std::int64_t> parse_length(const QByteArray &value);

} // namespace http
