/*
 * Serves HTTP/1.1 with Asio coroutines: listen() starts an accept loop, and each accepted socket
 * gets a session that handles its requests one after another. The session reads the head, asks the
 * handler for a BodyPlan, takes the body into memory, into a file or nowhere, calls the handler
 * and writes the answer. Large spooled bodies go through SpoolPipe, whose threads digest and write
 * while the socket is read. A TestControl, when given, can answer or distort requests around the
 * handler. Loop and sessions share Impl, which therefore outlives HttpServer while they run.
 */
#include "server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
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
// Errors come back as the first element of a tuple instead of being thrown, so the code after a
// co_await has to look at it.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// The limit for a silent peer, both while a request head is awaited and between the reads of a
// body.
constexpr auto kIdle = std::chrono::seconds(120);

// The coroutines hold this by shared_ptr, but io, handler and control are not owned: they must
// outlive the last session.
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

// The file that receives a streamed body: a temporary one, removed unless the handler moved it
// away, or a range of a file the handler owns, which stays.
struct Spool {
    // Set only once the file is open, so the destructor cannot unlink a file that was not opened
    // here.
    std::string path;
    int fd = -1;
    bool borrowed = false;
    off_t at = 0;
    ~Spool() {
        if (fd >= 0) ::close(fd);
        if (!path.empty() && !borrowed) ::unlink(path.c_str());
    }
    bool open(const std::string& dir) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        // mkstemp writes the name it made over the six X, so tmpl must be writable and is copied
        // to path afterwards. A directory that could not be made shows up as a failure of mkstemp.
        std::string tmpl = dir + "/body-XXXXXX";
        fd = ::mkstemp(tmpl.data());
        if (fd < 0) return false;
        path = tmpl;
        return true;
    }
    // There is no O_TRUNC, so bytes before offset, and old ones past the end of the new body, stay
    // in the file. borrowed is set first so that no way out leads to an unlink.
    bool open_at(const std::string& file, std::uint64_t offset) {
        borrowed = true;
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        path = file;
        at = static_cast<off_t>(offset);
        return true;
    }
    // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped. The
    // position is kept in at, not in the descriptor. When this returns false, part of the data may
    // already be in the file.
    bool write_all(const char* p, std::size_t n) {
        while (n > 0) {
            auto w = ::pwrite(fd, p, n, at);
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            p += w;
            at += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
};

// A connection's buffer for bodies and files, taken at its first use and left unfilled: zeroing
// half a megabyte for every connection, most of which carry small requests, cost more than the
// requests themselves.
struct ConnectionChunk {
    static constexpr std::size_t kSize = 512 * 1024;
    std::unique_ptr<char[]> bytes;
    char* data() {
        // new char[] leaves the bytes unset, where std::make_unique would zero them.
        if (!bytes) bytes.reset(new char[kSize]);
        return bytes.get();
    }
    static constexpr std::size_t size() { return kSize; }
};

// Drops a peer whose body stalls: one timer per connection, re-armed only when it fires;
// each read just stamps the time.
struct IdleGuard : std::enable_shared_from_this<IdleGuard> {
    asio::steady_timer timer;
    tcp::socket& socket;
    std::chrono::steady_clock::time_point last;
    // Tells which body a timer wait belongs to. A handler already queued when stop() cancels
    // arrives without an error, and running may be true again for the next body, so only this
    // number shows that it is stale.
    std::uint64_t generation = 0;
    bool running = false;

    IdleGuard(asio::any_io_executor ex, tcp::socket& s) : timer(ex), socket(s) {}

    void start() {
        running = true;
        ++generation;
        last = std::chrono::steady_clock::now();
        arm();
    }
    void touch() { last = std::chrono::steady_clock::now(); }
    // Must run before the socket goes away.
    void stop() {
        running = false;
        ++generation;
        timer.cancel();
    }
    // With kIdle at 120 s, armed at 0 and the last read at 100, the timer fires at 120, sees 20 s
    // of silence and re-arms for 220. The captured shared_ptr keeps the guard alive until the
    // handler has run, but not the socket it refers to.
    void arm() {
        timer.expires_at(last + kIdle);
        timer.async_wait([self = shared_from_this(), gen = generation](boost::system::error_code ec) {
            if (ec || !self->running || gen != self->generation) return;
            if (std::chrono::steady_clock::now() - self->last >= kIdle) {
                boost::system::error_code ignored;
                // The pending read then completes with an error, and the session takes the body as
                // lost.
                self->socket.cancel(ignored);
            } else {
                self->arm();
            }
        });
    }
};

// Hashing and writing of a spooled body on threads of their own (one hashes, one writes), so
// that the socket is read while the chunks before are digested and written. Buffers circulate:
// the reader takes a free one, fills it and hands it to both; the last of the two to finish
// gives it back.
class SpoolPipe {
  public:
    static constexpr std::size_t kBuffers = 8;
    static constexpr std::size_t kSize = 512 * 1024;

    SpoolPipe(asio::any_io_executor ex, Spool& spool, StreamDigest& digest, bool with_digest)
        : spool_(spool), digest_(digest), free_(ex, kBuffers), buffers_(take_buffers()) {
        // The channel has room for all eight indices and no index is in it twice, so a send never
        // meets a full channel.
        for (std::size_t i = 0; i < kBuffers; ++i) free_.try_send(boost::system::error_code{}, i);
        writer_.thread = std::thread([this] { work(writer_, false); });
        if (with_digest) hasher_.thread = std::thread([this] { work(hasher_, true); });
        stages_ = with_digest ? 2 : 1;
    }
    // The threads are joined before the buffers go back to the stock, where another pipe could
    // take them at once.
    ~SpoolPipe() {
        close();
        give_back_buffers(std::move(buffers_));
    }
    SpoolPipe(const SpoolPipe&) = delete;
    SpoolPipe& operator=(const SpoolPipe&) = delete;

    // A free buffer's index, or kBuffers when none can come.
    awaitable<std::size_t> acquire() {
        // This is the brake on the socket: with all eight buffers of 512 KiB in use, 4 MiB
        // together, the coroutine is suspended until one comes back.
        auto [ec, index] = co_await free_.async_receive(tuple_awaitable);
        if (ec) co_return kBuffers;
        ++held_;
        co_return index;
    }
    char* data(std::size_t index) { return (*buffers_)[index].bytes.data(); }
    // The size and the pending count are set before the pushes, because a stage may start on the
    // buffer at once. The caller must not touch the buffer again until acquire() returns its
    // index.
    void submit(std::size_t index, std::size_t size) {
        --held_;
        (*buffers_)[index].size = size;
        (*buffers_)[index].pending.store(stages_);
        writer_.push(index);
        if (stages_ == 2) hasher_.push(index);
    }
    // For a buffer that was acquired but got no data: it skips both stages and is free again.
    void give_back(std::size_t index) {
        --held_;
        free_.try_send(boost::system::error_code{}, index);
    }
    // Waits until every chunk handed over is digested and written; true when all were written.
    awaitable<bool> drain() {
        // Collects every index, counting those the reader still holds as back already because no
        // stage will return them. With none held, that is eight receives. The indices are not put
        // back, so acquire() must not be called after this.
        for (std::size_t back = held_; back < kBuffers;) {
            auto [ec, index] = co_await free_.async_receive(tuple_awaitable);
            if (ec) break;
            (void)index;
            ++back;
        }
        close();
        // failed_ is final here, because close() has joined the writer thread.
        co_return !failed_;
    }

  private:
    struct Buffer {
        std::vector<char> bytes;
        std::size_t size = 0;
        std::atomic<int> pending{0};
    };
    using Buffers = std::array<Buffer, kBuffers>;

    // Buffer sets outlive their pipe: a fresh set faults in page by page on its first fill,
    // which took 12-17 ms per request on a virtual machine, and a multipart upload pays it for
    // every part. A few sets are kept; more uploads at once allocate their own.
    static constexpr std::size_t kKeptSets = 8;
    static std::mutex& stock_mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::unique_ptr<Buffers>>& stock() {
        static std::vector<std::unique_ptr<Buffers>> sets;
        return sets;
    }
    static std::unique_ptr<Buffers> take_buffers() {
        {
            std::lock_guard lock(stock_mutex());
            if (!stock().empty()) {
                auto set = std::move(stock().back());
                stock().pop_back();
                return set;
            }
        }
        // Built outside the lock, so that allocating and zeroing 4 MiB does not hold up other
        // uploads.
        auto set = std::make_unique<Buffers>();
        for (auto& b : *set) b.bytes.resize(kSize);
        return set;
    }
    static void give_back_buffers(std::unique_ptr<Buffers> set) {
        std::lock_guard lock(stock_mutex());
        // Past eight stocked sets, 32 MiB in all, the set is freed when the parameter goes.
        if (stock().size() < kKeptSets) stock().push_back(std::move(set));
    }
    struct Stage {
        std::mutex mutex;
        std::condition_variable wake;
        // First in, first out, with a single thread per stage: the digest and the file position
        // both depend on chunks being handled in the order they were submitted.
        std::deque<std::size_t> queue;
        bool done = false;
        std::thread thread;
        void push(std::size_t index) {
            {
                std::lock_guard lock(mutex);
                queue.push_back(index);
            }
            wake.notify_one();
        }
        // Setting done does not drop queued work: the thread empties its queue before it ends.
        // drain() and the destructor both come here, and the hasher may have no thread at all,
        // hence the joinable test.
        void stop() {
            {
                std::lock_guard lock(mutex);
                done = true;
            }
            wake.notify_one();
            if (thread.joinable()) thread.join();
        }
    };
    void close() {
        writer_.stop();
        hasher_.stop();
    }
    void work(Stage& stage, bool hashing) {
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock lock(stage.mutex);
                stage.wake.wait(lock, [&] { return stage.done || !stage.queue.empty(); });
                // An empty queue gets past the wait only when done is set.
                if (stage.queue.empty()) return;
                index = stage.queue.front();
                stage.queue.pop_front();
            }
            Buffer& b = (*buffers_)[index];
            if (hashing) {
                digest_.update(b.bytes.data(), b.size);
            } else if (!failed_ && !spool_.write_all(b.bytes.data(), b.size)) {
                // Later chunks are no longer written but are still counted down below; otherwise
                // their buffers would not come back and the reader would wait for ever.
                failed_ = true;
            }
            // fetch_sub returns the value before the subtraction: with two stages the first to
            // finish sees 2, and the second sees 1 and frees the buffer. The send comes from a
            // worker thread, which a concurrent_channel allows.
            if (b.pending.fetch_sub(1) == 1) free_.try_send(boost::system::error_code{}, index);
        }
    }

    Spool& spool_;
    StreamDigest& digest_;
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)> free_;
    std::unique_ptr<Buffers> buffers_;
    int stages_ = 1;
    std::size_t held_ = 0;  // reader side only
    std::atomic<bool> failed_{false};
    Stage writer_, hasher_;
};

