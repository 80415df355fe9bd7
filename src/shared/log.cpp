/*
 * Routes log events from any thread to one process-wide subscriber. emit() drops an event below
 * the level floor, then asks the subscriber, stamps the event with the time and hands it over,
 * unless an EventHold lives on the calling thread and keeps it instead. Events taken from a hold
 * go on through deliver(), which does not repeat the filters they passed in emit(). Set the
 * subscriber before the floor, because set_subscriber() resets the floor.
 */
#include "shared/log.hpp"
#include "shared/log_hold.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace orvane::log {
namespace {

std::mutex g_mutex;
std::shared_ptr<Subscriber> g_subscriber;  // guarded by g_mutex
// Lets subscriber() return without taking the mutex while no subscriber is set.
std::atomic<bool> g_has_subscriber{false};
std::atomic<std::uint8_t> g_level_floor{0};

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

std::string value_text(const Value& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) return v;
            else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
            else return fmt::format("{}", v);
        },
        value);
}

const Field* Event::field(std::string_view name) const {
    for (const auto& f : fields)
        if (f.name == name) return &f;
    return nullptr;
}

void set_subscriber(std::shared_ptr<Subscriber> s) {
    std::lock_guard lock(g_mutex);
    g_subscriber = std::move(s);
    g_has_subscriber.store(g_subscriber != nullptr, std::memory_order_release);
    g_level_floor.store(static_cast<std::uint8_t>(Level::Trace), std::memory_order_relaxed);
}

void set_level_floor(Level level) {
    g_level_floor.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

std::shared_ptr<Subscriber> subscriber() {
    if (!g_has_subscriber.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(g_mutex);
    // The copy keeps the subscriber alive for the caller even if set_subscriber() replaces it
    // meanwhile, so on_event() can run with g_mutex released.
    return g_subscriber;
}

bool enabled(Level level, std::string_view target) {
    auto s = subscriber();
    return s && s->enabled(level, target);
}

namespace {
thread_local EventHold* t_hold = nullptr;
}  // namespace

// Puts this hold in front of the thread's current one, which the destructor restores; holds must
// therefore end in reverse order of creation, on the thread that made them.
EventHold::EventHold() : outer_(t_hold) {
    t_hold = this;
}

EventHold::~EventHold() {
    t_hold = outer_;
}

std::vector<Event> EventHold::take() {
    return std::exchange(events_, {});
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields,
          std::source_location location) {
    if (static_cast<std::uint8_t>(level) < g_level_floor.load(std::memory_order_relaxed)) return;
    auto s = subscriber();
    if (!s || !s->enabled(level, target)) return;
    Event ev{level, std::string(target), std::move(message), std::move(fields), location,
             std::chrono::system_clock::now()};
    if (t_hold) {
        t_hold->keep(std::move(ev));
        return;
    }
    s->on_event(ev);
}

void deliver(Event event) {
    // An event delivered while its own hold still lives on this thread lands in that hold again,
    // so end the hold first.
    if (t_hold) {
        t_hold->keep(std::move(event));
        return;
    }
    if (auto s = subscriber()) s->on_event(event);
}

}  // namespace orvane::log
