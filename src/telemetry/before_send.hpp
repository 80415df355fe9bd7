// The filter every outgoing report passes: drops expected conditions, completes the exception
// from the message's bracketed tag, titles the report by its signature text, sets the
// fingerprint and tags, and lets one report per signature, user and day through.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "telemetry/sentry.hpp"

namespace orvane::telemetry {

std::optional<sentry::Event> sentry_before_send(sentry::Event event);
bool is_suppressed_report(std::string_view text);
std::string report_source(const sentry::Event& event);
std::optional<std::string> report_message_text(const sentry::Event& event);

}  // namespace orvane::telemetry
