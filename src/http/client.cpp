/*
 * Runs HTTP requests as coroutines by driving libcurl's multi interface from Asio event loops. A
 * request is posted to the I/O thread of one of the client's lanes, where it becomes a Transfer
 * and joins that lane's multi handle. libcurl then says which sockets and which timeout it wants
 * watched; their events are fed back to it, and after each one the finished transfers are
 * collected. Completion is posted to the caller's executor. A lane's sockets and transfers are
 * plain maps without locks, so work on them has to be posted to that lane's thread.
 */
#include "http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "http/texts.hpp"
#include "shared/log.hpp"

namespace orvane::http {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "app::http::client";

using Result = std::expected<Response, std::string>;

// Streamed bodies of 1 MiB or more get a 1 MiB upload buffer; smaller ones keep libcurl's default.
constexpr std::uint64_t kLargeBody = 1 << 20;
constexpr long kLargeBodyBuffer = 1 << 20;

// The I/O threads that serve the clients' multi handles, each handle on one of them. Never
// destroyed: the process-wide clients live until the process ends.
struct Driver {
    asio::io_context io;
    // Keeps io.run() from returning while there is nothing to do. It is declared before the thread
    // so that the guard exists when the loop starts.
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    std::thread thread{[this] { io.run(); }};
};

// Also the upper limit for the upload client's lanes: with more lanes than drivers, some would
// share a thread.
constexpr std::size_t kDrivers = 4;

// The next thread in turn for a new multi handle.
asio::io_context& next_driver() {
    // The static's initializer runs once even when several threads arrive together, so
    // curl_global_init is called a single time and before these I/O threads start.
    static std::array<Driver*, kDrivers>* all = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        auto* made = new std::array<Driver*, kDrivers>;
        for (auto& d : *made) {
            d = new Driver;
            // Detached because nothing joins it: destroying a std::thread that is still joinable
            // would end the process.
            d->thread.detach();
        }
        return made;
    }();
    // Handles are dealt out in turn, so the fifth one shares a thread with the first. Only the
    // count matters, hence the relaxed order.
    static std::atomic<std::size_t> next{0};
    return (*all)[next.fetch_add(1, std::memory_order_relaxed) % kDrivers]->io;
}

// Folds only A to Z, so the result does not depend on the locale, as header names require.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Line ends are cut from the back only, which lets a raw header line be passed in with its CRLF
// still on it.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// libcurl's detail line, with the address's query (a presigned signature, a token) taken out.
std::string scrubbed_detail(const char* errbuf, std::string_view url) {
    std::string detail = errbuf ? errbuf : "";
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    auto q = url.find('?');
    if (q != std::string_view::npos) {
        std::string_view query = url.substr(q);
        // Removes each occurrence, since the detail may quote the address more than once. Each
        // pass shortens the text by at least the "?", so the loop ends.
        for (auto at = detail.find(query); at != std::string::npos; at = detail.find(query))
            detail.erase(at, query.size());
    }
    return detail;
}

// "error sending request for url (address): ", the address without its query (a presigned
// signature or a token never reaches a text).
std::string send_failure_head(std::string_view url) {
    return fmt::format("error sending request for url ({}): ", without_query(url));
}

// Every libcurl failure becomes a text in the phrases the shared classifiers look for: before
// the answer head it is a send failure, after it a failure to read the body.
std::string compose_failure(CURLcode code, const char* errbuf, std::string_view url,
                            bool head_received) {
    std::string cause = curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT) cause = "operation timed out";
    if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY)
        cause = "dns error: " + cause;
    std::string detail = scrubbed_detail(errbuf, url);
    std::string out = head_received ? std::string("error decoding response body: ")
                                    : send_failure_head(url);
    out += cause;
    if (!detail.empty() && detail != cause)
        fmt::format_to(std::back_inserter(out), " ({})", detail);
    return out;
}

}  // namespace

// The first match wins when a name is repeated. The view points into this response's headers, so
// it is valid only while they are unchanged.
std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (ascii_iequal(k, name)) return std::string_view(v);
    return std::nullopt;
}

