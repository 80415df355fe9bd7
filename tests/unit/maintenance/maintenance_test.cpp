/*
 * Checks which rows a maintenance cycle deletes and what it logs, with the database size handed in
 * by the test in most cases. A test fills the log tables with rows of a chosen age, starts a log
 * capture, runs the cycle, then compares row counts and log lines. Rows past the age limit go at
 * any size; the size then decides whether VACUUM is skipped, the tables are capped and compacted,
 * or rows that are not errors go too. The pool, the bootstrap hooks and the ready flag live
 * outside the fixture, so it resets them around each test.
 */
#include "modules/maintenance/maintenance.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database/bootstrap.hpp"
#include "database/connection.hpp"
#include "support/db_rows.hpp"
#include "support/log_capture.hpp"
#include "support/user_db.hpp"

namespace orvane::maintenance {
namespace {

// The helpers are static and keep nothing themselves. What carries over within a test is the open
// database, so a second cycle sees what the first one left behind.
class MaintenanceCycle : public ::testing::Test {
  protected:
    void SetUp() override {
        // Dropped first, so the test works on the database opened here and not on a pool left by
        // an earlier test.
        db::clear_db_pool();
        testing::open_user_database();
    }
    void TearDown() override {
        // A hook can hold references to a test's locals, as the one in the sign-in test does, so
        // it must be gone before anything bootstraps again.
        db::set_bootstrap_hooks({});
        db::clear_db_pool();
        // A successful bootstrap leaves this flag on, while the sign-in test needs it off until
        // its own bootstrap has finished.
        db::set_db_ready(false);
    }

    // Bytes and megabytes are filled from one number so they agree: 500 gives 524288000 bytes.
    // `mb` is captured by value because the probe is called after this function has returned.
    static SizeProbe size_of(double mb) {
        return [mb]() -> std::expected<db::DatabaseSize, std::string> {
            return db::DatabaseSize{static_cast<std::int64_t>(mb * 1024 * 1024), mb};
        };
    }

    // `n` rows of each level in turn, newest first by id order; `age` is an SQLite modifier.
    static void add_logs(int n, const std::string& age, const std::string& prefix) {
        // The recursion yields i from 0 to n - 1, and its seed row means that n = 0 would still
        // insert one row. Both tables get the same ids, each row one second older than the last.
        // The levels differ: logs stores words, with 'error' at i % 4 = 0, while system_logs
        // stores the bare remainder, where 3 is the level that survives the errors-only rule. A
        // prefix must be new to the test, or the ids collide.
        testing::exec_sql(fmt::format(R"(
            WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < {0} - 1)
            INSERT INTO logs (id, event_type, level, message, created_at)
            SELECT '{2}' || i, 'upload', CASE i % 4 WHEN 0 THEN 'error' WHEN 1 THEN 'warning' WHEN 2 THEN 'info' ELSE 'debug' END,
                   'm', datetime('now', '{1}', printf('-%d seconds', i)) FROM k;
            WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < {0} - 1)
            INSERT INTO system_logs (id, timestamp, level, message)
            SELECT '{2}' || i, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '{1}', printf('-%d seconds', i)), i % 4, 'm' FROM k;)",
                                      n, age, prefix));
    }

    // The three counts come back as one row joined by '|', in the order logs, system_logs,
    // sentry_event_dedupe.
    static std::string counts() {
        return testing::query_rows(
            "SELECT (SELECT count(*) FROM logs), (SELECT count(*) FROM system_logs), "
            "(SELECT count(*) FROM sentry_event_dedupe)")[0];
    }

    // The cycle's events as "LEVEL message {field=value ...}".
    static std::vector<std::string> lines(const testing::LogCapture& capture) {
        std::vector<std::string> out;
        for (const auto& e : capture.events()) {
            // Tests compare the whole list, so lines that other targets log during the capture
            // must not get into it.
            if (e.target != "app::modules::maintenance") continue;
            std::string line = fmt::format("{} {}", log::level_name(e.level), e.message);
            for (const auto& f : e.fields)
                line += fmt::format(" {}={}", f.name, log::value_text(f.value));
            out.push_back(line);
        }
        return out;
    }
};

