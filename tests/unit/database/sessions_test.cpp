/*
 * Runs the session calls against a freshly created schema and checks both what they return and the
 * rows they leave. The calls take no connection: they reach the database through the pool opened
 * in SetUp, while the helpers read and alter the same tables through the fixture's own handle.
 * Time comes from a manual clock, so an idle period is made by advancing it and a stamp can be
 * compared for exact equality. A case that loops deletes the rows first, and where it moves the
 * clock it moves it back by the same amount.
 */
#include <gtest/gtest.h>

#include <regex>

#include "database/schema.hpp"
#include "database/sessions.hpp"
#include "db_fixture.hpp"
#include "shared/async/clock.hpp"
#include "shared/ids.hpp"
#include "support/time_zone.hpp"

namespace orvane::db::test {
namespace {

using namespace std::chrono_literals;

// Gives each case an open pool, the schema and a clock that moves when told to. Rows are written
// with raw SQL where a case needs a state the session calls would not produce themselves.
class SessionsTest : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        pool_.emplace(open_pool());
        // A fatal failure here keeps the test body from running, so no case starts without its
        // tables.
        ASSERT_TRUE(create_schema(*pool_->get()));
    }
    void TearDown() override {
        pool_.reset();
        DbTest::TearDown();
    }
    // The argument is pasted in as the WHERE condition, so count("1") counts the whole table.
    std::int64_t count(const std::string& where) {
        return query_int(*pool_->get(), "SELECT count(*) FROM sessions WHERE " + where);
    }
    // The assertion returns from this helper only: after a failed statement the case is marked
    // failed but its body goes on.
    void sql(const std::string& s) { ASSERT_TRUE(exec(*pool_->get(), s)); }

    // Order matters: scoped_ is given clock_, so the clock must be built first. Destruction runs
    // backwards, which lets the pool go while the clock is still in place.
    rt::ManualClock clock_;
    rt::ScopedClock scoped_{clock_};
    std::optional<DbPool> pool_;
};

TEST_F(SessionsTest, FirstActivityOpensASession) {
    auto s = get_or_create_active_session();
    ASSERT_TRUE(s) << s.error();
    // The shape of a version 4 UUID in lower case: the third group starts with 4 and the fourth
    // with 8, 9, a or b. regex_match needs the whole id to fit, so extra text around it fails too.
    EXPECT_TRUE(std::regex_match(
        s->id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(s->started_at, s->last_activity_at);
    EXPECT_EQ(s->started_at, format_utc_timestamp(clock_.system_now()));
    EXPECT_FALSE(s->ended_at);
    EXPECT_TRUE(s->is_active);
    EXPECT_EQ(s->inactivity_timeout_minutes, 15);
    EXPECT_EQ(count("id = '" + s->id + "' AND is_active = 1 AND ended_at IS NULL"), 1);
    EXPECT_EQ(to_json(*s), "{\"id\":\"" + s->id + "\",\"started_at\":\"" + s->started_at +
                               "\",\"ended_at\":null,\"is_active\":true,\"last_activity_at\":\"" +
                               s->started_at + "\",\"inactivity_timeout_minutes\":15}");
}

TEST_F(SessionsTest, EndsOnlyAfterMoreThanTheTimeOutInWholeMinutes) {
    struct Case {
        std::chrono::seconds idle;
        bool same;
    };
    // The timeout is 15 and idle time counts in whole minutes: 15 min 59 s is 15, not more than
    // 15, so the session stays; 16 min is more, so it ends. The negative case puts the last
    // activity five minutes ahead of the clock, which counts as not idle.
    for (const auto& c : {Case{15min + 59s, true}, Case{16min, false}, Case{-5min, true}}) {
        sql("DELETE FROM sessions");
        auto first = create_session();
        ASSERT_TRUE(first);
        // Whole seconds, as the stored text has them.
        const std::string stamp = first->last_activity_at;
        clock_.advance(c.idle);
        sql("UPDATE sessions SET last_activity_at = '" + stamp + "'");
        auto again = get_or_create_active_session();
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->id == first->id, c.same) << c.idle.count();
        if (c.same) {
            EXPECT_EQ(count("1"), 1);
        } else {
            // The expired row is closed and kept as history, and the new session is a second row
            // beside it.
            EXPECT_EQ(count("id = '" + first->id + "' AND is_active = 0 AND ended_at IS NOT NULL"),
                      1);
            EXPECT_EQ(count("id = '" + again->id + "' AND is_active = 1"), 1);
        }
        // Takes the advance back, so the next case starts from the same instant rather than adding
        // to this one's idle time.
        clock_.advance(-c.idle);
    }
}

TEST_F(SessionsTest, UnparsableOrFutureActivityIsNeverExpired) {
    // The first stamp is long past but has a T and a Z where the stored form has a space and no
    // suffix. Read as a time it would have expired the session, so getting 's' back shows that it
    // was not.
    for (const char* stamp : {"2000-01-01T00:00:00Z", "2999-01-01 00:00:00", "yesterday"}) {
        sql("DELETE FROM sessions");
        // is_active and ended_at are left to the schema's defaults, which make the row an active
        // session.
        sql(std::string("INSERT INTO sessions(id, started_at, last_activity_at) VALUES ('s', "
                        "'2000-01-01 00:00:00', '") +
            stamp + "')");
        auto s = get_or_create_active_session();
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->id, "s") << stamp;
        EXPECT_EQ(count("is_active = 1"), 1) << stamp;
    }
}

