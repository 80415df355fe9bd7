// Test control: scripted faults per route, the request log and connection counts. Reachable only
// from 127.0.0.1 and only when the service was started with --test-control.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "http_types.hpp"

namespace orvane::service {

struct Fault {
    std::string server;         // "api", "storage" or empty for both
    std::string method;         // empty for any
    std::string path;           // exact, or a prefix when it ends in '*'
    int times = 1;              // how many requests it applies to; 0 or less: every request
    std::optional<int> status;  // with a status the handler is not run
    std::string body;
    std::vector<Header> headers;
    int delay_ms = 0;                     // before the head is written
    bool close = false;                   // close the connection instead of answering
    std::optional<std::size_t> cut_body;  // send only this many bytes of the body
    std::string hold;  // answer only once this name is released (after the delay)
};

class TestControl {
  public:
    std::optional<Fault> take(const std::string& server, const std::string& method,
                              const std::string& path);
    void record(const HttpRequest& req);
    void count_connection(const std::string& server);
    HttpResponse handle_control(const HttpRequest& req);

    void add_fault(Fault f);
    // True once the hold is released or the control state was reset since `resets` was read.
    bool released(const std::string& hold, std::uint64_t resets);
    std::uint64_t resets() const { return resets_.load(); }
    // Seconds for new presigned addresses; 0 means the configured default.
    std::int64_t presign_expires_override() const { return presign_expires_.load(); }

  private:
    std::mutex mutex_;
    std::vector<Fault> faults_;
    std::vector<std::string> log_;  // JSON objects, one per request
    std::map<std::string, std::uint64_t> connections_;
    std::set<std::string> released_;
    std::atomic<std::uint64_t> resets_{0};
    std::atomic<std::int64_t> presign_expires_{0};
};

}  // namespace orvane::service
