// A tiny HTTP/1.1 server on 127.0.0.1 (port 0) that answers 200 and records every request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace orvane::testing {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

class HttpRecorder {
  public:
    HttpRecorder();
    ~HttpRecorder();
    HttpRecorder(const HttpRecorder&) = delete;
    HttpRecorder& operator=(const HttpRecorder&) = delete;

    int port() const { return port_; }
    std::vector<RecordedRequest> requests() const;
    // Waits until at least `n` requests arrived (bounded, so a broken client fails instead of
    // hanging).
    std::vector<RecordedRequest> wait_for(std::size_t n, std::chrono::milliseconds bound = kHangLimit) const;

  private:
    void serve();
    void handle(int fd);

    int listen_fd_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<RecordedRequest> requests_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace orvane::testing
