// The target clean-up flows against a real database.
#include <gtest/gtest.h>

#include "database/connection.hpp"
#include "live_service.hpp"
#include "modules/targets/cleanup.hpp"
#include "shared/utc_time.hpp"
#include "support/log_capture.hpp"

namespace orvane::folders_sync_test {
namespace {

// Collects the notifications that the clean-up flows send out. The lock covers both sides, so the
// test may read while another thread is still adding.
class Inbox : public targets::NotificationSink {
  public:
    void add(targets::Notification n) override {
        std::lock_guard lock(mutex_);
        got_.push_back(std::move(n));
    }
    // Returns a copy made under the lock, so a caller can index into it freely while later
    // notifications still arrive.
    std::vector<targets::Notification> got() {
        std::lock_guard lock(mutex_);
        return got_;
    }

  private:
    std::mutex mutex_;
    std::vector<targets::Notification> got_;
};

// Each test starts with album t1, its active monitoring and two uploads in different states: u1
// stays "preparing" as inserted, u2 is moved to "pending". A flow that cancels has to catch both
// states.
class CleanupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        open_test_database();
        insert_target("t1", "album", "Casamento");
        exec_sql(
            "INSERT INTO monitorings (target_id, root_path, status) VALUES ('t1', '/fotos', "
            "'active')");
        insert_upload("u1", "t1", std::string("a"), "photo");
        insert_upload("u2", "t1", std::nullopt, "photo");
        exec_sql("UPDATE uploads SET status = 'pending' WHERE id = 'u2'");
        targets::set_notification_manager(inbox_);
    }
    void TearDown() override {
        // The manager is global state, so it is detached before the database goes away; otherwise
        // the next test could still notify this fixture's inbox.
        targets::set_notification_manager(nullptr);
        db::clear_db_pool();
    }
    // A missing row gives "?", which equals no real status, so the comparison fails with a
    // readable value instead of throwing.
    std::string upload_status(const std::string& id) {
        return query_text("SELECT status FROM uploads WHERE id = '" + id + "'").value_or("?");
    }
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
};

// Feeds one entry point, handle_access_denied, with different error texts. A denial pauses the
// monitoring, a missing target soft-deletes target and monitoring, and a connection or server
// error changes nothing. The second row shows that the denial is recognised in any letter case and
// in the middle of a longer text.
TEST_F(CleanupTest, SyncErrorsDecideWhichFlowRuns) {
    struct Case {
        std::string error;
        std::string monitoring;  // status, or "deleted"
        bool target_deleted;
        // Also selects the branch of the checks below: with an empty text the loop expects an
        // untouched upload and no notification, then moves on.
        std::string upload_error;  // empty: uploads untouched
        std::string message;
    };
    // The text stored on the upload and the text shown to the user are separate strings, even
    // where they look alike: the stored one has "Album/Evento", the shown one "Álbum/Evento".
    const Case cases[] = {
        {"HTTP 403: AccessDenied", "paused", false,
         "Acesso negado pela API: inscrição do usuário não está confirmada no álbum",
         "Sua inscrição neste álbum não está confirmada. O monitoramento foi pausado até a "
         "inscrição ser liberada no painel."},
        {"falha: ACCESSdenied no álbum", "paused", false,
         "Acesso negado pela API: inscrição do usuário não está confirmada no álbum",
         "Sua inscrição neste álbum não está confirmada. O monitoramento foi pausado até a "
         "inscrição ser liberada no painel."},
        {"TargetNotFound", "deleted", true, "Album/Evento não encontrado na API: Target ID t1",
         "Álbum/Evento não encontrado na API: Target ID t1"},
        {"error sending request: Couldn't connect to server", "active", false, "", ""},
        {"HTTP 500: erro interno", "active", false, "", ""},
    };
    for (const auto& c : cases) {
        // Rows that name a target go before the target itself. This also removes u2 from SetUp, so
        // u1 is the one upload left and the notification below must list exactly one file.
        exec_sql("DELETE FROM monitorings; DELETE FROM uploads; DELETE FROM targets;");
        insert_target("t1", "album", "Casamento");
        exec_sql(
            "INSERT INTO monitorings (target_id, root_path, status) VALUES ('t1', '/fotos', "
            "'active')");
        insert_upload("u1", "t1", std::string("a"), "photo");
        // A new inbox for each case keeps the count at one. With a shared inbox the third case
        // would already see three notifications.
        inbox_ = std::make_shared<Inbox>();
        targets::set_notification_manager(inbox_);

        targets::handle_access_denied("t1", c.error);
        // Deletion here is a filled deleted_at on a row that stays in the table, so the query
        // gives a value just when the monitoring was deleted. Otherwise the status column is
        // compared.
        const bool deleted =
            query_text("SELECT deleted_at FROM monitorings WHERE target_id = 't1'").has_value();
        EXPECT_EQ(deleted ? "deleted" : query_text("SELECT status FROM monitorings").value_or("?"),
                  c.monitoring)
            << c.error;
        EXPECT_EQ(query_text("SELECT deleted_at FROM targets WHERE id = 't1'").has_value(),
                  c.target_deleted)
            << c.error;
        if (c.upload_error.empty()) {
            EXPECT_EQ(upload_status("u1"), "preparing") << c.error;
            EXPECT_TRUE(inbox_->got().empty()) << c.error;
            continue;
        }
        EXPECT_EQ(upload_status("u1"), "cancelled") << c.error;
        EXPECT_EQ(query_text("SELECT error FROM uploads WHERE id = 'u1'"), c.upload_error)
            << c.error;
        // A pause leaves the same text on the monitoring row as on the cancelled uploads.
        if (c.monitoring == "paused") {
            EXPECT_EQ(query_text("SELECT last_error FROM monitorings"), c.upload_error);
        }
        auto got = inbox_->got();
        // Must be an ASSERT: the lines below index got[0], which would be out of range if nothing
        // had been sent.
        ASSERT_EQ(got.size(), 1u) << c.error;
        EXPECT_EQ(got[0].kind, "error");
        EXPECT_EQ(got[0].target_name, "Casamento");
        EXPECT_EQ(got[0].message, c.message);
        ASSERT_EQ(got[0].files.size(), 1u);
        EXPECT_EQ(got[0].files[0].file_name, "u1.jpg");
    }
}