// Ages of 31 and 29 days bracket the age limit, so exactly the eight "old" rows of each table go.
// The dedupe keys follow the same pattern: 'a' at 31 days goes, 'b' at one day stays, which gives
// "8|8|1".
TEST_F(MaintenanceCycle, BelowTheThresholdOnlyOldRowsGo) {
    add_logs(8, "-31 days", "old");
    add_logs(8, "-29 days", "new");
    testing::exec_sql(
        "INSERT INTO sentry_event_dedupe (dedupe_key, user_id, source, signature, last_seen_at) "
        "VALUES "
        "('a', 'u', 's', 'x', datetime('now', '-31 days')), ('b', 'u', 's', 'y', datetime('now', "
        "'-1 days'))");
    testing::LogCapture capture;
    // Just under the 500 MB threshold, so no row cap applies and VACUUM is skipped.
    run_maintenance_cycle(size_of(499.99));
    EXPECT_EQ(counts(), "8|8|1");
    EXPECT_EQ(lines(capture),
              (std::vector<std::string>{
                  "INFO [Maintenance] Iniciando ciclo de manutenção do banco",
                  "INFO [Maintenance] Tamanho atual do banco size_mb=499.99",
                  "INFO [Maintenance] logs antigos removidos deleted=8",
                  "INFO [Maintenance] system_logs antigos removidos deleted=8",
                  "INFO [Maintenance] dedupe Sentry antigo removido deleted=1",
                  "DEBUG [Maintenance] VACUUM pulado size_mb=499.99 active_uploads=0 mode=Startup "
                  "threshold_mb=500",
                  "INFO [Maintenance] Ciclo concluído",
              }));
    // Nothing old enough: no deletion events at all.
    capture.clear();
    run_maintenance_cycle(size_of(10));
    // The start, the size, the skipped VACUUM and the end remain; a deletion that removes nothing
    // is silent.
    EXPECT_EQ(lines(capture).size(), 4u);
}

TEST_F(MaintenanceCycle, ALargeFileIsCappedAndCompacted) {
    // Five rows over the cap of 10000, and at one day old none of them falls to the age rule, so
    // every deletion here comes from the cap.
    add_logs(10005, "-1 days", "r");
    testing::LogCapture capture;
    // Exactly 500 already counts as large: the threshold itself belongs to the capped side.
    run_maintenance_cycle(size_of(500.00));
    EXPECT_EQ(counts(), "10000|10000|0");
    // The newest stay.
    EXPECT_EQ(testing::query_rows("SELECT count(*) FROM logs WHERE id IN ('r10000','r10004')"),
              std::vector<std::string>{"0"});
    // Ids count from 0, so r9999 is the 10000th newest row and the last one kept; r10000 to r10004
    // are the five that go.
    EXPECT_EQ(testing::query_rows("SELECT count(*) FROM system_logs WHERE id IN ('r0','r9999')"),
              std::vector<std::string>{"2"});
    EXPECT_EQ(lines(capture),
              (std::vector<std::string>{
                  "INFO [Maintenance] Iniciando ciclo de manutenção do banco",
                  "INFO [Maintenance] Tamanho atual do banco size_mb=500",
                  "INFO [Maintenance] Banco grande — limitando volume de linhas size_mb=500",
                  "INFO [Maintenance] logs limitados por volume deleted=5",
                  "INFO [Maintenance] system_logs limitados deleted=5",
                  "INFO [Maintenance] VACUUM concluído",
                  "INFO [Maintenance] Ciclo concluído",
              }));
    // A table within the cap is left alone and logs nothing.
    capture.clear();
    run_maintenance_cycle(size_of(600));
    // Start, size, the large-file notice, VACUUM and end. VACUUM runs again even though no row was
    // deleted.
    EXPECT_EQ(lines(capture).size(), 5u);
}

TEST_F(MaintenanceCycle, AVeryLargeFileKeepsOnlyErrors) {
    add_logs(12, "-1 days", "r");
    testing::LogCapture capture;
    // Exactly 800 already triggers the errors-only rule, on top of the row cap.
    run_maintenance_cycle(size_of(800.00));
    EXPECT_EQ(testing::query_rows("SELECT DISTINCT level FROM logs"),
              std::vector<std::string>{"error"});
    // Here the surviving level is the number 3, so these are rows r3, r7 and r11, while logs keeps
    // r0, r4 and r8. Each table loses 9 of its 12 rows.
    EXPECT_EQ(testing::query_rows("SELECT DISTINCT level FROM system_logs"),
              std::vector<std::string>{"3"});
    EXPECT_EQ(counts(), "3|3|0");
    // The large-file notice appears but no line about capped rows, because 12 rows are far below
    // 10000.
    EXPECT_EQ(lines(capture),
              (std::vector<std::string>{
                  "INFO [Maintenance] Iniciando ciclo de manutenção do banco",
                  "INFO [Maintenance] Tamanho atual do banco size_mb=800",
                  "INFO [Maintenance] Banco grande — limitando volume de linhas size_mb=800",
                  "WARN [Maintenance] Banco muito grande — removendo logs não-críticos size_mb=800",
                  "INFO [Maintenance] logs não-críticos removidos deleted=9",
                  "INFO [Maintenance] system_logs não-críticos removidos deleted=9",
                  "INFO [Maintenance] VACUUM concluído",
                  "INFO [Maintenance] Ciclo concluído",
              }));
}

