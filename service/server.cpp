#include "server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "control.hpp"
#include "crypto.hpp"
#include "http_types.hpp"

namespace orvane::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr auto kIdle = std::chrono::seconds(120);

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
    asio::io_context& io;
    std::string name;
    Handler& handler;
    TestControl* control;
    tcp::acceptor acceptor;
    std::atomic<bool> stopping{false};

    Impl(asio::io_context& io_, std::string name_, Handler& h, TestControl* c)
        : io(io_), name(std::move(name_)), handler(h), control(c), acceptor(io_) {}

    awaitable<void> accept_loop();
    awaitable<void> session(tcp::socket socket);
};

namespace {

// A temporary file that receives a streamed body; removed unless the handler moved it away.
struct Spool {
    std::string path;
    int fd = -1;
    ~Spool() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
    bool open(const std::string& dir) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        std::string tmpl = dir + "/body-XXXXXX";
        fd = ::mkstemp(tmpl.data());
        if (fd < 0) return false;
        path = tmpl;
        return true;
    }
    bool write_all(const char* p, std::size_t n) {
        while (n > 0) {
            auto w = ::write(fd, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
};

std::string simple_body_text(int status, std::string_view message) {
    return fmt::format("{{\"success\":false,\"status\":{},\"message\":\"{}\"}}", status, message);
}

}  // namespace

HttpServer::HttpServer(asio::io_context& io, std::string name, Handler& handler,
                       TestControl* control)
    : impl_(std::make_shared<Impl>(io, std::move(name), handler, control)) {}

HttpServer::~HttpServer() {
    stop();
}

std::expected<std::uint16_t, std::string> HttpServer::listen(const std::string& host,
                                                             std::uint16_t port) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return std::unexpected(fmt::format("invalid address {}: {}", host, ec.message()));
    tcp::endpoint ep(address, port);
    impl_->acceptor.open(ep.protocol(), ec);
    if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(ep, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return std::unexpected(fmt::format("cannot listen on {}:{}: {}", host, port, ec.message()));
    auto bound = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(
        impl_->io, [self = impl_]() { return self->accept_loop(); }, asio::detached);
    return bound;
}

void HttpServer::stop() {
    if (!impl_ || impl_->stopping.exchange(true)) return;
    asio::post(impl_->io, [self = impl_] {
        boost::system::error_code ec;
        self->acceptor.close(ec);
    });
}

awaitable<void> HttpServer::Impl::accept_loop() {
    auto self = shared_from_this();
    while (!stopping) {
        auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
        if (ec) {
            if (stopping || ec == asio::error::operation_aborted) break;
            continue;
        }
        if (control) control->count_connection(name);
        asio::co_spawn(
            io, [self, s = std::move(socket)]() mutable { return self->session(std::move(s)); },
            asio::detached);
    }
}

awaitable<void> HttpServer::Impl::session(tcp::socket socket) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    std::string peer;
    bool loopback = false;
    {
        auto ep = stream.socket().remote_endpoint(ec);
        if (!ec) {
            peer = ep.address().to_string();
            loopback = ep.address().is_loopback();
        }
    }
    std::vector<char> chunk(256 * 1024);

    for (;;) {
        http::request_parser<http::buffer_body> parser;
        parser.body_limit(boost::none);
        parser.header_limit(64 * 1024);
        // An idle or stalled peer is dropped instead of holding its coroutine for ever.
        stream.expires_after(kIdle);
        auto [rec, rn] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
        stream.expires_never();
        if (rec) break;

        auto& head = parser.get();
        HttpRequest req;
        req.server = name;
        req.method = std::string(head.method_string());
        req.target = std::string(head.target());
        req.peer = peer;
        req.from_loopback = loopback;
        for (const auto& f : head)
            req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
        req.split_target();
        const bool keep_alive = head.keep_alive();
        const bool expect_continue = iequals(req.header("Expect"), "100-continue");

        auto write_simple = [&](HttpResponse res, bool close) -> awaitable<bool> {
            http::response<http::string_body> out{static_cast<http::status>(res.status), 11};
            for (auto& h : res.headers) out.set(h.name, h.value);
            out.body() = std::move(res.body);
            out.prepare_payload();
            out.keep_alive(!close);
            auto [wec, wn] = co_await http::async_write(stream, out, tuple_awaitable);
            co_return !wec;
        };

        // Control routes and scripted faults come before the handler sees anything.
        const bool is_control = control && req.path.rfind("/__control/", 0) == 0 && name == "api";
        std::optional<Fault> fault;
        if (control && !is_control) fault = control->take(name, req.method, req.path);

        BodyPlan plan;
        if (is_control) {
            plan.kind = BodyPlan::Kind::Memory;
        } else if (fault && fault->status) {
            // A scripted answer: the body (maybe a whole file) is read and dropped.
            plan.kind = BodyPlan::Kind::Memory;
            plan.discard = true;
        } else {
            try {
                plan = handler.plan(req);
            } catch (const std::exception&) {
                plan.kind = BodyPlan::Kind::Reject;
                plan.reject.status = 500;
                plan.reject.body = simple_body_text(500, "Erro interno");
            }
        }
        if (plan.kind == BodyPlan::Kind::Reject) {
            // Refused from the head alone: nothing of the body is read, so the connection ends.
            if (control && !is_control) control->record(req);
            co_await write_simple(std::move(plan.reject), true);
            break;
        }
        if (expect_continue && !parser.is_done()) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [cec, cn] = co_await asio::async_write(stream.socket(), asio::buffer(kContinue),
                                                        tuple_awaitable);
            if (cec) break;
        }

        // The body, streamed.
        Spool spool;
        StreamDigest digest(plan.sha256);
        bool spooling = plan.kind == BodyPlan::Kind::Spool;
        bool too_large = false, io_failed = false, lost = false;
        if (spooling && !spool.open(plan.spool_dir)) io_failed = true;
        while (!parser.is_done() && !lost) {
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            stream.expires_after(kIdle);
            auto [bec, bn] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
            stream.expires_never();
            if (bec == http::error::need_buffer) bec = {};
            if (bec) {
                lost = true;
                break;
            }
            std::size_t got = chunk.size() - parser.get().body().size;
            if (got == 0) continue;
            req.body_size += got;
            if (spooling) {
                if (!io_failed) {
                    if (plan.digest) digest.update(chunk.data(), got);
                    if (!spool.write_all(chunk.data(), got)) io_failed = true;
                }
            } else if (plan.discard) {
                continue;
            } else if (req.body.size() + got > plan.memory_limit) {
                too_large = true;
            } else if (!too_large) {
                req.body.append(chunk.data(), got);
            }
        }
        if (lost) break;
        if (spooling && !io_failed) {
            if (plan.digest) {
                digest.finish();
                req.body_md5_hex = digest.md5_hex;
                req.body_sha256_hex = digest.sha256_hex;
            }
            req.body_file = spool.path;
        }

        if (control && !is_control) control->record(req);

        HttpResponse res;
        if (too_large) {
            res.status = 413;
            res.body = simple_body_text(413, "Corpo da requisição grande demais");
        } else if (io_failed) {
            res.status = 500;
            res.body = simple_body_text(500, "Falha ao gravar o corpo da requisição");
        } else if (is_control) {
            try {
                res = control->handle_control(req);
            } catch (const std::exception& e) {
                res.status = 400;
                res.body = simple_body_text(400, "Pedido de controle inválido");
            }
        } else if (fault && fault->status) {
            res.status = *fault->status;
            res.body = fault->body;
            handler.add_common_headers(req, res);
        } else {
            try {
                res = handler.handle(req);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[service] handler failure on %s %s: %s\n", req.method.c_str(),
                             req.path.c_str(), e.what());
                res = HttpResponse{};
                res.status = 500;
                res.set_header("Content-Type", "application/json");
                res.body = simple_body_text(500, "Erro interno");
            }
        }
        if (fault) {
            for (auto& h : fault->headers) res.set_header(h.name, h.value);
            if (fault->delay_ms > 0) {
                asio::steady_timer timer(stream.get_executor());
                timer.expires_after(std::chrono::milliseconds(fault->delay_ms));
                co_await timer.async_wait(tuple_awaitable);
            }
            if (fault->close) break;
            if (fault->cut_body) {
                // The head promises the whole body; only part of it is sent.
                std::string raw = fmt::format(
                    "HTTP/1.1 {} {}\r\n", res.status,
                    std::string(http::obsolete_reason(static_cast<http::status>(res.status))));
                for (auto& h : res.headers)
                    if (!iequals(h.name, "Content-Length"))
                        raw += fmt::format("{}: {}\r\n", h.name, h.value);
                raw +=
                    fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", res.body.size());
                raw += res.body.substr(0, std::min(*fault->cut_body, res.body.size()));
                co_await asio::async_write(stream.socket(), asio::buffer(raw), tuple_awaitable);
                break;
            }
        }

