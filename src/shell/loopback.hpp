// The loopback transport: HTTP/1.1 and one WebSocket for events on 127.0.0.1, for headless use
// and tests. Admits only the program's own page: the launch secret (a cookie set from the start
// address), the loopback Host and the server's own Origin; anything else gets 403. A start address
// with a wrong secret leads to the page without setting the cookie: the page then says where the
// right address is printed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace orvane::shell {

class Core;

class LoopbackServer {
  public:
    virtual ~LoopbackServer() = default;

    // Binds and starts accepting on `io` (run by the caller). Port 0: any free port. `secret`: the
    // launch secret to admit, kept from start to start: its cookie then outlives the browser's
    // session too (a bookmark opened after the browser restarted still reaches the program).
    // Empty: a new secret for this launch, in a cookie of the browser's session.
    [[nodiscard]] static std::expected<std::shared_ptr<LoopbackServer>, std::string> start(
        boost::asio::io_context& io, Core& core, const std::string& bind, std::uint16_t port,
        std::string secret = {});

    virtual std::uint16_t port() const = 0;
    // "http://127.0.0.1:PORT/?k=SECRET"
    virtual std::string start_address() const = 0;
    // Closes the listener and every open connection. From the io_context's threads or any other.
    virtual void stop() = 0;
};

}  // namespace orvane::shell
