/*
 * Serves the shell to a browser over HTTP, with one WebSocket path for events. Each accepted
 * connection runs as a coroutine on its own strand: it admits the request by its header, then
 * passes a command to the core, answers with a static file, or becomes an event socket. Commands
 * and events need a cookie, which the file route hands out in exchange for the secret in the start
 * address. Events flow the other way, from the core through `deliver` into a queue on the socket's
 * strand. `open` fills in what the connections later read without a lock, so it finishes that
 * before it starts the accept loop.
 */
#include "shell/loopback.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <mutex>

#include "shared/async/oneshot.hpp"
#include "shared/log.hpp"
#include "shell/core.hpp"
#include "shell/kept_port.hpp"
#include "shell/static_files.hpp"

namespace orvane::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::string_view kLogTarget = "app::shell::loopback";
// A larger body makes the parser fail, which ends the connection without an answer.
constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;
// Counted per socket, including the message being written.
constexpr std::size_t kMaxQueuedEvents = 10000;

// The lengths must match first, since CRYPTO_memcmp reads the same number of bytes from both. Its
// running time does not depend on where the contents differ.
bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The first cookie of that name wins, and parts without "=" are skipped. In "a=1; b=2=3", asking
// for b passes over "a=1" and returns "2=3", because only the first "=" splits. The result points
// into `header` and must not outlive it.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto semi = header.find(';');
        auto part = trim(header.substr(0, semi));
        auto eq = part.find('=');
        if (eq != std::string_view::npos && trim(part.substr(0, eq)) == name) return trim(part.substr(eq + 1));
        if (semi == std::string_view::npos) break;
        header.remove_prefix(semi + 1);
    }
    return std::nullopt;
}

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response text_response(unsigned version, http::status status, std::string body) {
    Response res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    // Derives Content-Length from the body, so it has to follow the body's assignment.
    res.prepare_payload();
    return res;
}

class Server;

// Its queue and flags have no lock: they are touched only on the stream's strand, where the
// connection's coroutine runs and where `deliver` and the server's `stop` post their work. Pending
// handlers hold a shared pointer, so the socket must be owned by one.
class EventSocket final : public EventSink, public std::enable_shared_from_this<EventSocket> {
  public:
    explicit EventSocket(beast::tcp_stream stream) : ws_(std::move(stream)) {}

    websocket::stream<beast::tcp_stream>& ws() { return ws_; }

    void deliver(std::shared_ptr<const std::string> message) override {
        // Posting moves the work from the caller's thread to the strand. The message is shared, so
        // many sockets can queue the same string without copying it.
        asio::post(ws_.get_executor(), [self = shared_from_this(), message = std::move(message)] {
            if (self->closed_) return;
            if (self->queue_.size() >= kMaxQueuedEvents) {
                // A page that stops reading is dropped; it reconnects and reads its state anew.
                self->close();
                return;
            }
            self->queue_.push_back(message);
            // Before the handshake the message only waits for `opened`; during a write, the
            // completion handler takes it up. A WebSocket stream allows one write at a time.
            if (self->open_ && !self->writing_) self->write_next();
        });
    }

    // Attached before the handshake answer goes out, so no event emitted after the page's socket
    // opened is missed; writing starts once the handshake is done.
    void opened() {
        open_ = true;
        if (!queue_.empty() && !writing_) write_next();
    }