// One request from start to completion. libcurl holds raw pointers to this object, its error
// buffer and its header list, so it lives on the heap at a fixed address and must outlast the easy
// handle.
struct Transfer {
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    Request request;
    std::size_t body_offset = 0;
    // The body reader's own message, kept here because libcurl can report only that a callback
    // aborted.
    std::optional<std::string> reader_error;
    Response response;
    // Decides how a later failure is delivered: before the head it is an error, after it a
    // Response that carries body_error.
    bool head_received = false;
    bool in_final_head = false;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::function<void(Result)> complete;

    ~Transfer() {
        // The easy handle goes first, because it refers to the header list until it is cleaned up.
        if (easy) curl_easy_cleanup(easy);
        if (header_list) curl_slist_free_all(header_list);
    }
};

// One lane: a multi handle with its sockets, timer and transfers, all served by one I/O thread.
// Asio callbacks hold a weak pointer to it, so a wait still pending does not keep the lane alive
// and does nothing once it is gone.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
    struct Socket {
        explicit Socket(asio::io_context& io, curl_socket_t fd, std::uint64_t generation)
            : desc(io, fd), generation(generation) {}
        asio::posix::stream_descriptor desc;
        // Tells apart two sockets that had the same descriptor number, since the system reuses a
        // number soon after it is closed.
        std::uint64_t generation;
        // The directions libcurl currently wants watched, as CURL_POLL_ bits.
        int what = 0;
        // True while a wait or a posted event for this direction is outstanding, so there is at
        // most one of each.
        bool read_armed = false;
        bool write_armed = false;
    };

    explicit Impl(asio::io_context& on) : io(on) {}

    asio::io_context& io;  // the thread this handle lives on
    ClientSettings settings;
    CURLM* multi = nullptr;
    asio::steady_timer timer{io};
    std::unordered_map<curl_socket_t, std::unique_ptr<Socket>> sockets;
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> transfers;
    std::uint64_t next_generation = 1;
    // Atomic because connections_opened reads it from other threads.
    std::atomic<std::uint64_t> opened{0};

    ~Impl() {
        // Runs on the I/O thread (see ~HttpClient) or at a failed build.
        for (auto& [easy, t] : transfers) curl_multi_remove_handle(multi, easy);
        // This frees the easy handles, which must have left the multi handle first.
        transfers.clear();
        // Asio gives the descriptors up without closing them. libcurl still owns them and closes
        // them in curl_multi_cleanup, through on_close_socket.
        for (auto& [fd, s] : sockets) s->desc.release();
        sockets.clear();
        if (multi) curl_multi_cleanup(multi);
    }

    // --- libcurl callbacks (all on the I/O thread) ---

    static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
        auto* self = static_cast<Impl*>(userp);
        // libcurl has stopped watching this descriptor but may keep the connection for reuse, so
        // it is forgotten here and not closed.
        if (what == CURL_POLL_REMOVE) {
            self->forget_socket(fd);
            return 0;
        }
        auto it = self->sockets.find(fd);
        if (it == self->sockets.end()) {
            auto sock = std::make_unique<Socket>(self->io, fd, self->next_generation++);
            it = self->sockets.emplace(fd, std::move(sock)).first;
        }
        // The new value replaces the old one: a socket that goes from reading to writing loses its
        // read interest, and on_ready ignores a read wait still outstanding.
        it->second->what = what;
        self->arm(fd);
        return 0;
    }

    // libcurl keeps a single timeout per multi handle, so each call replaces the one before; a
    // negative value means none is wanted.
    static int on_timer(CURLM*, long timeout_ms, void* userp) {
        auto* self = static_cast<Impl*>(userp);
        if (timeout_ms < 0) {
            self->timer.cancel();
            return 0;
        }
        std::weak_ptr<Impl> weak = self->weak_from_this();
        if (timeout_ms == 0) {
            // "As soon as possible" comes with nearly every request: a post, not a timer, since
            // arming the timer is a system call each time.
            self->timer.cancel();
            // Posting also keeps curl_multi_socket_action out of this callback, where libcurl
            // would refuse the recursive call.
            asio::post(self->io, [weak] {
                if (auto me = weak.lock()) me->action(CURL_SOCKET_TIMEOUT, 0);
            });
            return 0;
        }
        // Setting a new expiry cancels the wait already pending; its handler then sees an error
        // code and returns.
        self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
        self->timer.async_wait([weak](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto me = weak.lock()) me->action(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    static curl_socket_t on_open_socket(void* userp, curlsocktype, curl_sockaddr* addr) {
        auto* self = static_cast<Impl*>(userp);
        // SOCK_CLOEXEC keeps the connection from being inherited by programs this process starts.
        curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
        if (fd != CURL_SOCKET_BAD) self->opened.fetch_add(1, std::memory_order_relaxed);
        return fd;
    }

    static int on_close_socket(void* userp, curl_socket_t fd) {
        // Asio must let go of the descriptor before it is closed; afterwards the same number may
        // belong to another file.
        static_cast<Impl*>(userp)->forget_socket(fd);
        return ::close(fd);
    }

    static size_t on_header(char* data, size_t size, size_t n, void* userp) {
        auto* t = static_cast<Transfer*>(userp);
        // libcurl passes one header line per call, not null-terminated. Returning anything other
        // than size * n would abort the transfer.
        std::string_view line(data, size * n);
        if (line.starts_with("HTTP/")) {
            // A new status line: an interim (1xx) or redirect head is replaced by the next one.
            t->response.headers.clear();
            t->response.body.clear();
            t->head_received = false;
            // "HTTP/1.1 404 Not Found" gives 404: digits are read from the first space until
            // something else appears. With no space the status stays 0 and the head does not count
            // as final.
            auto sp = line.find(' ');
            int status = 0;
            if (sp != std::string_view::npos)
                for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                    status = status * 10 + (line[i] - '0');
            t->response.status = status;
            t->in_final_head = status >= 200;
            return size * n;
        }
        std::string_view trimmed = trim_ows(line);
        if (trimmed.empty()) {
            // The empty line ends a head, but the one after an interim 100 must not count, or a
            // later failure would pass for a broken body. A redirect's head does count until the
            // next status line resets it.
            if (t->in_final_head) t->head_received = true;
            return size * n;
        }
        auto colon = trimmed.find(':');
        if (colon != std::string_view::npos)
            t->response.headers.emplace_back(std::string(trim_ows(trimmed.substr(0, colon))),
                                             std::string(trim_ows(trimmed.substr(colon + 1))));
        return size * n;
    }

    static size_t on_write(char* data, size_t size, size_t n, void* userp) {
        auto* t = static_cast<Transfer*>(userp);
        t->response.body.append(data, size * n);
        return size * n;
    }

    // Supplies the request body, from the reader if there is one and otherwise from the string. A
    // return of 0 tells libcurl that the body has ended.
    static size_t on_read(char* buf, size_t size, size_t n, void* userp) {
        auto* t = static_cast<Transfer*>(userp);
        size_t room = size * n;
        if (t->request.body_reader) {
            auto got = t->request.body_reader(buf, room);
            if (!got) {
                t->reader_error = std::move(got.error());
                return CURL_READFUNC_ABORT;
            }
            // libcurl takes a count above the room it offered as an error, so the reader's number
            // is capped.
            return std::min(*got, room);
        }
        const std::string& body = *t->request.body;
        // The offset carries over between calls: a 100-byte body with room for 64 goes out as 64,
        // then 36, then 0.
        size_t len = std::min(room, body.size() - t->body_offset);
        std::memcpy(buf, body.data() + t->body_offset, len);
        t->body_offset += len;
        return len;
    }

    // libcurl rewinds the body when it has to send it again, for instance after a redirect or when
    // a reused connection turns out to be dead. A string body only needs its offset moved, to any
    // position up to its end; a streamed body cannot go back, so a resend that needs it fails.
    static int on_seek(void* userp, curl_off_t offset, int origin) {
        auto* t = static_cast<Transfer*>(userp);
        if (origin != SEEK_SET || !t->request.body || offset < 0 ||
            static_cast<size_t>(offset) > t->request.body->size())
            return CURL_SEEKFUNC_CANTSEEK;
        t->body_offset = static_cast<size_t>(offset);
        return CURL_SEEKFUNC_OK;
    }

    // --- socket readiness, with level-triggered behaviour on top of Asio's edge-triggered
    // reactor: before waiting, a socket that is already ready is served at once. ---

    static bool ready_now(curl_socket_t fd, short events) {
        // The zero timeout makes this a check and not a wait. Errors and hang-ups count as ready,
        // so that libcurl gets to read the failure from the socket.
        pollfd p{fd, events, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
    }

    void forget_socket(curl_socket_t fd) {
        auto it = sockets.find(fd);
        if (it == sockets.end()) return;
        // Releasing cancels the outstanding waits and leaves the descriptor open. A second call
        // for the same number finds nothing, which matters because both the removal and the close
        // of a socket come here.
        it->second->desc.release();
        sockets.erase(it);
    }

    // Starts a wait for each direction libcurl wants that has none yet. An event goes from here to
    // on_ready, then action, and back here for the next one, so a socket stays watched as long as
    // libcurl's interest lasts.
    void arm(curl_socket_t fd) {
        auto it = sockets.find(fd);
        if (it == sockets.end()) return;
        Socket& s = *it->second;
        std::weak_ptr<Impl> weak = weak_from_this();
        const std::uint64_t gen = s.generation;
        if ((s.what & CURL_POLL_IN) && !s.read_armed) {
            s.read_armed = true;
            auto done = [weak, fd, gen](const boost::system::error_code& ec) {
                if (auto me = weak.lock()) me->on_ready(fd, gen, CURL_CSELECT_IN, ec);
            };
            // An edge-triggered reactor reports a change, not a state, so data that is already
            // there might never wake a new wait. The event is posted, not called, because this may
            // run inside a libcurl callback.
            if (ready_now(fd, POLLIN))
                asio::post(io, [done] { done({}); });
            else
                s.desc.async_wait(asio::posix::stream_descriptor::wait_read, done);
        }
        if ((s.what & CURL_POLL_OUT) && !s.write_armed) {
            s.write_armed = true;
            auto done = [weak, fd, gen](const boost::system::error_code& ec) {
                if (auto me = weak.lock()) me->on_ready(fd, gen, CURL_CSELECT_OUT, ec);
            };
            if (ready_now(fd, POLLOUT))
                asio::post(io, [done] { done({}); });
            else
                s.desc.async_wait(asio::posix::stream_descriptor::wait_write, done);
        }
    }

    void on_ready(curl_socket_t fd, std::uint64_t gen, int direction,
                  const boost::system::error_code& ec) {
        auto it = sockets.find(fd);
        // The event may belong to a socket closed since; if its number was reused, the generation
        // differs and the new socket is left alone.
        if (it == sockets.end() || it->second->generation != gen) return;
        Socket& s = *it->second;
        // The wait is over whatever its outcome, so the flag is cleared before the early returns
        // below; otherwise arm would not wait in this direction again.
        if (direction == CURL_CSELECT_IN)
            s.read_armed = false;
        else
            s.write_armed = false;
        if (ec == asio::error::operation_aborted) return;
        int wanted = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
        // libcurl may have changed its interest while the wait was pending.
        if (!(s.what & wanted)) return;
        action(fd, ec ? CURL_CSELECT_ERR : direction);
        // Looks the socket up again by number, since action may have closed it and left `s`
        // dangling.
        arm(fd);
    }

    // The one way events reach libcurl, for sockets and timeouts alike. Transfers may end during
    // any such call, so the finished ones are collected straight after.
    void action(curl_socket_t fd, int mask) {
        int running = 0;
        curl_multi_socket_action(multi, fd, mask, &running);
        collect_done();
    }

    void collect_done() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            // Both values are copied out first: the message is no longer valid once finish removes
            // the handle.
            CURL* easy = msg->easy_handle;
            CURLcode code = msg->data.result;
            finish(easy, code);
        }
    }

    // libcurl's cache limit counts the connections in use too: with more transfers running than
    // the idle limit, each one that ended would close its connection, and the next request open
    // a new one. The limit is kept at the running transfers plus the idle connections to keep.
    void fit_connection_cache() {
        if (!settings.max_idle_connections) return;
        // With 30 transfers running and 50 idle connections to keep, the limit is 80. It must be
        // set again whenever the number of transfers changes.
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS,
                          static_cast<long>(transfers.size()) + *settings.max_idle_connections);
    }

    // Turns libcurl's verdict into the caller's result. An HTTP error status is still CURLE_OK and
    // arrives as a normal Response, so the caller has to check the status.
    void finish(CURL* easy, CURLcode code) {
        auto it = transfers.find(easy);
        if (it == transfers.end()) return;
        std::unique_ptr<Transfer> t = std::move(it->second);
        transfers.erase(it);
        // The handle must leave the multi before the Transfer's destructor cleans it up.
        curl_multi_remove_handle(multi, easy);
        fit_connection_cache();
        Result result;
        if (code == CURLE_OK) {
            result = std::move(t->response);
        } else if (t->reader_error) {
            result = std::unexpected(send_failure_head(t->request.url) + *t->reader_error);
        } else if (t->head_received) {
            t->response.body_error = compose_failure(code, t->errbuf, t->request.url, true);
            result = std::move(t->response);
        } else {
            result = std::unexpected(compose_failure(code, t->errbuf, t->request.url, false));
        }
        // The callback is moved out so that the Transfer, with its handle and request, is freed
        // before the result is handed over.
        auto complete = std::move(t->complete);
        t.reset();
        complete(std::move(result));
    }

    void cancel(CURL* easy) {
        auto it = transfers.find(easy);
        // A transfer that has already finished is no longer in the map, so a late cancellation
        // does nothing and the caller is completed once.
        if (it == transfers.end()) return;
        std::unique_ptr<Transfer> t = std::move(it->second);
        transfers.erase(it);
        curl_multi_remove_handle(multi, easy);
        fit_connection_cache();
        auto complete = std::move(t->complete);
        t.reset();
        complete(std::unexpected(std::string("error sending request: operation cancelled")));
    }

    // Sets up the easy handle; an error text when libcurl refuses an option.
    std::expected<void, std::string> prepare(Transfer& t) {
        t.easy = curl_easy_init();
        if (!t.easy)
            return std::unexpected(std::string("error sending request: curl_easy_init failed"));
        CURL* e = t.easy;
        const Request& r = t.request;
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        // libcurl copies this string, unlike the error buffer and the header list, which it only
        // points to.
        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);  // the trace would show the token and queries
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // Redirects are followed up to ten times and only to http or https, so an answer cannot
        // lead to a file or another scheme.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        // The request's own limit wins over the client's. It covers the whole transfer, connecting
        // and reading the body included.
        auto total = r.total_timeout.value_or(settings.total_timeout);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
        if (settings.connect_timeout)
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(settings.connect_timeout->count()));
        if (settings.idle_timeout)
            curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                             static_cast<long>(settings.idle_timeout->count()));
        curl_easy_setopt(e, CURLOPT_TCP_NODELAY, settings.tcp_nodelay ? 1L : 0L);
        if (settings.tcp_keepalive) {
            curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
            curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE,
                             static_cast<long>(settings.tcp_keepalive->count()));
            curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL,
                             static_cast<long>(settings.tcp_keepalive->count()));
        }
        // These two get the lane and not the Transfer as their data, because a pooled connection
        // may be closed long after the request that opened it has ended.
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close_socket);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_write);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

        bool has_content_type = false;
        for (const auto& [k, v] : r.headers) {
            if (ascii_iequal(k, "Content-Type")) has_content_type = true;
            // libcurl reads "Name:" as an order to drop the header; "Name;" is its form for
            // sending one with an empty value.
            std::string line = v.empty() ? k + ";" : k + ": " + v;
            t.header_list = curl_slist_append(t.header_list, line.c_str());
        }
        const bool has_body = r.body.has_value() || static_cast<bool>(r.body_reader);
        // A GET that carries a body goes to the last branch, where CUSTOMREQUEST puts its verb
        // back.
        if (r.method == "GET" && !has_body) {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (r.method == "HEAD") {
            // Tells libcurl that no answer body follows; with just the verb changed it would wait
            // for the bytes Content-Length announces.
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            // Any method with a body goes through libcurl's POST machinery (sized, streamed);
            // its implicit form content type is taken away.
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            // This becomes the announced length, so a body reader has to deliver exactly body_size
            // bytes.
            curl_off_t size = r.body_reader ? static_cast<curl_off_t>(r.body_size)
                                            : static_cast<curl_off_t>(r.body ? r.body->size() : 0);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
            // A streamed file body moves in large reads: each read is one turn through the
            // readiness loop.
            if (r.body_reader && r.body_size >= kLargeBody)
                curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kLargeBodyBuffer);
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &Impl::on_read);
            curl_easy_setopt(e, CURLOPT_READDATA, &t);
            curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Impl::on_seek);
            curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
            // on_read dereferences the body when there is no reader, so a request without one gets
            // an empty string.
            if (!t.request.body && !t.request.body_reader) t.request.body = std::string();
            if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
            // Here the bare "Name:" form is wanted, as it takes away the type libcurl adds to a
            // POST.
            if (!has_content_type)
                t.header_list = curl_slist_append(t.header_list, "Content-Type:");
        }
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
        return {};
    }

    // Runs on the lane's thread. Once a transfer has been accepted, it is completed through finish
    // or cancel.
    void start(std::unique_ptr<Transfer> t) {
        if (auto ok = prepare(*t); !ok) {
            auto complete = std::move(t->complete);
            t.reset();
            complete(std::unexpected(ok.error()));
            return;
        }
        CURL* easy = t->easy;
        // Stored before it is added, so that the connection limit already counts it when libcurl
        // takes it on.
        transfers.emplace(easy, std::move(t));
        fit_connection_cache();
        if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
            // The multi refused the handle, so there is nothing to remove from it; erasing the
            // entry cleans up the easy handle.
            auto it = transfers.find(easy);
            auto complete = std::move(it->second->complete);
            transfers.erase(it);
            fit_connection_cache();
            complete(
                std::unexpected(fmt::format("error sending request: {}", curl_multi_strerror(mc))));
        }
        // libcurl asks for its first timeout through on_timer; nothing more to do here.
    }
};

