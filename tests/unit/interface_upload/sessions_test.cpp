// Upload sessions and activity sessions through the dispatcher.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "database/repositories/upload_sessions/upload_sessions.hpp"
#include "shared/ids.hpp"
#include "unit/interface_upload/upload_fixture.hpp"

namespace orvane::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// Adds ways to place rows at a chosen age and to fill upload_metrics. Two families of tables are
// tested: upload_sessions with its targets and metrics, and the separate activity tables sessions
// and session_metrics.
class SessionCommands : public UploadCommands {
  protected:
    // Counts back from the fixture's clock and not from the real time, so ages stay exact when a
    // test moves that clock forward.
    std::string ago(seconds s) { return format_utc_timestamp(clock_.system_now() - s); }

    // Writes one finished transfer. Speed is stored as given and not worked out from the bytes, so
    // a test can choose it freely. An empty session name becomes NULL, meaning a transfer outside
    // any session.
    void metric(const std::string& session, const std::string& target, const std::string& status,
                std::int64_t bytes, double speed) {
        exec(fmt::format(
            "INSERT INTO upload_metrics (upload_id, session_id, target_id, worker_id, "
            "file_name, file_size, upload_started_at, upload_completed_at, duration_ms, "
            "bytes_uploaded, "
            "speed_bytes_per_sec, status) VALUES ('u', {}, '{}', 1, 'f', 1, '2024-01-01 00:00:00', "
            "'2024-01-01 00:00:00', 1, {}, {}, '{}')",
            session.empty() ? "NULL" : "'" + session + "'", target, bytes, speed, status));
    }
};

