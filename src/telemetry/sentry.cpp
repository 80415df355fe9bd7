/*
 * Collects reports and sends them to a Sentry server from a background thread. capture_event
 * completes an event with defaults, user and breadcrumbs, passes it through before_send,
 * serialises it into an envelope and queues that; run() takes envelopes one by one and send()
 * posts them with libcurl. The scope mutex guards user and breadcrumbs, the queue mutex guards the
 * queue and its flags. Without a valid DSN no thread starts and captures return nothing. The
 * client in use is a process-wide shared pointer, set by bind_client.
 */
#include "telemetry/sentry.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <cstdio>

#include "shared/async/clock.hpp"
#include "shared/utc_time.hpp"

namespace orvane::telemetry::sentry {
namespace {

std::mutex g_client_mutex;
std::shared_ptr<Client> g_client;  // guarded by g_client_mutex
// Kept per thread, so a capture on one thread does not silence the log events of others.
thread_local bool t_capturing = false;

std::string random_hex32() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1)
        for (auto& x : b) x = static_cast<unsigned char>(std::rand());
    std::string out;
    // Two digits per byte, zeros included (10 gives "0a"), so 16 bytes make exactly 32 characters.
    for (unsigned char x : b) fmt::format_to(std::back_inserter(out), "{:02x}", x);
    return out;
}

// Goes through whole microseconds so the fraction survives: 1,500,000 becomes 1.5.
double unix_seconds(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<microseconds>(t.time_since_epoch()).count()) / 1e6;
}

nlohmann::json user_json(const User& u) {
    nlohmann::json j = nlohmann::json::object();
    if (u.id) j["id"] = *u.id;
    if (u.username) j["username"] = *u.username;
    if (u.email) j["email"] = *u.email;
    return j;
}

}  // namespace

std::string_view level_text(Level level) {
    switch (level) {
        case Level::Debug:
            return "debug";
        case Level::Info:
            return "info";
        case Level::Warning:
            return "warning";
        case Level::Error:
            return "error";
        case Level::Fatal:
            return "fatal";
    }
    return "error";
}

// Absent and empty parts are left out instead of being written as null or as empty lists.
// Exceptions and breadcrumbs are wrapped in an object with a "values" array, the shape Sentry
// expects.
nlohmann::json event_to_json(const Event& e) {
    nlohmann::json j = nlohmann::json::object();
    j["event_id"] = e.event_id;
    j["timestamp"] = unix_seconds(e.timestamp);
    j["platform"] = "native";
    j["level"] = level_text(e.level);
    j["sdk"] = {{"name", "orvane-uploader.native"}, {"version", ORVANE_VERSION}};
    if (e.message) j["message"] = *e.message;
    if (e.logger) j["logger"] = *e.logger;
    if (e.transaction) j["transaction"] = *e.transaction;
    if (e.culprit) j["culprit"] = *e.culprit;
    if (e.release) j["release"] = *e.release;
    if (e.environment) j["environment"] = *e.environment;
    if (!e.exception.empty()) {
        nlohmann::json values = nlohmann::json::array();
        for (const auto& x : e.exception) {
            nlohmann::json v = {{"type", x.type}};
            if (x.value) v["value"] = *x.value;
            values.push_back(std::move(v));
        }
        j["exception"] = {{"values", std::move(values)}};
    }
    if (e.user) j["user"] = user_json(*e.user);
    if (!e.fingerprint.empty()) j["fingerprint"] = e.fingerprint;
    if (!e.tags.empty()) j["tags"] = e.tags;
    if (!e.extra.empty()) j["extra"] = e.extra;
    if (!e.contexts.empty()) j["contexts"] = e.contexts;
    if (!e.breadcrumbs.empty()) {
        nlohmann::json values = nlohmann::json::array();
        for (const auto& b : e.breadcrumbs) {
            nlohmann::json v = {{"timestamp", unix_seconds(b.timestamp)},
                                {"category", b.category},
                                {"message", b.message},
                                {"level", level_text(b.level)}};
            if (!b.data.empty()) v["data"] = b.data;
            values.push_back(std::move(v));
        }
        j["breadcrumbs"] = {{"values", std::move(values)}};
    }
    return j;
}

