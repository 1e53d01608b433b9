// The local HTTP server's threads and replies (support/http_server.h).
#include "support/http_server.h"

#include <QtGlobal>

#include <algorithm>
#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

#ifdef MSG_NOSIGNAL
// A send to a client that has already closed then fails with an error, which send_all() turns into
// false, instead of raising SIGPIPE and ending the test process.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0; // SO_NOSIGPIPE is set on each socket instead
#endif

} // namespace

HttpServer::Reply HttpServer::Reply::ok(const QByteArray &body)
{
    Reply reply;
    reply.body = body;
    return reply;
}

HttpServer::Reply HttpServer::Reply::without_length(const QByteArray &body)
{
    Reply reply = ok(body);
    reply.send_length = false;
    return reply;
}

// The declared number only replaces the text of the header. With a body of 10 bytes and 20000
// declared, the close after the body leaves the client 19990 bytes short.
HttpServer::Reply HttpServer::Reply::early_close(const QByteArray &body, std::int64_t declared)
{
    Reply reply = ok(body);
    reply.content_length = QByteArray::number(qint64(declared));
    return reply;
}

// The header still gives the full size, since serve() takes it from the body and not from
// send_only: 100 bytes with `bytes` at 40 declare 100, send 40 and then wait for the server to
// stop.
HttpServer::Reply HttpServer::Reply::stall_after(const QByteArray &body, std::int64_t bytes)
{
    Reply reply = ok(body);
    reply.send_only = bytes;
    reply.hang_after = true;
    return reply;
}

HttpServer::Reply HttpServer::Reply::stall()
{
    Reply reply;
    reply.never_answer = true;
    return reply;
}

HttpServer::Reply HttpServer::Reply::trickle_of(const QByteArray &body, std::chrono::milliseconds interval)
{
    Reply reply = ok(body);
    reply.trickle = interval;
    return reply;
}

// A length would let the client stop after the first piece, so none is sent. The piece needs at
// least one byte, or the loop in serve() turns without sending.
HttpServer::Reply HttpServer::Reply::endless_of(const QByteArray &piece)
{
    Reply reply = without_length(piece);
    reply.endless = true;
    return reply;
}

HttpServer::Reply HttpServer::Reply::error(int status, const QByteArray &reason)
{
    Reply reply;
    reply.status = status;
    reply.reason = reason;
    reply.body = QByteArray::number(status) + ' ' + reason + '\n';
    return reply;
}

HttpServer::Reply HttpServer::Reply::redirect(int status, const QByteArray &location)
{
    Reply reply = error(status, status == 301 ? "Moved Permanently" : status == 302 ? "Found" : "Redirect");
    reply.headers.append({"Location", location});
    return reply;
}

// The acceptor thread starts last because accept_loop() reads the listener and the pipe without
// the lock: both are set before it starts and closed only after it is joined.
HttpServer::HttpServer()
{
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0)
        qFatal("test HTTP server: cannot create a socket");
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so servers can run side by side; getsockname()
    // below reads back which one it was.
    address.sin_port = 0;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0)
        qFatal("test HTTP server: cannot listen on 127.0.0.1");
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    listening_port = ntohs(address.sin_port);
    if (::pipe(wake_pipe) != 0)
        qFatal("test HTTP server: cannot create a pipe");
    acceptor = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer()
{
    {
        // Under the lock a new connection is either registered already, and shut down here, or
        // accept_loop() sees the flag and closes it itself.
        const std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        // Unblocks workers waiting in recv or send on a client that went
        // quiet; silent ones wait on the condition variable.
        for (const int connection : open_connections)
            ::shutdown(connection, SHUT_RDWR);
    }
    stopped_changed.notify_all();
    // The acceptor polls without a timeout, so this byte in the pipe is what ends its wait.
    const char wake = 'x';
    [[maybe_unused]] const auto written = ::write(wake_pipe[1], &wake, 1);
    // Only the acceptor adds workers, so once it is joined the vector can be walked without the
    // lock. The lock must be free here, as serve() takes it to finish.
    acceptor.join();
    for (std::thread &worker : workers)
        worker.join();
    ::close(listener);
    ::close(wake_pipe[0]);
    ::close(wake_pipe[1]);
}

QString HttpServer::url(const QString &path_and_query) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(listening_port).arg(path_and_query);
}

void HttpServer::set(const QByteArray &path, const Reply &reply)
{
    const std::lock_guard<std::mutex> lock(mutex);
    replies.insert(path, reply);
}

void HttpServer::release_held()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        held_released = true;
    }
    // Workers in hang_until_stopped() and pause() share this condition variable; they wake too,
    // but their predicate looks at `stopped` alone and sends them back to waiting.
    stopped_changed.notify_all();
}

QList<HttpServer::Request> HttpServer::requests() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return log;
}

void HttpServer::clear_requests()
{
    const std::lock_guard<std::mutex> lock(mutex);
    log.clear();
}

