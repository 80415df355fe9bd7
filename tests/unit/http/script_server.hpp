// A small scripted HTTP/1.1 server on 127.0.0.1 (port 0) for the client tests: answers what the
// test's handler says, keeps connections alive, answers "Expect: 100-continue", counts accepted
// connections and records every request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    HeaderList headers;
    std::string body;
    std::size_t connection = 0;  // 1 for the first accepted connection
    bool sent_continue = false;

    std::string header(std::string_view name) const;  // "" when absent
};

struct Reply {
    enum class Mode { Normal, CloseWithoutAnswer, CutBody };
    int status = 200;
    std::string reason = "OK";
    HeaderList headers;
    std::string body;
    Mode mode = Mode::Normal;  // CutBody announces body.size() + 100 bytes, sends body, closes
};

class ScriptServer {
  public:
    using Handler = std::function<Reply(const RecordedRequest&)>;
    explicit ScriptServer(Handler handler);
    ~ScriptServer();
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "") const;
    std::size_t connections() const { return accepted_.load(); }
    std::vector<RecordedRequest> requests() const;

  private:
    void accept_loop();
    void serve(int fd, std::size_t connection);

    Handler handler_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> accepted_{0};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    std::vector<int> open_fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace orvane::testing
