// Joins the background services at start-up: the hooks through which the database bootstrap,
// the upload workers and the telemetry reach their neighbours.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::telemetry::sentry {
class Client;
}

namespace orvane::app {

inline constexpr std::string_view kDefaultRelease = "app@2.6.2+6d3ae27c";

// The error-reporting owner: releasing the last reference closes the client (pending reports
// are sent for at most 2 seconds).
struct ErrorReporting {
    std::shared_ptr<telemetry::sentry::Client> client;
    std::string environment;
    std::string release;
    std::string dsn;
    float traces_sample_rate = 0.01f;
    bool debug = false;
};

// An environment variable's value; absent when unset or when it is not valid UTF-8 text.
std::optional<std::string> env_text(const char* name);
// SENTRY_TRACES: the whole text as a decimal number (32-bit); anything else gives 0.01.
float traces_sample_rate(const std::optional<std::string>& text);

// SENTRY_ENV, SENTRY_RELEASE, SENTRY_DSN, SENTRY_DEBUG, SENTRY_TRACES, in that order; binds the
// client as the process-wide one.
ErrorReporting init_error_reporting();
// The one log line on the state of error reporting (after the event pipeline started).
void log_error_reporting(const ErrorReporting& r);

// Error reporting, the event pipeline, the log line and the panic report, in that order.
void start_telemetry();

// Fills the bootstrap hooks and the upload engine's services with the real implementations.
void wire_services();

}  // namespace orvane::app
