/*
 * Checks the translation of upload query parameters into a WHERE clause with bound values, first
 * as text and then against real rows. The plain tests compare the clause and its values side by
 * side, since placeholders are filled by position and the two must agree in order. The database
 * fixture seeds a few uploads around chosen boundaries, appends the built clause to a joined
 * query, binds the values and compares the ids that come back.
 */
#include <gtest/gtest.h>

#include "database/repositories/uploads/uploads_filter.hpp"
#include "queue_fixture.hpp"

namespace orvane::testing {
namespace {

using records::MonitoringIdFilter;
using records::UploadsQueryParams;
using V = std::vector<db::FilterValue>;

TEST(UploadsFilter, FragmentsAndValuesInOrder) {
    struct Case {
        const char* name;
        UploadsQueryParams params;
        std::string where;
        V values;
    };
    // Starts from default parameters and applies one setter, so each row of the table states just
    // the fields it is about.
    auto with = [](auto set) {
        UploadsQueryParams p;
        set(p);
        return p;
    };
    const Case cases[] = {
        {"nothing", {}, "", {}},
        {"two statuses with a blank", with([](auto& p) { p.status = "pending, preparing"; }),
         "WHERE u.status IN (?,?)", V{"pending", "preparing"}},
        {"one status", with([](auto& p) { p.status = "done"; }), "WHERE u.status = ?", V{"done"}},
        {"only commas and blanks", with([](auto& p) {
             // Every piece between the commas is blank, including the ideographic space U+3000, so
             // the status adds no condition. Media type is set as well to show that the clause
             // then starts cleanly with the next filter, without a stray AND.
             p.status = " , ,\u3000,";
             p.media_type = "video";
         }),
         "WHERE f.media_type = ?", V{"video"}},
        {"duplicated status kept", with([](auto& p) { p.status = "failed,failed"; }),
         "WHERE u.status IN (?,?)", V{"failed", "failed"}},
        {"unknown status bound as given", with([](auto& p) { p.status = "x' OR 1=1 --"; }),
         "WHERE u.status = ?", V{"x' OR 1=1 --"}},
        {"empty target bound", with([](auto& p) { p.target_id = ""; }), "WHERE u.target_id = ?",
         V{""}},
        {"both origin flags", with([](auto& p) {
             // With both flags set the monitoring one is decided first, so the clause asks for IS
             // NOT NULL and the manual flag adds nothing.
             p.monitoring_only = true;
             p.manual_only = true;
         }),
         "WHERE u.monitoring_id IS NOT NULL", V{}},
        {"monitoring only beats an id", with([](auto& p) {
             p.monitoring_only = true;
             p.monitoring_id = MonitoringIdFilter::of(4);
         }),
         "WHERE u.monitoring_id IS NOT NULL", V{}},
        {"manual only beats an id", with([](auto& p) {
             p.manual_only = true;
             p.monitoring_id = MonitoringIdFilter::of(4);
         }),
         "WHERE u.monitoring_id IS NULL", V{}},
        {"manual filter with flag false", with([](auto& p) {
             // A flag holding false counts like an unset one, so the choice falls through to the
             // id filter, whose manual form becomes IS NULL and binds no value.
             p.manual_only = false;
             p.monitoring_only = false;
             p.monitoring_id = MonitoringIdFilter::manual();
         }),
         "WHERE u.monitoring_id IS NULL", V{}},
        {"monitoring id", with([](auto& p) { p.monitoring_id = MonitoringIdFilter::of(9); }),
         "WHERE u.monitoring_id = ?", V{std::int64_t{9}}},
        {"empty search", with([](auto& p) { p.search = ""; }), "WHERE f.file_name LIKE ?", V{"%%"}},
        {"everything", with([](auto& p) {
             // With every filter set, nine conditions appear in a fixed order and take ten values,
             // because the two statuses need one placeholder each. The search text gets its
             // percent signs in the bound value, not in the SQL.
             p.status = "pending,failed";
             p.target_id = "t1";
             p.monitoring_id = MonitoringIdFilter::of(3);
             p.search = "IMG";
             p.date_from = "2025-01-01";
             p.date_to = "2025-01-31";
             p.min_size = 10;
             p.max_size = 20;
             p.media_type = "photo";
             // Not read by the filter.
             p.order_by = "file_name; DROP TABLE uploads";
             p.page = 3;
         }),
         "WHERE u.status IN (?,?) AND u.target_id = ? AND u.monitoring_id = ? AND f.file_name LIKE "
         "? AND "
         "DATE(u.created_at) >= DATE(?) AND DATE(u.created_at) <= DATE(?) AND f.file_size >= ? AND "
         "f.file_size <= ? AND f.media_type = ?",
         V{"pending", "failed", "t1", std::int64_t{3}, "%IMG%", "2025-01-01", "2025-01-31",
           std::int64_t{10}, std::int64_t{20}, "photo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = db::build_uploads_filter(c.params);
        EXPECT_EQ(f.where_clause, c.where);
        EXPECT_EQ(f.bind_values, c.values);
    }
}

TEST(UploadsFilter, CloneLeavesTheOriginal) {
    UploadsQueryParams p;
    p.status = "pending";
    p.search = "a";
    auto copy = db::clone_uploads_query_params(p);
    EXPECT_EQ(copy, p);
    // Changing the copy after the comparison shows that the two objects share no status text.
    copy.status = "failed,cancelled";
    EXPECT_EQ(p.status, "pending");
}

class UploadsFilterDb : public QueueDb {
  protected:
    void SetUp() override {
        QueueDb::SetUp();
        struct Seed {
            const char* id;
            const char* name;
            const char* created;
            std::int64_t size;
        };
        // Upload a falls one second before midnight and b exactly on it, which tests whether an
        // end date covers its whole day. The names of a and b differ just where the search text
        // "IMG_" has its underscore.
        const Seed seeds[] = {{"a", "IMG_1.jpg", "2025-01-31 23:59:59", 100},
                              {"b", "IMGX1.jpg", "2025-02-01 00:00:00", 200},
                              {"c", "foto.jpg", "2025-01-15 12:00:00", 300}};
        for (const auto& s : seeds) {
            const auto file_id = add_file(s.name, "photo");
            exec(fmt::format("UPDATE files SET file_size = {} WHERE id = {}", s.size, file_id));
            add_upload({.id = s.id,
                        .file_id = file_id,
                        .file_name = s.name,
                        .created_at = std::string("'") + s.created + "'"});
        }
        add_upload({.id = "nofile", .file_name = "IMG_9.jpg"});  // never part of a filtered result
    }

    // Repeats the joins whose aliases u and f the clause refers to and returns the matching ids as
    // one comma-separated string. An empty clause simply leaves the query unfiltered. The inner
    // query sorts by id to give the list a stable order.
    std::string ids(const UploadsQueryParams& p) {
        const auto f = db::build_uploads_filter(p);
        auto conn = pool().get();
        EXPECT_TRUE(conn);
        auto s = db::Statement::prepare(
            *conn,
            "SELECT group_concat(id) FROM (SELECT u.id FROM uploads u INNER JOIN files f "
            "ON u.file_id = f.id LEFT JOIN targets t ON u.target_id = t.id " +
                f.where_clause + " ORDER BY u.id)");
        EXPECT_TRUE(s) << s.error();
        db::bind_filter_values(*s, f);
        auto row = s->step();
        EXPECT_TRUE(row && *row);
        // group_concat over no rows yields NULL, which is read here as an empty list.
        return s->is_null(0) ? "" : s->column_text(0);
    }
};

TEST_F(UploadsFilterDb, MatchesRowsAsDescribed) {
    struct Case {
        const char* name;
        std::function<void(UploadsQueryParams&)> set;
        const char* expected;
    };
    // Dates are compared after SQLite's DATE drops the time: 2025-01-31 23:59:59 becomes
    // 2025-01-31 and passes an end date of that day, and a start of 2025-02-01 18:00:00 still
    // admits midnight of that day. For "ontem" DATE gives NULL, and a comparison with NULL selects
    // no row.
    const Case cases[] = {
        {"no filter skips uploads without a file row", [](auto&) {}, "a,b,c"},
        {"underscore is a LIKE wildcard", [](auto& p) { p.search = "IMG_"; }, "a,b"},
        {"search is case-insensitive for ASCII", [](auto& p) { p.search = "FOTO"; }, "c"},
        {"hostile search is only a value", [](auto& p) { p.search = "'; DROP TABLE uploads; --"; },
         ""},
        {"last day included whole", [](auto& p) { p.date_to = "2025-01-31"; }, "a,c"},
        {"first day with a time", [](auto& p) { p.date_from = "2025-02-01 18:00:00"; }, "b"},
        {"unreadable day matches nothing", [](auto& p) { p.date_from = "ontem"; }, ""},
        {"size bounds",
         [](auto& p) {
             // Both bounds are inclusive: of the sizes 100, 200 and 300, the range 150 to 300
             // keeps b and also c, which sits exactly on the upper bound.
             p.min_size = 150;
             p.max_size = 300;
         },
         "b,c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UploadsQueryParams p;
        c.set(p);
        EXPECT_EQ(ids(p), c.expected);
    }
    // The three seeds and the upload without a file are all still there, so the search text
    // holding a DROP TABLE was not run as SQL.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploads"), "4");
}

}  // namespace
}  // namespace orvane::testing
