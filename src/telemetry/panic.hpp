// The panic report: a fault nobody handles (an exception escaping a task or a thread, a fatal
// signal) is logged as a WARN and sent as one fatal report before it goes on.
#pragma once

#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace orvane::telemetry {

struct PanicInfo {
    std::optional<std::string> message;  // nothing when the payload is not text
    std::string location;                // "file:line:column"
};

// Logs "[Main] panic capturado; enviando evento fatal ao Sentry" and queues a fatal report
// "Panic: {message} at {location}" on the bound client. Does not flush.
void panic_report_hook(const PanicInfo& info);

// Thrown for a broken invariant; carries where it was raised.
class PanicError : public std::runtime_error {
  public:
    explicit PanicError(const std::string& message,
                        std::source_location where = std::source_location::current())
        : std::runtime_error(message), where_(where) {}
    const std::source_location& where() const { return where_; }

  private:
    std::source_location where_;
};

// "file:line:column".
std::string location_text(const std::source_location& where);

// Points the run time's task-failure hook, std::terminate and the fatal signals at the panic
// report, replacing whatever was set before. For terminate and signals, where the process is
// about to end, the report is given up to 2 s to leave before the process dies.
void install_panic_hook();

}  // namespace orvane::telemetry