// The message goes in unescaped, so it must hold no quotes, backslashes or control characters; the
// callers pass fixed texts.
std::string simple_body_text(int status, std::string_view message) {
    return fmt::format("{{\"success\":false,\"status\":{},\"message\":\"{}\"}}", status, message);
}

}  // namespace

HttpServer::HttpServer(asio::io_context& io, std::string name, Handler& handler,
                       TestControl* control)
    : impl_(std::make_shared<Impl>(io, std::move(name), handler, control)) {}

// Does not wait for the accept loop or the sessions.
HttpServer::~HttpServer() {
    stop();
}

// Each step runs only while ec is clear, so the first failure is the one reported. With port 0 the
// system picks a free port, and the returned number is the port really bound. Accepting begins
// when the io_context runs the spawned loop.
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
    // The exchange makes a second call, such as the destructor's after an explicit stop, return at
    // once.
    if (!impl_ || impl_->stopping.exchange(true)) return;
    // The close runs on the io_context, not in the caller, and ends a pending accept with
    // operation_aborted. Sessions already open are not cut.
    asio::post(impl_->io, [self = impl_] {
        boost::system::error_code ec;
        self->acceptor.close(ec);
    });
}

awaitable<void> HttpServer::Impl::accept_loop() {
    auto self = shared_from_this();
    while (!stopping) {
        // Each connection on a strand of its own: its idle guard and its reads never overlap.
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), tuple_awaitable);
        if (ec) {
            // Other accept errors, such as a peer that gave up early, do not end the loop.
            if (stopping || ec == asio::error::operation_aborted) break;
            continue;
        }
        if (control) control->count_connection(name);
        auto ex = socket.get_executor();
        asio::co_spawn(
            ex,
            [self, s = std::move(socket)]() mutable { return self->session(std::move(s)); },
            asio::detached);
    }
}

