/*
 * Accepts HTTP requests on a loopback port and keeps a parsed copy of each complete one for tests
 * to inspect. A background thread runs serve(), which takes connections one at a time and passes
 * each to handle() to be read, stored and answered with 200 and an empty JSON object. The stored
 * list and the stop flag are shared with the test's threads under mutex_, and arrived_ wakes
 * waiters after each addition.
 */
#include "http_recorder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace orvane::testing {

HttpRecorder::HttpRecorder() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads the choice back for port_.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("recorder: bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() polls listen_fd_ at once and a throw above must not leave a
    // running thread behind.
    thread_ = std::thread([this] { serve(); });
}

HttpRecorder::~HttpRecorder() {
    {
        // The lock is released before join(), since serve() takes the same mutex to read stop_ and
        // would otherwise deadlock.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
}

std::vector<RecordedRequest> HttpRecorder::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> HttpRecorder::wait_for(std::size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    // The outcome of the wait is dropped: on timeout the caller gets fewer than n requests, and it
    // may also get more.
    arrived_.wait_for(lock, bound, [&] { return requests_.size() >= n; });
    return requests_;
}

void HttpRecorder::serve() {
    for (;;) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 200 ms timeout makes the loop look at stop_ again even when no client connects.
        if (::poll(&p, 1, 200) < 0) break;
        {
            std::lock_guard lock(mutex_);
            if (stop_) break;
        }
        if (!(p.revents & POLLIN)) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        handle(fd);
        ::close(fd);
    }
}

void HttpRecorder::handle(int fd) {
    std::string data;
    char buf[8192];
    auto read_more = [&] {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<size_t>(n));
        return true;
    };
    for (;;) {  // one request per connection is all our clients send
        size_t head_end;
        // The head may arrive in several pieces; a peer that closes before the blank line leaves
        // nothing recorded.
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
            if (!read_more()) return;
        RecordedRequest req;
        const std::string head = data.substr(0, head_end);
        size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const auto sp1 = request_line.find(' ');
        const auto sp2 = request_line.find(' ', sp1 + 1);
        req.method = request_line.substr(0, sp1);
        // For "POST /v1 HTTP/1.1", sp1 is 4 and sp2 is 8, so this takes 3 characters from index 5:
        // "/v1".
        req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            const std::string line = head.substr(pos, e - pos);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                // Lowercase keys let the lookups below match any spelling; a repeated header keeps
                // its last value.
                std::transform(name.begin(), name.end(), name.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                req.headers[name] = value;
            }
            pos = e + 2;
        }
        // A client that sent Expect may hold its body back until this interim reply arrives.
        if (req.headers.count("expect")) {
            const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
            ::send(fd, cont, sizeof cont - 1, MSG_NOSIGNAL);
        }
        const size_t length =
            req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
        // What remains after the 4-byte separator is body already received, which counts towards
        // length.
        data.erase(0, head_end + 4);
        while (data.size() < length)
            if (!read_more()) return;
        req.body = data.substr(0, length);
        data.erase(0, length);
        {
            // Stored before the answer goes out, so a client that has its response can already
            // find its request in requests().
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(req));
        }
        arrived_.notify_all();
        const char answer[] =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: "
            "close\r\n\r\n{}";
        ::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
        return;
    }
}

}  // namespace orvane::testing