// Cuts the text from left to right: scheme, keys up to "@", server up to the first "/", then the
// path, whose last segment is the project. The first part that does not fit ends the parse with
// its error text.
std::expected<Dsn, std::string> Dsn::parse(std::string_view text) {
    Dsn d;
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return std::unexpected("DSN sem esquema");
    d.scheme = std::string(text.substr(0, scheme_end));
    if (d.scheme != "http" && d.scheme != "https")
        return std::unexpected("DSN com esquema não suportado");
    std::string_view rest = text.substr(scheme_end + 3);
    const auto at = rest.find('@');
    if (at == std::string_view::npos) return std::unexpected("DSN sem chave pública");
    std::string_view keys = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (auto colon = keys.find(':'); colon != std::string_view::npos) {
        d.public_key = std::string(keys.substr(0, colon));
        d.secret_key = std::string(keys.substr(colon + 1));
    } else {
        d.public_key = std::string(keys);
    }
    if (d.public_key.empty()) return std::unexpected("DSN sem chave pública");
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::unexpected("DSN sem projeto");
    std::string_view hostport = rest.substr(0, slash);
    std::string_view path = rest.substr(slash);  // "/.../project"
    if (hostport.empty()) return std::unexpected("DSN sem servidor");
    // The brackets stay part of the host, so the colons inside are not taken for the port
    // separator and envelope_url() can append a port directly.
    if (hostport.front() == '[') {  // IPv6 literal
        const auto close = hostport.find(']');
        if (close == std::string_view::npos) return std::unexpected("DSN com servidor inválido");
        d.host = std::string(hostport.substr(0, close + 1));
        hostport = hostport.substr(close + 1);
    } else {
        const auto colon = hostport.find(':');
        // Without a colon the position is npos, and substr then takes the whole text as host.
        d.host = std::string(hostport.substr(0, colon));
        hostport = colon == std::string_view::npos ? std::string_view{} : hostport.substr(colon);
    }
    if (!hostport.empty()) {
        // What is left must be a colon and at least one digit; other text after a closing bracket
        // is refused here too.
        if (hostport.front() != ':' || hostport.size() < 2)
            return std::unexpected("DSN com porta inválida");
        unsigned long port = 0;
        for (char c : hostport.substr(1)) {
            // Testing the port before each step keeps the product small however many digits
            // follow: at most 65535 * 10 + 9 = 655,359. "99999" gets through the loop and is
            // refused by the range check after it.
            if (c < '0' || c > '9' || port > 65535)
                return std::unexpected("DSN com porta inválida");
            port = port * 10 + static_cast<unsigned long>(c - '0');
        }
        if (port == 0 || port > 65535) return std::unexpected("DSN com porta inválida");
        d.port = static_cast<std::uint16_t>(port);
    }
    // Catches a server part such as ":80", which is not empty but has no host before the colon.
    if (d.host.empty()) return std::unexpected("DSN sem servidor");
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // The path begins with "/", so a slash is found. "/sub/42" gives path "/sub" and project "42";
    // "/42" gives an empty path; "/" alone leaves no project and is refused below.
    const auto last = path.rfind('/');
    d.project_id = std::string(path.substr(last + 1));
    d.path = std::string(path.substr(0, last));
    if (d.project_id.empty() || d.project_id.find_first_of("?#") != std::string::npos)
        return std::unexpected("DSN sem projeto");
    return d;
}

// The path prefix goes before "/api/": path "/sub" with project "42" ends in
// "/sub/api/42/envelope/".
std::string Dsn::envelope_url() const {
    std::string url = scheme + "://" + host;
    if (port) url += ":" + std::to_string(*port);
    return url + path + "/api/" + project_id + "/envelope/";
}

