/*
 * Drives the repository functions that create, refresh and look up rows of the targets table, then
 * checks the stored rows with plain SQL. one() returns a row's columns joined by '|', so a single
 * string comparison covers several columns. Where a refreshed updated_at matters, the row is first
 * dated back to 2000. The lock tests pair a failing trigger with a HookClock installed through
 * ScopedClock, which lets them read the retry waits and change the database during one.
 */
#include <gtest/gtest.h>

#include "database/repositories/targets/targets_repository.hpp"
#include "store_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvane::store::test {
namespace {

class TargetsTest : public StoreTest {};

TEST_F(TargetsTest, NewTargetKeepsGivenFieldsAndEqualTimes) {
    ASSERT_TRUE(ensure_target_exists("t1", "evento", "Sem título", "festa-2024"));
    // SQL comparisons yield 1 or 0, so the closing "1|1" means equal times and a NULL deleted_at.
    EXPECT_EQ(one("SELECT type, name, slug, created_at = updated_at, deleted_at IS NULL FROM "
                  "targets WHERE id='t1'"),
              "evento|Sem título|festa-2024|1|1");
}

// A placeholder name may replace another placeholder but not a real name: "Sem título" leaves
// "Casamento Ana" alone, while "Evento Novo" replaces "Sem título". A real name replaces either
// kind.
TEST_F(TargetsTest, NameProtectionAgainstPlaceholders) {
    struct Case {
        const char* stored;
        const char* incoming;
        const char* expected;
    };
    const Case cases[] = {
        {"Casamento Ana", "Álbum Novo", "Casamento Ana"},
        {"Casamento Ana", "Sem título", "Casamento Ana"},
        {"Casamento Ana", "Evento Novo", "Casamento Ana"},
        {"Sem título", "Evento Novo", "Evento Novo"},
        {"Álbum Novo", "Sem título", "Sem título"},
        {"Casamento Ana", "Formatura", "Formatura"},
        {"Sem título", "Formatura", "Formatura"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new id per case (t1 to t7) makes the first call an insert and the second a refresh of
        // that same row.
        const std::string id = "t" + std::to_string(++n);
        ASSERT_TRUE(ensure_target_exists(id, "album", c.stored, std::nullopt));
        // Without dating the row back, both calls could fall in the same second and a moved
        // updated_at would look unchanged. The check expects it to move even when the stored name
        // is kept.
        exec("UPDATE targets SET updated_at = '2000-01-01 00:00:00' WHERE id = '" + id + "'");
        ASSERT_TRUE(ensure_target_exists(id, "album", c.incoming, std::nullopt));
        EXPECT_EQ(one("SELECT name, updated_at > '2000-01-01 00:00:00' FROM targets WHERE id='" +
                      id + "'"),
                  std::string(c.expected) + "|1")
            << c.stored << " <- " << c.incoming;
    }
}

// A missing slug leaves the stored one and a given slug replaces it. The type stays as first
// inserted, even when a later call passes another valid type.
TEST_F(TargetsTest, SlugKeptWhenMissingAndTypeNeverChanges) {
    ASSERT_TRUE(ensure_target_exists("t1", "album", "A", "slug-1"));
    ASSERT_TRUE(ensure_target_exists("t1", "evento", "A", std::nullopt));
    EXPECT_EQ(one("SELECT type, slug FROM targets WHERE id='t1'"), "album|slug-1");
    ASSERT_TRUE(ensure_target_exists("t1", "album", "A", "slug-2"));
    EXPECT_EQ(one("SELECT slug FROM targets WHERE id='t1'"), "slug-2");
}

TEST_F(TargetsTest, InvalidTypeFailsAtOnceForNewAndExisting) {
    ASSERT_TRUE(ensure_target_exists("old", "album", "A", std::nullopt));
    HookClock clock;
    rt::ScopedClock scoped(clock);
    // "new" has no row and "old" has one, so the CHECK constraint is shown to reject the bad type
    // on both paths.
    for (const char* id : {"new", "old"}) {
        testing::LogCapture logs;
        auto r = ensure_target_exists(id, "pasta", "A", std::nullopt);
        ASSERT_FALSE(r) << id;
        EXPECT_TRUE(r.error().starts_with("Erro ao criar/atualizar target: ")) << r.error();
        EXPECT_NE(r.error().find("CHECK constraint failed"), std::string::npos) << r.error();
        EXPECT_EQ(logs.with_message("[Database] - deu erro ao criar/atualizar target").size(), 1u);
        EXPECT_TRUE(logs.with_message("Database locked, retrying").empty());
    }
    // A constraint failure is not a lock, so it must come back without a single back-off wait.
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_EQ(one("SELECT type FROM targets WHERE id='old'"), "album");
}

// Refreshing a soft-deleted row changes its name but does not clear deleted_at, and
// get_target_info still returns such a row.
TEST_F(TargetsTest, SoftDeletedTargetRefreshedButStaysDeleted) {
    ASSERT_TRUE(ensure_target_exists("t1", "album", "A", std::nullopt));
    exec("UPDATE targets SET deleted_at = '2024-01-01 00:00:00' WHERE id='t1'");
    ASSERT_TRUE(ensure_target_exists("t1", "album", "B", std::nullopt));
    EXPECT_EQ(one("SELECT name, deleted_at FROM targets WHERE id='t1'"), "B|2024-01-01 00:00:00");
    auto info = get_target_info("t1");
    // The outer value fails on a database error and the inner one is empty when no row exists, so
    // both are tested before the double dereference.
    ASSERT_TRUE(info && *info);
    EXPECT_EQ(**info, (TargetInfo{"t1", "album", "B", std::nullopt}));
}

// A trigger makes the write fail with SQLite's own "locked" wording; the clock's sleeps drop it.
void install_lock_trigger() {
    // RAISE(ABORT) gives a constraint result code, so only the message text marks this failure as
    // a lock.
    StoreTest::exec(
        "CREATE TRIGGER lock_targets BEFORE INSERT ON targets BEGIN SELECT RAISE(ABORT, 'database "
        "is locked'); END");
}

TEST_F(TargetsTest, LockedTwiceThenFree) {
    install_lock_trigger();
    HookClock clock;
    // The trigger goes away during the second wait: attempts 1 and 2 fail, attempt 3 succeeds.
    clock.on_sleep = [](int n) {
        if (n == 2) exec("DROP TRIGGER lock_targets");
    };
    rt::ScopedClock scoped(clock);
    testing::LogCapture logs;
    ASSERT_TRUE(ensure_target_exists("t9", "album", "Nome", std::nullopt));
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{
                                  std::chrono::milliseconds(50), std::chrono::milliseconds(100)}));
    EXPECT_EQ(logs.with_message(
                      "[targets] ⚠️ Database locked ao criar target t9 - Retry 1/5 em 50ms...")
                  .size(),
              1u);
    EXPECT_EQ(logs.with_message(
                      "[targets] ⚠️ Database locked ao criar target t9 - Retry 2/5 em 100ms...")
                  .size(),
              1u);
    EXPECT_EQ(
        logs.with_message("[targets] ⚠️ ensure_target_exists bem-sucedido após 3 tentativa(s)")
            .size(),
        1u);
    EXPECT_EQ(one("SELECT name FROM targets WHERE id='t9'"), "Nome");
}

