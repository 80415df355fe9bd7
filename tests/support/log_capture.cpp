/*
 * Records log events by swapping its own sink in as the subscriber for the object's lifetime and
 * putting the previous one back at the end. The sink forwards nothing, so the previous subscriber
 * gets no events meanwhile. Nested captures must end in reverse order.
 */
#include "support/log_capture.hpp"

namespace orvane::testing {

struct LogCapture::Sink final : log::Subscriber {
    mutable std::mutex mutex;
    std::vector<log::Event> events;
    bool enabled(log::Level, std::string_view) const override { return true; }
    void on_event(const log::Event& e) override {
        std::lock_guard lock(mutex);
        events.push_back(e);
    }
};

// The old subscriber is read here, before the body replaces it; afterwards it would be the sink
// itself.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(log::subscriber()) {
    log::set_subscriber(sink_);
}

LogCapture::~LogCapture() { log::set_subscriber(previous_); }

std::vector<log::Event> LogCapture::events() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->events;
}

std::vector<log::Event> LogCapture::with_message(std::string_view message) const {
    std::vector<log::Event> out;
    for (auto& e : events())
        if (e.message == message) out.push_back(e);
    return out;
}

std::vector<log::Event> LogCapture::with_prefix(std::string_view prefix) const {
    std::vector<log::Event> out;
    for (auto& e : events())
        if (e.message.starts_with(prefix)) out.push_back(e);
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(sink_->mutex);
    sink_->events.clear();
}

}  // namespace orvane::testing
