/*
 * Sorts log events by level: an error becomes a report that the current client completes and
 * queues, while a warning or info becomes a breadcrumb that waits in the client and goes out with
 * later reports. The event's fields, if it has some, travel along as JSON.
 */
#include "telemetry/error_report_layer.hpp"

#include "telemetry/sentry.hpp"

namespace orvane::telemetry {
namespace {

// Each value is assigned with its stored type instead of as text, and a field name that comes
// twice keeps its last value.
nlohmann::json fields_json(const log::Event& event) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& f : event.fields) std::visit([&](const auto& v) { j[f.name] = v; }, f.value);
    return j;
}

}  // namespace

void error_report_layer(const log::Event& event) {
    if (event.level < log::Level::Info) return;
    // What the client's own work logs (the de-duplication store, for one) is not reported again.
    if (sentry::capturing_on_this_thread()) return;
    // The shared pointer keeps this client alive until the call ends, even if another one is bound
    // meanwhile.
    auto client = sentry::current_client();
    if (!client || !client->enabled()) return;
    if (event.level == log::Level::Error) {
        sentry::Event report;
        report.level = sentry::Level::Error;
        report.logger = event.target;
        if (event.has_message) report.message = event.message;
        report.timestamp = event.time;
        if (!event.fields.empty())
            report.contexts[std::string(sentry::kFieldsContext)] = fields_json(event);
        client->capture_event(std::move(report));
        return;
    }
    sentry::Breadcrumb crumb;
    crumb.timestamp = event.time;
    crumb.category = event.target;
    crumb.message = event.message;
    crumb.level = event.level == log::Level::Warn ? sentry::Level::Warning : sentry::Level::Info;
    crumb.data = fields_json(event);
    client->add_breadcrumb(std::move(crumb));
}

}  // namespace orvane::telemetry
