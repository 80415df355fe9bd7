/*
 * Turns log events of Warn and above into entries and hands them from the logging threads to a
 * single receiver through a bounded queue. An event's fields are first gathered by name and type,
 * then merged into one metadata object in which the first value set for a key stays. The finished
 * entry gets its destination and is queued, which blocks the logging thread while the queue is
 * full. One mutex guards the queue and its flags, and a per-thread mark keeps the writer's own
 * events out.
 */
#include "telemetry/system_log.hpp"

#include <algorithm>

#include "shared/async/clock.hpp"
#include "shared/utc_time.hpp"

namespace orvane::telemetry {
namespace {

thread_local bool t_db_writer = false;

std::string without_quotes(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
    return text;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix);
}

// The upload tests hold at every level, the security scope ones only for Warn, so an Error from
// there is kept. Prefixes are compared case-sensitively with the start of the final message.
bool dropped(log::Level level, std::string_view target, std::string_view message) {
    if (target.find("http::upload") != std::string_view::npos) return true;
    if (starts_with(message, "[HTTP] - upload falhou") ||
        starts_with(message, "[HTTP] - upload direto falhou") ||
        starts_with(message, "[Worker] Upload falhou"))
        return true;
    if (level == log::Level::Warn) {
        if (target.find("security_scope") != std::string_view::npos) return true;
        if (starts_with(message, "[SecurityScope]")) return true;
    }
    return false;
}

// Holds the fields sorted by name and type. A value whose type does not fit its slot, such as a
// text file_id, is not converted and lives on in extras only. Of two fields with the same name and
// type the later wins.
struct Collector {
    std::optional<std::string> message;
    std::optional<std::string> target_id, file_name, upload_id, folder_name, media_type, status;
    std::optional<std::int64_t> file_id, monitoring_id, folder_id, file_size;
    std::optional<std::uint32_t> worker_id, retries;
    std::optional<std::uint64_t> duration_ms;
    nlohmann::json extras = nlohmann::json::object();

    std::optional<std::string>* text_slot(std::string_view name) {
        if (name == "target_id") return &target_id;
        if (name == "file_name") return &file_name;
        if (name == "upload_id") return &upload_id;
        if (name == "folder_name") return &folder_name;
        if (name == "media_type") return &media_type;
        if (name == "status") return &status;
        return nullptr;
    }
    std::optional<std::int64_t>* signed_slot(std::string_view name) {
        if (name == "file_id") return &file_id;
        if (name == "monitoring_id") return &monitoring_id;
        if (name == "folder_id") return &folder_id;
        if (name == "file_size") return &file_size;
        return nullptr;
    }
    std::optional<std::uint32_t>* u32_slot(std::string_view name) {
        if (name == "worker_id") return &worker_id;
        if (name == "retries") return &retries;
        return nullptr;
    }

    void record(const log::Field& f) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    // Returns before extras, so the message is not repeated in the metadata. It
                    // replaces the event's own message, which was set earlier.
                    if (f.name == "message") return void(message = v);
                    if (auto* s = text_slot(f.name)) *s = v;
                    extras[f.name] = v;
                } else if constexpr (std::is_same_v<T, double>) {
                    // Rendered as text, like any value that is not an integer, boolean or text.
                    std::string rendered = without_quotes(log::value_text(f.value));
                    if (f.name == "message") return void(message = rendered);
                    if (auto* s = text_slot(f.name)) *s = rendered;
                    extras[f.name] = rendered;
                } else if constexpr (std::is_same_v<T, bool>) {
                    if (f.name == "message") return void(message = v ? "true" : "false");
                    extras[f.name] = v;
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    if (f.name == "message") return void(message = std::to_string(v));
                    if (auto* s = signed_slot(f.name)) *s = v;
                    extras[f.name] = v;
                } else {
                    if (f.name == "message") return void(message = std::to_string(v));
                    if (auto* s = u32_slot(f.name)) *s = static_cast<std::uint32_t>(v);
                    if (f.name == "duration_ms") duration_ms = v;
                    extras[f.name] = v;
                }
            },
            f.value);
    }
};

template <class T>
void put(nlohmann::json& meta, const char* key, const std::optional<T>& value) {
    if (value && !meta.contains(key)) meta[key] = *value;
}

}  // namespace

