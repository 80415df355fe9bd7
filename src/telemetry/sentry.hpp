// Our client for the Sentry HTTP protocol: DSN, events with breadcrumbs and the scope's user,
// a before-send slot, and a background flusher thread that posts envelopes over libcurl.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::telemetry::sentry {

enum class Level : std::uint8_t { Debug, Info, Warning, Error, Fatal };
std::string_view level_text(Level level);  // "debug" ... "fatal"

struct Exception {
    std::string type;
    std::optional<std::string> value;
};

struct User {
    std::optional<std::string> id;
    std::optional<std::string> username;
    std::optional<std::string> email;
};

struct Breadcrumb {
    std::chrono::system_clock::time_point timestamp;
    std::string category;
    std::string message;
    Level level = Level::Info;
    nlohmann::json data = nlohmann::json::object();
};

// The structured-fields context: the fields of the log event behind a report.
inline constexpr std::string_view kFieldsContext = "log_fields";

struct Event {
    std::string event_id;  // 32 hex digits; filled by the client when empty
    std::chrono::system_clock::time_point timestamp{};
    Level level = Level::Error;
    std::optional<std::string> message;
    std::optional<std::string> logger;
    std::optional<std::string> transaction;
    std::optional<std::string> culprit;
    std::vector<Exception> exception;
    std::optional<User> user;
    std::vector<std::string> fingerprint;
    std::map<std::string, std::string> tags;
    nlohmann::json extra = nlohmann::json::object();
    nlohmann::json contexts = nlohmann::json::object();  // name → object
    std::vector<Breadcrumb> breadcrumbs;
    std::optional<std::string> release;
    std::optional<std::string> environment;
};

nlohmann::json event_to_json(const Event& event);

struct Dsn {
    std::string scheme;
    std::string public_key;
    std::string secret_key;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;  // "" or "/prefix"
    std::string project_id;

    // The failure text never repeats the keys.
    [[nodiscard]] static std::expected<Dsn, std::string> parse(std::string_view text);
    std::string envelope_url() const;
    std::string auth_header() const;
};

using BeforeSend = std::function<std::optional<Event>(Event)>;

struct ClientOptions {
    std::string dsn;  // empty: disabled
    std::string release;
    std::string environment;
    bool debug = false;  // the client's own diagnostics on standard error
    float traces_sample_rate = 0.01f;
    std::size_t max_breadcrumbs = 100;
    std::size_t max_queued = 100;  // envelopes waiting for the flusher; more are dropped
    std::chrono::milliseconds shutdown_timeout{2000};
    BeforeSend before_send;
};

class Client {
  public:
    explicit Client(ClientOptions options);
    ~Client();  // sends what is queued, for at most shutdown_timeout
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool enabled() const { return dsn_.has_value(); }

    void add_breadcrumb(Breadcrumb crumb);
    void set_user(std::optional<User> user);
    std::optional<User> user() const;

    // Adds the scope (user, breadcrumbs, release, environment), runs before-send on this thread
    // and queues the envelope. The event id, or nothing when disabled or dropped.
    std::optional<std::string> capture_event(Event event);
    std::optional<std::string> capture_message(std::string message, Level level);

    // Waits until the queue is sent, at most `timeout`; false when time ran out.
    bool flush(std::chrono::milliseconds timeout);
    void close(std::chrono::milliseconds timeout);

  private:
    void run();
    void send(const std::string& envelope);
    void debug_line(std::string_view text) const;

    ClientOptions options_;
    std::optional<Dsn> dsn_;
    mutable std::mutex scope_mutex_;
    std::optional<User> user_;
    std::deque<Breadcrumb> breadcrumbs_;

    std::mutex queue_mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::string> queue_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// The process-wide client (none: reporting disabled).
void bind_client(std::shared_ptr<Client> client);
std::shared_ptr<Client> current_client();

// True while the calling thread is inside capture_event: events it logs then are not
// captured again.
bool capturing_on_this_thread();

}  // namespace orvane::telemetry::sentry