// A failed measure is logged and counts as size 0, which is below every threshold. Neither the cap
// nor the errors-only rule runs, VACUUM is skipped, and the day-old rows all stay.
TEST_F(MaintenanceCycle, AFailedMeasureRunsNoSizeRule) {
    add_logs(12, "-1 days", "r");
    testing::LogCapture capture;
    run_maintenance_cycle([]() -> std::expected<db::DatabaseSize, std::string> {
        return std::unexpected(std::string("DB path não encontrado"));
    });
    EXPECT_EQ(counts(), "12|12|0");
    EXPECT_EQ(lines(capture), (std::vector<std::string>{
                                  "INFO [Maintenance] Iniciando ciclo de manutenção do banco",
                                  "WARN [Maintenance] Não foi possível medir tamanho do banco "
                                  "error=DB path não encontrado",
                                  "INFO [Maintenance] Tamanho atual do banco size_mb=0",
                                  "DEBUG [Maintenance] VACUUM pulado size_mb=0 active_uploads=0 "
                                  "mode=Startup threshold_mb=500",
                                  "INFO [Maintenance] Ciclo concluído",
                              }));
}

// With no pool the cycle warns and carries on to its closing line instead of stopping at the first
// error. VACUUM is skipped for want of a pool, with a different line from the one for a small
// file.
TEST_F(MaintenanceCycle, WithoutADatabaseItLogsAndEnds) {
    db::clear_db_pool();
    testing::LogCapture capture;
    run_maintenance_cycle();
    EXPECT_EQ(lines(capture), (std::vector<std::string>{
                                  "INFO [Maintenance] Iniciando ciclo de manutenção do banco",
                                  "WARN [Maintenance] Não foi possível medir tamanho do banco "
                                  "error=Database não inicializado. Faça "
                                  "login primeiro.",
                                  "INFO [Maintenance] Tamanho atual do banco size_mb=0",
                                  "WARN [Maintenance] Erro ao limpar logs antigos error=Database "
                                  "não inicializado. Faça login primeiro.",
                                  "DEBUG [Maintenance] Pool indisponível; VACUUM pulado",
                                  "INFO [Maintenance] Ciclo concluído",
                              }));
}

TEST_F(MaintenanceCycle, TheSignInRunsItBeforeTheDatabaseIsReady) {
    add_logs(4, "-40 days", "old");
    db::clear_db_pool();
    // Starts as true so that a hook that was never called fails the check below.
    bool ready_during_cycle = true;
    db::BootstrapHooks hooks;
    // The hook captures by reference, which holds because the bootstrap that calls it ends before
    // these locals do.
    hooks.run_maintenance_cycle = [&]() -> std::expected<void, std::string> {
        ready_during_cycle = db::is_db_ready();
        run_maintenance_cycle();
        return {};
    };
    db::set_bootstrap_hooks(hooks);
    testing::LogCapture capture;
    ASSERT_TRUE(db::bootstrap_user_database("u1", std::nullopt, std::nullopt).has_value());
    EXPECT_FALSE(ready_during_cycle);
    EXPECT_TRUE(db::is_db_ready());
    EXPECT_EQ(counts(), "0|0|0");
    auto l = lines(capture);
    ASSERT_FALSE(l.empty());
    // No probe is passed in this cycle, so the test does not fix the size it reports; the last
    // line is enough to show that it ran to its end.
    EXPECT_EQ(l.back(), "INFO [Maintenance] Ciclo concluído");
}

// A lock-shaped failure is reported and left to the next cycle: no step is run a second time.
TEST_F(MaintenanceCycle, AFailedDeleteIsNotRepeated) {
    add_logs(8, "-40 days", "old");
    // A BEFORE DELETE trigger fires per row, so a DELETE that matches nothing still succeeds.
    // RAISE(ABORT) undoes the whole statement, which is why all eight rows remain in each table.
    testing::exec_sql(
        "CREATE TRIGGER held BEFORE DELETE ON logs BEGIN SELECT RAISE(ABORT, 'database is locked'); END;"
        "CREATE TRIGGER held_sys BEFORE DELETE ON system_logs BEGIN SELECT RAISE(ABORT, 'database is locked'); END;");
    testing::LogCapture capture;
    // 900 switches on every size rule, so the age rule and the errors-only rule each fail once per
    // table, giving four warnings.
    run_maintenance_cycle(size_of(900));
    EXPECT_EQ(counts(), "8|8|0");
    EXPECT_TRUE(capture.with_message("[Database] escrita bloqueada temporariamente; tentando novamente").empty());
    const std::vector<std::string> failures{
        "WARN [Maintenance] Erro ao limpar logs antigos error=Erro ao limpar logs: database is locked",
        "WARN [Maintenance] Erro ao limpar system_logs antigos error=Erro ao deletar logs antigos: database is "
        "locked",
        "WARN [Maintenance] Erro ao remover logs não-críticos error=Erro ao apagar logs não-críticos: database is "
        "locked",
        "WARN [Maintenance] Erro ao remover system_logs não-críticos error=Erro ao apagar system_logs não-críticos: "
        "database is locked",
    };
    // The caps find nothing beyond the newest 10000 here, so they delete nothing and succeed.
    std::vector<std::string> warned;
    // The prefix includes "Erro" because the very-large-file notice is a WARN line too and is not
    // a failure.
    for (const auto& l : lines(capture))
        if (l.starts_with("WARN [Maintenance] Erro")) warned.push_back(l);
    EXPECT_EQ(warned, failures);
}

}  // namespace
}  // namespace orvane::maintenance
