// Reading the head of an HTTP response (services/http_response_head.h).
#include "services/http_response_head.h"

namespace http {

// Header lines, fed one at a time in arrival order, are gathered into a single ResponseHead. A
// status line throws away what earlier responses left, so after several responses the last one
// remains. The blank line ending a head yields End or Part, depending on the status and on whether
// a Location line came since the status line.
ResponseHeadReader::Line ResponseHeadReader::take(QByteArray line)
{
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);

    if (line.startsWith("HTTP/")) {
        // A new response begins: after an interim 1xx or a redirect.
        current = ResponseHead();
        // The old redirect_target stays readable; this flag alone says whether the current
        // response named one.
        has_location = false;
        const qsizetype first_space = line.indexOf(' ');
        if (first_space > 0) {
            const QByteArray rest = line.mid(first_space + 1);
            const qsizetype second_space = rest.indexOf(' ');
            // "HTTP/1.1 404 Not Found" gives 404 and "Not Found"; with no second space the reason
            // stays empty.
            current.status = rest.left(second_space < 0 ? rest.size() : second_space).toInt();
            if (second_space >= 0)
                current.reason = rest.mid(second_space + 1).trimmed();
        }
        return Line::Part;
    }

    if (line.isEmpty()) {
        if (current.status >= 100 && current.status < 200)
            return Line::Part; // interim response; the real one follows
        if (current.status >= 300 && current.status < 400 && current.status != 304 && has_location)
            return Line::Part; // libcurl follows it, or fails with its own text
        return Line::End;
    }

    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return Line::Part;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "content-length") {
        current.content_length_malformed = !parse_length(value);
    } else if (name == "location") {
        has_location = true;
        redirect_target = value;
        return Line::Location;
    }
    return Line::Part;
}

std::optional<std::int64_t> parse_length(const QByteArray &value)
{
    // Eighteen digits reach at most 999999999999999999, which fits std::int64_t, so the loop
    // cannot overflow.
    if (value.isEmpty() || value.size() > 18)
        return std::nullopt;
    std::int64_t length = 0;
    for (const char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        length = length * 10 + (c - '0');
    }
    return length;
}

} // namespace http
