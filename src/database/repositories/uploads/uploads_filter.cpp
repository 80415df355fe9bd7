/*
 * Turns the optional query parameters into a WHERE text with placeholders and a list of values,
 * then binds that list to a statement. The placeholders are plain question marks matched by
 * position, so each condition and its value must be added at the same point in the sequence.
 * Parameters that are absent add nothing.
 */
#include "database/repositories/uploads/uploads_filter.hpp"

#include "shared/unicode.hpp"

namespace orvane::db {

std::vector<std::string> filter_statuses(const records::UploadsQueryParams& p) {
    std::vector<std::string> statuses;
    if (!p.status) return statuses;
    std::string_view rest = *p.status;
    for (;;) {
        const auto comma = rest.find(',');
        const std::string_view status = trim_unicode_space(rest.substr(0, comma));
        if (!status.empty()) statuses.emplace_back(status);
        // Leaving here also keeps the loop finite: npos + 1 wraps to 0, so the next line would
        // remove nothing and the last piece would be read again.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return statuses;
}

UploadsFilter build_uploads_filter(const records::UploadsQueryParams& p) {
    std::vector<std::string> conditions;
    UploadsFilter out;

    if (p.status) {
        std::vector<std::string> statuses = filter_statuses(p);
        // "done, ,failed" gives two statuses and "u.status IN (?,?)". A text of only commas and
        // spaces gives none, and then no condition is added, since an empty list would match no
        // row.
        if (statuses.size() == 1) {
            conditions.emplace_back("u.status = ?");
        } else if (statuses.size() > 1) {
            std::string in = "u.status IN (";
            for (std::size_t i = 0; i < statuses.size(); ++i) in += i == 0 ? "?" : ",?";
            conditions.push_back(in + ")");
        }
        for (auto& status : statuses) out.bind_values.emplace_back(std::move(status));
    }
    if (p.target_id) {
        conditions.emplace_back("u.target_id = ?");
        out.bind_values.emplace_back(*p.target_id);
    }
    // At most one of these applies, in this order: with monitoring_only set, manual_only and a
    // given monitoring id are ignored.
    if (p.monitoring_only.value_or(false)) {
        conditions.emplace_back("u.monitoring_id IS NOT NULL");
    } else if (p.manual_only.value_or(false)) {
        conditions.emplace_back("u.monitoring_id IS NULL");
    } else if (p.monitoring_id.kind == records::MonitoringIdFilter::Kind::Manual) {
        conditions.emplace_back("u.monitoring_id IS NULL");
    } else if (p.monitoring_id.kind == records::MonitoringIdFilter::Kind::Id) {
        conditions.emplace_back("u.monitoring_id = ?");
        out.bind_values.emplace_back(p.monitoring_id.id);
    }
    // Matches the text anywhere in the name; an empty search becomes "%%", which accepts every
    // name that is not NULL.
    if (p.search) {
        conditions.emplace_back("f.file_name LIKE ?");
        out.bind_values.emplace_back("%" + *p.search + "%");
    }
    // Both sides are cut to the day, so the two bounds are inclusive: an upload created at 18:20
    // on the last day still matches.
    if (p.date_from) {
        conditions.emplace_back("DATE(u.created_at) >= DATE(?)");
        out.bind_values.emplace_back(*p.date_from);
    }
    if (p.date_to) {
        conditions.emplace_back("DATE(u.created_at) <= DATE(?)");
        out.bind_values.emplace_back(*p.date_to);
    }
    if (p.min_size) {
        conditions.emplace_back("f.file_size >= ?");
        out.bind_values.emplace_back(*p.min_size);
    }
    if (p.max_size) {
        conditions.emplace_back("f.file_size <= ?");
        out.bind_values.emplace_back(*p.max_size);
    }
    if (p.media_type) {
        conditions.emplace_back("f.media_type = ?");
        out.bind_values.emplace_back(*p.media_type);
    }

    // With no conditions the clause stays empty, and the query runs unfiltered.
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        out.where_clause += i == 0 ? "WHERE " : " AND ";
        out.where_clause += conditions[i];
    }
    return out;
}

// Starting at 1 with three values fills 1 to 3 and returns 4, where a caller can bind its own next
// parameter.
int bind_filter_values(Statement& stmt, const UploadsFilter& filter, int first) {
    int index = first;
    for (const auto& value : filter.bind_values) {
        if (const auto* text = std::get_if<std::string>(&value))
            stmt.bind(index++, *text);
        else
            stmt.bind(index++, std::get<std::int64_t>(value));
    }
    return index;
}

}  // namespace orvane::db
