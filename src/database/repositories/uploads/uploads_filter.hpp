// The WHERE text and bound values of the filtered uploads operations. Every value of the record
// is bound; only fixed fragments reach the SQL text. Callers place the text after
// "FROM uploads u INNER JOIN files f ON u.file_id = f.id LEFT JOIN targets t ON u.target_id =
// t.id".
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "database/sqlite.hpp"
#include "shared/records/query_params.hpp"

namespace orvane::db {

using FilterValue = std::variant<std::string, std::int64_t>;

struct UploadsFilter {
    std::string where_clause;              // empty, or "WHERE " + conditions joined by " AND "
    std::vector<FilterValue> bind_values;  // one per "?", in order

    bool operator==(const UploadsFilter&) const = default;
};

// The statuses the filter keeps, trimmed, empty pieces left out (none: every status).
[[nodiscard]] std::vector<std::string> filter_statuses(const records::UploadsQueryParams& params);

[[nodiscard]] UploadsFilter build_uploads_filter(const records::UploadsQueryParams& params);

inline records::UploadsQueryParams clone_uploads_query_params(
    const records::UploadsQueryParams& params) {
    return params;
}

// Binds the filter's values from parameter `first` on; gives the next free index.
int bind_filter_values(Statement& stmt, const UploadsFilter& filter, int first = 1);

}  // namespace orvane::db
