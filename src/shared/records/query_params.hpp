// The filter, order and page records of the listings the front end asks for (argument `params`).
// Read only; what the values mean belongs to the queries that use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvane::records {

class Fields;
class Context;
namespace json {
struct Node;
}

// Which monitoring an upload listing is limited to. No JSON value gives `Manual`; the store
// treats it like `manual_only`.
struct MonitoringIdFilter {
    enum class Kind { Any, Manual, Id };
    Kind kind = Kind::Any;
    std::int64_t id = 0;

    static MonitoringIdFilter any() { return {}; }
    static MonitoringIdFilter manual() { return {Kind::Manual, 0}; }
    static MonitoringIdFilter of(std::int64_t id) { return {Kind::Id, id}; }
    bool operator==(const MonitoringIdFilter&) const = default;
};

// null -> Any; an integer in the signed 64-bit range -> that id; anything else fails with
// "data did not match any variant of untagged enum MonitoringIdFilter".
bool read_value(Context& ctx, const json::Node& node, MonitoringIdFilter& out);

struct UploadsQueryParams {
    std::optional<std::uint64_t> page;
    std::optional<std::uint64_t> per_page;
    std::optional<std::string> status;
    std::optional<std::string> target_id;
    MonitoringIdFilter monitoring_id;
    std::optional<std::string> search;
    std::optional<std::string> order_by;
    std::optional<std::string> order_dir;
    std::optional<std::string> date_from;
    std::optional<std::string> date_to;
    std::optional<std::int64_t> min_size;
    std::optional<std::int64_t> max_size;
    std::optional<std::string> media_type;
    std::optional<bool> monitoring_only;
    std::optional<bool> manual_only;

    bool operator==(const UploadsQueryParams&) const = default;
};

struct LogsQueryParams {
    std::uint64_t page = 0;
    std::uint64_t per_page = 0;
    std::optional<std::string> level;
    std::optional<std::string> event_type;
    std::optional<std::string> target_id;
    std::optional<std::string> search;
    std::optional<std::string> order_by;
    std::optional<std::string> order_dir;
    std::optional<std::string> date_from;
    std::optional<std::string> date_to;

    bool operator==(const LogsQueryParams&) const = default;
};

struct SystemLogsQueryParams {
    std::int64_t page = 0;
    std::int64_t per_page = 0;
    std::optional<std::int32_t> level;
    std::optional<std::string> correlation_id;
    std::optional<std::string> context_service;
    std::optional<std::string> search;
    std::optional<std::string> start_date;
    std::optional<std::string> end_date;

    bool operator==(const SystemLogsQueryParams&) const = default;
};

struct MonitoringFilesQueryParams {
    std::string target_id;
    std::string mode;
    std::uint64_t page = 0;
    std::uint64_t per_page = 0;
    std::optional<std::string> search;
    std::optional<std::string> status;
    std::optional<std::string> media_type;
    std::optional<std::string> order_by;
    std::optional<std::string> order_dir;

    bool operator==(const MonitoringFilesQueryParams&) const = default;
};

void describe(Fields& f, UploadsQueryParams& r);
void describe(Fields& f, LogsQueryParams& r);
void describe(Fields& f, SystemLogsQueryParams& r);
void describe(Fields& f, MonitoringFilesQueryParams& r);

// One-line dumps for the debug line of the log queries:
// LogsQueryParams { page: 1, per_page: 20, level: None, event_type: Some("upload"), ... }
std::string debug_text(const LogsQueryParams& p);
std::string debug_text(const SystemLogsQueryParams& p);

}  // namespace orvane::records