std::optional<LogEntry> build_log_entry(const log::Event& event) {
    if (event.level < log::Level::Warn) return std::nullopt;
    Collector c;
    // The event's own message is a formatted value: its quotes go.
    if (event.has_message) c.message = without_quotes(event.message);
    for (const auto& f : event.fields) c.record(f);
    std::string message = c.message ? *c.message : std::string("Sem mensagem");
    if (dropped(event.level, event.target, message)) return std::nullopt;

    LogEntry entry;
    entry.timestamp = format_rfc3339_utc(rt::app_clock().system_now());
    entry.level = event.level == log::Level::Error ? 3 : 2;
    entry.message = std::move(message);
    // Target "db.pool.open" gives "db"; "net::worker" has no dot and is its own category.
    const auto dot = event.target.find('.');
    const std::string category =
        dot == std::string::npos ? event.target : event.target.substr(0, dot);

    nlohmann::json meta = nlohmann::json::object();
    meta[std::string(kTargetKey)] = event.target;
    if (!meta.contains("category")) meta["category"] = category;
    put(meta, "target_id", c.target_id);
    put(meta, "file_name", c.file_name);
    put(meta, "upload_id", c.upload_id);
    put(meta, "file_id", c.file_id);
    put(meta, "monitoring_id", c.monitoring_id);
    put(meta, "folder_id", c.folder_id);
    put(meta, "worker_id", c.worker_id);
    put(meta, "file_size", c.file_size);
    put(meta, "folder_name", c.folder_name);
    put(meta, "media_type", c.media_type);
    put(meta, "status", c.status);
    put(meta, "retries", c.retries);
    put(meta, "duration_ms", c.duration_ms);
    // Slot values also sit in extras, so this adds just the keys still absent. A field called
    // log_target or category cannot replace the values set above.
    for (auto& [key, value] : c.extras.items())
        if (!meta.contains(key)) meta[key] = value;
    entry.metadata = std::move(meta);
    return entry;
}

bool SystemLogChannel::send(LogEntry entry) {
    std::unique_lock lock(mutex_);
    // Closing counts as room, so a waiting sender wakes up and finds out below that it must give
    // up.
    auto room = [&] { return queue_.size() < capacity_ || closed_ || receiver_gone_; };
    if (!room()) {
        ++waiting_;
        not_full_.wait(lock, room);
        --waiting_;
    }
    if (closed_ || receiver_gone_) return false;
    queue_.push_back(std::move(entry));
    // Read under the lock: the receiver raises the flag before testing the queue under the same
    // lock, so it either sees this entry or gets the notify.
    const bool wake = receiver_waiting_;
    lock.unlock();
    if (wake) not_empty_.notify_one();
    return true;
}

std::optional<LogEntry> SystemLogChannel::receive() {
    std::unique_lock lock(mutex_);
    // Raised before the test for an empty queue: coming back here is what tells wait_drained that
    // the previous entry is done with.
    receiver_waiting_ = true;
    if (queue_.empty()) drained_.notify_all();
    not_empty_.wait(lock, [&] { return !queue_.empty() || closed_; });
    receiver_waiting_ = false;
    // Empty after the wait means closed; entries queued before closing are still handed out first.
    if (queue_.empty()) return std::nullopt;
    LogEntry e = std::move(queue_.front());
    queue_.pop_front();
    const bool wake = waiting_ > 0;
    lock.unlock();
    if (wake) not_full_.notify_one();
    return e;
}

void SystemLogChannel::close() {
    {
        // Set under the lock, so a thread between its test and its wait cannot miss the notify.
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
}

void SystemLogChannel::close_receiver() {
    {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        // Entries not yet received are discarded here, unlike in close, which leaves them for the
        // receiver.
        queue_.clear();
    }
    not_full_.notify_all();
}

std::size_t SystemLogChannel::size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool SystemLogChannel::wait_drained(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return drained_.wait_for(lock, bound,
                             [&] { return (queue_.empty() && receiver_waiting_) || closed_ || receiver_gone_; });
}

std::size_t SystemLogChannel::waiting_senders() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

void DbLogLayer::on_event(const log::Event& event) {
    if (event.level < log::Level::Warn || t_db_writer) return;
    if (auto entry = build_log_entry(event)) {
        // Asked on the thread that raised the line, before queueing, since log_destination answers
        // for a line raised now; the receiver would ask too late.
        entry->database = log_destination();
        // Blocks the logging thread while the channel is full; once the channel is closed the
        // entry is dropped and logging goes on.
        channel_->send(std::move(*entry));
    }
}

// Call it on the writer thread itself before it logs; the mark lasts as long as the thread, as
// nothing resets it.
void mark_db_writer_thread() {
    t_db_writer = true;
}
bool on_db_writer_thread() {
    return t_db_writer;
}

}  // namespace orvane::telemetry