TEST_F(SessionCommands, UploadSessionsListOpenAndClosedOnes) {
    exec("INSERT INTO upload_sessions (id, started_at) VALUES ('open', '2024-01-02 00:00:00')");
    exec(
        "INSERT INTO upload_sessions (id, started_at, ended_at, duration_ms, total_files_uploaded, "
        "total_files_failed, total_bytes_uploaded, avg_speed_bytes_per_sec, "
        "min_speed_bytes_per_sec, "
        "max_speed_bytes_per_sec, avg_workers, min_workers, max_workers) VALUES ('closed', "
        "'2024-01-01 00:00:00', '2024-01-01 00:10:00', 600000, 1, 1, 1000, 500, 0, 1000, 2.5, 1, "
        "4)");
    exec(
        "INSERT INTO upload_session_targets (session_id, target_id, target_name, files_uploaded, "
        "files_failed, bytes_uploaded, avg_speed_bytes_per_sec, min_speed_bytes_per_sec, "
        "max_speed_bytes_per_sec) VALUES ('closed', 't1', 'Alvo t1', 1, 1, 1000, 500, 0, 1000)");
    // These rows deliberately disagree with the sessions: the open one has transfers for two
    // targets, but zero totals and no rows in upload_session_targets. This shows which table each
    // answer is read from.
    metric("open", "t1", "success", 100, 50);
    metric("open", "t2", "failed", 0, 0);
    metric("closed", "t1", "success", 1000, 1000);
    metric("closed", "t1", "failed", 0, 0);
    metric("", "ghost", "cancelled", 7, 3);

    // The totals come from the session row, so the open session reports 0 files despite its
    // transfers. Its target_count of 2 does come from them. While ended_at is null, the list gives
    // duration_ms as 0 and is_active as true.
    EXPECT_EQ(
        call("get_upload_sessions"),
        R"(ok [{"id":"open","started_at":"2024-01-02 00:00:00","ended_at":null,"duration_ms":0,"is_active":true,"total_files_uploaded":0,"total_files_failed":0,"total_bytes_uploaded":0,"avg_speed_bytes_per_sec":null,"min_speed_bytes_per_sec":null,"max_speed_bytes_per_sec":null,"avg_workers":null,"min_workers":null,"max_workers":null,"target_count":2},)"
        R"({"id":"closed","started_at":"2024-01-01 00:00:00","ended_at":"2024-01-01 00:10:00","duration_ms":600000,"is_active":false,"total_files_uploaded":1,"total_files_failed":1,"total_bytes_uploaded":1000,"avg_speed_bytes_per_sec":500.0,"min_speed_bytes_per_sec":0.0,"max_speed_bytes_per_sec":1000.0,"avg_workers":2.5,"min_workers":1,"max_workers":4,"target_count":1}])");
    EXPECT_EQ(call("get_upload_sessions", R"({"limit":0})"), "ok []");
    // Cuts off the leading "ok " so that the rest parses as JSON.
    EXPECT_EQ(json::parse(call("get_upload_sessions", R"({"limit":1})").substr(3)).size(), 1u);
    // A negative limit is refused as an argument here, whereas get_queue_items accepts it.
    EXPECT_EQ(call("get_upload_sessions", R"({"limit":-1})").rfind("err \"invalid args `limit`", 0),
              0u);

    // For the same open session this command leaves duration_ms null, where the list says 0, and
    // it has no is_active or target_count.
    EXPECT_EQ(
        call("get_active_upload_session"),
        R"(ok {"id":"open","started_at":"2024-01-02 00:00:00","ended_at":null,"duration_ms":null,"total_files_uploaded":0,"total_files_failed":0,"total_bytes_uploaded":0,"avg_speed_bytes_per_sec":null,"min_speed_bytes_per_sec":null,"max_speed_bytes_per_sec":null,"avg_workers":null,"min_workers":null,"max_workers":null})");
    // The answer is a pair: the session, then the array of its targets. Only the second half is
    // compared, from the comma between them to the closing brackets.
    const std::string details = call("get_upload_session_details", R"({"sessionId":"closed"})");
    EXPECT_NE(
        details.find(
            R"(,[{"id":1,"session_id":"closed","target_id":"t1","target_name":"Alvo t1","files_uploaded":1,"files_failed":1,"bytes_uploaded":1000,"avg_speed_bytes_per_sec":500.0,"min_speed_bytes_per_sec":0.0,"max_speed_bytes_per_sec":1000.0}]])"),
        std::string::npos)
        << details;
    EXPECT_EQ(call("get_upload_session_details", R"({"sessionId":"open"})").substr(0, 11),
              "ok [{\"id\":\"");
    // The open session has no target rows yet, so the second half is an empty array, although
    // transfers for it exist.
    EXPECT_NE(call("get_upload_session_details", R"({"sessionId":"open"})").find("},[]]"),
              std::string::npos);
    EXPECT_EQ(call("get_upload_session_details", R"({"sessionId":""})"), "ok null");

    // These figures come from the transfers alone, largest byte total first. For t1 the average is
    // (50 + 1000 + 0) / 3 = 350, so the failed one pulls it down. The cancelled transfer of ghost
    // adds bytes and speed but counts as neither uploaded nor failed, and its NULL session gives a
    // session_count of 0. As ghost has no target row, its id serves as the name.
    EXPECT_EQ(
        call("get_upload_target_metrics"),
        R"(ok [{"target_id":"t1","target_name":"Alvo t1","total_files_uploaded":2,"total_files_failed":1,"total_bytes_uploaded":1100,"avg_speed_bytes_per_sec":350.0,"min_speed_bytes_per_sec":0.0,"max_speed_bytes_per_sec":1000.0,"session_count":2},)"
        R"({"target_id":"ghost","target_name":"ghost","total_files_uploaded":0,"total_files_failed":0,"total_bytes_uploaded":7,"avg_speed_bytes_per_sec":3.0,"min_speed_bytes_per_sec":3.0,"max_speed_bytes_per_sec":3.0,"session_count":0},)"
        R"({"target_id":"t2","target_name":"Alvo t2","total_files_uploaded":0,"total_files_failed":1,"total_bytes_uploaded":0,"avg_speed_bytes_per_sec":0.0,"min_speed_bytes_per_sec":0.0,"max_speed_bytes_per_sec":0.0,"session_count":1}])");
}