awaitable<void> HttpServer::Impl::session(tcp::socket socket) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    // Kept across requests, because a read may already have brought in the start of the next one.
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    std::string peer;
    bool loopback = false;
    {
        // This fails when the peer has already gone; peer then stays empty and loopback false.
        auto ep = stream.socket().remote_endpoint(ec);
        if (!ec) {
            peer = ep.address().to_string();
            loopback = ep.address().is_loopback();
        }
    }
    ConnectionChunk chunk;
    auto idle = std::make_shared<IdleGuard>(co_await asio::this_coro::executor, stream.socket());

    for (;;) {
        http::request_parser<http::buffer_body> parser;
        // Lifts Beast's own limit, as no plan exists yet. For a body kept in memory, take()
        // applies the plan's limit.
        parser.body_limit(boost::none);
        parser.header_limit(64 * 1024);
        // An idle or stalled peer is dropped instead of holding its coroutine for ever.
        stream.expires_after(kIdle);
        // A peer that closes between requests ends up here as an error too, like a malformed or
        // oversized head; the connection ends without an answer.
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

        // prepare_payload runs after the headers are copied, so Content-Length matches the body
        // whatever the handler set. A false result means the write failed and the connection has
        // to end.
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
        // A fault with a status replaces the handler's answer; one without a status lets the
        // handler run and alters only how its answer is sent.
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
                // plan() may write into req, and handle() later gets the same object.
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
            // Sent only after the plan, so that a client waiting for this line can be refused
            // before it sends its body.
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [cec, cn] = co_await asio::async_write(stream.socket(), asio::buffer(kContinue),
                                                        tuple_awaitable);
            if (cec) break;
        }

        // The body, streamed: a sized body is read straight from the socket into the chunk,
        // with one idle watch for the whole body instead of a timer per read.
        Spool spool;
        StreamDigest digest(plan.sha256);
        bool spooling = plan.kind == BodyPlan::Kind::Spool;
        bool too_large = false, io_failed = false, lost = false;
        if (spooling && !(plan.spool_file.empty() ? spool.open(plan.spool_dir)
                                                  : spool.open_at(plan.spool_file, plan.spool_offset)))
            io_failed = true;
        // Each byte is counted, even when it is dropped. After a failed write or an oversized body
        // the rest is still read, so that the error answer can go out and the next request starts
        // at the right byte. A body of exactly memory_limit is kept; a chunk that would pass it is
        // dropped, and so is everything after it.
        auto take = [&](const char* p, std::size_t got) {
            req.body_size += got;
            if (spooling) {
                if (!io_failed) {
                    if (plan.digest) digest.update(p, got);
                    if (!spool.write_all(p, got)) io_failed = true;
                }
            } else if (plan.discard) {
                return;
            } else if (req.body.size() + got > plan.memory_limit) {
                too_large = true;
            } else if (!too_large) {
                req.body.append(p, got);
            }
        };
        const auto length = parser.content_length();
        // A sized body bypasses the parser from here on. Chunked bodies need its decoding and take
        // the other branch, where a request without a body falls straight through.
        if (!parser.is_done() && length && !parser.chunked()) {
            std::uint64_t left = *length;
            // Bytes that came in with the head.
            const auto early = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            // early never exceeds left: with a length of 100 and 130 bytes buffered, 100 are taken
            // and 30 stay for the next head. take() has to come before consume(), which gives the
            // bytes up.
            if (early > 0) {
                take(static_cast<const char*>(buffer.data().data()), early);
                buffer.consume(early);
                left -= early;
            }
            idle->start();
            // Small bodies are not worth two threads.
            if (spooling && !io_failed && left > 2 * SpoolPipe::kSize) {
                // The early bytes are already digested and written, so the threads carry on where
                // they ended. Until drain() returns, spool and digest belong to those threads and
                // must not be touched here.
                SpoolPipe pipe(co_await asio::this_coro::executor, spool, digest, plan.digest);
                while (left > 0) {
                    const auto index = co_await pipe.acquire();
                    if (index >= SpoolPipe::kBuffers) {
                        lost = true;
                        break;
                    }
                    // Never more than left, or the read would swallow the start of the next
                    // request.
                    const auto want = static_cast<std::size_t>(
                        std::min<std::uint64_t>(left, SpoolPipe::kSize));
                    auto [bec, bn] = co_await stream.socket().async_read_some(
                        asio::buffer(pipe.data(index), want), tuple_awaitable);
                    if (bec || bn == 0) {
                        pipe.give_back(index);
                        lost = true;
                        break;
                    }
                    idle->touch();
                    // take() is bypassed on this path, so the size is counted here.
                    req.body_size += bn;
                    pipe.submit(index, bn);
                    left -= bn;
                }
                // A failed write shows up only here, after the whole body has been read. A lost
                // body is drained as well.
                if (!co_await pipe.drain()) io_failed = true;
            } else {
                while (left > 0) {
                    const auto want =
                        static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
                    auto [bec, bn] = co_await stream.socket().async_read_some(
                        asio::buffer(chunk.data(), want), tuple_awaitable);
                    if (bec || bn == 0) {
                        lost = true;
                        break;
                    }
                    idle->touch();
                    take(chunk.data(), bn);
                    left -= bn;
                }
            }
            // The loops above leave by break, so this is reached for a lost body too, before the
            // socket goes. Time spent in the handler does not count as idle.
            idle->stop();
        } else {
            while (!parser.is_done()) {
                // The parser puts decoded bytes into this window and lowers size by what it wrote,
                // so both fields are set anew for each read.
                parser.get().body().data = chunk.data();
                parser.get().body().size = chunk.size();
                stream.expires_after(kIdle);
                auto [bec, bn] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
                stream.expires_never();
                // need_buffer says only that the window is full; the next pass offers it again.
                if (bec == http::error::need_buffer) bec = {};
                if (bec) {
                    lost = true;
                    break;
                }
                // With 524288 offered and 500000 left over, 24288 bytes arrived.
                std::size_t got = chunk.size() - parser.get().body().size;
                if (got > 0) take(chunk.data(), got);
            }
        }
        // Without a complete request there is nothing to answer or record; the destructor of spool
        // removes a temporary file.
        if (lost) break;
        if (spooling && !io_failed) {
            if (plan.digest) {
                // This has to follow the last update; for a piped body, drain() has joined the
                // hashing thread by now.
                digest.finish();
                req.body_md5_hex = digest.md5_hex;
                req.body_sha256_hex = digest.sha256_hex;
            }
            // spool lives until the answer has been sent, so a temporary file stays in place that
            // long unless the handler moves it, in which case the later unlink finds nothing.
            req.body_file = spool.path;
            req.body_offset = plan.spool_offset;
            req.body_in_place = spool.borrowed;
        }

        // Recorded only now, so that req carries its body fields. Requests refused by their plan
        // were recorded earlier.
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
                // Runs to its end on this connection's strand; no part of the answer is sent
                // before it returns.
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
            if (!fault->hold.empty()) {
                asio::steady_timer timer(stream.get_executor());
                // Read once before the polling starts, so that every call of released() gets the
                // same count to compare with.
                const auto resets = control->resets();
                while (!control->released(fault->hold, resets)) {
                    timer.expires_after(std::chrono::milliseconds(5));
                    co_await timer.async_wait(tuple_awaitable);
                }
            }
            // The connection ends with no answer at all, although the handler may have done its
            // work.
            if (fault->close) break;
            if (fault->cut_body) {
                // The head promises the whole body; only part of it is sent.
                std::string raw = fmt::format(
                    "HTTP/1.1 {} {}\r\n", res.status,
                    std::string(http::obsolete_reason(static_cast<http::status>(res.status))));
                // The answer's own Content-Length is left out, because the line below writes one.
                for (auto& h : res.headers)
                    if (!iequals(h.name, "Content-Length"))
                        raw += fmt::format("{}: {}\r\n", h.name, h.value);
                raw +=
                    fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", res.body.size());
                // With a body of 100 bytes and a cut_body of 10, the head says 100, ten bytes
                // follow and the connection closes. The head is built by hand because write_simple
                // would state the length it really sends.
                raw += res.body.substr(0, std::min(*fault->cut_body, res.body.size()));
                co_await asio::async_write(stream.socket(), asio::buffer(raw), tuple_awaitable);
                break;
            }
        }

        const bool close = res.close || !keep_alive;
        // Tested before file_path, so no file is opened for a HEAD request. No length is worked
        // out here: Content-Length goes out only if the answer's headers hold it.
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
            // Replaces a Content-Length from the handler, so that the head and the loop below both
            // go by file_size.
            out.set(http::field::content_length, std::to_string(res.file_size));
            out.keep_alive(!close);
            http::response_serializer<http::empty_body> sr{out};
            auto [hec, hn] = co_await http::async_write_header(stream, sr, tuple_awaitable);
            bool ok = !hec;
            // An offset of 100 and a size of 50 send bytes 100 to 149 of the file.
            std::uint64_t offset = res.file_offset, left = res.file_size;
            while (ok && left > 0) {
                auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
                auto got = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset));
                if (got < 0 && errno == EINTR) continue;
                // Zero means the file ended before file_size bytes were read; the head has
                // promised them, so this counts as a failure like a read error.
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
    // Every break out of the request loop leads here. ec is not looked at, since the peer may
    // already be gone.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
}

}  // namespace orvane::service
