// The HTTP client: one GET through libcurl's handles, its waits bounded and
// its stop token consulted while nothing arrives.
#include "services/http.h"

#include "base/error.h"
#include "services/address_scrubber.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <optional>

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

void initialise_curl()
{
    // curl_global_init is not thread-safe on every libcurl we meet; a
    // function-local static runs it exactly once, whichever thread is first.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK)
        throw Error(QStringLiteral("cannot initialise libcurl: %1").arg(QString::fromUtf8(curl_easy_strerror(result))));
}

struct EasyCleanup
{
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};

struct MultiCleanup
{
    void operator()(CURLM *handle) const { curl_multi_cleanup(handle); }
};

// Ends a handler's part in the transfer: any value other than the length
// handed over makes libcurl abort with CURLE_WRITE_ERROR.
constexpr std::size_t ABORT = CURL_WRITEFUNC_ERROR;

// How long a request that can be stopped waits at most between two looks at
// its stop token while the server sends nothing.
constexpr std::chrono::milliseconds STOP_CHECK_INTERVAL{200};

} // namespace

struct Request::State
{
    QByteArray url;
    WaitLimits limits;
    std::unique_ptr<CURL, EasyCleanup> easy;
    std::unique_ptr<CURLM, MultiCleanup> multi;
    char error_buffer[CURL_ERROR_SIZE] = {};

    const HeadHandler *on_head = nullptr;
    const BodyHandler *on_body = nullptr;
    std::stop_token stop;
    ResponseHeadReader head_reader;
    bool head_delivered = false;
    bool stopped = false;
    std::exception_ptr failure;
    Clock::time_point last_activity;
    // Every address this request has touched: none of them may show up in
    // an error text.
    AddressScrubber scrubber;

    /// How the transfer's loop ended: with libcurl's result (none when it
    /// gave no result), or with a time-out of ours, which says so.
    struct Finish
    {
        std::optional<CURLcode> result;
        QString timed_out;
    };
    /// The next wait for the server, or the time-out text once the waits
    /// allowed are over.
    struct Wait
    {
        std::chrono::milliseconds length{0};
        QString timed_out;
    };

    /// Makes ready for a new run, with its handlers and its stop token.
    void begin(const HeadHandler &head_handler, const BodyHandler &body_handler, std::stop_token stop_token);
    /// Runs the transfer until libcurl ends it or a time-out does.
    Finish perform();
    /// One turn of libcurl's work; true once the transfer has ended, with
    /// libcurl's result in `result` when it gave one.
    bool turn(std::optional<CURLcode> &result);
    /// How long the transfer may now wait for the server, which began at
    /// `start`.
    Wait next_wait(Clock::time_point start) const;
    /// What the run gives its caller: an Ending, or the failure thrown.
    Ending conclude(const Finish &finish);

    ResponseHead &head() { return head_reader.head(); }
    QString describe(CURLcode code) const;
    bool deliver_head();
    std::size_t header_line(const char *data, std::size_t length);
    std::size_t body_data(const char *data, std::size_t length);
    /// Notes a stop requested on the token; true once the transfer is to
    /// end, stopped or failed.
    bool must_abort();
};

QString Request::State::describe(CURLcode code) const
{
    // The error buffer has the details (which certificate problem, which
    // system error); the generic text stands in when libcurl left none.
    QString text = QString::fromUtf8(error_buffer).trimmed();
    if (text.isEmpty())
        text = QString::fromUtf8(curl_easy_strerror(code));
    return scrubber.scrub(text);
}

bool Request::State::deliver_head()
{
    head_delivered = true;
    ResponseHead &head = this->head();
    if (!head.succeeded()) {
        failure = std::make_exception_ptr(Error(
            scrubber.scrub(QStringLiteral("HTTP Error %1: %2").arg(head.status).arg(QString::fromUtf8(head.reason)))));
        return false;
    }
    // The length the transfer goes by, not the header as written: a chunked
    // body makes libcurl ignore any Content-Length beside it.
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
        length = -1;
    head.content_length = std::int64_t(length);
    try {
        if (!(*on_head)(head)) {
            stopped = true;
            return false;
        }
    } catch (...) {
        failure = std::current_exception();
        return false;
    }
    last_activity = Clock::now();
    return true;
}

