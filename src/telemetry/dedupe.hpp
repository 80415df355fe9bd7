// Persistent de-duplication of reports in `sentry_event_dedupe`: one report of a key per user
// in 24 hours; an in-memory set decides when the database cannot.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::telemetry {

// Never fails: a database failure ends in the in-memory set (and one DEBUG event).
bool should_report_event(std::string_view user, std::string_view source, std::string_view signature,
                         const std::optional<std::string>& message_text);

// The database's decision on `db`. Runs with a zero busy time-out: reports are often captured
// inside an open write transaction of the same thread, and waiting on our own lock would stall.
[[nodiscard]] std::expected<bool, std::string> dedupe_decision_on(
    sqlite3* db, std::string_view key, std::string_view user, std::string_view source,
    std::string_view signature, const std::optional<std::string>& message_text);

// The same on a connection of the user's pool (the pool's error text when none is open).
[[nodiscard]] std::expected<bool, std::string> dedupe_decision(
    std::string_view key, std::string_view user, std::string_view source,
    std::string_view signature, const std::optional<std::string>& message_text);

}  // namespace orvane::telemetry
