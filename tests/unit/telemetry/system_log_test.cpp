/*
 * Follows a log event on its way to a row in system_logs: build_log_entry drops or shapes it,
 * insert_system_log writes a list of entries, and the default store decides which database
 * receives one. The first tests feed made-up events and need no database. The insert tests build
 * entries directly, open a user database through the real pool and read the rows back with SQL.
 * They share the db module's pool, which is why their fixture clears it before and after each
 * test.
 */
#include <gtest/gtest.h>

#include <regex>

#include "shared/utc_time.hpp"
#include "telemetry/system_log.hpp"
#include "telemetry/system_log_store.hpp"
#include "telemetry_fixture.hpp"

namespace orvane::telemetry {
namespace {

// The source location is that of this helper, not of the test calling it, and the time is the real
// clock's, so tests can check a timestamp only by its form. has_message keeps its default; a test
// that wants an event without a message clears it afterwards.
log::Event event(log::Level level, std::string target, std::string message,
                 std::vector<log::Field> fields = {}) {
    return log::Event{level,
                      std::move(target),
                      std::move(message),
                      std::move(fields),
                      std::source_location::current(),
                      std::chrono::system_clock::now()};
}

// An absent value gets a text of its own, so a comparison fails with something readable instead of
// reading an empty optional.
std::string meta_text(const LogEntry& e) {
    return e.metadata ? e.metadata->dump() : "<none>";
}

TEST(DbLogLayerEntry, DropRulesByLevelTargetAndMessagePrefix) {
    using log::Level;
    struct Case {
        Level level;
        const char* target;
        const char* message;
        bool kept;
    };
    // Info and Debug are dropped whatever the target. The two upload targets and the upload
    // failure prefixes are dropped for the levels shown, while the security scope target and
    // prefix are dropped at Warn but kept at Error.
    const Case cases[] = {
        {Level::Info, "app::x", "[X] info", false},
        {Level::Debug, "app::x", "[X] debug", false},
        {Level::Warn, "app::http::upload::register", "[HTTP] falhou", false},
        {Level::Error, "app::http::upload::direct", "[HTTP] falhou", false},
        {Level::Warn, "app::http::client", "[HTTP] falhou", true},
        {Level::Warn, "app::x", "[HTTP] - upload falhou: 500 mais texto", false},
        {Level::Error, "app::x", "[HTTP] - upload direto falhou", false},
        {Level::Error, "app::x", "[Worker] Upload falhou file_name=a.jpg", false},
        {Level::Warn, "app::x", "[http] - upload falhou: 500", true},  // case-sensitive
        {Level::Warn, "app::x", "[HTTP] - upload", true},              // shorter than every prefix
        {Level::Warn, "app::platform::security_scope", "[Algo] x", false},
        {Level::Error, "app::platform::security_scope", "[Algo] x", true},
        {Level::Warn, "app::x", "[SecurityScope] x", false},
        {Level::Error, "app::x", "[SecurityScope] x", true},
    };
    for (const auto& c : cases) {
        const auto e = build_log_entry(event(c.level, c.target, c.message));
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the level check
        // below is therefore guarded against a dropped entry.
        EXPECT_EQ(e.has_value(), c.kept)
            << log::level_name(c.level) << " " << c.target << " " << c.message;
        if (e) {
            // The stored level is a number, 2 for Warn and 3 for Error, and must fit the table's
            // limit of 0 to 3.
            EXPECT_EQ(e->level, c.level == Level::Error ? 3 : 2);
        }
    }
}

TEST(DbLogLayerEntry, MetadataHoldsTargetCategoryKnownFieldsAndExtrasInByteOrder) {
    struct Case {
        const char* target;
        std::vector<log::Field> fields;
        const char* metadata;
    };
    // The category is the target up to its first dot, so "upload.sync" gives "upload", ".x" gives
    // an empty text and a target without a dot is used whole. A field named "category" cannot
    // override it, whereas one named "target" is kept, because the event's own target is stored as
    // log_target. When a field occurs twice the last value wins, and the fraction 0.5 is stored as
    // text.
    const Case cases[] = {
        {"app::telemetry", {}, R"({"category":"app::telemetry","log_target":"app::telemetry"})"},
        {"upload.sync", {}, R"({"category":"upload","log_target":"upload.sync"})"},
        {".x", {}, R"({"category":"","log_target":".x"})"},
        {"app::x", {{"category", "mine"}}, R"({"category":"app::x","log_target":"app::x"})"},
        {"app::x",
         {{"target", "upload.worker"}},
         R"({"category":"app::x","log_target":"app::x","target":"upload.worker"})"},
        {"app::x",
         {{"worker_id", 3u}, {"motivo", "disco"}},
         R"({"category":"app::x","log_target":"app::x","motivo":"disco","worker_id":3})"},
        // worker_id as an unsigned value keeps its low 32 bits; given signed it is an extra.
        {"app::x",
         {{"worker_id", (1ull << 32) + 5}},
         R"({"category":"app::x","log_target":"app::x","worker_id":5})"},
        {"app::x",
         {{"worker_id", std::int64_t{-1}}, {"ok", true}, {"ratio", 0.5}},
         R"({"category":"app::x","log_target":"app::x","ok":true,"ratio":"0.5","worker_id":-1})"},
        {"app::x",
         {{"file_id", 9}, {"file_name", "Fotó \"1\".jpg"}, {"file_name", "b.jpg"}},
         R"({"category":"app::x","file_id":9,"file_name":"b.jpg","log_target":"app::x"})"},
    };
    for (const auto& c : cases) {
        // Warn with the neutral "[X] y" message passes every drop rule for these targets, so only
        // the metadata is under test.
        const auto e = build_log_entry(event(log::Level::Warn, c.target, "[X] y", c.fields));
        // This must be an ASSERT because the next line reads the entry.
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(meta_text(*e), c.metadata) << c.target;
    }
}

TEST(DbLogLayerEntry, MessageRulesAndTimestampForm) {
    // Double quotes are removed from the event's message; the text between them stays.
    auto quoted = build_log_entry(event(log::Level::Warn, "app::x", "[X] valor \"a\" e \"b\""));
    EXPECT_EQ(quoted->message, "[X] valor a e b");

    // An empty message is still a message and stays empty. Only an event without one gets the
    // fallback text tested next.
    auto empty = build_log_entry(event(log::Level::Warn, "app::x", ""));
    EXPECT_EQ(empty->message, "");

    auto ev = event(log::Level::Warn, "app::x", "", {{"file_id", 1}});
    ev.has_message = false;
    EXPECT_EQ(build_log_entry(ev)->message, "Sem mensagem");

    // A field named "message" given as text is taken unchanged and is not an extra.
    ev.fields.push_back({"message", "texto \"cru\""});
    // has_message is still false here, so the text comes from the field, and its quotes survive
    // because the quote removal does not apply to it.
    auto from_field = build_log_entry(ev);
    EXPECT_EQ(from_field->message, "texto \"cru\"");
    EXPECT_FALSE(from_field->metadata->contains("message"));

    EXPECT_FALSE(empty->user_id || empty->correlation_id || empty->context || empty->error);
    // The fraction may have no digits or exactly three, six or nine, since the time comes from the
    // real clock and can fall on any tick. The offset is written as +00:00, not as Z.
    EXPECT_TRUE(std::regex_match(
        empty->timestamp,
        std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << empty->timestamp;
}

TEST(Rfc3339, UsesAsFewFractionDigitsAsShowTheTimeExactly) {
    using namespace std::chrono;
    // A fixed midnight to which each row adds its offset, so the expected texts do not depend on
    // the clock.
    const sys_days day = sys_days{2025y / March / 7};
    struct Case {
        // Nanoseconds convert to this type implicitly only where the system clock ticks at least
        // that finely; elsewhere the table would not compile.
        system_clock::duration offset;
        const char* text;
    };
    // Digits come in groups of three: 120 milliseconds print as .120 and not .12. The last row,
    // 123456700 nanoseconds, is not a whole number of microseconds, so it needs all nine digits
    // although the last two are zeros.
    const Case cases[] = {
        {hours(14) + minutes(5) + seconds(9), "2025-03-07T14:05:09+00:00"},
        {hours(14) + minutes(5) + seconds(9) + milliseconds(120), "2025-03-07T14:05:09.120+00:00"},
        {hours(14) + minutes(5) + seconds(9) + microseconds(123456),
         "2025-03-07T14:05:09.123456+00:00"},
        {hours(14) + minutes(5) + seconds(9) + nanoseconds(123456700),
         "2025-03-07T14:05:09.123456700+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339_utc(day + c.offset), c.text);
}

class SystemLogInsert : public ::testing::Test {
  protected:
    // Clearing on both sides keeps a pool left open by another test from being used here, and this
    // one's from reaching the next test.
    void SetUp() override { db::clear_db_pool(); }
    void TearDown() override { db::clear_db_pool(); }
};

// Builds an entry without going through build_log_entry, so a test can hand the insert a level
// that the table refuses. The optional parts stay unset.
LogEntry entry(int level, std::string message) {
    LogEntry e;
    e.timestamp = "2025-03-07T14:05:09.123+00:00";
    e.level = level;
    e.message = std::move(message);
    return e;
}

TEST_F(SystemLogInsert, StopsAtTheFirstFailingEntryAndKeepsTheRowsBeforeIt) {
    auto pool = test::open_user_db();
    // Level 7 breaks the table's limit. The valid third entry is there to show that the insert
    // stops at the failure instead of skipping over it.
    std::vector<LogEntry> list{entry(2, "primeiro"), entry(7, "segundo"), entry(3, "terceiro")};
    auto r = insert_system_log(pool, std::move(list));
    ASSERT_FALSE(r.has_value());
    // SQLite puts the text of the constraint into its message, so rewording that check in the
    // schema changes this expectation as well.
    EXPECT_EQ(r.error(), "Erro ao inserir log: CHECK constraint failed: level >= 0 AND level <= 3");
    auto conn = pool.get();
    const auto rows = test::query(conn->get(), "SELECT message FROM system_logs").rows;
    // One row means the first insert was not rolled back: a list is not written as all or nothing.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0][0], "primeiro");
}

TEST_F(SystemLogInsert, BindsEveryColumnAndNullForWhatIsAbsent) {
    auto pool = test::open_user_db();
    LogEntry full = entry(3, "com tudo");
    full.user_id = "u1";
    full.correlation_id = "c1";
    full.context = ContextInfo{"frontend", "salvar", "app.tsx", 42};
    full.error = ErrorInfo{"TypeError", "x is undefined", std::nullopt};
    // The keys are given as b, a but come back as a, b, because nlohmann::json keeps object keys
    // sorted.
    full.metadata = nlohmann::json{{"b", 1}, {"a", "ç"}};
    LogEntry bare = entry(2, "com tudo");  // same content twice: two rows, two ids
    LogEntry bare2 = bare;
    ASSERT_TRUE(insert_system_log(pool, {full, bare, bare2}).has_value());
    // An empty list succeeds and writes nothing; the count of three rows below confirms it.
    ASSERT_TRUE(insert_system_log(pool, {}).has_value());

    auto conn = pool.get();
    // The ids are random, so ordering by rowid is what gives the rows back in the order of
    // insertion.
    const auto rows =
        test::query(
            conn->get(),
            "SELECT id, timestamp, level, correlation_id, user_id, error_name, error_message, "
            "error_stack, context_service, context_function, context_file, context_line, "
            "metadata FROM system_logs ORDER BY rowid")
            .rows;
    ASSERT_EQ(rows.size(), 3u);
    using O = std::optional<std::string>;
    // Numbers appear as text because the query helper reads every value that is not NULL that way.
    // The id is left out since it cannot be predicted, which is why the comparison starts at the
    // second column.
    const std::vector<O> expected_full{O("2025-03-07T14:05:09.123+00:00"),
                                       O("3"),
                                       O("c1"),
                                       O("u1"),
                                       O("TypeError"),
                                       O("x is undefined"),
                                       std::nullopt,
                                       O("frontend"),
                                       O("salvar"),
                                       O("app.tsx"),
                                       O("42"),
                                       O(R"({"a":"ç","b":1})")};
    EXPECT_EQ(std::vector<O>(rows[0].begin() + 1, rows[0].end()), expected_full);
    // Columns 3 to 12 run from correlation_id to metadata, the ones a bare entry leaves unset.
    // They must be NULL, not empty text.
    for (int col = 3; col <= 12; ++col)
        EXPECT_FALSE(rows[1][col].has_value()) << col;  // no context_service default
    // The pattern is that of a random (version 4) UUID: a 4 opens the third group and one of 8, 9,
    // a or b opens the fourth.
    EXPECT_TRUE(std::regex_match(
        *rows[1][0],
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_NE(*rows[1][0], *rows[2][0]);
    // The full-text index follows the inserts.
    EXPECT_EQ(
        test::query(conn->get(),
                    "SELECT count(*) FROM system_logs_fts WHERE system_logs_fts MATCH 'undefined'")
            .rows[0][0],
        O("1"));
}

TEST_F(SystemLogInsert, InvalidUtf8InMetadataIsReplacedNotLost) {
    auto pool = test::open_user_db();
    LogEntry e = entry(2, "nome estranho");
    // By default nlohmann::json throws when it writes out invalid UTF-8, so the insert has to ask
    // for replacement. The single byte ff then becomes ef bf bd, the UTF-8 form of U+FFFD.
    e.metadata = nlohmann::json{{"file_name", std::string("foto\xff.jpg")}};
    ASSERT_TRUE(insert_system_log(pool, {e}).has_value());
    auto conn = pool.get();
    EXPECT_EQ(*test::query(conn->get(), "SELECT metadata FROM system_logs").rows.at(0)[0],
              "{\"file_name\":\"foto\xef\xbf\xbd.jpg\"}");
}

TEST_F(SystemLogInsert, TheDefaultStoreWritesAnEntryOnlyToTheDatabaseOfTheWorkThatRaisedIt) {
    auto store = default_system_log_store();
    store(entry(2, "sem banco"));  // must neither fail nor create anything
    auto pool = test::open_user_db();
    auto conn = pool.get();
    EXPECT_TRUE(test::query(conn->get(), "SELECT * FROM system_logs").rows.empty());
    // Having a pool open is not enough. The store goes by the entry's own database, which is unset
    // here, so this row must not appear.
    store(entry(2, "de ninguém"));  // a database is open, but no user's work raised it
    auto owned = entry(2, "do usuário");
    // The pool's state ties the entry to this database; it is the only difference that matters
    // between this entry and the one before.
    owned.database = pool.state();
    store(std::move(owned));
    // The row is read straight after the call, so the store must have written it by the time it
    // returns.
    const auto rows = test::query(conn->get(), "SELECT message FROM system_logs").rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "do usuário");
}

}  // namespace
}  // namespace orvane::telemetry