// A program killed during a busy period leaves its session open. The next start closes it with
// its length in whole milliseconds, and the list reads it.
TEST_F(SessionCommands, SessionLeftOpenByAKilledProgramClosesAndLists) {
    // Ages from one second to just under an hour, since a length worked out from fractions of a
    // day may or may not come out whole depending on the value.
    const int started_ago[] = {1, 3, 7, 61, 3599};
    for (int secs : started_ago)
        exec(fmt::format("INSERT INTO upload_sessions (id, started_at) VALUES ('killed-{}', '{}')", secs,
                         ago(seconds(secs))));
    ASSERT_TRUE(db::close_orphan_upload_sessions());
    // SQLite stores the type of each value separately, so a fractional length would be kept as
    // real. Reading the list would then fail, as the next test shows for another column.
    EXPECT_EQ(scalar("SELECT group_concat(typeof(duration_ms)) FROM upload_sessions"),
              "integer,integer,integer,integer,integer");
    const std::string listed = call("get_upload_sessions");
    ASSERT_EQ(listed.rfind("ok ", 0), 0u) << listed;
    const json sessions = json::parse(listed.substr(3));
    ASSERT_EQ(sessions.size(), std::size(started_ago));
    for (const auto& session : sessions) {
        SCOPED_TRACE(session.dump());
        // The seconds follow the seven characters of "killed-", so each row carries its own
        // expected length.
        const int secs = std::stoi(session["id"].get<std::string>().substr(7));
        EXPECT_FALSE(session["is_active"].get<bool>());
        ASSERT_TRUE(session["duration_ms"].is_number_integer());
        // One millisecond of rounding is allowed: 61 seconds may give 60999 to 61001.
        EXPECT_NEAR(session["duration_ms"].get<std::int64_t>(), secs * 1000, 1);
    }
    EXPECT_EQ(call("get_active_upload_session"), "ok null");
}

TEST_F(SessionCommands, ABadlyTypedRowFailsTheWholeRead) {
    // 1.5 cannot become an integer without loss, so SQLite keeps it as a real in this column.
    exec(
        "INSERT INTO upload_sessions (id, started_at, min_workers) VALUES ('s', '2024-01-01 "
        "00:00:00', 1.5)");
    // The bad row is not skipped. One wrong value fails the entire list, and the message names the
    // column and its position.
    EXPECT_EQ(
        call("get_upload_sessions"),
        R"(err "Erro ao ler linha: Invalid column type Real at index: 11, name: min_workers")");
    EXPECT_EQ(
        call("get_active_upload_session"),
        R"(err "Erro ao buscar sessão: Invalid column type Real at index: 11, name: min_workers")");
}

TEST_F(SessionCommands, IdleTimeEndsActivitySessions) {
    // One session is 30 seconds past the limit of 15 minutes, the other was active a minute ago.
    // Each time is used both as the start and as the last activity.
    exec(
        fmt::format("INSERT INTO sessions (id, started_at, is_active, last_activity_at) VALUES "
                    "('idle', '{0}', 1, '{0}'), ('busy', '{1}', 1, '{1}')",
                    ago(seconds(15 * 60 + 30)), ago(seconds(60))));
    EXPECT_EQ(call("check_inactive_sessions"), "ok 1");
    // The idle session is closed by now, so a second check finds nothing and a repeated call is
    // harmless.
    EXPECT_EQ(call("check_inactive_sessions"), "ok 0");
    EXPECT_EQ(
        scalar("SELECT group_concat(id || is_active) FROM (SELECT * FROM sessions ORDER BY id)"),
        "busy1,idle0");
}

