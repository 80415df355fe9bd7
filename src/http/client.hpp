// The HTTP clients: the process-wide API and upload clients and the fresh per-call client.
// Each client is one libcurl multi handle whose sockets and timer are served by Asio on one
// shared I/O thread, so an awaited request holds no thread of its caller's run time; dropping
// (cancelling) the await removes the transfer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/async/runtime.hpp"

namespace orvane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Settings of one client; an absent value is libcurl's default.
struct ClientSettings {
    std::string name;  // for the build failure text ("API", "Upload", "fresh")
    std::chrono::milliseconds total_timeout{30'000};
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<long> max_idle_connections;
    std::optional<std::chrono::seconds> idle_timeout;
    std::optional<std::chrono::seconds> tcp_keepalive;
    bool tcp_nodelay = true;
    // Multi handles, each on an I/O thread of its own, that the requests are dealt to in turn:
    // one thread reading and sending every body of many uploads at once is the bottleneck.
    unsigned lanes = 1;
};

// Streams a request body: fills up to `len` bytes, returns how many (0 at the end) or a failure
// text that ends the request. Called on the HTTP I/O thread: it must not block for long.
using BodyReader =
    std::function<std::expected<std::size_t, std::string>(char* buf, std::size_t len)>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    BodyReader body_reader;  // used when set, with body_size bytes
    std::uint64_t body_size = 0;
    std::optional<std::chrono::milliseconds> total_timeout;  // replaces the client's value
};

struct Response {
    int status = 0;
    Headers headers;   // of the final answer, in arrival order
    std::string body;  // raw bytes
    // Set when the head arrived but reading the body failed (a composed failure text).
    std::optional<std::string> body_error;

    // The first header of that name (case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
};

class HttpClient {
  public:
    // Fails only when libcurl cannot start a multi handle.
    [[nodiscard]] static std::expected<std::shared_ptr<HttpClient>, std::string> create(
        ClientSettings settings);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // One exchange. A failure before the answer head arrived is the error: a text in the
    // classifiers' phrases ("error sending request for url (address): ...", "... timed out
    // ..."), never with the address's query.
    rt::Task<std::expected<Response, std::string>> send(Request request);

    const ClientSettings& settings() const;

    // Connections this client opened so far (for the benchmarks and diagnostics).
    std::uint64_t connections_opened() const;

    struct Impl;

  private:
    explicit HttpClient(std::vector<std::shared_ptr<Impl>> lanes);
    std::vector<std::shared_ptr<Impl>> lanes_;
    std::atomic<std::size_t> next_lane_{0};
};

// A client built on first use: concurrent first callers wait for one build (one INFO line);
// a failed build throws "{failure}: {cause}" and is tried again by the next call.
class LazyClient {
  public:
    LazyClient(ClientSettings settings, std::string init_line, std::string failure);
    HttpClient& get();

  private:
    std::mutex mutex_;
    std::shared_ptr<HttpClient> client_;  // guarded by mutex_
    ClientSettings settings_;
    std::string init_line_;
    std::string failure_;
};

// The process-wide clients, built on first use (concurrent first callers share one build). A
// failed build throws "Falha ao criar API client: ..." / "Falha ao criar Upload client: ..."
// (the calling task ends); the next call tries again.
HttpClient& api_client();
HttpClient& upload_client();

// A client of its own for one call: only the 30-second total time-out is set.
std::shared_ptr<HttpClient> fresh_client();

// The service address: VITE_API_URL, else API_URL, else the built-in address; every trailing
// "/" removed. Recomputed at every call.
std::string api_base_url();

}  // namespace orvane::http