TEST_F(SessionsTest, LookUpTakesTheNewestActiveRowOnly) {
    const std::string now = format_utc_timestamp(clock_.system_now());
    // The three rows share a current last activity, so none is expired and the choice rests on
    // started_at and is_active. 'odd' has the latest start but is_active 2: a test for "not zero"
    // would pick it, while a match on exactly 1 gives 'new'.
    sql("INSERT INTO sessions(id, started_at, last_activity_at) VALUES ('old', '2020-01-01 "
        "00:00:00', '" +
        now +
        "');"
        "INSERT INTO sessions(id, started_at, last_activity_at) VALUES ('new', '2020-06-01 "
        "00:00:00', '" +
        now +
        "');"
        "INSERT INTO sessions(id, started_at, last_activity_at, is_active) VALUES ('odd', "
        "'2030-01-01 00:00:00', '" +
        now + "', 2);");
    auto s = get_or_create_active_session();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, "new");
    // The older active row is passed over, not closed.
    EXPECT_EQ(count("is_active = 1"), 2);
}

TEST_F(SessionsTest, TouchMovesActivityButNeverReopens) {
    sql("INSERT INTO sessions(id, started_at, last_activity_at, is_active, ended_at) VALUES ('e', "
        "'2020-01-01 00:00:00', "
        "'2020-01-01 00:00:00', 0, '2020-01-01 01:00:00')");
    clock_.advance(1h);
    // Touching an ended session succeeds and moves its stamp, yet is_active stays 0. An id with no
    // row is no error either, and the count below shows that no row is made for it.
    ASSERT_TRUE(touch_session("e"));
    ASSERT_TRUE(touch_session("does-not-exist"));
    EXPECT_EQ(query_text(*pool_->get(),
                         "SELECT last_activity_at || '|' || is_active FROM sessions WHERE id='e'"),
              format_utc_timestamp(clock_.system_now()) + "|0");
    EXPECT_EQ(count("1"), 1);
}

// The stored times are UTC, as the database's own clock, in any zone of the machine: a session
// touched within its lifetime stays one session, and one idle for longer ends.
TEST_F(SessionsTest, TimesAreTheDatabasesUtcInAnyZone) {
    for (const char* zone : {orvane::testing::kUsersZone, orvane::testing::kEastZone}) {
        SCOPED_TRACE(zone);
        orvane::testing::ScopedTimeZone in(zone);
        sql("DELETE FROM sessions");
        auto first = get_or_create_active_session();
        ASSERT_TRUE(first) << first.error();
        // The manual clock started at the real time, a moment ago.
        const std::int64_t behind = query_int(
            *pool_->get(), "SELECT strftime('%s', 'now') - strftime('%s', started_at) FROM sessions");
        // A start written in local time would be off by the zone's offset: three hours behind
        // gives 10800, and a zone ahead of UTC gives a negative number. The minute of slack is for
        // the time the test itself takes.
        EXPECT_TRUE(behind >= 0 && behind <= 60) << behind;
        clock_.advance(10min);
        ASSERT_TRUE(touch_session(first->id));
        // Now 20 minutes after the start but 10 after the touch: without the touch the 15 minutes
        // would have run out.
        clock_.advance(10min);
        auto same = get_or_create_active_session();
        ASSERT_TRUE(same) << same.error();
        EXPECT_EQ(same->id, first->id);
        EXPECT_EQ(count("1"), 1);
        clock_.advance(16min);
        auto next = get_or_create_active_session();
        ASSERT_TRUE(next) << next.error();
        EXPECT_NE(next->id, first->id);
        // ended_at is the moment the expiry was noticed, not the time of the last activity.
        EXPECT_EQ(count("is_active = 0 AND ended_at = '" + format_utc_timestamp(clock_.system_now()) + "'"), 1);
        // 10 + 10 + 16 minutes taken back, so the second zone also starts close to the real time
        // that the check against SQLite's clock relies on.
        clock_.advance(-36min);
    }
}

TEST_F(SessionsTest, FailuresCarryTheirStepText) {
    // With the table gone each call fails at its first statement, and its text is that step's own
    // prefix followed by SQLite's message.
    sql("DROP TABLE sessions");
    auto g = get_or_create_active_session();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), "Erro ao preparar query: no such table: sessions");
    EXPECT_EQ(create_session().error(), "Erro ao criar sessão: no such table: sessions");
    EXPECT_EQ(touch_session("x").error(), "Erro ao atualizar atividade: no such table: sessions");
    // The shared pool and the fixture's handle both go, so the next call finds no database at all
    // and says so instead of passing on an SQLite text. TearDown's reset of the empty optional
    // then does nothing.
    clear_db_pool();
    pool_.reset();
    EXPECT_EQ(create_session().error(), "Database não inicializado. Faça login primeiro.");
}

}  // namespace
}  // namespace orvane::db::test
