/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, which parses
 * requests out of a byte buffer, records them and sends back what the handler returns. The buffer
 * outlives a single request, so bytes read too far become the start of the next one. One mutex
 * guards the recorded requests and the list of open sockets. Shutdown relies on order: stop
 * accepting first, then wake the connection threads, then join them.
 */
#include "script_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace orvane::testing {
namespace {

// The cast to unsigned char is required: std::tolower is undefined for negative values, which a
// plain char above 127 can be.
bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// send may take only part of the data, so the loop drops what went out and goes on. MSG_NOSIGNAL
// turns a write to a closed peer into an error return; otherwise SIGPIPE could end the test
// process.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
}

// Reads until `buffer` holds `needed` bytes; false at end of stream.
bool fill(int fd, std::string& buffer, size_t needed) {
    // The buffer may end up longer than needed, since a read takes whatever has arrived; callers
    // cut off their part and keep the rest.
    char chunk[16384];
    while (buffer.size() < needed) {
        ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(r));
    }
    return true;
}

// On success `at` is the marker's offset. The whole buffer is searched before each read, so a
// marker already buffered needs no recv, and one split across two reads is still found.
bool read_until(int fd, std::string& buffer, std::string_view marker, size_t& at) {
    char chunk[16384];
    for (;;) {
        at = buffer.find(marker);
        if (at != std::string::npos) return true;
        ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(r));
    }
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
    // With repeated headers the first one wins.
    for (const auto& [k, v] : headers)
        if (iequal(k, name)) return v;
    return "";
}

ScriptServer::ScriptServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket is
    // already listening before the thread starts, so a client connecting at once waits in the
    // backlog.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 128) != 0)
        throw std::runtime_error("script server: bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptServer::~ScriptServer() {
    // Set before the shutdown, so that a connection accepted at the last moment is closed instead
    // of served.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Once the acceptor has ended, threads_ can no longer grow, which is why the last loop may
    // walk it without the lock.
    acceptor_.join();
    ::close(listen_fd_);
    {
        // Shutdown wakes threads blocked in recv but leaves closing to them. The lock must be
        // released before the joins, because each thread takes it to finish.
        std::lock_guard lock(mutex_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
}

std::string ScriptServer::url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<RecordedRequest> ScriptServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ScriptServer::accept_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (stopping_) {
            ::close(fd);
            return;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::size_t n = ++accepted_;
        std::lock_guard lock(mutex_);
        open_fds_.push_back(fd);
        threads_.emplace_back([this, fd, n] { serve(fd, n); });
    }
}

void ScriptServer::serve(int fd, std::size_t connection) {
    std::string buffer;
    for (;;) {
        size_t end = 0;
        if (!read_until(fd, buffer, "\r\n\r\n", end)) break;
        RecordedRequest req;
        req.connection = connection;
        // A view into buffer, so everything needed from it is copied into req before the erase
        // below.
        std::string_view head(buffer.data(), end);
        size_t line_end = head.find("\r\n");
        std::string_view request_line = head.substr(0, line_end);
        // For "POST /up/init HTTP/1.1" the spaces are at 4 and 13, so the target is the 8
        // characters from 5.
        size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
        req.method = std::string(request_line.substr(0, sp1));
        req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
        // The blank line is not part of head, so a request without headers has no line break here
        // and the loop is skipped.
        size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            size_t next = head.find("\r\n", pos);
            if (next == std::string_view::npos) next = head.size();
            std::string_view line = head.substr(pos, next - pos);
            size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
            }
            pos = next + 2;
        }
        buffer.erase(0, end + 4);
        if (iequal(req.header("Expect"), "100-continue")) {
            // Answered before the body is read, as the client may hold the body back until it sees
            // this.
            req.sent_continue = true;
            if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) break;
        }
        bool ok = true;
        if (iequal(req.header("Transfer-Encoding"), "chunked")) {
            for (;;) {
                size_t at = 0;
                if (!(ok = read_until(fd, buffer, "\r\n", at))) break;
                // Chunk sizes are hexadecimal. For "5", "hello", "0" the first pass waits for 7
                // bytes, keeps 5 and drops the line break too; the zero chunk adds nothing and
                // ends the body.
                size_t size = std::stoul(buffer.substr(0, at), nullptr, 16);
                buffer.erase(0, at + 2);
                if (!(ok = fill(fd, buffer, size + 2))) break;
                req.body.append(buffer, 0, size);
                buffer.erase(0, size + 2);
                if (size == 0) break;
            }
        } else if (std::string cl = req.header("Content-Length"); !cl.empty()) {
            size_t size = std::stoul(cl);
            if ((ok = fill(fd, buffer, size))) {
                req.body = buffer.substr(0, size);
                buffer.erase(0, size);
            }
        }
        if (!ok) break;
        bool close_after = iequal(req.header("Connection"), "close");
        {
            std::lock_guard lock(mutex_);
            // Recorded before the handler runs, so a request left without an answer still counts,
            // and a client holding its reply finds the request listed.
            requests_.push_back(req);
        }
        // Called without the lock, so handlers may run on several connections at once and must
        // guard their own state.
        Reply reply = handler_(req);
        if (reply.mode == Reply::Mode::CloseWithoutAnswer) break;
        std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reply.reason);
        for (const auto& [k, v] : reply.headers) out += fmt::format("{}: {}\r\n", k, v);
        // For CutBody a 5-byte body is announced as 105, so the client sees the stream end early.
        size_t announced = reply.body.size() + (reply.mode == Reply::Mode::CutBody ? 100 : 0);
        out += fmt::format("Content-Length: {}\r\n\r\n", announced);
        out += reply.body;
        if (!send_all(fd, out) || reply.mode == Reply::Mode::CutBody || close_after) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    // Removing and closing under one lock keeps the destructor from shutting down a descriptor
    // number that has been reused.
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
}

}  // namespace orvane::testing
