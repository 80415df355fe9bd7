/*
 * Maps the listing parameters sent by the front end onto their records and renders two of those
 * records as one-line text for logging. Each describe overload pairs JSON keys with members, while
 * the monitoring filter has its own read_value because its value may be null or an integer. The
 * debug_text functions work apart from the reading and build their line through the small Dump
 * helper.
 */
#include "shared/records/query_params.hpp"

#include <fmt/format.h>

#include "shared/records/reader.hpp"

namespace orvane::records {

// Integers arrive as either a signed or an unsigned node, so both are handled. The unsigned one is
// compared with INT64_MAX before the cast: 9223372036854775807 becomes an id, while
// 9223372036854775808 falls through to the failure. So does 12.0, which is a floating point node.
bool read_value(Context& ctx, const json::Node& node, MonitoringIdFilter& out) {
    if (node.kind == json::Kind::Null) {
        out = MonitoringIdFilter::any();
        return true;
    }
    if (node.kind == json::Kind::Int) {
        out = MonitoringIdFilter::of(node.num.i);
        return true;
    }
    if (node.kind == json::Kind::Uint && node.num.u <= static_cast<std::uint64_t>(INT64_MAX)) {
        out = MonitoringIdFilter::of(static_cast<std::int64_t>(node.num.u));
        return true;
    }
    return ctx.custom(node, "data did not match any variant of untagged enum MonitoringIdFilter");
}

void describe(Fields& f, UploadsQueryParams& r) {
    f.name("UploadsQueryParams");
    f.field("page", r.page);
    f.field("per_page", r.per_page);
    f.field("status", r.status);
    f.field("target_id", r.target_id);
    // Unlike its neighbours this member is not an optional; its own Any state stands for no
    // restriction.
    f.defaulted("monitoring_id", r.monitoring_id);
    f.field("search", r.search);
    f.field("order_by", r.order_by);
    f.field("order_dir", r.order_dir);
    f.field("date_from", r.date_from);
    f.field("date_to", r.date_to);
    f.field("min_size", r.min_size);
    f.field("max_size", r.max_size);
    f.field("media_type", r.media_type);
    f.field("monitoring_only", r.monitoring_only);
    f.field("manual_only", r.manual_only);
}

void describe(Fields& f, LogsQueryParams& r) {
    f.name("LogsQueryParams");
    f.field("page", r.page);
    f.field("per_page", r.per_page);
    f.field("level", r.level);
    f.field("event_type", r.event_type);
    f.field("target_id", r.target_id);
    f.field("search", r.search);
    f.field("order_by", r.order_by);
    f.field("order_dir", r.order_dir);
    f.field("date_from", r.date_from);
    f.field("date_to", r.date_to);
}

// Here level is an optional integer and the page numbers are signed, whereas LogsQueryParams has a
// text level and unsigned page numbers.
void describe(Fields& f, SystemLogsQueryParams& r) {
    f.name("SystemLogsQueryParams");
    f.field("page", r.page);
    f.field("per_page", r.per_page);
    f.field("level", r.level);
    f.field("correlation_id", r.correlation_id);
    f.field("context_service", r.context_service);
    f.field("search", r.search);
    f.field("start_date", r.start_date);
    f.field("end_date", r.end_date);
}

void describe(Fields& f, MonitoringFilesQueryParams& r) {
    f.name("MonitoringFilesQueryParams");
    f.field("target_id", r.target_id);
    f.field("mode", r.mode);
    f.field("page", r.page);
    f.field("per_page", r.per_page);
    f.field("search", r.search);
    f.field("status", r.status);
    f.field("media_type", r.media_type);
    f.field("order_by", r.order_by);
    f.field("order_dir", r.order_dir);
}

namespace {

// Builds the text in call order: the constructor writes the name and opening brace, each add
// appends one pair, and done closes it. Adding page 1 and then an empty level to "LogsQueryParams"
// gives LogsQueryParams { page: 1, level: None }.
class Dump {
  public:
    explicit Dump(std::string_view name) : out_(fmt::format("{} {{", name)) {}
    template <class T>
    Dump& add(std::string_view key, const T& v) {
        // The first pair follows the brace after a space; later ones need a comma as well.
        out_ += first_ ? " " : ", ";
        first_ = false;
        out_ += key;
        out_ += ": ";
        out_ += show(v);
        return *this;
    }
    std::string done() { return out_ + " }"; }

  private:
    // Being a non-template, this overload wins for std::string over the generic one, which would
    // print the text without quotes.
    static std::string show(const std::string& s) { return fmt::format("\"{}\"", s); }
    template <class T>
    static std::string show(const T& v) {
        return fmt::format("{}", v);
    }
    template <class T>
    static std::string show(const std::optional<T>& v) {
        // The inner value goes back through show, so a string keeps its quotes, as in
        // Some("upload"), while a number gives Some(3).
        return v ? fmt::format("Some({})", show(*v)) : std::string("None");
    }
    std::string out_;
    bool first_ = true;
};

}  // namespace

// The chain works on a temporary Dump that lasts until the end of the statement; done returns a
// string of its own, so nothing refers to it afterwards.
std::string debug_text(const LogsQueryParams& p) {
    return Dump("LogsQueryParams")
        .add("page", p.page)
        .add("per_page", p.per_page)
        .add("level", p.level)
        .add("event_type", p.event_type)
        .add("target_id", p.target_id)
        .add("search", p.search)
        .add("order_by", p.order_by)
        .add("order_dir", p.order_dir)
        .add("date_from", p.date_from)
        .add("date_to", p.date_to)
        .done();
}

// The keys are typed by hand here and in describe, so a renamed or added member must be changed in
// both places.
std::string debug_text(const SystemLogsQueryParams& p) {
    return Dump("SystemLogsQueryParams")
        .add("page", p.page)
        .add("per_page", p.per_page)
        .add("level", p.level)
        .add("correlation_id", p.correlation_id)
        .add("context_service", p.context_service)
        .add("search", p.search)
        .add("start_date", p.start_date)
        .add("end_date", p.end_date)
        .done();
}

}  // namespace orvane::records
