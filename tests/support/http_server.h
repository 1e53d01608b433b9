// A local HTTP server on 127.0.0.1 whose every answer the test sets.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

/// A local HTTP/1.1 server on 127.0.0.1 for tests. It serves from threads
/// of its own, so a test may block inside a synchronous download meanwhile.
/// Each path (without query) answers as set(); unknown paths answer 404.
/// Every connection is closed after one response.
///
///     HttpServer server;
///     server.set("/model.zip", HttpServer::Reply::ok(archive));
///     configuration.endpoints.model_url = server.url("/model.zip");
class HttpServer
{
public:
    struct Reply
    {
        int status = 200;
        QByteArray reason = "OK";
        QByteArray body;
        /// Whether a Content-Length header goes out; without one the body
        /// ends when the connection closes.
        bool send_length = true;
        /// Its value: the body's size when empty, else this text as it is
        /// ("20000", "abc").
        QByteArray content_length;
        QList<std::pair<QByteArray, QByteArray>> headers;
        /// Read the request and never answer, keeping the connection open.
        bool never_answer = false;
        /// When set, only this many body bytes are sent; then the server
        /// either keeps the connection open and silent or closes it.
        std::optional<std::int64_t> send_only;
        bool hang_after = false;
        /// Sends the body with chunked transfer coding (besides any
        /// Content-Length, which the coding overrides).
        bool chunked = false;
        /// When set, the body goes out one byte at a time, this long apart.
        std::optional<std::chrono::milliseconds> trickle;
        /// The answer waits until release_held() has been called.
        bool held = false;
        /// The body goes out again and again until the client goes away.
        bool endless = false;

        /// 200 with the body and its exact length.
        static Reply ok(const QByteArray &body);
        /// 200 with no Content-Length: the body ends at the close.
        static Reply without_length(const QByteArray &body);
        /// Declares `declared` bytes, sends the body, then closes.
        static Reply early_close(const QByteArray &body, std::int64_t declared);
        /// Declares the whole body, sends `bytes` of it, then goes silent.
        static Reply stall_after(const QByteArray &body, std::int64_t bytes);
        /// Accepts, reads the request and never answers.
        static Reply stall();
        /// Declares the whole body and sends it one byte every `interval`.
        static Reply trickle_of(const QByteArray &body, std::chrono::milliseconds interval);
        /// 200 with no Content-Length and `piece` sent over and over, for
        /// as long as the client reads.
        static Reply endless_of(const QByteArray &piece);
        /// An error status with its reason phrase and a short body.
        static Reply error(int status, const QByteArray &reason);
        /// A redirect (301, 302, 307...) to `location`, which may be relative
        /// or of any scheme.
        static Reply redirect(int status, const QByteArray &location);
    };

    struct Request
    {
        QByteArray method;
        QByteArray target; ///< path and query as sent
        QByteArray head;   ///< the whole request head, for header checks
    };

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    quint16 port() const { return listening_port; }
    /// "http://127.0.0.1:<port>" followed by `path_and_query`.
    QString url(const QString &path_and_query = QStringLiteral("/")) const;

    /// How `path` (without its query) answers from now on.
    void set(const QByteArray &path, const Reply &reply);
    /// Lets every held answer go, now and from now on.
    void release_held();
    /// The requests received so far, in arrival order.
    QList<Request> requests() const;
    void clear_requests();

private:
    void accept_loop();
    void serve(int connection);
    bool is_stopped() const;
    void hang_until_stopped();
    /// Waits `interval` or until the server stops; false once stopped.
    bool pause(std::chrono::milliseconds interval);
    bool send_all(int connection, const char *data, std::int64_t size);

    int listener = -1;
    int wake_pipe[2] = {-1, -1};
    quint16 listening_port = 0;

    mutable std::mutex mutex;
    std::condition_variable stopped_changed;
    bool stopped = false;
    bool held_released = false;
    QMap<QByteArray, Reply> replies;
    QList<Request> log;
    std::set<int> open_connections;
    std::vector<std::thread> workers;
    std::thread acceptor;
};