// Five attempts have only four waits between them, doubling from 50 to 400 ms; nothing is waited
// for after the last failure.
TEST_F(TargetsTest, LockedOnEveryAttempt) {
    install_lock_trigger();
    HookClock clock;
    rt::ScopedClock scoped(clock);
    testing::LogCapture logs;
    auto r = ensure_target_exists("t9", "album", "Nome", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Erro ao criar/atualizar target: database is locked");
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{
                                  std::chrono::milliseconds(50), std::chrono::milliseconds(100),
                                  std::chrono::milliseconds(200), std::chrono::milliseconds(400)}));
    // The debug event is written for the final failure too, hence five events, with index 4
    // holding attempt 5 of 5.
    auto debug = logs.with_message("Database locked, retrying");
    ASSERT_EQ(debug.size(), 5u);
    EXPECT_EQ(log::value_text(debug[4].field("attempt")->value), "5");
    EXPECT_EQ(log::value_text(debug[4].field("max_retries")->value), "5");
    // The info line announces a coming retry, so the fifth failure has none. Only the prefix is
    // matched, because the retry number and delay differ from line to line.
    int infos = 0;
    for (const auto& e : logs.events())
        if (e.level == log::Level::Info &&
            e.message.starts_with("[targets] ⚠️ Database locked ao criar target"))
            ++infos;
    EXPECT_EQ(infos, 4);
    // A lock that outlasts the retries is logged as a transient warning in place of the ordinary
    // failure message.
    auto warn = logs.with_message("[Database] - falha transitória ao criar/atualizar target");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_TRUE(logs.with_message("[Database] - deu erro ao criar/atualizar target").empty());
}

// A missing row and a NULL collection id both come back as a successful empty optional, so a
// caller cannot tell them apart by get_target_collection_id.
TEST_F(TargetsTest, LookupsOfMissingRowsAreAbsentWithoutEvents) {
    add_target("t1");
    testing::LogCapture logs;
    auto info = get_target_info("nope");
    auto name = get_target_name("nope");
    auto coll_missing = get_target_collection_id("nope");
    auto coll_null = get_target_collection_id("t1");
    ASSERT_TRUE(info && name && coll_missing && coll_null);
    EXPECT_FALSE(info->has_value());
    EXPECT_FALSE(name->has_value());
    EXPECT_FALSE(coll_missing->has_value());
    EXPECT_FALSE(coll_null->has_value());
    EXPECT_TRUE(logs.events().empty());
}

TEST_F(TargetsTest, CollectionIdStoredAndRead) {
    add_target("t1");
    exec("UPDATE targets SET updated_at = '2000-01-01 00:00:00' WHERE id='t1'");
    ASSERT_TRUE(set_target_collection_id("t1", "col-77"));
    EXPECT_EQ(get_target_collection_id("t1").value(), std::optional<std::string>("col-77"));
    EXPECT_EQ(one("SELECT updated_at > '2000-01-01 00:00:00' FROM targets WHERE id='t1'"), "1");
    ASSERT_TRUE(set_target_collection_id("t1", ""));
    EXPECT_EQ(get_target_collection_id("t1").value(), std::optional<std::string>(""));
    // No row: nothing stored, still a success.
    ASSERT_TRUE(set_target_collection_id("missing", "x"));
    EXPECT_EQ(one("SELECT COUNT(*) FROM targets"), "1");
    EXPECT_EQ(get_target_name("t1").value(), std::optional<std::string>("Alvo"));
}

// With the pool cleared, the not-initialized text comes back bare; ensure_target_exists does not
// put its usual "Erro ao criar/atualizar target: " in front.
TEST_F(TargetsTest, EveryOperationWithoutDatabase) {
    db::clear_db_pool();
    const std::string no_db(db::kNotInitialized);
    EXPECT_EQ(ensure_target_exists("t", "album", "A", std::nullopt).error(), no_db);
    EXPECT_EQ(get_target_info("t").error(), no_db);
    EXPECT_EQ(get_target_name("t").error(), no_db);
    EXPECT_EQ(get_target_collection_id("t").error(), no_db);
    EXPECT_EQ(set_target_collection_id("t", "c").error(), no_db);
}

}  // namespace
}  // namespace orvane::store::test