    // May be called repeatedly. Shutting the connection down also makes the pending read in
    // `events` fail, and that is how the coroutine gets to detach the socket from the core.
    void close() {
        if (closed_) return;
        closed_ = true;
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).close();
    }

    bool closed() const { return closed_; }

  private:
    void write_next() {
        writing_ = true;
        ws_.text(true);
        // The buffer refers to the front message's bytes, so that message stays queued until the
        // write has finished. The handler then either starts the next write or clears `writing_`,
        // leaving the next `deliver` to start again.
        ws_.async_write(asio::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->queue_.pop_front();
            if (ec || self->queue_.empty()) {
                self->writing_ = false;
                return;
            }
            self->write_next();
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    bool writing_ = false;
    bool open_ = false;
    bool closed_ = false;
};

class Server final : public LoopbackServer, public std::enable_shared_from_this<Server> {
  public:
    Server(asio::io_context& io, Core& core) : io_(io), core_(core), acceptor_(io) {}

    std::expected<void, std::string> open(const std::string& bind, std::uint16_t port, std::string secret) {
        // Noted before `secret` is moved from. It later decides how long the cookie lasts.
        kept_secret_ = !secret.empty();
        secret_ = secret.empty() ? make_launch_secret() : std::move(secret);
        if (secret_.empty()) return std::unexpected("no random source for the launch secret");
        beast::error_code ec;
        auto address = asio::ip::make_address(bind, ec);
        if (ec) return std::unexpected(fmt::format("invalid bind address {}: {}", bind, ec.message()));
        tcp::endpoint ep(address, port);
        acceptor_.open(ep.protocol(), ec);
        // Each step runs only if the one before succeeded, so `ec` holds the first failure.
        // Address reuse lets a restart bind the same port while old connections are still winding
        // down.
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return std::unexpected(fmt::format("cannot listen on {}:{}: {}", bind, port, ec.message()));
        // Port 0 asks the system for a free port, so the real number is read back before the
        // hosts, the cookie name and the start address are built from it.
        port_ = acceptor_.local_endpoint().port();
        // An unspecified address means every interface and is nothing a browser can open, so the
        // start address names the local machine instead.
        host_ = address.is_unspecified() ? "127.0.0.1" : bind;
        for (const auto& h : {host_, std::string("127.0.0.1"), std::string("localhost")}) {
            auto host = fmt::format("{}:{}", h, port_);
            if (std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) {
                hosts_.push_back(host);
                origins_.push_back("http://" + host);
            }
        }
        // Browsers do not separate cookies by port, so the port in the name keeps two servers on
        // one machine from overwriting each other's cookie.
        cookie_name_ = fmt::format("orvane_k_{}", port_);
        // The coroutine holds a shared pointer, which keeps the server alive while it accepts.
        asio::co_spawn(io_, accept_loop(shared_from_this()), asio::detached);
        return {};
    }

    std::uint16_t port() const override { return port_; }
    std::string start_address() const override { return fmt::format("http://{}:{}/?k={}", host_, port_, secret_); }

    // Returns at once; the work is posted. Only event sockets are closed here, while ordinary HTTP
    // connections run to their own end.
    void stop() override {
        asio::post(io_, [self = shared_from_this()] {
            // Set before the acceptor closes, so the accept that fails because of it ends the
            // loop, and before the lock is taken, which `events` relies on.
            self->stopped_ = true;
            beast::error_code ec;
            self->acceptor_.close(ec);
            std::vector<std::shared_ptr<EventSocket>> sockets;
            {
                // The lock covers only the copying of live sockets. Closing is posted to each
                // socket's strand, as its flags belong there.
                std::lock_guard lock(self->mutex_);
                for (auto& w : self->sockets_)
                    if (auto s = w.lock()) sockets.push_back(s);
                self->sockets_.clear();
            }
            for (auto& s : sockets) asio::post(s->ws().get_executor(), [s] { s->close(); });
        });
    }

  private:
    enum class Admission { Admitted, BadHost, BadOrigin, NoSecret };

    // Checks run from host to origin to secret, and the first failure is reported. The host must
    // match with its port: "localhost:8080" passes where "localhost" does not. This refuses a page
    // of another site whose name has been made to resolve to this machine.
    Admission admit(const Request& req, bool need_secret) const {
        auto host = req[http::field::host];
        if (std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) return Admission::BadHost;
        auto origin = req[http::field::origin];
        // Browsers leave Origin out of ordinary page loads, so an absent one passes; one that is
        // present must be on the list.
        if (!origin.empty() && std::find(origins_.begin(), origins_.end(), origin) == origins_.end())
            return Admission::BadOrigin;
        // Files go without the cookie, since loading a file with the start address is what sets
        // it.
        if (need_secret) {
            auto cookie = cookie_value(req[http::field::cookie], cookie_name_);
            if (!cookie || !same_secret(*cookie, secret_)) return Admission::NoSecret;
        }
        return Admission::Admitted;
    }

    static std::string_view refusal_text(Admission a) {
        switch (a) {
            case Admission::BadHost: return "forbidden: unknown host\n";
            case Admission::BadOrigin: return "forbidden: foreign origin\n";
            case Admission::NoSecret: return "forbidden: missing or wrong launch secret\n";
            case Admission::Admitted: break;
        }
        return "forbidden\n";
    }

    static asio::awaitable<void> accept_loop(std::shared_ptr<Server> self) {
        while (!self->stopped_) {
            // A strand per connection keeps its handlers from running at the same time, even when
            // several threads run `io_`.
            auto [ec, socket] = co_await self->acceptor_.async_accept(asio::make_strand(self->io_),
                                                                     asio::as_tuple(asio::use_awaitable));
            if (ec) {
                // Other accept errors, such as a client that gave up early, concern one connection
                // and do not end the loop.
                if (self->stopped_ || ec == asio::error::operation_aborted) co_return;
                continue;
            }
            asio::co_spawn(socket.get_executor(), connection(self, std::move(socket)), asio::detached);
        }
    }

    static asio::awaitable<void> connection(std::shared_ptr<Server> self, tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        // Outlives a single request: a read may already have taken in bytes of the next one.
        beast::flat_buffer buffer;
        try {
            for (;;) {
                // A parser serves one message, so each request gets a new one.
                http::request_parser<http::string_body> parser;
                parser.body_limit(kBodyLimit);
                // One deadline for header and body together; it also ends a kept-alive connection
                // that stays idle.
                stream.expires_after(std::chrono::seconds(120));
                co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
                auto& head = parser.get();
                auto target = std::string_view(head.target());
                auto q = target.find('?');
                // The query is cut off before decoding, so an encoded question mark stays in the
                // path: "/a%3Fb?x=1" gives the path "/a?b" and the query "x=1".
                auto decoded = percent_decode(target.substr(0, q));
                std::string query(q == std::string_view::npos ? std::string_view{} : target.substr(q + 1));
                std::string path = decoded.value_or(std::string(target.substr(0, q)));
                // Tested on the decoded path, so "/%69pc/x" needs the cookie just as "/ipc/x"
                // does.
                bool is_ipc = path.starts_with("/ipc/");
                bool is_events = path == "/events";

                auto admission = self->admit(head, is_ipc || is_events);
                if (admission != Admission::Admitted) {
                    // Refused before the body is read: nothing of the request runs.
                    auto res = text_response(head.version(), http::status::forbidden, std::string(refusal_text(admission)));
                    // The body may still be unread on the connection, so no next request could be
                    // found after it.
                    res.keep_alive(false);
                    co_await http::async_write(stream, res, asio::use_awaitable);
                    break;
                }
                if (is_events) {
                    if (!websocket::is_upgrade(head)) {
                        auto res = text_response(head.version(), http::status::upgrade_required, "websocket only\n");
                        co_await http::async_write(stream, res, asio::use_awaitable);
                        continue;
                    }
                    // The stream is moved away here, so the coroutine returns at once instead of
                    // reaching the shutdown below, which uses it.
                    co_await events(self, std::move(stream), parser.release());
                    co_return;
                }
                // Such a client holds its body back until it is told to go on; without this answer
                // both sides would wait.
                if (iequals(head[http::field::expect], "100-continue")) {
                    http::response<http::empty_body> cont{http::status::continue_, head.version()};
                    co_await http::async_write(stream, cont, asio::use_awaitable);
                }
                if (!parser.is_done()) co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
                auto req = parser.release();
                bool keep_alive = req.keep_alive();
                Response res;
                // The command's name is what follows the five characters of "/ipc/".
                if (is_ipc)
                    res = co_await ipc(self, req, path.substr(5));
                else
                    res = self->file(req, path, query);
                res.keep_alive(keep_alive);
                // A new period, because a long command may have used up the old one and the write
                // would then time out at once.
                stream.expires_after(std::chrono::seconds(120));
                co_await http::async_write(stream, res, asio::use_awaitable);
                if (!keep_alive) break;
            }
        } catch (const boost::system::system_error& e) {
            auto ec = e.code();
            // These are the usual ways for a browser to leave, or for the deadline to end a
            // connection, so they are not logged.
            if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted && ec != beast::error::timeout &&
                ec != asio::error::connection_reset && ec != asio::error::eof)
                log::debug(kLogTarget, fmt::format("[Shell] - conexão encerrada: {}", ec.message()));
        } catch (const std::exception& e) {
            log::warn(kLogTarget, fmt::format("[Shell] - falha na conexão: {}", e.what()));
        }
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    // Bridges the core's callback to this coroutine: the callback sends into a one-shot channel,
    // possibly from another thread, and the coroutine waits on it without blocking one.
    static asio::awaitable<Response> ipc(std::shared_ptr<Server> self, const Request& req, std::string name) {
        if (req.method() != http::verb::post) {
            auto res = text_response(req.version(), http::status::method_not_allowed, "POST only\n");
            res.set(http::field::allow, "POST");
            co_return res;
        }
        auto [tx, rx] = rt::OneShot<ipc::Answer>::make();
        // Shared so that the callback holding it can be copied.
        auto sender = std::make_shared<rt::OneShot<ipc::Answer>::Sender>(std::move(tx));
        CallOrigin origin{"main", true};
        self->core_.handle(std::move(name), req.body(), origin, [sender](ipc::Answer a) { sender->send(std::move(a)); });
        // Leaves the callback as the only holder of the sender. If the core drops the callback
        // uncalled, the sender goes too and the wait can end without an answer.
        sender.reset();
        auto answer = co_await rx.wait();
        // A command that failed is status 400 with its own JSON as the body; 500 is kept for a
        // command that gave no answer. The body is JSON in all three cases.
        Response res{answer ? (answer->ok ? http::status::ok : http::status::bad_request)
                            : http::status::internal_server_error,
                     req.version()};
        res.set(http::field::content_type, "application/json");
        res.set(http::field::cache_control, "no-store");
        res.body() = answer ? std::move(answer->json) : std::string("\"the command ended without an answer\"");
        res.prepare_payload();
        co_return res;
    }

    Response file(const Request& req, const std::string& path, const std::string& query) const {
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            auto res = text_response(req.version(), http::status::method_not_allowed, "GET only\n");
            res.set(http::field::allow, "GET, HEAD");
            return res;
        }
        // The start address carries the secret once; it becomes a cookie and leaves the address.
        if (!query.empty()) {
            std::string rest;
            std::optional<std::string> key;
            std::string_view qs = query;
            // Splits the query into the secret and the rest, keeping the rest in order.
            // "k=ab&x=1&k=cd" gives the key "cd", as the last one wins, and the rest "x=1".
            while (!qs.empty()) {
                auto amp = qs.find('&');
                auto part = qs.substr(0, amp);
                if (part.starts_with("k="))
                    key = std::string(part.substr(2));
                else if (!part.empty())
                    rest += (rest.empty() ? "" : "&") + std::string(part);
                if (amp == std::string_view::npos) break;
                qs.remove_prefix(amp + 1);
            }
            if (key) {
                // Sent for a wrong key too, so the key leaves the address either way: "/?k=ab&x=1"
                // leads to "/?x=1". With a kept secret the cookie lasts 31536000 seconds, or 365
                // days; with one made for this launch it has no Max-Age and ends with the browser
                // session.
                Response res{http::status::see_other, req.version()};
                res.set(http::field::location, rest.empty() ? path : path + "?" + rest);
                // A wrong secret (an address of another launch, a bookmark) sets nothing: the page
                // finds its calls refused and says where the address to open is printed. A cookie
                // the browser holds already stays valid.
                if (same_secret(*key, secret_))
                    res.set(http::field::set_cookie,
                            fmt::format("{}={}; SameSite=Strict; HttpOnly; Path=/{}", cookie_name_, secret_,
                                        kept_secret_ ? "; Max-Age=31536000" : ""));
                res.set(http::field::cache_control, "no-store");
                res.prepare_payload();
                return res;
            }
        }
        auto answer = serve_static(core_, path);
        Response res{static_cast<http::status>(answer.status), req.version()};
        res.set(http::field::content_type, answer.content_type);
        // The browser may store the file but must ask again before using it.
        res.set(http::field::cache_control, "no-cache");
        res.set("X-Content-Type-Options", "nosniff");
        if (!answer.policy.empty()) res.set("Content-Security-Policy", answer.policy);
        if (req.method() == http::verb::head) {
            // HEAD reports the length GET would have; prepare_payload would set it from the empty
            // body.
            res.content_length(answer.body.size());
            return res;
        }
        res.body() = std::move(answer.body);
        res.prepare_payload();
        return res;
    }

    static asio::awaitable<void> events(std::shared_ptr<Server> self, beast::tcp_stream stream, Request req) {
        // The HTTP deadline would otherwise cut the socket off after 120 seconds. The WebSocket
        // layer's own timeouts, set below, take over.
        stream.expires_never();
        auto socket = std::make_shared<EventSocket>(std::move(stream));
        auto& ws = socket->ws();
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        {
            std::lock_guard lock(self->mutex_);
            // `stop` sets the flag before it takes this lock. A socket is therefore either listed
            // in time for `stop` to close it, or turned away here.
            if (self->stopped_) co_return;
            // Sockets that have ended are swept out when a new one arrives, so the list does not
            // grow with each reconnect.
            std::erase_if(self->sockets_, [](const auto& w) { return w.expired(); });
            self->sockets_.push_back(socket);
        }
        self->core_.attach(socket);
        auto [accept_ec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
        if (accept_ec) {
            // The core holds a shared pointer to the socket from `attach` on, so both ways out
            // from here must detach it.
            self->core_.detach(socket.get());
            co_return;
        }
        socket->opened();
        beast::flat_buffer buffer;
        for (;;) {
            // A read has to be pending all the time: it is what answers pings and close frames,
            // and what notices that the page has gone.
            auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (ec || socket->closed()) break;
            buffer.consume(n);  // the page sends nothing we act on
        }
        self->core_.detach(socket.get());
        // Also marks the socket closed, so deliveries already posted to the strand are dropped.
        socket->close();
    }

    // The server keeps plain references, so the context and the core must outlive it and its
    // coroutines.
    asio::io_context& io_;
    Core& core_;
    tcp::acceptor acceptor_;
    std::string secret_;
    bool kept_secret_ = false;
    std::string host_;
    std::uint16_t port_ = 0;
    std::vector<std::string> hosts_;
    std::vector<std::string> origins_;
    std::string cookie_name_;
    // Atomic because the accept loop reads it without the lock.
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    // Guarded by `mutex_`. Weak, so the list does not keep a finished socket alive.
    std::vector<std::weak_ptr<EventSocket>> sockets_;
};

}  // namespace

// An empty `secret` asks for a new one. The transport is announced only after `open` succeeds, so
// a failed start leaves the core's configuration as it was.
std::expected<std::shared_ptr<LoopbackServer>, std::string> LoopbackServer::start(asio::io_context& io, Core& core,
                                                                                   const std::string& bind,
                                                                                   std::uint16_t port,
                                                                                   std::string secret) {
    auto server = std::make_shared<Server>(io, core);
    if (auto opened = server->open(bind, port, std::move(secret)); !opened) return std::unexpected(opened.error());
    // The page learns from config.json that it is in a browser, not in the program's window.
    core.set_transport("loopback");
    return server;
}

}  // namespace orvane::shell