TEST_F(SessionCommands, RecordCommandsKeepOrReplaceTheOpenSession) {
    // This session is already past the idle limit but still marked open, which is what separates
    // the two record commands.
    exec(
        fmt::format("INSERT INTO sessions (id, started_at, is_active, last_activity_at) VALUES "
                    "('s1', '{0}', 1, '{0}')",
                    ago(seconds(15 * 60 + 30))));
    // Recording discovered files does not look at the idle time. It keeps s1 and moves its last
    // activity to now.
    EXPECT_EQ(call("record_discovered_files", R"({"targetId":"t1","discovered":5,"ignored":1})"),
              "ok null");
    EXPECT_EQ(call("record_discovered_files", R"({"targetId":"t1","discovered":2,"ignored":-1})"),
              "ok null");
    // Calls for the same session and target add up in one row: 5 + 2 = 7 discovered, and 1 - 1 = 0
    // ignored, so a negative number is subtracted.
    EXPECT_EQ(scalar("SELECT session_id || ':' || files_discovered || ',' || files_ignored FROM "
                     "session_metrics"),
              "s1:7,0");
    EXPECT_EQ(scalar("SELECT last_activity_at FROM sessions WHERE id = 's1'"), ago(seconds(0)));

    // The last activity was just set to now, so 16 minutes are needed to pass the limit again.
    clock_.advance(std::chrono::minutes(16));
    // Recording an upload does check the idle time. It closes s1 with an end time and opens a new
    // session, which receives the upload.
    EXPECT_EQ(call("record_upload_metrics",
                   R"({"targetId":"t1","isPhoto":true,"bytes":1000,"durationMs":500})"),
              "ok null");
    EXPECT_EQ(
        scalar("SELECT is_active || ':' || (ended_at IS NOT NULL) FROM sessions WHERE id = 's1'"),
        "0:1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE is_active = 1 AND id <> 's1'"), "1");
    // One photo, no video, and no average yet: the first upload creates the row without one, and
    // the second fills it in.
    EXPECT_EQ(
        scalar(
            "SELECT photos_uploaded || videos_uploaded || ifnull(avg_speed_bytes_per_sec, 'NULL') "
            "FROM session_metrics WHERE session_id <> 's1'"),
        "10NULL");
    EXPECT_EQ(call("record_upload_metrics",
                   R"({"targetId":"t1","isPhoto":false,"bytes":3000,"durationMs":1500})"),
              "ok null");
    // 1000 bytes in 500 ms and 3000 in 1500 ms are both 2000 bytes per second, and so is their
    // sum, 4000 bytes in 2000 ms.
    EXPECT_EQ(scalar("SELECT photos_uploaded || videos_uploaded || ':' || avg_speed_bytes_per_sec "
                     "FROM session_metrics WHERE session_id <> 's1'"),
              "11:2000.0");

    const std::string before = scalar("SELECT last_activity_at FROM sessions WHERE is_active = 1");
    // Moves the clock well past one second, so that a new activity time gives a different text.
    clock_.advance(seconds(90));
    EXPECT_EQ(call("record_discovered_files", R"({"targetId":"ghost","discovered":1,"ignored":0})"),
              R"(err "Erro ao registrar descobertas: FOREIGN KEY constraint failed")");
    // The unknown target makes the metrics insert fail, but the session's activity time has moved
    // all the same. The two writes are not undone together.
    EXPECT_NE(scalar("SELECT last_activity_at FROM sessions WHERE is_active = 1"), before);
}

