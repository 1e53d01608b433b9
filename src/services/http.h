// The HTTP client: the only place that sees libcurl's handles.
#pragma once

#include "services/http_response_head.h"

#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

/// The only place that sees libcurl's handles. One GET of an absolute http or
/// https address, the body streamed to a handler as it arrives.
namespace http {

/// How a transfer ended when it did not fail.
enum class Ending {
    Complete,  ///< the whole body arrived
    Stopped,   ///< a handler answered false
    Truncated, ///< the server closed before the declared length was reached
};

/// Bounds on the waits of one request. How long they are is the caller's
/// decision (Configuration::timeouts); this type only carries them.
struct WaitLimits
{
    /// The longest wait for anything from the server: the connection, the
    /// next part of the head or of the body.
    std::chrono::milliseconds idle;
    /// The whole request; zero leaves it unbounded.
    std::chrono::milliseconds total{0};
};

/// One HTTP GET: http and https only (also for redirects, at most five),
/// certificates verified, no request body and no headers of our own.
/// Error texts never contain the address or any part of it, nor of an
/// address the server redirected to: the model address carries a token.
class Request
{
public:
    /// Called once with the head of a final 2xx response, before any body.
    using HeadHandler = std::function<bool(const ResponseHead &head)>;
    /// Called with the body in whatever pieces arrive.
    using BodyHandler = std::function<bool(const char *data, std::size_t size)>;

    Request(const QString &url, WaitLimits limits);
    ~Request();
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    /// Runs the request. A handler that answers false ends it (Stopped), and
    /// so does a stop requested on `stop`, consulted several times a second
    /// whatever the server does; an Error thrown by a handler ends it and is rethrown
    /// here. A final status outside 2xx fails with "HTTP Error <code>:
    /// <reason>" before on_head is called. Every other failure (name lookup,
    /// connection, certificate, time-out, a connection lost in the body
    /// without a declared length) is an Error with the client's description.
    Ending run(const HeadHandler &on_head, const BodyHandler &on_body, std::stop_token stop = {});

private:
    struct State;
    std::unique_ptr<State> state;
};

} // namespace http