HttpClient::HttpClient(std::vector<std::shared_ptr<Impl>> lanes) : lanes_(std::move(lanes)) {}

HttpClient::~HttpClient() {
    // A multi handle is only touched on its own I/O thread.
    for (auto& lane : lanes_) {
        // Taken before the capture below empties `lane`.
        asio::io_context& io = lane->io;
        asio::post(io, [impl = std::move(lane)]() mutable { impl.reset(); });
    }
}

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(
    ClientSettings settings) {
    std::vector<std::shared_ptr<Impl>> lanes;
    // At least one lane is made even if 0 is asked for; send and settings rely on the list not
    // being empty. If a later lane fails, those already built are released with the vector.
    for (unsigned i = 0; i < std::max(1u, settings.lanes); ++i) {
        auto impl = std::make_shared<Impl>(next_driver());
        impl->settings = settings;
        impl->multi = curl_multi_init();
        if (!impl->multi) return std::unexpected(std::string("curl_multi_init failed"));
        curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
        // A plain pointer is enough, because the lane owns the multi handle and cleans it up in
        // its own destructor.
        curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl.get());
        curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
        curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, impl.get());
        if (impl->settings.max_idle_connections)
            curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS,
                              *impl->settings.max_idle_connections);
        lanes.push_back(std::move(impl));
    }
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(lanes)));
}

