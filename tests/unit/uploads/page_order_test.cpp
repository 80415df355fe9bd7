/*
 * Checks the order of the uploads list and that SQLite can read its common pages without sorting.
 * One test compares the ORDER BY text built for different filters, the plan tests put list and
 * queue statements through EXPLAIN QUERY PLAN, and the last one queries a seeded page. Together
 * they guard a shortcut: the status rank may be left out of the order when the filter makes it
 * constant, provided the rows come out the same.
 */
#include <gtest/gtest.h>

#include "database/repositories/uploads/queue_entries.hpp"
#include "database/repositories/uploads/upload_rows.hpp"
#include "database/repositories/uploads/uploads_filter.hpp"
#include "database/repositories/uploads/uploads_pages.hpp"
#include "queue_fixture.hpp"

namespace orvane::testing {
namespace {

using records::UploadsQueryParams;

// Preparing uploads rank first (0), done ones last (2) and all other statuses in between (1).
constexpr std::string_view kRankedOrder =
    "ORDER BY CASE WHEN u.status = 'preparing' THEN 0 WHEN u.status = 'done' THEN 2 ELSE 1 END "
    "ASC, ";

// What counts is the rank, not the number of statuses: failed, cancelled and retrying all rank 1,
// so the rank is dropped, while "pending,done" mixes 1 and 2 and keeps it. Blanks around names are
// ignored, and " , ," names no status, so it behaves like no filter. Without a direction the order
// is descending.
TEST(UploadsPageOrder, TheStatusRankIsLeftOutOnlyWhenTheFilterFixesIt) {
    struct Case {
        const char* status;  // nullptr: no status filter
        const char* order_by;
        const char* order_dir;
        std::string expected;
    };
    const std::string ranked(kRankedOrder);
    const Case cases[] = {
        {nullptr, nullptr, nullptr, ranked + "u.created_at DESC"},
        {"failed", nullptr, nullptr, "ORDER BY u.created_at DESC"},
        {"failed, cancelled,retrying", nullptr, "ASC", "ORDER BY u.created_at ASC"},
        {"done", "file_name", nullptr, "ORDER BY f.file_name DESC"},
        {"preparing,preparing", "progress", "ASC", "ORDER BY u.progress ASC"},
        {"pending,done", nullptr, nullptr, ranked + "u.created_at DESC"},
        {"preparing,failed", "file_size", "ASC", ranked + "f.file_size ASC"},
        {" , ,", nullptr, nullptr, ranked + "u.created_at DESC"},
    };
    for (const auto& c : cases) {
        UploadsQueryParams p;
        if (c.status) p.status = c.status;
        if (c.order_by) p.order_by = c.order_by;
        if (c.order_dir) p.order_dir = c.order_dir;
        EXPECT_EQ(db::uploads_page_order(p), c.expected) << (c.status ? c.status : "(none)");
    }
}

class PagePlans : public QueueDb {
  protected:
    // Each line of the statement's query plan.
    std::vector<std::string> plan(const std::string& sql) {
        auto conn = pool().get();
        EXPECT_TRUE(conn);
        auto st = db::Statement::prepare(*conn, "EXPLAIN QUERY PLAN " + sql);
        // A helper that returns a value cannot use ASSERT, which returns void, so failures are
        // recorded with EXPECT and the loop below checks the statement itself.
        EXPECT_TRUE(st) << st.error();
        std::vector<std::string> lines;
        while (st && st->step().value_or(false)) lines.push_back(st->column_text(3));
        // Column 3 of the plan output holds the readable description of a step.
        return lines;
    }

    // SQLite names a "TEMP B-TREE" in the plan when it has to collect and sort rows itself because
    // no index delivers the order.
    static bool sorts(const std::vector<std::string>& lines) {
        for (const auto& l : lines)
            if (l.find("TEMP B-TREE") != std::string::npos) return true;
        return false;
    }

    static std::string page_sql(const UploadsQueryParams& p) {
        // Put together from the repository's own column list, filter and order, so a change to
        // those is tested here. The joins and the limit are written out and must be kept in step
        // by hand.
        return fmt::format(
            "SELECT {} FROM uploads u INNER JOIN files f ON u.file_id = f.id LEFT JOIN targets t "
            "ON u.target_id = t.id {} {} LIMIT 50 OFFSET 1000",
            db::kUploadListColumns, db::build_uploads_filter(p).where_clause,
            db::uploads_page_order(p));
    }
};

// The first two pages have no status filter and so keep the rank in their order; an index has to
// cover that expression too. The third fixes the status and is ordered by creation time alone.
TEST_F(PagePlans, TheCommonPagesReadTheirRowsInOrderFromAnIndex) {
    UploadsQueryParams everything;
    UploadsQueryParams one_target;
    one_target.target_id = "t1";
    UploadsQueryParams target_failed = one_target;
    target_failed.status = "failed";
    for (const auto* p : {&everything, &one_target, &target_failed}) {
        const auto lines = plan(page_sql(*p));
        EXPECT_FALSE(sorts(lines)) << page_sql(*p) << "\n" << fmt::format("{}", fmt::join(lines, "\n"));
    }

    db::QueueItemsQuery queue;
    queue.target_id = "t1";
    db::QueueItemsQuery cancellable = queue;
    cancellable.status = "pending,retrying";
    for (const auto* q : {&queue, &cancellable}) {
        const auto lines = plan(db::queue_items_sql(*q));
        EXPECT_FALSE(sorts(lines)) << db::queue_items_sql(*q) << "\n"
                                   << fmt::format("{}", fmt::join(lines, "\n"));
    }
}

TEST_F(PagePlans, AFilteredPageHoldsTheRowsOfTheFullSort) {
    // Failed and cancelled rows of t1 a minute apart, among rows the filter leaves out.
    for (int i = 0; i < 12; ++i) {
        // The status repeats every three rows and the target every four, so u03 and u07 have a
        // wanted status but belong to t2, and u02 belongs to t1 but is done.
        UploadSeed u;
        u.id = fmt::format("u{:02}", i);
        u.status = i % 3 == 0 ? "cancelled" : i % 3 == 1 ? "failed" : "done";
        u.target_id = i % 4 == 3 ? "t2" : "t1";
        u.file_id = add_file(fmt::format("IMG_{:02}.jpg", i), "photo");
        // This is an SQL expression, not a time text; it gives each row its own minute, so the
        // order has no ties.
        u.created_at = fmt::format("datetime('2026-01-01', '+{} minutes')", i);
        add_upload(u);
    }
    UploadsQueryParams p;
    p.target_id = "t1";
    p.status = "failed,cancelled";
    p.page = 2;
    p.per_page = 2;
    auto page = db::query_uploads_page(pool(), p);
    ASSERT_TRUE(page) << page.error();
    // t1's failed and cancelled rows, newest first: u10 u09 | u06 u04 | u01 u00.
    EXPECT_EQ(page->total, 6);
    // The total counts all six matches, while page 2 with two per page skips u10 and u09. It holds
    // one cancelled and one failed row, so the two statuses are mixed by time and not grouped.
    ASSERT_EQ(page->items.size(), 2u);
    EXPECT_EQ(page->items[0].id, "u06");
    EXPECT_EQ(page->items[1].id, "u04");
}

}  // namespace
}  // namespace orvane::testing