std::size_t Request::State::header_line(const char *data, std::size_t length)
{
    last_activity = Clock::now();
    if (head_delivered)
        return length; // trailers after a chunked body
    switch (head_reader.take(QByteArray(data, qsizetype(length)))) {
    case ResponseHeadReader::Line::Location:
        scrubber.add(head_reader.location());
        break;
    case ResponseHeadReader::Line::End:
        return deliver_head() ? length : ABORT;
    case ResponseHeadReader::Line::Part:
        break;
    }
    return length;
}

std::size_t Request::State::body_data(const char *data, std::size_t length)
{
    last_activity = Clock::now();
    if (!head_delivered && !deliver_head())
        return ABORT;
    // Each piece, however small: a server that trickles may take minutes
    // to fill a block of the handler's.
    if (must_abort())
        return ABORT;
    try {
        if (!(*on_body)(data, length)) {
            stopped = true;
            return ABORT;
        }
    } catch (...) {
        failure = std::current_exception();
        return ABORT;
    }
    last_activity = Clock::now();
    return length;
}

bool Request::State::must_abort()
{
    if (!stop.stop_possible())
        return false;
    if (stop.stop_requested())
        stopped = true;
    return stopped || failure;
}

void Request::State::begin(const HeadHandler &head_handler, const BodyHandler &body_handler, std::stop_token stop_token)
{
    on_head = &head_handler;
    on_body = &body_handler;
    stop = std::move(stop_token);
    head_reader = ResponseHeadReader();
    head_delivered = false;
    stopped = false;
    failure = nullptr;
    error_buffer[0] = '\0';
}

Request::State::Finish Request::State::perform()
{
    CURLM *multi_handle = multi.get();
    CURL *easy_handle = easy.get();
    if (const CURLcode progress = curl_easy_setopt(easy_handle, CURLOPT_NOPROGRESS, stop.stop_possible() ? 0L : 1L);
        progress != CURLE_OK)
        throw Error(QString::fromUtf8(curl_easy_strerror(progress)));
    if (const CURLMcode added = curl_multi_add_handle(multi_handle, easy_handle); added != CURLM_OK)
        throw Error(QString::fromUtf8(curl_multi_strerror(added)));
    struct Detach
    {
        CURLM *multi;
        CURL *easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi_handle, easy_handle};

    // The multi interface lets us wait exactly as long as the time-outs
    // allow; the easy interface only looks at the clock about once a second.
    const Clock::time_point start = Clock::now();
    last_activity = start;
    Finish finish;
    while (!turn(finish.result)) {
        const Wait wait = next_wait(start);
        if (!wait.timed_out.isEmpty()) {
            finish.timed_out = wait.timed_out;
            break;
        }
        if (const CURLMcode polled =
                curl_multi_poll(multi_handle, nullptr, 0, int(std::max<std::int64_t>(wait.length.count(), 1)), nullptr);
            polled != CURLM_OK)
            throw Error(QString::fromUtf8(curl_multi_strerror(polled)));
    }
    return finish;
}

bool Request::State::turn(std::optional<CURLcode> &result)
{
    int running = 0;
    if (const CURLMcode performed = curl_multi_perform(multi.get(), &running); performed != CURLM_OK)
        throw Error(QString::fromUtf8(curl_multi_strerror(performed)));
    int left = 0;
    while (const CURLMsg *message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE)
            result = message->data.result;
    }
    return result || running == 0;
}

