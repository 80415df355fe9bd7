// A plain HTTP/1.1 exchange over a loopback socket, every header written by the test.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace orvane::shell::testing {

struct RawResponse {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // lower-case names
    std::string body;

    // A missing header gives an empty string, so has() is needed to tell it from one sent empty.
    // For a repeated name only one of its values comes back.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has(const std::string& name) const { return headers.count(name) > 0; }
};

inline RawResponse parse_response(const std::string& text) {
    RawResponse r;
    auto head_end = text.find("\r\n\r\n");
    auto head = text.substr(0, head_end);
    // The body is kept as received: chunked coding is not undone and Content-Length is not
    // compared.
    r.body = head_end == std::string::npos ? std::string() : text.substr(head_end + 4);
    std::size_t line_end = head.find("\r\n");
    auto status_line = head.substr(0, line_end);
    // In "HTTP/1.1 303 See Other" the first 9 characters are the version and a space, and the next
    // 3 the code. A shorter line, or no answer at all, leaves status at 0.
    if (status_line.size() >= 12) r.status = std::stoi(status_line.substr(9, 3));
    while (line_end != std::string::npos) {
        auto start = line_end + 2;
        line_end = head.find("\r\n", start);
        auto line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(c));
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace(name, value);
    }
    return r;
}

class RawConnection {
  public:
    explicit RawConnection(std::uint16_t port) : socket_(io_) {
        socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    }
    void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
    // Up to the end of one response head.
    std::string read_head() {
        boost::asio::read_until(socket_, buffer_, "\r\n\r\n");
        std::string all(boost::asio::buffers_begin(buffer_.data()), boost::asio::buffers_end(buffer_.data()));
        // read_until may take in bytes past the blank line; only the head is consumed, and the
        // rest stays in buffer_ for the next read.
        auto end = all.find("\r\n\r\n") + 4;
        buffer_.consume(end);
        return all.substr(0, end);
    }
    // Everything until the server closes.
    std::string read_all() {
        boost::system::error_code ec;
        // The server's close is reported as an error, so it goes into ec instead of being thrown.
        boost::asio::read(socket_, buffer_, ec);
        std::string all(boost::asio::buffers_begin(buffer_.data()), boost::asio::buffers_end(buffer_.data()));
        buffer_.consume(all.size());
        return all;
    }

  private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::streambuf buffer_;
};

// One request with "Connection: close"; `head` holds the request line and headers without the
// final blank line.
inline RawResponse http_exchange(std::uint16_t port, const std::string& head, const std::string& body = {}) {
    RawConnection c(port);
    std::string req = head;
    if (!body.empty()) req += "\r\nContent-Length: " + std::to_string(body.size());
    // Each added header brings its own leading line break, because head ends without one.
    req += "\r\nConnection: close\r\n\r\n" + body;
    c.send(req);
    return parse_response(c.read_all());
}

}  // namespace orvane::shell::testing