const ClientSettings& HttpClient::settings() const {
    // Each lane holds the same copy, so the first one answers for the client.
    return lanes_.front()->settings;
}

// Adds up the lanes one by one, so connections opened meanwhile may or may not be included.
std::uint64_t HttpClient::connections_opened() const {
    std::uint64_t n = 0;
    for (const auto& lane : lanes_) n += lane->opened.load(std::memory_order_relaxed);
    return n;
}

rt::Task<std::expected<Response, std::string>> HttpClient::send(Request request) {
    // Requests take the lanes in turn. Each lane has its own connection pool, so one request
    // cannot reuse a connection opened by the request before it on another lane.
    std::shared_ptr<Impl> impl =
        lanes_[next_lane_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()];
    auto initiation = [impl, request = std::move(request)](auto handler) mutable {
        using Handler = decltype(handler);
        // The slot and the executor belong to the handler, so they are read before it is moved
        // away.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, impl->io.get_executor());
        // std::function needs a copyable callable and the handler may be move-only, so it is held
        // through a shared pointer.
        auto shared_handler = std::make_shared<Handler>(std::move(handler));
        auto t = std::make_unique<Transfer>();
        t->request = std::move(request);
        // Used only to recognize the transfer on cancellation and not dereferenced, as it may be
        // gone by then.
        Transfer* raw = t.get();
        t->complete = [ex, shared_handler, slot](Result r) mutable {
            // The caller resumes on its own executor, so its code does not run inside the lane's
            // event handling and hold up other transfers.
            asio::post(ex, [shared_handler, slot, r = std::move(r)]() mutable {
                // The cancellation handler is removed before the caller goes on, since the slot
                // may be used for its next operation.
                if (slot.is_connected()) slot.clear();
                (*shared_handler)(std::move(r));
            });
        };
        if (slot.is_connected()) {
            std::weak_ptr<Impl> weak = impl;
            slot.assign([weak, raw, &io = impl->io](asio::cancellation_type) {
                // A cancellation may be raised on another thread, so the search through the
                // transfers is posted to the lane's own.
                asio::post(io, [weak, raw] {
                    auto me = weak.lock();
                    if (!me) return;
                    // The transfer may have finished meanwhile; look it up by its own pointer.
                    for (auto& [easy, tr] : me->transfers)
                        if (tr.get() == raw) {
                            me->cancel(easy);
                            return;
                        }
                });
            });
        }
        asio::post(impl->io, [impl, t = std::move(t)]() mutable { impl->start(std::move(t)); });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        std::move(initiation), asio::use_awaitable);
}