Request::State::Wait Request::State::next_wait(Clock::time_point start) const
{
    using std::chrono::milliseconds;
    const Clock::time_point now = Clock::now();
    Wait wait{limits.idle - std::chrono::duration_cast<milliseconds>(now - last_activity), QString()};
    if (wait.length <= milliseconds(0)) {
        wait.timed_out = QStringLiteral("Timeout was reached: nothing received for %1 ms").arg(limits.idle.count());
        return wait;
    }
    if (limits.total > milliseconds(0)) {
        const milliseconds total_left = limits.total - std::chrono::duration_cast<milliseconds>(now - start);
        if (total_left <= milliseconds(0)) {
            wait.timed_out =
                QStringLiteral("Timeout was reached: no complete answer within %1 ms").arg(limits.total.count());
            return wait;
        }
        wait.length = std::min(wait.length, total_left);
    }
    // The stop check runs inside curl_multi_perform; a server that sends
    // nothing must not keep it from running.
    if (stop.stop_possible())
        wait.length = std::min(wait.length, STOP_CHECK_INTERVAL);
    return wait;
}

Ending Request::State::conclude(const Finish &finish)
{
    if (failure)
        std::rethrow_exception(failure);
    if (stopped)
        return Ending::Stopped;
    if (!finish.timed_out.isEmpty())
        throw Error(finish.timed_out);
    const CURLcode code = finish.result.value_or(CURLE_OK);
    if (code == CURLE_OK) {
        // A response without any head line cannot reach here over HTTP/1.1,
        // but a body must never pass without its status being looked at.
        if (!head_delivered && !deliver_head()) {
            if (failure)
                std::rethrow_exception(failure);
            return Ending::Stopped;
        }
        return Ending::Complete;
    }
    if (code == CURLE_PARTIAL_FILE && head_delivered && head().content_length >= 0)
        return Ending::Truncated;
    if (!head_delivered && head().succeeded()) {
        // The server answered with success, but libcurl refused the rest of
        // its head: the handler still learns that an answer came.
        head().refused = true;
        head_delivered = true;
        (*on_head)(head());
    }
    if (const char *effective = nullptr;
        curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        scrubber.add(QByteArray(effective));
    throw Error(describe(code));
}

Request::Request(const QString &url, WaitLimits limits)
    : state(std::make_unique<State>())
{
    initialise_curl();
    State &s = *state;
    s.url = url.toUtf8();
    s.limits = limits;
    s.scrubber.add(s.url);
    s.easy.reset(curl_easy_init());
    s.multi.reset(curl_multi_init());
    if (!s.easy || !s.multi)
        throw Error("cannot create a libcurl handle");

    CURL *easy = s.easy.get();
    const auto set = [&](CURLcode result) {
        if (result != CURLE_OK)
            throw Error(s.scrubber.scrub(QString::fromUtf8(curl_easy_strerror(result))));
    };
    set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, s.error_buffer));
    set(curl_easy_setopt(easy, CURLOPT_URL, s.url.constData()));
    set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L));
    set(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
    // HTTP/1.1 keeps the reason phrase that error texts quote.
    set(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1)));
    set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    const curl_write_callback header_trampoline = [](char *data, std::size_t size, std::size_t count, void *user) {
        return static_cast<State *>(user)->header_line(data, size * count);
    };
    const curl_write_callback body_trampoline = [](char *data, std::size_t size, std::size_t count, void *user) {
        return static_cast<State *>(user)->body_data(data, size * count);
    };
    set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, header_trampoline));
    set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &s));
    set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, body_trampoline));
    set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &s));
    // libcurl calls this on every turn of the transfer, also while nothing
    // arrives; a non-zero answer aborts the transfer.
    const curl_xferinfo_callback progress_trampoline = [](void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<State *>(user)->must_abort() ? 1 : 0;
    };
    set(curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progress_trampoline));
    set(curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &s));
}

Request::~Request() = default;

Ending Request::run(const HeadHandler &on_head, const BodyHandler &on_body, std::stop_token stop)
{
    State &s = *state;
    s.begin(on_head, on_body, std::move(stop));
    return s.conclude(s.perform());
}

} // namespace http
