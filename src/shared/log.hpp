// The one event API of the program: a level, a target (module path such as
// "app::http::upload::register"), a message and typed fields. The telemetry set-up installs the
// subscriber that feeds the log file, the database log layer and error reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace orvane::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);  // "TRACE" ... "ERROR"

using Value = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

struct Field {
    std::string name;
    Value value;

    Field(std::string n, bool v) : name(std::move(n)), value(v) {}
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
    Field(std::string n, T v) : name(std::move(n)), value(static_cast<std::int64_t>(v)) {}
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
    Field(std::string n, T v) : name(std::move(n)), value(static_cast<std::uint64_t>(v)) {}
    Field(std::string n, double v) : name(std::move(n)), value(v) {}
    Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
    Field(std::string n, std::string_view v) : name(std::move(n)), value(std::string(v)) {}
    Field(std::string n, const char* v) : name(std::move(n)), value(std::string(v)) {}
};

// The field's value as display text (strings unquoted).
std::string value_text(const Value& value);

struct Event {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
    std::source_location location;
    std::chrono::system_clock::time_point time;
    // False for records without a message of their own (bridged library records).
    bool has_message = true;

    const Field* field(std::string_view name) const;
};

class Subscriber {
public:
    virtual ~Subscriber() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void on_event(const Event& event) = 0;
};

// Replaces the process-wide subscriber (nullptr: events go nowhere).
void set_subscriber(std::shared_ptr<Subscriber> subscriber);
std::shared_ptr<Subscriber> subscriber();

bool enabled(Level level, std::string_view target);

// Events below this level are dropped by emit() before the subscriber is asked, so a
// filtered-out event costs one comparison. set_subscriber() resets it to Trace; the telemetry
// set-up raises it to the lowest level its filter can pass.
void set_level_floor(Level level);

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {},
          std::source_location location = std::source_location::current());

inline void trace(std::string_view target, std::string message, std::vector<Field> fields = {},
                  std::source_location loc = std::source_location::current()) {
    emit(Level::Trace, target, std::move(message), std::move(fields), loc);
}
inline void debug(std::string_view target, std::string message, std::vector<Field> fields = {},
                  std::source_location loc = std::source_location::current()) {
    emit(Level::Debug, target, std::move(message), std::move(fields), loc);
}
inline void info(std::string_view target, std::string message, std::vector<Field> fields = {},
                 std::source_location loc = std::source_location::current()) {
    emit(Level::Info, target, std::move(message), std::move(fields), loc);
}
inline void warn(std::string_view target, std::string message, std::vector<Field> fields = {},
                 std::source_location loc = std::source_location::current()) {
    emit(Level::Warn, target, std::move(message), std::move(fields), loc);
}
inline void error(std::string_view target, std::string message, std::vector<Field> fields = {},
                  std::source_location loc = std::source_location::current()) {
    emit(Level::Error, target, std::move(message), std::move(fields), loc);
}

}  // namespace orvane::log
