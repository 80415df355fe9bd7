/*
 * Checks how a monitor id is read and how monitoring rows are updated, looked up and soft-deleted
 * through it. An id such as "album:42" is split into type and target id, and the rest of the work
 * is done on the row of that target. The lookups return an error, an absent value or a monitoring,
 * and the tests keep these three apart. The row mappers are tested on hand-written selects, apart
 * from the queries that normally feed them.
 */
#include <gtest/gtest.h>

#include "database/repositories/targets/monitorings.hpp"
#include "store_fixture.hpp"

namespace orvane::store::test {
namespace {

// The two target ids differ by a leading space alone, so code that trimmed an id would hit the
// wrong row.
class MonitoringsTest : public StoreTest {
  protected:
    // Targets go in before their monitorings because of the foreign key. Both monitorings start as
    // 'stopped', a status no test sets, so a successful update always shows.
    void SetUp() override {
        StoreTest::SetUp();
        add_target("42", "evento", "Festa");
        add_target(" 42");
        exec(
            "INSERT INTO monitorings (target_id, root_path, status) VALUES ('42', '/fotos', "
            "'stopped')");
        exec(
            "INSERT INTO monitorings (target_id, root_path, status) VALUES (' 42', '/outro', "
            "'stopped')");
    }
};

// The id is cut at the first colon, so "album:a:b" gives "a:b", and an id without a colon is used
// whole. The type must be exactly album or evento. Spaces after the colon are kept, but a part
// made of nothing else is refused, with a different message from a wholly blank id.
TEST(MonitorId, Parsing) {
    struct Case {
        const char* id;
        std::expected<std::string, std::string> expected;
    };
    const Case cases[] = {
        {"album:42", std::string("42")},
        {"evento:42", std::string("42")},
        {"42", std::string("42")},
        {"album:a:b", std::string("a:b")},
        {"album: 42", std::string(" 42")},
        {"Album:42", std::unexpected(std::string("Tipo de monitor inválido: Album"))},
        {"pasta:42", std::unexpected(std::string("Tipo de monitor inválido: pasta"))},
        {"album:", std::unexpected(std::string("ID de monitor inválido: album:"))},
        {"album:   ", std::unexpected(std::string("ID de monitor inválido: album:   "))},
        {"   ", std::unexpected(std::string("ID de monitor vazio"))},
        {"", std::unexpected(std::string("ID de monitor vazio"))},
    };
    // Comparing the expected objects checks the error text as well as the value.
    for (const auto& c : cases) EXPECT_EQ(parse_monitor_id(c.id), c.expected) << "'" << c.id << "'";
}

TEST_F(MonitoringsTest, StatusUpdateThroughEveryIdForm) {
    const std::pair<const char*, const char*> updates[] = {
        {"album:42", "active"}, {"evento:42", "paused"}, {"42", "active"}};
    for (const auto& [id, status] : updates) {
        // Resets the row each round, so the round itself has to set last_scan_at and clear the old
        // error; passing no error text writes NULL.
        exec("UPDATE monitorings SET last_scan_at = NULL, last_error = 'velho'");
        ASSERT_TRUE(update_monitor_status_by_target(id, status, std::nullopt));
        EXPECT_EQ(one("SELECT status, last_error IS NULL, last_scan_at IS NOT NULL FROM "
                      "monitorings WHERE target_id='42'"),
                  std::string(status) + "|1|1")
            << id;
    }
    ASSERT_TRUE(update_monitor_status_by_target("42", "paused", std::string("sem acesso")));
    EXPECT_EQ(one("SELECT last_error FROM monitorings WHERE target_id='42'"), "sem acesso");
    // "album: 42" names the target " 42", a different row.
    ASSERT_TRUE(update_monitor_status_by_target("album: 42", "active", std::nullopt));
    EXPECT_EQ(one("SELECT status FROM monitorings WHERE target_id=' 42'"), "active");
    // An update that matches no row is a success, so the caller cannot tell from the result
    // whether the target is monitored.
    EXPECT_TRUE(update_monitor_status_by_target("nobody", "active", std::nullopt));
    // The table's CHECK refuses the unknown status, and its message comes back behind the
    // function's own prefix. The rest of that message depends on the constraint, hence the prefix
    // test.
    auto bad = update_monitor_status_by_target("42", "running", std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(
        bad.error().starts_with("Erro ao atualizar status do monitoring: CHECK constraint failed"))
        << bad.error();
}

TEST_F(MonitoringsTest, SoftDeleteHidesFromLookupsButNotFromStatusUpdate) {
    // The outer layer tells failure from success and the inner one whether a monitoring was found,
    // so both are tested before the double dereference.
    auto before = get_monitoring_config_by_target("42");
    ASSERT_TRUE(before && *before);
    const Monitoring& m = **before;
    EXPECT_EQ(m.target_name, "Festa");
    EXPECT_EQ(m.target_type, "evento");
    EXPECT_EQ(m.folder_path, "/fotos");
    EXPECT_TRUE(m.include_subdirs);
    EXPECT_FALSE(m.folder_id.has_value());
    EXPECT_EQ(m.total_files_discovered, 0);
    ASSERT_TRUE(get_active_monitoring_id("42").value().has_value());

    ASSERT_TRUE(mark_monitoring_deleted("42"));
    const std::string first_deletion =
        one("SELECT deleted_at FROM monitorings WHERE target_id='42'");
    // Puts a recognisable date in place of the first stamp. If the second call wrote its own, two
    // stamps from the same second could look equal; this one would plainly be lost.
    exec("UPDATE monitorings SET deleted_at = '2001-01-01 00:00:00' WHERE target_id='42'");
    ASSERT_TRUE(mark_monitoring_deleted("42"));
    EXPECT_EQ(one("SELECT deleted_at FROM monitorings WHERE target_id='42'"),
              "2001-01-01 00:00:00");
    EXPECT_NE(first_deletion, "NULL");

    // Both lookups skip a row with deleted_at set, but the status update below still changes it.
    // Code that updates a status must not take success as a sign that the monitoring is live.
    EXPECT_FALSE(get_active_monitoring_id("42").value().has_value());
    EXPECT_FALSE(get_monitoring_config_by_target("42").value().has_value());
    ASSERT_TRUE(update_monitor_status_by_target("42", "paused", std::nullopt));
    EXPECT_EQ(one("SELECT status FROM monitorings WHERE target_id='42'"), "paused");
}

TEST_F(MonitoringsTest, LiveMonitoringWithoutTargetRowIsAbsent) {
    exec(
        "PRAGMA foreign_keys=OFF; INSERT INTO monitorings (target_id, root_path, status) VALUES "
        "('ghost', '/g', "
        "'active'); PRAGMA foreign_keys=ON;");
    // The configuration needs the target's name and type, so a monitoring without a target row is
    // absent there, while the id lookup still finds it.
    EXPECT_FALSE(get_monitoring_config_by_target("ghost").value().has_value());
    EXPECT_TRUE(get_active_monitoring_id("ghost").value().has_value());
}

TEST_F(MonitoringsTest, RowMappers) {
    // The value 2 shows that any non-zero number reads as true, not just 1.
    exec(
        "UPDATE monitorings SET include_subdirs = 2, access_bookmark_base64 = 'Ym9vaw==', "
        "access_bookmark_stale = 1 WHERE target_id='42'");
    auto pool = db::get_db_pool();
    auto conn = pool->get();
    // The file counts are plain constants here, so the mapper is tested without the counting
    // behind them.
    auto all = db::Statement::prepare(
        conn->get(),
        "SELECT m.id, m.target_id, t.name as target_name, t.type as target_type, m.root_path, "
        "m.status, "
        "m.include_subdirs, m.last_error, m.last_scan_at, m.created_at, m.updated_at, "
        "m.access_bookmark_base64, "
        "m.access_bookmark_stale, 7 as total_files_discovered, 3 as total_files_uploaded FROM "
        "monitorings m "
        "INNER JOIN targets t ON m.target_id = t.id WHERE m.target_id = '42'");
    ASSERT_TRUE(all && all->step().value());
    auto m = map_monitoring_row(*all);
    ASSERT_TRUE(m) << m.error();
    EXPECT_TRUE(m->include_subdirs);
    EXPECT_TRUE(m->access_bookmark_stale);
    EXPECT_EQ(m->access_bookmark_base64, std::optional<std::string>("Ym9vaw=="));
    EXPECT_EQ(m->total_files_discovered, 7);
    EXPECT_EQ(m->total_files_uploaded, 3);

    auto states = db::Statement::prepare(conn->get(),
                                         "SELECT m.target_id, t.type as target_type, t.name as "
                                         "target_name, m.root_path, m.include_subdirs, m.status, "
                                         "m.access_bookmark_base64, m.access_bookmark_stale FROM "
                                         "monitorings m INNER JOIN targets t ON "
                                         "m.target_id = t.id WHERE m.target_id = '42'");
    ASSERT_TRUE(states && states->step().value());
    auto s = map_monitoring_state_row(*states);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->watch_path, "/fotos");
    EXPECT_TRUE(s->watch_subdirs);
    // The row still holds access_bookmark_stale = 1, yet the state built from it has both flags
    // false. The stored 1 comes through map_monitoring_row above.
    EXPECT_FALSE(s->requires_reauthorization);
    EXPECT_FALSE(s->access_bookmark_stale);

    // The bookmark column holds the number 5 where text or NULL belongs, and the mapper must fail
    // rather than convert it.
    auto wrong =
        db::Statement::prepare(conn->get(), "SELECT '42', 'album', 'n', '/p', 1, 'active', 5, 0");
    ASSERT_TRUE(wrong && wrong->step().value());
    EXPECT_FALSE(map_monitoring_state_row(*wrong));

    // The columns have no useful names, so they are read by position: target id, files discovered,
    // files uploaded.
    auto stats = db::Statement::prepare(conn->get(), "SELECT '42', 10, 4");
    ASSERT_TRUE(stats && stats->step().value());
    auto r = map_target_stats_row(*stats);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->total_files_discovered, 10);
    EXPECT_EQ(r->total_files_uploaded, 4);
}

// Without a pool the lookups must return an error and not an absent value, which a caller would
// take for "not monitored".
TEST_F(MonitoringsTest, NoDatabase) {
    db::clear_db_pool();
    const std::string no_db(db::kNotInitialized);
    EXPECT_EQ(update_monitor_status_by_target("42", "active", std::nullopt).error(), no_db);
    EXPECT_EQ(get_active_monitoring_id("42").error(), no_db);
    EXPECT_EQ(get_monitoring_config_by_target("42").error(), no_db);
    EXPECT_EQ(mark_monitoring_deleted("42").error(), no_db);
    // The id is checked before the database is asked.
    EXPECT_EQ(update_monitor_status_by_target(" ", "active", std::nullopt).error(),
              "ID de monitor vazio");
}

}  // namespace
}  // namespace orvane::store::test