// Returns the full header line, name included, because send() hands it to libcurl's header list as
// it is. The secret is added only when the DSN had one.
std::string Dsn::auth_header() const {
    std::string h = fmt::format(
        "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=orvane-uploader/{}, sentry_key={}",
        ORVANE_VERSION, public_key);
    if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
    return h;
}

// An empty DSN and one that does not parse both leave the client switched off; the second also
// writes a debug line.
Client::Client(ClientOptions options) : options_(std::move(options)) {
    if (!options_.dsn.empty()) {
        auto parsed = Dsn::parse(options_.dsn);
        if (parsed) {
            dsn_ = std::move(*parsed);
        } else {
            debug_line(fmt::format("DSN inválido ({}); relatórios desativados", parsed.error()));
        }
    }
    if (!dsn_) return;
    static std::once_flag curl_once;
    // libcurl's global set-up is done once for all clients and before the worker makes its first
    // handle.
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // Started only once dsn_ is filled in, since the worker reads it without a lock.
    thread_ = std::thread([this] { run(); });
    debug_line("cliente iniciado: " + dsn_->envelope_url());
}

Client::~Client() {
    close(options_.shutdown_timeout);
}

void Client::debug_line(std::string_view text) const {
    if (options_.debug) fmt::print(stderr, "[sentry] {}\n", text);
}

// The limit holds after each call: the new crumb goes in at the back and the oldest leave at the
// front. A limit of 0 keeps none.
void Client::add_breadcrumb(Breadcrumb crumb) {
    if (!dsn_ || options_.max_breadcrumbs == 0) return;
    std::lock_guard lock(scope_mutex_);
    breadcrumbs_.push_back(std::move(crumb));
    while (breadcrumbs_.size() > options_.max_breadcrumbs) breadcrumbs_.pop_front();
}

void Client::set_user(std::optional<User> user) {
    std::lock_guard lock(scope_mutex_);
    user_ = std::move(user);
}

std::optional<User> Client::user() const {
    std::lock_guard lock(scope_mutex_);
    return user_;
}