// The path contains double quotes on purpose. They must stay as they are in the database and in
// the notification, but be escaped in the JSON sent to the front end.
TEST_F(CleanupTest, MissingFolderPausesNotifiesWithoutFilesAndTellsTheFrontEnd) {
    auto app = std::make_shared<RecordingApp>();
    testing::LogCapture logs;
    targets::handle_missing_monitored_path(app, "t1", "/fotos/\"casamento\"");
    EXPECT_EQ(query_text("SELECT status FROM monitorings"), "paused");
    EXPECT_EQ(query_text("SELECT last_error FROM monitorings"),
              "Pasta não encontrada: /fotos/\"casamento\"");
    EXPECT_EQ(upload_status("u1"), "cancelled");
    EXPECT_EQ(upload_status("u2"), "cancelled");
    auto got = inbox_->got();
    ASSERT_EQ(got.size(), 1u);
    // Two uploads were just cancelled, yet this notification lists no files, unlike the one for a
    // denied access.
    EXPECT_TRUE(got[0].files.empty());
    EXPECT_EQ(got[0].message, "Pasta monitorada não existe mais: /fotos/\"casamento\"");
    auto events = app->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "monitoring:path-not-found");
    auto body = json::parse(events[0].second);
    // The time stamp is the one part that changes from run to run. It is read from the payload and
    // put back into the expected text, so the whole string can be compared, key order and escaping
    // included.
    const std::string ts = body["timestamp"];
    EXPECT_EQ(
        events[0].second,
        "{\"path\":\"/fotos/\\\"casamento\\\"\",\"reason\":\"path_not_found\",\"target_id\":\"t1\","
        "\"target_name\":\"Casamento\",\"timestamp\":\"" +
            ts + "\"}");
    EXPECT_EQ(ts.substr(ts.size() - 6), "+00:00");
    EXPECT_EQ(logs.with_message("[PathCleanup] Monitoring pausado com sucesso").size(), 1u);

    // No live monitoring: only the debug line about it.
    exec_sql("DELETE FROM monitorings");
    // Without this the lines of the first call would still be in the capture and could be counted
    // for the second.
    logs.clear();
    targets::handle_missing_monitored_path(app, "t1", "/fotos");
    EXPECT_EQ(logs.with_message("[PathCleanup] Monitoring ainda não foi criado no DB, pulando "
                                "update_monitor_status")
                  .size(),
              1u);
}

TEST_F(CleanupTest, WithoutADatabaseTheFlowStopsBeforeCancellingAndNotifiesNobody) {
    // The flow now finds no pool at all. TearDown clears the pool once more, so clearing has to
    // accept a pool that is already gone.
    db::clear_db_pool();
    testing::LogCapture logs;
    targets::cleanup_target_not_found_now("t1", "motivo");
    // Gathers the "operation" field of the log events in order, skipping events without one.
    // Comparing the whole list shows where the flow stopped: a cancelling step that logged its
    // operation would add an entry after "get_pool".
    std::vector<std::string> ops;
    for (const auto& e : logs.events())
        if (auto* f = e.field("operation")) ops.push_back(log::value_text(f->value));
    EXPECT_EQ(ops, (std::vector<std::string>{"mark_target_as_deleted", "get_pool"}));
    EXPECT_TRUE(inbox_->got().empty());
}

// The first call cancels u1 and u2 and lists both. The second finds nothing left to cancel and
// still notifies, with an empty list, so callers must expect one notification per call.
TEST_F(CleanupTest, RepeatedTargetGoneCancelsNothingNewButNotifiesAgain) {
    targets::cleanup_target_not_found_now("t1", "r");
    targets::cleanup_target_not_found_now("t1", "r");
    auto got = inbox_->got();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].files.size(), 2u);
    EXPECT_TRUE(got[1].files.empty());
}

// The fraction is left out when zero and otherwise has three, six or nine digits, the fewest that
// lose nothing: 120 ms gives ".120", not ".12", and 1 ns gives ".000000001".
TEST(CleanupTimestamp, FractionDigitsAsNeeded) {
    using namespace std::chrono;
    const auto base = sys_days{year{2026} / 1 / 2} + hours(3) + minutes(4) + seconds(5);
    struct Case {
        // Uses the clock's own duration, so the 1 ns row compiles just where system_clock counts
        // in nanoseconds; a coarser clock would need an explicit, lossy cast.
        system_clock::duration extra;
        std::string text;
    };
    const Case cases[] = {
        {{}, "2026-01-02T03:04:05+00:00"},
        {milliseconds(120), "2026-01-02T03:04:05.120+00:00"},
        {microseconds(123456), "2026-01-02T03:04:05.123456+00:00"},
        {nanoseconds(1), "2026-01-02T03:04:05.000000001+00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_rfc3339_utc(system_clock::time_point(base) + c.extra), c.text);
}

}  // namespace
}  // namespace orvane::folders_sync_test