        const bool close = res.close || !keep_alive;
        if (req.method == "HEAD") {
            http::response<http::empty_body> out{static_cast<http::status>(res.status), 11};
            for (auto& h : res.headers) out.set(h.name, h.value);
            out.keep_alive(!close);
            http::response_serializer<http::empty_body> sr{out};
            sr.split(true);
            auto [wec, wn] = co_await http::async_write_header(stream, sr, tuple_awaitable);
            if (wec) break;
        } else if (!res.file_path.empty()) {
            // The file is sent chunk by chunk from the range the handler chose.
            int fd = ::open(res.file_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                HttpResponse failure;
                failure.status = 500;
                failure.body = simple_body_text(500, "Erro interno");
                co_await write_simple(std::move(failure), true);
                break;
            }
            http::response<http::empty_body> out{static_cast<http::status>(res.status), 11};
            for (auto& h : res.headers) out.set(h.name, h.value);
            out.set(http::field::content_length, std::to_string(res.file_size));
            out.keep_alive(!close);
            http::response_serializer<http::empty_body> sr{out};
            auto [hec, hn] = co_await http::async_write_header(stream, sr, tuple_awaitable);
            bool ok = !hec;
            std::uint64_t offset = res.file_offset, left = res.file_size;
            while (ok && left > 0) {
                auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
                auto got = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    ok = false;
                    break;
                }
                auto [wec, wn] = co_await asio::async_write(
                    stream.socket(), asio::buffer(chunk.data(), static_cast<std::size_t>(got)),
                    tuple_awaitable);
                if (wec) ok = false;
                offset += static_cast<std::uint64_t>(got);
                left -= static_cast<std::uint64_t>(got);
            }
            ::close(fd);
            if (!ok) break;  // a short body cannot be repaired: the connection ends
        } else {
            if (!co_await write_simple(std::move(res), close)) break;
        }
        if (close) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
}

}  // namespace orvane::service