void HttpServer::accept_loop()
{
    for (;;) {
        pollfd watched[2] = {{listener, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The pipe is looked at before the listener, so clients still queued do not delay the
        // stop.
        if (watched[1].revents != 0)
            return;
        if ((watched[0].revents & POLLIN) == 0)
            continue;
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0)
            continue;
#ifdef SO_NOSIGPIPE
        const int yes = 1;
        ::setsockopt(connection, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
#endif
        const std::lock_guard<std::mutex> lock(mutex);
        if (stopped) {
            ::close(connection);
            return;
        }
        // Registered before its thread starts, so that the destructor can shut it down and serve()
        // finds it to erase. Finished threads stay in `workers` until the destructor joins them.
        open_connections.insert(connection);
        workers.emplace_back([this, connection] { serve(connection); });
    }
}

bool HttpServer::send_all(int connection, const char *data, std::int64_t size)
{
    while (size > 0) {
        // One call may take fewer bytes than offered, so the loop moves on by what was sent. A
        // call offers at most 1 MiB: 3 MiB need three calls or more.
        const ssize_t sent = ::send(connection, data, std::size_t(std::min<std::int64_t>(size, 1 << 20)), SEND_FLAGS);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= sent;
    }
    return true;
}

bool HttpServer::is_stopped() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return stopped;
}

// Only the destructor ends this wait; a client that goes away does not.
void HttpServer::hang_until_stopped()
{
    std::unique_lock<std::mutex> lock(mutex);
    stopped_changed.wait(lock, [this] { return stopped; });
}

bool HttpServer::pause(std::chrono::milliseconds interval)
{
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for() returns the predicate's value, true once stopped, hence the negation: a full
    // interval gives true and the caller goes on.
    return !stopped_changed.wait_for(lock, interval, [this] { return stopped; });
}

// Runs on a thread of its own for one connection: reads a request head, logs it, looks up the
// reply, sends it and closes. A request body is not waited for, though bytes that arrive along
// with the head stay in it.
void HttpServer::serve(int connection)
{
    QByteArray head;
    char buffer[4096];
    while (!head.contains("\r\n\r\n")) {
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        head.append(buffer, got);
        // Not HTTP (a TLS handshake, say): answer as a plain server would.
        if (head.front() < 'A' || head.front() > 'Z') {
            static const QByteArray refusal = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
            send_all(connection, refusal.constData(), refusal.size());
            // With the head empty the block below is skipped, so such a connection is not logged
            // and goes straight to the close.
            head.clear();
            break;
        }
    }

    if (head.contains("\r\n\r\n")) {
        const QList<QByteArray> request_line = head.left(head.indexOf("\r\n")).split(' ');
        Request request;
        // value() gives an empty array for a part that is lacking, so a malformed request line
        // ends as a 404 for an unknown path.
        request.method = request_line.value(0);
        request.target = request_line.value(1);
        request.head = head;
        const QByteArray path =
            request.target.left(request.target.indexOf('?') < 0 ? request.target.size() : request.target.indexOf('?'));
        Reply reply;
        {
            // The request is logged before any wait, so a test sees it even when the answer
            // stalls. The reply is a copy: a later set() does not change an answer under way.
            const std::lock_guard<std::mutex> lock(mutex);
            log.append(request);
            reply = replies.value(path, Reply::error(404, "Not Found"));
        }

        if (reply.held) {
            std::unique_lock<std::mutex> lock(mutex);
            // Stopping ends the wait as well, or the destructor could not join this worker.
            stopped_changed.wait(lock, [this] { return stopped || held_released; });
        }
        if (reply.never_answer) {
            hang_until_stopped();
        } else {
            QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reply.reason + "\r\n";
            if (reply.send_length)
                out += "Content-Length: "
                       + (reply.content_length.isEmpty() ? QByteArray::number(reply.body.size()) : reply.content_length)
                       + "\r\n";
            for (const auto &[name, value] : reply.headers)
                out += name + ": " + value + "\r\n";
            if (reply.chunked)
                out += "Transfer-Encoding: chunked\r\n";
            out += "Connection: close\r\n\r\n";
            const std::int64_t body_bytes =
                reply.send_only ? std::min<std::int64_t>(*reply.send_only, reply.body.size()) : reply.body.size();
            // Cut only after the headers are built, so Content-Length keeps the full size; with
            // chunked coding the cut body becomes one complete chunk.
            QByteArray body = reply.body.left(body_bytes);
            // The chunk size is hexadecimal: 26 bytes go out as "1a", the data and the closing "0"
            // chunk. An empty body gets the closing chunk alone, since a chunk of size 0 already
            // means the end.
            if (reply.chunked)
                body = (body.isEmpty() ? QByteArray() : QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n")
                       + "0\r\n\r\n";
            bool sent = send_all(connection, out.constData(), out.size());
            // The pause comes before each byte, the first included: 10 bytes at 50 ms take at
            // least half a second. A trickled body goes out once, even when `endless` is set.
            if (reply.trickle) {
                for (qsizetype i = 0; sent && i < body.size(); ++i)
                    sent = pause(*reply.trickle) && send_all(connection, body.constData() + i, 1);
            } else {
                // An ordinary reply passes through once; `endless` repeats it until a send fails
                // or the server stops.
                do
                    sent = sent && send_all(connection, body.constData(), body.size());
                while (sent && reply.endless && !is_stopped());
            }
            if (sent && reply.hang_after)
                hang_until_stopped();
        }
    }

    // Erasing and closing under one lock keeps the set true: once closed, the number may be given
    // to a new connection, which accept_loop() can insert only after this entry is gone.
    const std::lock_guard<std::mutex> lock(mutex);
    open_connections.erase(connection);
    ::close(connection);
}
