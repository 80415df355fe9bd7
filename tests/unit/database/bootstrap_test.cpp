/*
 * Runs bootstrap_user_database on real database files and checks what it leaves behind: the
 * returned path or error, the recorded versions, the log lines and the ready flag. A typical test
 * prepares a file state, closes the pool and lowers the ready flag as a restart would, then
 * bootstraps again and looks at the result through the pool this installed. The pool, the ready
 * flag, the pause flag and the hooks are shared by the whole process, so their state has to be put
 * back between runs.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/bootstrap.hpp"
#include "database/preferences.hpp"
#include "database/reset.hpp"
#include "database/write_retry.hpp"
#include "db_fixture.hpp"
#include "shared/app_flags.hpp"
#include "shared/async/clock.hpp"
#include "shared/paths.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace orvane::db::test {
namespace {

namespace fs = std::filesystem;

// Gives the tests a clean start and the helpers that stage an existing database. Several hooks
// capture a test's local variables by reference, so they must not outlive that test.
class BootstrapTest : public DbTest {
  protected:
    void TearDown() override {
        // The hooks and flags are put back before the base class cleans up, so that its work does
        // not meet a failing unlink or a hook whose variables are gone.
        set_bootstrap_hooks({});
        uploads_paused_flag().store(false);
        db::testing::set_unlink_hook(nullptr);
        DbTest::TearDown();
    }
    std::vector<std::string> versions() {
        auto pool = get_db_pool();
        auto c = pool->get();
        std::vector<std::string> out;
        // Sorted as text, not by number: "10.0.0" comes before "9.9.9". A failed step ends the
        // loop just as the last row does.
        auto st = Statement::prepare(*c, "SELECT version FROM schema_migrations ORDER BY version");
        while (st->step().value_or(false)) out.push_back(st->column_text(0));
        return out;
    }
    // A current database holding one target, then the pool closed and the versions replaced.
    void existing_database_with_versions(const std::vector<std::optional<std::string>>& recorded) {
        // The first bootstrap creates the tables that the statements below need.
        ASSERT_TRUE(bootstrap_user_database("u1", std::nullopt, std::nullopt));
        {
            auto c = get_db_pool()->get();
            // The 'keep' row is the marker: if it is gone later, the database was reset. OR IGNORE
            // is needed because the version test calls this repeatedly for one user, and after a
            // case that kept the database the row is already there.
            ASSERT_TRUE(exec(*c,
                             "DELETE FROM schema_migrations; INSERT OR IGNORE INTO targets(id, "
                             "type, name) VALUES ('keep', "
                             "'album', 'A');"));
            auto ins = Statement::prepare(*c, "INSERT INTO schema_migrations(version) VALUES (?1)");
            for (const auto& v : recorded) {
                // One statement serves all rows. SQLite refuses new bindings on a statement that
                // has run and has not been reset. An empty optional is bound as NULL.
                ins->reset();
                ins->bind(1, v);
                ASSERT_TRUE(ins->run());
            }
        }
        // The block above has ended, so the statement and the connection are released before the
        // pool closes. With the ready flag down as well, the next bootstrap starts as after a
        // restart.
        clear_db_pool();
        set_db_ready(false);
    }
    // Needs an open pool, so it is called after a successful bootstrap.
    bool target_kept() {
        return query_int(*get_db_pool()->get(), "SELECT count(*) FROM targets WHERE id='keep'") ==
               1;
    }

    rt::ManualClock clock_;
    // Declared after clock_, which it refers to, and therefore destroyed before it.
    rt::ScopedClock scoped_{clock_};
};

TEST_F(BootstrapTest, FirstSignInBuildsAFreshDatabase) {
    orvane::testing::LogCapture logs;
    std::vector<std::string> calls;
    bool ready_during_hooks = true;
    // The hooks are given by position: maintenance, user context, recovery and one left empty.
    // Maintenance and recovery both return an error here, and the bootstrap must still succeed.
    set_bootstrap_hooks(BootstrapHooks{
        [&]() -> std::expected<void, std::string> {
            calls.push_back("maintenance");
            ready_during_hooks = ready_during_hooks && is_db_ready();
            return std::unexpected(std::string("vacuum failed"));
        },
        [&](std::string_view id, const std::optional<std::string>& name,
            const std::optional<std::string>& email) {
            calls.push_back(
                fmt::format("user {} {} {}", id, name.value_or("-"), email.value_or("-")));
        },
        [&]() -> std::expected<std::uint64_t, std::string> {
            calls.push_back("recover");
            ready_during_hooks = ready_during_hooks && is_db_ready();
            return std::unexpected(std::string("ignored"));
        },
        {},
    });
    auto r = bootstrap_user_database("u1", std::nullopt, std::string("a@b.c"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->ends_with("users/u1/orvane.db")) << *r;
    EXPECT_TRUE(is_db_ready());
    EXPECT_FALSE(ready_during_hooks) << "the flag goes up only after the hooks";
    // Fixes the order too: maintenance comes first, then the user context, and recovery last.
    EXPECT_EQ(calls, (std::vector<std::string>{"maintenance", "user u1 - a@b.c", "recover"}));
    // A fresh database records just the current version, not the ones that came before it.
    EXPECT_EQ(versions(), std::vector<std::string>{"2.6.2"});

    auto cut = logs.with_message("[Database] Banco dentro do corteDb");
    ASSERT_EQ(cut.size(), 1u);
    // With no earlier database the detected version reads "novo", and that counts as within the
    // cut-off.
    EXPECT_EQ(log::value_text(cut[0].field("detected_version")->value), "novo");
    EXPECT_EQ(log::value_text(cut[0].field("cutoff_version")->value), "2.5.9");
    auto maint = logs.with_message("[Maintenance] Erro na manutenção de bootstrap");
    ASSERT_EQ(maint.size(), 1u);
    // The maintenance error is not returned to the caller; it shows up in this log field.
    EXPECT_EQ(log::value_text(maint[0].field("error")->value), "vacuum failed");
    EXPECT_EQ(
        logs.with_message(
                "[Sentry] - contexto do usuário configurado (id: u1, name: N/A, email: a@b.c)")
            .size(),
        1u);
}

TEST_F(BootstrapTest, VersionCutOffComparesNumbers) {
    struct Case {
        std::vector<std::optional<std::string>> recorded;
        bool kept;
        const char* detected;
    };
    // The highest readable version decides, against 2.5.9. As text "2.5.10" would sort below
    // "2.5.9", as numbers 10 is above 9, so it is kept. "2.5.8" beats "2.4.0" but is still too
    // old. A suffix does not lower the version: "2.5.9+build.7" counts as 2.5.9. "v2.6.0" and
    // "2.6.x" are not readable as versions, so that pair is treated like an empty table and reset.
    const std::vector<Case> cases = {
        {{"2.5.8", "2.4.0"}, false, "2.5.8"},
        {{"2.5.10"}, true, "2.5.10"},
        {{"2.6.0-beta"}, true, "2.6.0-beta"},
        {{"2.5.9"}, true, "2.5.9"},
        {{"2.5.9+build.7", "2.4.0"}, true, "2.5.9+build.7"},
        {{"v2.6.0", "2.6"}, true, "2.6"},  // a missing patch counts as 0
        {{"v2.6.0", "2.6.x"}, false, "sem versão"},
        {{"10.0.0", "9.9.9"}, true, "10.0.0"},
        {{}, false, "sem versão"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detected);
        existing_database_with_versions(c.recorded);
        // Created after the database is staged, so the log lines of that first bootstrap are not
        // counted.
        orvane::testing::LogCapture logs;
        auto r = bootstrap_user_database("u1", std::nullopt, std::nullopt);
        ASSERT_TRUE(r) << r.error();
        // The marker row tells whether the file was kept or replaced, independently of what the
        // log claims.
        EXPECT_EQ(target_kept(), c.kept);
        const char* line = c.kept ? "[Database] Banco dentro do corteDb"
                                  : "[Database] Banco anterior ao corteDb, resetando";
        auto events = logs.with_message(line);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(log::value_text(events[0].field("detected_version")->value), c.detected);
        if (!c.kept) {
            // The old version rows went with the old file.
            EXPECT_EQ(versions(), std::vector<std::string>{"2.6.2"});
            EXPECT_EQ(logs.with_message("🔄 [Database] corteDb resetou banco - re-inicializando...")
                          .size(),
                      1u);
            EXPECT_TRUE(
                logs.with_message(
                        "[Database] bootstrap falhou; resetando banco local e tentando novamente")
                    .empty())
                << "the cut-off reset is not a bootstrap failure";
        } else {
            const auto v = versions();
            EXPECT_NE(std::find(v.begin(), v.end(), "2.6.2"), v.end());
            // A kept database retains its rows and gains "2.6.2": the two rows "2.5.9+build.7" and
            // "2.4.0" become three. detected is a plain char pointer, so building a std::string
            // makes this compare the text and not the addresses.
            EXPECT_EQ(v.size(), c.recorded.size() + (c.detected == std::string("2.6.2") ? 0 : 1));
        }
    }
}

TEST_F(BootstrapTest, UnreadableVersionRowResetsThroughTheBootstrap) {
    // A NULL version is a read error, unlike an empty table, which counts as "no version". It
    // therefore takes the failure path, with one reset and a second attempt, instead of the
    // cut-off path.
    existing_database_with_versions({std::nullopt});
    orvane::testing::LogCapture logs;
    auto r = bootstrap_user_database("u1", std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    auto warn = logs.with_message(
        "[Database] bootstrap falhou; resetando banco local e tentando novamente");
    // Exactly one warning: the attempt after the reset must succeed.
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_TRUE(log::value_text(warn[0].field("error")->value)
                    .starts_with("Erro ao ler versão do banco: "));
    EXPECT_FALSE(target_kept());
    EXPECT_EQ(versions(), std::vector<std::string>{"2.6.2"});
}

TEST_F(BootstrapTest, DamagedFileIsReplacedByAFreshOne) {
    const fs::path path = user_path();
    // write_file takes a path relative to the sandbox. 8192 bytes of value 1 lack the header
    // SQLite expects, so the file is not accepted as a database.
    orvane::testing::write_file(fs::relative(path, orvane::testing::sandbox()),
                                std::string(8192, '\x01'));
    orvane::testing::LogCapture logs;
    auto r = bootstrap_user_database("u1", std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    // Logged once, for the damaged file; the fresh file that replaces it passes the same test.
    EXPECT_EQ(logs.with_message("[Database] - falha no teste inicial de integridade").size(), 1u);
    EXPECT_EQ(versions(), std::vector<std::string>{"2.6.2"});
}

TEST_F(BootstrapTest, FailedResetReportsBothTexts) {
    const fs::path path = user_path();
    orvane::testing::write_file(fs::relative(path, orvane::testing::sandbox()),
                                std::string(8192, '\x01'));
    // Stands in for unlink and fails the way the real call does, with -1 and errno set, so the
    // damaged file cannot be removed.
    db::testing::set_unlink_hook([](const char*) {
        errno = EIO;
        return -1;
    });
    auto r = bootstrap_user_database("u1", std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    // Both causes have to be in the text: the quick_check error that led to the reset, then the
    // error that stopped the reset. EIO appears as "os error 5".
    EXPECT_EQ(r.error(),
              "Erro ao resetar banco local após falha no bootstrap. Erro original: Erro ao "
              "executar quick_check: file "
              "is not a database. Erro do reset: Erro no sistema de arquivos: Erro ao deletar "
              "orvane.db: Input/output "
              "error (os error 5)");
    EXPECT_FALSE(is_db_ready());
    // The reset stopped at the deletion, so the damaged file is still in place.
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(BootstrapTest, LegacyDatabaseIsOnlyLogged) {
    // Built from HOME, which has to lie inside the sandbox for the relative path below to work.
    const fs::path legacy =
        fs::path(std::getenv("HOME")) / ".orvane" / "users" / "u1" / "orvane.db";
    fs::create_directories(legacy.parent_path());
    orvane::testing::write_file(fs::relative(legacy, orvane::testing::sandbox()), "old");
    orvane::testing::LogCapture logs;
    ASSERT_TRUE(bootstrap_user_database("u1", std::nullopt, std::nullopt));
    auto line =
        logs.with_message("[Database] banco legado ignorado; bootstrap usa somente o path atual");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(log::value_text(line[0].field("legacy")->value), legacy.string());
    // Three bytes is the length of "old": the file was neither removed nor rewritten.
    EXPECT_EQ(fs::file_size(legacy), 3u);
}

TEST_F(BootstrapTest, RecoveryHookSeesTheOpenPool) {
    existing_database_with_versions({"2.6.2"});
    {
        // Opens the pool directly, without a bootstrap, so that the row can be added before any
        // recovery runs.
        ASSERT_TRUE(init_db_pool(user_path()));
        auto c = get_db_pool()->get();
        // Every value checked at the end starts out different from its result: 'uploading', 2
        // retries, progress 40, no error text and retryable_error 0. A hook that did nothing could
        // not pass.
        ASSERT_TRUE(exec(
            *c,
            "INSERT INTO uploads(id, target_id, file_name, file_path, file_size, status, retries, "
            "progress, retryable_error) VALUES ('x', 'keep', 'f', '/f', 1, 'uploading', 2, 40, "
            "0)"));
        clear_db_pool();
    }
    // What the queue's recovery does, run through the hook against the pool the bootstrap
    // installed.
    set_bootstrap_hooks(BootstrapHooks{
        {},
        {},
        []() -> std::expected<std::uint64_t, std::string> {
            return with_write_retry("queue.force_recover_all_uploading",
                                    []() -> std::expected<std::uint64_t, std::string> {
                                        // The hook runs before the ready flag goes up, but the
                                        // pool must already be installed. Without it this returns
                                        // an error, the row stays 'uploading' and the final
                                        // comparison fails.
                                        auto pool = get_db_pool();
                                        if (!pool) return std::unexpected(pool.error());
                                        auto c = pool->get();
                                        if (!c) return std::unexpected(c.error());
                                        auto r = exec(
                                            *c,
                                            "UPDATE uploads SET status = 'pending', updated_at = "
                                            "datetime('now'), progress = 0, "
                                            "retries = retries + 1, error = 'Recuperação forçada', "
                                            "retryable_error = 1, "
                                            "upload_started_at = NULL WHERE status = 'uploading'");
                                        if (!r) return std::unexpected(r.error());
                                        // SQLite counts the changed rows per connection and for
                                        // its latest statement, so this has to use the connection
                                        // that ran the update.
                                        return static_cast<std::uint64_t>(changes(*c));
                                    });
        },
        {}});
    ASSERT_TRUE(bootstrap_user_database("u1", std::nullopt, std::nullopt));
    // Joins the columns into one text. In SQL a NULL in any of them would make the whole result
    // NULL, so the match also shows that error was filled in.
    EXPECT_EQ(query_text(*get_db_pool()->get(),
                         "SELECT status || '|' || retries || '|' || progress || '|' || error || "
                         "'|' || retryable_error "
                         "FROM uploads WHERE id='x'"),
              "pending|3|0|Recuperação forçada|1");
}

// After a restart the stored switch is in force before the recovery hook runs and before the
// ready flag, which the upload queue waits for: no upload is reserved under the old state.
TEST_F(BootstrapTest, StoredPauseIsAppliedBeforeTheDatabaseIsReady) {
    // flag_before is the opposite of paused in all three cases, so a bootstrap that left the flag
    // alone would fail each of them. With nothing stored the result is "not paused", even if the
    // flag was up before.
    struct Case {
        std::optional<std::string> stored;
        bool flag_before;
        bool paused;
    };
    const Case cases[] = {
        {"true", false, true},
        {"false", true, false},
        {std::nullopt, true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<none>"));
        // A user of its own for each case (p0, p1, p2), so the value stored by one case cannot
        // reach the next. The last case depends on finding none.
        const std::string user = "p" + std::to_string(n++);
        // This first run creates the database, so that there is somewhere to store the preference.
        ASSERT_TRUE(bootstrap_user_database(user, std::nullopt, std::nullopt));
        if (c.stored) {
            ASSERT_TRUE(set_preference_value(kPrefUploadsPaused, *c.stored));
        }
        // Imitates the restart: the stored value remains in the file, while the flag in memory is
        // set to the wrong state.
        clear_db_pool();
        set_db_ready(false);
        uploads_paused_flag().store(c.flag_before);

        // Starts empty, and ready_at_recovery starts as true, so a hook that was never called
        // fails both checks.
        std::optional<bool> paused_at_recovery;
        bool ready_at_recovery = true;
        set_bootstrap_hooks(BootstrapHooks{{},
                                           {},
                                           [&]() -> std::expected<std::uint64_t, std::string> {
                                               paused_at_recovery = uploads_paused_flag().load();
                                               ready_at_recovery = is_db_ready();
                                               return std::uint64_t{0};
                                           },
                                           {}});
        auto r = bootstrap_user_database(user, std::nullopt, std::nullopt);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(paused_at_recovery, std::optional<bool>(c.paused));
        EXPECT_FALSE(ready_at_recovery);
        EXPECT_EQ(uploads_paused_flag().load(), c.paused);
        // The hook refers to variables of this round. It has to go before they do, since the next
        // round's first bootstrap would call it.
        set_bootstrap_hooks({});
    }
}

TEST_F(BootstrapTest, UnsafeUserIdCreatesAndDeletesNothing) {
    // Used as a folder name, this id would lead out of the users folder.
    auto r = bootstrap_user_database("../u2", std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    auto data = get_app_data_dir();
    // Not even the parent folder exists, so the id was refused before anything was created on
    // disk.
    EXPECT_FALSE(fs::exists(*data / "users"));
    EXPECT_FALSE(is_db_ready());
}

TEST_F(BootstrapTest, DatabaseSizeInMebibytes) {
    // No database is open yet, so asking for the size is an error and not 0.
    EXPECT_FALSE(get_database_size_mb());
    ASSERT_TRUE(bootstrap_user_database("u1", std::nullopt, std::nullopt));
    auto size = get_database_size_mb();
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(size->bytes, static_cast<std::int64_t>(fs::file_size(user_path())));
    struct Case {
        std::int64_t bytes;
        double mb;
    };
    // Bytes are divided by 1048576 and rounded to two places: 1500000 gives 1.4305, so 1.43. The
    // last two values sit on either side of the rounding limit of 5242.88 bytes: 5242 gives 0.0
    // and 5243 gives 0.01.
    for (const auto& c :
         {Case{1048576, 1.0}, Case{1500000, 1.43}, Case{0, 0.0}, Case{5242, 0.0}, Case{5243, 0.01}})
        EXPECT_DOUBLE_EQ(size_in_mb(c.bytes), c.mb) << c.bytes;
}

}  // namespace
}  // namespace orvane::db::test
