// The HTTP/1.1 listener: one coroutine per connection, bodies streamed to a spool file or kept
// in memory as the handler plans, "Expect: 100-continue" answered after the head is read.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace orvane::service {

class Handler;
class TestControl;

class HttpServer {
  public:
    // control may be null (no fault injection, no request log, no control routes).
    HttpServer(boost::asio::io_context& io, std::string name, Handler& handler,
               TestControl* control);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts accepting; returns the bound port.
    std::expected<std::uint16_t, std::string> listen(const std::string& host, std::uint16_t port);
    void stop();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::service