LazyClient::LazyClient(ClientSettings settings, std::string init_line, std::string failure)
    : settings_(std::move(settings)),
      init_line_(std::move(init_line)),
      failure_(std::move(failure)) {}

HttpClient& LazyClient::get() {
    // Held during the build too, so callers arriving together wait for one client. If the build
    // throws, client_ stays empty and the next call tries again.
    std::lock_guard lock(mutex_);
    if (client_) return *client_;
    log::info(kLogTarget, init_line_);
    auto built = HttpClient::create(settings_);
    if (!built) throw std::runtime_error(fmt::format("{}: {}", failure_, built.error()));
    client_ = *built;
    return *client_;
}

// The client for ordinary API calls: 30 s for a whole request, of which 10 s to connect. It is
// built at the first call, which throws if that fails.
HttpClient& api_client() {
    // Never destroyed: the client lives until the process ends.
    static LazyClient* lazy = [] {
        ClientSettings settings;
        settings.name = "API";
        settings.total_timeout = std::chrono::seconds(30);
        settings.connect_timeout = std::chrono::seconds(10);
        settings.max_idle_connections = 50;
        settings.idle_timeout = std::chrono::seconds(90);
        settings.tcp_keepalive = std::chrono::seconds(15);
        return new LazyClient(std::move(settings),
                              "[http::client] Inicializando API client singleton (pool_max=50)",
                              "Falha ao criar API client");
    }();
    return lazy->get();
}