TEST_F(SessionCommands, ReportsOfActivitySessions) {
    exec(
        "INSERT INTO sessions (id, started_at, ended_at, is_active, last_activity_at) VALUES "
        "('old', '2024-01-01 10:00:00', '2024-01-01 10:20:30', 0, '2024-01-01 10:20:30'), "
        "('new', '2024-01-02 10:00:00', NULL, 1, '2024-01-02 10:00:00'), "
        "('newer', '2024-01-03 10:00:00', NULL, 1, '2024-01-03 10:00:00')");
    // A target marked as deleted must still appear in the reports with its name and figures.
    exec("UPDATE targets SET deleted_at = CURRENT_TIMESTAMP WHERE id = 't2'");
    exec(
        "INSERT INTO session_metrics (session_id, target_id, photos_uploaded, bytes_transferred, "
        "total_upload_time_ms) VALUES ('old', 't1', 2, 4000, 2000), ('new', 't1', 1, 1000, 0), "
        "('new', 't2', 0, 9000, 0)");

    // Newest start first. A session without metrics is listed with zeros and not dropped. For old,
    // 20 minutes and 30 seconds are 1230000 ms, and 4000 bytes in 2000 ms give 2000.0. For new,
    // the upload time is 0, so the average is null and no division by zero takes place.
    EXPECT_EQ(
        call("get_recent_sessions"),
        R"(ok [{"id":"newer","started_at":"2024-01-03 10:00:00","ended_at":null,"duration_ms":0,"is_active":true,"total_photos":0,"total_videos":0,"total_discovered":0,"total_ignored":0,"total_failed":0,"total_bytes":0,"total_time_ms":0,"avg_speed":null,"target_count":0},)"
        R"({"id":"new","started_at":"2024-01-02 10:00:00","ended_at":null,"duration_ms":0,"is_active":true,"total_photos":1,"total_videos":0,"total_discovered":0,"total_ignored":0,"total_failed":0,"total_bytes":10000,"total_time_ms":0,"avg_speed":null,"target_count":2},)"
        R"({"id":"old","started_at":"2024-01-01 10:00:00","ended_at":"2024-01-01 10:20:30","duration_ms":1230000,"is_active":false,"total_photos":2,"total_videos":0,"total_discovered":0,"total_ignored":0,"total_failed":0,"total_bytes":4000,"total_time_ms":2000,"avg_speed":2000.0,"target_count":1}])");
    // Sorted by bytes, so t2 with 9000 comes before t1 with 5000. The average divides the sums:
    // 5000 bytes in 2000 ms is 2500.0, even though 1000 of those bytes have no time recorded.
    EXPECT_EQ(
        call("get_target_metrics", R"({"limit":null})"),
        R"(ok [{"target_id":"t2","target_name":"Alvo t2","total_photos":0,"total_videos":0,"total_discovered":0,"total_ignored":0,"total_failed":0,"total_bytes":9000,"total_time_ms":0,"avg_speed":null,"session_count":1},)"
        R"({"target_id":"t1","target_name":"Alvo t1","total_photos":3,"total_videos":0,"total_discovered":0,"total_ignored":0,"total_failed":0,"total_bytes":5000,"total_time_ms":2000,"avg_speed":2500.0,"session_count":2}])");
    EXPECT_EQ(call("get_target_metrics", R"({"limit":0})"), "ok []");
    // Two sessions are open, and the one that started last is returned.
    EXPECT_EQ(
        call("get_active_session"),
        R"(ok {"id":"newer","started_at":"2024-01-03 10:00:00","ended_at":null,"is_active":true,"last_activity_at":"2024-01-03 10:00:00","inactivity_timeout_minutes":15})");
    exec("UPDATE sessions SET is_active = 0");
    EXPECT_EQ(call("get_active_session"), "ok null");
}

TEST_F(SessionCommands, BeforeSignInEveryCommandFailsWithThePlainText) {
    sign_out();
    const std::string no_db = R"(err "Database não inicializado. Faça login primeiro.")";
    // Unlike most of the queue commands, these all answer with a bare string and no Database
    // object. Every body has its required arguments, so only the missing database can make the
    // call fail.
    for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
             {"get_upload_sessions", "{}"},
             {"get_active_upload_session", "{}"},
             {"get_upload_session_details", R"({"sessionId":"x"})"},
             {"get_upload_target_metrics", "{}"},
             {"check_inactive_sessions", "{}"},
             {"record_discovered_files", R"({"targetId":"t1","discovered":1,"ignored":0})"},
             {"record_upload_metrics",
              R"({"targetId":"t1","isPhoto":true,"bytes":1,"durationMs":1})"},
             {"get_target_metrics", "{}"},
             {"get_recent_sessions", "{}"},
             {"get_active_session", "{}"}})
        EXPECT_EQ(call(name, body), no_db) << name;
}

}  // namespace
}  // namespace orvane::testing