// The returned id means that the envelope was queued, not that it arrived. Nothing is returned
// when the client is off, before_send drops the event or throws, serialising fails, or the queue
// takes no more.
std::optional<std::string> Client::capture_event(Event event) {
    if (!dsn_) return std::nullopt;
    // Marks the thread for the whole call, so what before_send logs is skipped by the error-report
    // layer instead of leading to another capture. Restoring the previous value keeps the mark in
    // place when a nested capture returns.
    struct Guard {
        bool previous = t_capturing;
        Guard() { t_capturing = true; }
        ~Guard() { t_capturing = previous; }
    } guard;
    if (event.event_id.empty()) event.event_id = random_hex32();
    if (event.timestamp == std::chrono::system_clock::time_point{})
        event.timestamp = rt::app_clock().system_now();
    // Values already in the event win; the options only fill gaps, and an empty release is left
    // out.
    if (!event.release && !options_.release.empty()) event.release = options_.release;
    if (!event.environment) event.environment = options_.environment;
    {
        // The lock ends before before_send runs, so that callback may set the user or add
        // breadcrumbs without blocking itself. Breadcrumbs are copied, not taken, so later reports
        // carry them as well.
        std::lock_guard lock(scope_mutex_);
        if (!event.user && user_) event.user = user_;
        if (event.breadcrumbs.empty())
            event.breadcrumbs.assign(breadcrumbs_.begin(), breadcrumbs_.end());
    }
    // Runs after the defaults are in, so the callback sees and can change the completed event. An
    // exception from it drops the event and does not reach the caller.
    if (options_.before_send) {
        std::optional<Event> kept;
        try {
            kept = options_.before_send(std::move(event));
        } catch (...) {
            debug_line("before_send falhou; evento descartado");
            return std::nullopt;
        }
        if (!kept) {
            debug_line("evento descartado pelo before_send");
            return std::nullopt;
        }
        event = std::move(*kept);
    }
    std::string payload;
    // The replace handler puts a substitute character for invalid UTF-8; the default handler would
    // throw and the report would be lost.
    try {
        payload =
            event_to_json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        return std::nullopt;
    }
    const nlohmann::json header = {{"event_id", event.event_id},
                                   {"sent_at", format_rfc3339_utc(rt::app_clock().system_now())}};
    // The length is counted in bytes of the finished text, so the payload has to be serialised
    // first. Envelope headers are separated by line breaks, which is why they are dumped without
    // indentation.
    const nlohmann::json item = {
        {"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
    std::string envelope = header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
    {
        std::lock_guard lock(queue_mutex_);
        // When the queue is full the new event is dropped and the waiting ones stay; after close()
        // has begun nothing more is accepted.
        if (stop_ || queue_.size() >= options_.max_queued) {
            debug_line("fila cheia; evento descartado");
            return std::nullopt;
        }
        queue_.push_back(std::move(envelope));
    }
    wake_.notify_one();
    return event.event_id;
}

std::optional<std::string> Client::capture_message(std::string message, Level level) {
    Event e;
    e.message = std::move(message);
    e.level = level;
    return capture_event(std::move(e));
}

// An empty queue is not enough, because the worker may still be sending the envelope it took out;
// busy_ covers that one. True means nothing is pending, even if a send failed; false means time
// ran out.
bool Client::flush(std::chrono::milliseconds timeout) {
    if (!dsn_) return true;
    std::unique_lock lock(queue_mutex_);
    return idle_.wait_for(lock, timeout, [&] { return queue_.empty() && !busy_; });
}

// Gives the queue the time allowed, then discards what is left. The join still waits for a
// transfer under way, which send() limits to 15 seconds. A second call, or a client without a
// thread, returns at once.
void Client::close(std::chrono::milliseconds timeout) {
    if (!thread_.joinable()) return;
    flush(timeout);
    {
        std::lock_guard lock(queue_mutex_);
        stop_ = true;
        queue_.clear();
    }
    wake_.notify_one();
    thread_.join();
}

void Client::run() {
    std::unique_lock lock(queue_mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        // Stop is tested before the queue, so nothing more is sent once close() has set it.
        if (stop_) break;
        std::string envelope = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock as the pop, so flush() cannot find an empty queue and an idle
        // worker while an envelope is in hand.
        busy_ = true;
        // Released during the transfer, so captures on other threads do not wait for the network.
        lock.unlock();
        send(envelope);
        lock.lock();
        busy_ = false;
        idle_.notify_all();
    }
    busy_ = false;
    idle_.notify_all();
}

// Makes one attempt per envelope; a failure leads to a debug line and the envelope is not queued
// again.
void Client::send(const std::string& envelope) {
    CURL* curl = curl_easy_init();
    if (!curl) return;
    const std::string url = dsn_->envelope_url();
    const std::string auth = dsn_->auth_header();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, auth.c_str());
    // A name without a value removes the header, so libcurl does not pause before the body for a
    // "100 Continue" reply.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the envelope must outlive the transfer; the
    // caller's string does. The size is given separately so that libcurl need not look for a
    // terminating zero.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
    // Keeps libcurl from using signals for its time-outs, which would be unsuitable in a program
    // with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "orvane-uploader/" ORVANE_VERSION);
    // Discards the reply body, which would otherwise go to standard output. Returning the full
    // size reports it as consumed; a smaller number would abort the transfer.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK)
        debug_line(fmt::format("envio falhou: {}", curl_easy_strerror(rc)));
    else if (status >= 300)
        debug_line(fmt::format("envio recusado: HTTP {}", status));
    // The list is used during the transfer and may be freed only after it.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

void bind_client(std::shared_ptr<Client> client) {
    std::lock_guard lock(g_client_mutex);
    g_client = std::move(client);
}

// Hands out a shared copy, so the caller's client stays alive after the lock is released, even if
// another is bound.
std::shared_ptr<Client> current_client() {
    std::lock_guard lock(g_client_mutex);
    return g_client;
}

bool capturing_on_this_thread() {
    return t_capturing;
}

}  // namespace orvane::telemetry::sentry