// The client for file transfers, with an hour per request. The idle limit of 100 applies to each
// lane, since each has its own pool.
HttpClient& upload_client() {
    static LazyClient* lazy = [] {
        ClientSettings settings;
        settings.name = "Upload";
        settings.total_timeout = std::chrono::seconds(3600);
        settings.connect_timeout = std::chrono::seconds(30);
        settings.max_idle_connections = 100;
        settings.idle_timeout = std::chrono::seconds(120);
        settings.tcp_keepalive = std::chrono::seconds(60);
        // Half the processor threads, between 1 and 4: 6 give 3 lanes, 16 give 4. An unknown count
        // is reported as 0 and gives 1.
        settings.lanes = std::clamp(std::thread::hardware_concurrency() / 2, 1u,
                                    static_cast<unsigned>(kDrivers));
        return new LazyClient(
            std::move(settings),
            "[http::client] Inicializando Upload client singleton (pool_idle=100, keep-alive 60s)",
            "Falha ao criar Upload client");
    }();
    return lazy->get();
}

// A new client with an empty connection pool at each call, so no earlier connection is reused. It
// still runs on the shared I/O threads, and a failed build throws.
std::shared_ptr<HttpClient> fresh_client() {
    ClientSettings settings;
    settings.name = "fresh";
    settings.total_timeout = std::chrono::seconds(30);
    auto built = HttpClient::create(std::move(settings));
    if (!built)
        throw std::runtime_error(fmt::format("Falha ao criar HTTP client: {}", built.error()));
    return *built;
}

}  // namespace orvane::http
