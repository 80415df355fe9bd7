#include "modules/notifications/notification_manager.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "database/full_disk.hpp"
#include "database/sqlite.hpp"
#include "modules/tray/texts.hpp"
#include "shared/app_flags.hpp"
#include "notify_daemon.hpp"
#include "shared/async/clock.hpp"
#include "shared/async/oneshot.hpp"
#include "support/db_rows.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/small_volume.hpp"
#include "support/time_zone.hpp"
#include "support/user_db.hpp"
#include "support/eventually.hpp"

namespace orvane::notifications {
namespace {

using namespace std::chrono_literals;

testing::NotifyDaemon* g_daemon =
    static_cast<testing::NotifyDaemon*>(::testing::AddGlobalTestEnvironment(new testing::NotifyDaemon));

// Real time, but every sleep waits until the test opens the gate, so a batch window ends exactly
// when the test says.
class GateClock final : public rt::Clock {
  public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point system_now() override { return std::chrono::system_clock::now(); }
    // A one-shot rather than a timer: an open() that comes before the sleeper starts waiting
    // still ends its sleep.
    boost::asio::awaitable<void> sleep_for(Duration d) override {
        auto [tx, rx] = rt::OneShot<bool>::make();
        {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(d);
            gates_.push_back(std::move(tx));
        }
        changed_.notify_all();
        (void)co_await rx.wait();
    }
    void sleep_blocking(Duration) override {}

    // Waits until `n` sleeps have begun in all.
    bool wait_sleeps(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, orvane::testing::kHangLimit, [&] { return sleeps_.size() >= n; });
    }
    // Ends every sleep now waiting.
    void open() {
        std::lock_guard lock(mutex_);
        for (auto& g : gates_) g.send(true);
        gates_.clear();
    }
    std::vector<Duration> sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Duration> sleeps_;
    std::vector<rt::OneShot<bool>::Sender> gates_;
};

class NotificationManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::open_user_database();
        testing::exec_sql("INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Formatura');"
                          "INSERT INTO targets (id, type, name) VALUES ('t2', 'evento', 'Casamento');");
        manager = std::make_shared<NotificationManager>(app, platform::create_libnotify_notifier("orvane-uploader"));
        set_notification_manager(manager);
    }
    void TearDown() override {
        set_notification_manager(nullptr);
        tray::set_tray_language("pt");
        runtime.stop();
        db::clear_db_pool();
    }

    static NotificationRequest request(std::string kind, std::vector<std::string> names, std::string target_id = "t1",
                                       std::string target_name = "Formatura",
                                       std::optional<std::string> details = std::nullopt) {
        NotificationRequest r{std::move(kind), {}, std::move(target_id), std::move(target_name), std::move(details), std::nullopt};
        for (auto& n : names) r.files.push_back({n, "/p/" + n, 10});
        return r;
    }
    // The batches' windows end; waits for `events` batch events in all.
    void flush(std::size_t timers, std::size_t events) {
        ASSERT_TRUE(gate.wait_sleeps(timers));
        gate.open();
        ASSERT_TRUE(app->wait_for("notification:batch", events));
    }
    static std::size_t toasts() {
        const std::string log = g_daemon->log_text();
        std::size_t n = 0;
        for (std::size_t at = 0; (at = log.find("Notify ", at)) != std::string::npos; ++at) ++n;
        return n;
    }

    rt::Runtime runtime{2, 2};
    GateClock gate;
    rt::ScopedClock scoped{gate};
    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
    std::shared_ptr<NotificationManager> manager;
};

TEST_F(NotificationManagerTest, OneCompletedFileBecomesOneRowOneEventAndOneToast) {
    const auto toasts_before = toasts();
    {
        const rt::ContextScope as_user(testing::work_of_open_database());
        enqueue_notification("completed", "/p/a.jpg", "a.jpg", 10, "t1", std::nullopt);
    }
    flush(1, 1);
    const std::string data =
        R"({"count":1,"files":[{"name":"a.jpg","path":"/p/a.jpg","size":10}],"message":"a.jpg",)"
        R"("preview":["a.jpg"],"target_name":"Formatura","title":"1 arquivo enviado para Formatura"})";
    EXPECT_EQ(app->payloads("notification:batch"),
              std::vector<std::string>{R"({"data":)" + data + R"(,"type":"completed"})"});
    auto rows = testing::query_rows(
        "SELECT id, type, target_id, data, created_at, read_at, upload_id, notifiable_type FROM notifications");
    ASSERT_EQ(rows.size(), 1u);
    static const std::regex row_re(
        R"(^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\|completed\|t1\|(.*)\|)"
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\|NULL\|NULL\|NULL$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(rows[0], m, row_re)) << rows[0];
    EXPECT_EQ(m[1].str(), data);
    EXPECT_TRUE(g_daemon->wait_for_log("\"1 arquivo enviado para Formatura\" \"a.jpg\"")) << g_daemon->log_text();
    EXPECT_EQ(toasts(), toasts_before + 1);
}

// The row's time is UTC, as the database's clock, in the users' zone too: the page reads it as
// UTC, so a local time shows hours off (or, east of UTC, in the future and replaced by now).
TEST_F(NotificationManagerTest, CreatedAtIsTheDatabasesUtcTime) {
    testing::ScopedTimeZone in(testing::kUsersZone);
    const std::int64_t before = testing::db_now_seconds();
    manager->add_notification(request("completed", {"a.jpg"}));
    flush(1, 1);
    const std::int64_t after = testing::db_now_seconds();
    const std::string at = testing::row_text("SELECT strftime('%s', created_at) FROM notifications");
    ASSERT_NE(at, "NULL");
    EXPECT_TRUE(std::stoll(at) >= before && std::stoll(at) <= after)
        << at << " not within " << before << ".." << after;
}

TEST_F(NotificationManagerTest, FiveUploadingFilesAreOneBatchWithAShortMessageAndNoToast) {
    const auto toasts_before = toasts();
    for (std::string name : {"a", "b", "c", "d", "e"}) manager->add_notification(request("uploading", {name}));
    flush(1, 1);
    auto event = nlohmann::json::parse(app->payloads("notification:batch").at(0));
    EXPECT_EQ(event["data"]["title"], "Enviando 5 arquivos para Formatura");
    EXPECT_EQ(event["data"]["message"], "a, b, c... e mais 2");
    EXPECT_EQ(event["data"]["preview"], nlohmann::json({"a", "b", "c"}));
    EXPECT_EQ(event["data"]["files"].size(), 5u);
    EXPECT_EQ(event["data"]["files"][4]["name"], "e");
    EXPECT_EQ(testing::query_rows("SELECT COUNT(*) FROM notifications"), std::vector<std::string>{"1"});
    // A toast-worthy batch afterwards: its toast is the only new one.
    manager->add_notification(request("error", {"x.jpg"}));
    flush(2, 2);
    EXPECT_TRUE(g_daemon->wait_for_log("\"1 erro para Formatura\" \"x.jpg\""));
    EXPECT_EQ(toasts(), toasts_before + 1);
}

TEST_F(NotificationManagerTest, FocusedWindowGetsNoToast) {
    app->window->set_focused(true);
    testing::LogCapture logs;
    const auto toasts_before = toasts();
    manager->add_notification(request("completed", {"a.jpg"}));
    flush(1, 1);
    orvane::testing::eventually([&] {
        return !logs.with_message(
                        "[Notification] - janela em foco, pulando notificação nativa (frontend vai mostrar toast)")
                    .empty();
    });
    EXPECT_EQ(logs.with_message("[Notification] - janela em foco, pulando notificação nativa (frontend vai mostrar toast)")
                  .size(),
              1u);
    EXPECT_EQ(toasts(), toasts_before);
}

TEST_F(NotificationManagerTest, EmptyOrUnknownTargetIsStoredWithoutATarget) {
    manager->add_notification(request("error", {"a.jpg", "b.jpg"}, "", ""));
    manager->add_notification(request("invalid", {"c.jpg"}, "gone", "gone", "Inválido: extensão"));
    flush(2, 2);
    auto rows = testing::query_rows("SELECT type, target_id, json_extract(data, '$.title') FROM notifications ORDER BY type");
    EXPECT_EQ(rows, (std::vector<std::string>{"error|NULL|2 erros", "invalid|NULL|1 arquivo inválido para gone"}));
}

TEST_F(NotificationManagerTest, BatchesAreKeyedByKindAndTarget) {
    manager->add_notification(request("error", {"a.jpg"}, "t1", "Formatura", "primeiro"));
    manager->add_notification(request("error", {"b.jpg"}, "t1", "Formatura", "segundo"));
    manager->add_notification(request("completed", {"c.jpg"}));
    manager->add_notification(request("completed", {"d.jpg"}, "t2", "Casamento"));
    manager->add_notification(request("outra coisa", {"e.jpg"}));
    manager->add_notification(request("completed", {}));  // no files: nothing
    flush(4, 4);
    std::map<std::string, nlohmann::json> by_title;
    for (auto& p : app->payloads("notification:batch")) {
        auto j = nlohmann::json::parse(p);
        by_title[j["data"]["title"]] = j["data"];
    }
    ASSERT_EQ(by_title.size(), 4u);
    EXPECT_EQ(by_title["2 erros para Formatura"]["error_details"], "primeiro");
    EXPECT_EQ(by_title["2 erros para Formatura"]["count"], 2);
    EXPECT_FALSE(by_title["1 arquivo enviado para Formatura"].contains("error_details"));
    EXPECT_TRUE(by_title.count("1 arquivo enviado para Casamento"));
    EXPECT_TRUE(by_title.count("1 notificação para Formatura"));
    EXPECT_EQ(testing::query_rows("SELECT COUNT(*) FROM notifications"), std::vector<std::string>{"4"});
}

TEST_F(NotificationManagerTest, TitlesFollowTheLanguage) {
    tray::set_tray_language("en");
    manager->add_notification(request("uploading", {"a", "b", "c", "d", "e"}));
    flush(1, 1);
    auto event = nlohmann::json::parse(app->payloads("notification:batch").at(0));
    EXPECT_EQ(event["data"]["title"], "Uploading 5 files to Formatura");
    EXPECT_EQ(event["data"]["message"], "a, b, c… and 2 more");
}

// Producers' reports join their batch in the order they were made, with the first one's target
// name and details, however the hand-off tasks are scheduled; many rounds to catch a race.
TEST_F(NotificationManagerTest, EnqueuedReportsKeepCallOrderEveryTime) {
    tray::set_tray_language("en");
    constexpr std::size_t kRounds = 40;
    const rt::ContextScope as_user(testing::work_of_open_database());
    for (std::size_t round = 1; round <= kRounds; ++round) {
        for (std::string name : {"a", "b", "c", "d", "e"})
            enqueue_notification("uploading", "/p/" + name, name, 10, "t1", "detail " + name);
        // The window may end as soon as the first report has started it; here it ends only
        // once all five have joined (whichever hand-off task delivers them).
        manager->deliver_handoffs();
        flush(round, round);
        auto event = nlohmann::json::parse(app->payloads("notification:batch").at(round - 1));
        const auto& data = event["data"];
        ASSERT_EQ(data["preview"], nlohmann::json({"a", "b", "c"})) << "round " << round;
        ASSERT_EQ(data["message"], "a, b, c… and 2 more") << "round " << round;
        ASSERT_EQ(data["files"][3]["name"], "d") << "round " << round;
        ASSERT_EQ(data["target_name"], "Formatura") << "round " << round;
        ASSERT_EQ(data["error_details"], "detail a") << "round " << round;
    }
}

TEST_F(NotificationManagerTest, NewWindowAppliesToTheNextBatch) {
    manager->add_notification(request("completed", {"a.jpg"}));
    ASSERT_TRUE(gate.wait_sleeps(1));
    manager->set_batch_window_secs(120);
    flush(1, 1);
    manager->add_notification(request("completed", {"b.jpg"}));
    flush(2, 2);
    EXPECT_EQ(gate.sleeps(), (std::vector<rt::Clock::Duration>{30s, 120s}));
}

// A batch belongs to the user whose work reported it: another user signed in before its window
// ended, it is stored in its own user's database and shown to nobody; the next user's own
// batches are stored and shown as usual.
TEST_F(NotificationManagerTest, ABatchStaysWithTheUserItWasReportedUnder) {
    const db::DbPool first = db::get_db_pool().value();
    {
        const rt::ContextScope as_first_user(testing::work_of_open_database());
        enqueue_notification("completed", "/p/a.jpg", "a.jpg", 10, "t1", std::nullopt);
    }
    ASSERT_TRUE(gate.wait_sleeps(1));
    testing::open_user_database("u2");
    testing::exec_sql("INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Corrida');");
    {
        const rt::ContextScope as_second_user(testing::work_of_open_database());
        enqueue_notification("completed", "/p/b.jpg", "b.jpg", 10, "t1", std::nullopt);
    }
    flush(2, 1);
    auto names_in = [](const db::DbPool& pool) {
        auto c = pool.get().value();
        auto st = db::Statement::prepare(c, "SELECT group_concat(json_extract(data, '$.message')) FROM notifications").value();
        auto row = st.step();
        return row && *row && !st.is_null(0) ? st.column_text(0) : std::string();
    };
    orvane::testing::eventually([&] { return !names_in(first).empty(); });
    EXPECT_EQ(names_in(first), "a.jpg");
    EXPECT_EQ(names_in(db::get_db_pool().value()), "b.jpg");
    const auto shown = app->payloads("notification:batch");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("b.jpg"), std::string::npos) << shown[0];
}

TEST_F(NotificationManagerTest, WithoutADatabaseTheEventStillFollows) {
    db::clear_db_pool();
    testing::LogCapture logs;
    manager->add_notification(request("uploading", {"a.jpg"}));
    flush(1, 1);
    auto errors = logs.with_message("[Notification] - deu erro ao persistir notificação");
    ASSERT_EQ(errors.size(), 1u);
}

// A file reported again within the window (a folder's re-listing, a second event of one write)
// is one file of the batch: its count, its names and its files list it once, at its first place.
TEST_F(NotificationManagerTest, SamePathReportedTwiceInOneBatchCountsOnce) {
    {
        const rt::ContextScope as_user(testing::work_of_open_database());
        notify_invalid_file("/f/notas.txt", "notas.txt", 7, "t1", "Inválido: .txt");
        notify_invalid_file("/f/notas.txt", "notas.txt", 7, "t1", "Inválido: .txt");
        notify_invalid_file("/f/logo.png", "logo.png", 9, "t1", "Inválido: .png");
        notify_invalid_file("/f/notas.txt", "notas.txt", 8, "t1", "Inválido: .txt");
        notify_invalid_file("/g/notas.txt", "notas.txt", 5, "t1", "Inválido: .txt");
    }
    flush(1, 1);
    auto event = nlohmann::json::parse(app->payloads("notification:batch").at(0));
    EXPECT_EQ(event["type"], "invalid");
    EXPECT_EQ(event["data"]["count"], 3);
    EXPECT_EQ(event["data"]["title"], "3 arquivos inválidos para Formatura");
    EXPECT_EQ(event["data"]["message"], "notas.txt, logo.png, notas.txt");
    EXPECT_EQ(event["data"]["files"],
              nlohmann::json::parse(R"([{"name":"notas.txt","path":"/f/notas.txt","size":8},)"
                                    R"({"name":"logo.png","path":"/f/logo.png","size":9},)"
                                    R"({"name":"notas.txt","path":"/g/notas.txt","size":5}])"));
    EXPECT_EQ(testing::query_rows("SELECT json_extract(data, '$.count') FROM notifications"),
              std::vector<std::string>{"3"});
}

// Storing a batch's row, on the real clock with no batch window: a row that meets a full disk
// (the user's database on a small tmpfs of its own, which the test mounts when it runs as root)
// and rows that meet other failures.
class StoringANotice : public ::testing::Test {
  protected:
    static constexpr std::string_view kWaits = "[Notification] - disco cheio: notificação será gravada quando houver espaço";
    static constexpr std::string_view kLanded = "[Notification] - notificação gravada na tentativa ";
    static constexpr std::string_view kBusy = "[Notification] - falha transitória ao persistir notificação";
    static constexpr std::string_view kFailed = "[Notification] - deu erro ao persistir notificação";

    void TearDown() override {
        if (volume_.mounted()) {
            volume_.free();
            EXPECT_TRUE(orvane::testing::eventually([] { return !db::writes_held(); })) << "the hold outlived the test";
        }
        set_notification_manager(nullptr);
        runtime.stop();
        own.reset();
        db::clear_db_pool();
        volume_.unmount();
        disk_full_flag().store(false);
    }

    // Empty when mounted; otherwise why not.
    std::string mount_small_volume() {
        return volume_.mount(db::get_user_db_path("u1").value().parent_path());
    }
    void open() {
        testing::open_user_database();
        testing::exec_sql("INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Formatura');"
                          "CREATE TABLE filler_rows (v BLOB);");
        own = db::get_db_pool().value();
        manager = std::make_shared<NotificationManager>(app, platform::create_libnotify_notifier("orvane-uploader"));
        manager->set_batch_window_secs(0);
        set_notification_manager(manager);
    }
    std::filesystem::path filler() const { return volume_.filler(); }
    void fill() const { volume_.fill(); }
    // Rows until one meets the full disk: from then on the database holds its writes.
    void meet_the_full_disk() const {
        auto conn = own->get();
        ASSERT_TRUE(conn) << conn.error();
        for (int i = 0; i < 2000; ++i) {
            auto written = db::exec(conn->get(), "INSERT INTO filler_rows VALUES (randomblob(8192))");
            if (!written) {
                ASSERT_NE(written.error().find("database or disk is full"), std::string::npos) << written.error();
                ASSERT_TRUE(db::writes_held());
                return;
            }
        }
        FAIL() << "the disk never filled";
    }
    NotificationRequest request(std::string kind, std::string name) const {
        NotificationRequest r{std::move(kind), {{name, "/p/" + name, 10}}, "t1", "Formatura", std::nullopt, own};
        return r;
    }
    // The stored rows of the user's own database: type and message.
    std::vector<std::string> stored() const {
        auto conn = own->get();
        if (!conn) return {"ERR: " + conn.error()};
        auto st = db::Statement::prepare(conn->get(),
                                         "SELECT type || '|' || json_extract(data, '$.message') FROM notifications ORDER BY rowid");
        if (!st) return {"ERR: " + st.error()};
        std::vector<std::string> out;
        while (st->step().value_or(false)) out.push_back(st->column_text(0));
        return out;
    }
    // What was said of the row: waits for the first of the lines a flushed row ends with.
    static std::string outcome(const testing::LogCapture& logs) {
        std::string said;
        orvane::testing::eventually([&] {
            for (auto line : {kWaits, kBusy, kFailed})
                if (!logs.with_message(line).empty()) said = line;
            return !said.empty();
        });
        return said;
    }

    rt::Runtime runtime{2, 2};
    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
    std::shared_ptr<NotificationManager> manager;
    std::optional<db::DbPool> own;

  private:
    testing::SmallVolume volume_;
};

// The batch is shown at once, its row waits for the hold and is written once, on the first
// attempt after space returns, with the text that was shown.
TEST_F(StoringANotice, HeldForAFullDiskItIsShownAtOnceAndStoredOnceWhenSpaceReturns) {
    if (auto why = mount_small_volume(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(open());
    fill();
    ASSERT_NO_FATAL_FAILURE(meet_the_full_disk());
    testing::LogCapture logs;
    manager->add_notification(request("completed", "guardada.jpg"));
    ASSERT_TRUE(app->wait_for("notification:batch", 1));
    EXPECT_TRUE(g_daemon->wait_for_log("\"1 arquivo enviado para Formatura\" \"guardada.jpg\"")) << g_daemon->log_text();
    ASSERT_EQ(outcome(logs), kWaits);
    // Nothing lets the writes go while the volume has no room.
    EXPECT_TRUE(db::writes_held());
    EXPECT_EQ(stored(), std::vector<std::string>{});

    std::filesystem::remove(filler());
    ASSERT_TRUE(orvane::testing::eventually([&] { return !logs.with_prefix(kLanded).empty(); })) << "never stored";
    EXPECT_EQ(logs.with_prefix(kLanded).at(0).message, std::string(kLanded) + "2");
    EXPECT_EQ(stored(), std::vector<std::string>{"completed|guardada.jpg"});
    auto event = nlohmann::json::parse(app->payloads("notification:batch").at(0));
    EXPECT_EQ(testing::row_text("SELECT data FROM notifications"), event["data"].dump());
    EXPECT_TRUE(logs.with_message(kBusy).empty());
    EXPECT_TRUE(logs.with_message(kFailed).empty());
}

// Its user signs out while it waits: it is not written, into that database or any other, and the
// log says why.
TEST_F(StoringANotice, WaitingForRoomItIsDroppedOnceItsUsersSignInEnds) {
    if (auto why = mount_small_volume(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(open());
    fill();
    ASSERT_NO_FATAL_FAILURE(meet_the_full_disk());
    testing::LogCapture logs;
    manager->add_notification(request("completed", "a.jpg"));
    ASSERT_TRUE(app->wait_for("notification:batch", 1));
    ASSERT_EQ(outcome(logs), kWaits);

    db::clear_db_pool();
    const std::string ended =
        "[Notification] - sessão do usuário encerrada antes de haver espaço; notificação não gravada";
    ASSERT_TRUE(orvane::testing::eventually([&] { return !logs.with_message(ended).empty(); }));
    std::filesystem::remove(filler());
    ASSERT_TRUE(orvane::testing::eventually([] { return !db::writes_held(); }));
    EXPECT_EQ(stored(), std::vector<std::string>{});
    EXPECT_TRUE(logs.with_prefix(kLanded).empty());
}

// Only a full disk makes a row wait (here its error without any hold, which ends when the error
// does); any other failure is logged as before and the row is dropped. The batch is shown either
// way.
TEST_F(StoringANotice, OtherFailuresAreLoggedAndDroppedOnlyAFullDiskWaits) {
    struct Case {
        std::string raised;
        std::string_view logged;
        bool stored_later;
    };
    const std::vector<Case> cases{
        {"database is locked", kBusy, false},
        {"NOT NULL constraint failed: notifications.data", kFailed, false},
        {"database or disk is full", kWaits, true},
    };
    ASSERT_NO_FATAL_FAILURE(open());
    std::vector<std::string> want;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.raised);
        const std::string name = "caso-" + std::to_string(i) + ".jpg";
        testing::exec_sql("CREATE TRIGGER refuse BEFORE INSERT ON notifications BEGIN SELECT RAISE(ABORT, '" + c.raised +
                          "'); END");
        testing::LogCapture logs;
        manager->add_notification(request("error", name));
        ASSERT_TRUE(app->wait_for("notification:batch", 2 * i + 1));
        ASSERT_EQ(outcome(logs), c.logged);
        testing::exec_sql("DROP TRIGGER refuse");
        if (c.stored_later) {
            want.push_back("error|" + name);
            ASSERT_TRUE(orvane::testing::eventually([&] { return !logs.with_prefix(kLanded).empty(); }));
        }
        // A row written after the failure lands; the dropped one is not written meanwhile.
        const std::string after = "depois-" + std::to_string(i) + ".jpg";
        want.push_back("completed|" + after);
        manager->add_notification(request("completed", after));
        ASSERT_TRUE(app->wait_for("notification:batch", 2 * i + 2));
        ASSERT_TRUE(orvane::testing::eventually([&] { return stored().size() == want.size(); })) << stored().size();
        EXPECT_EQ(stored(), want);
        EXPECT_TRUE(c.stored_later || logs.with_message(kWaits).empty()) << "a dropped row waits";
    }
    EXPECT_FALSE(disk_full_flag().load()) << "the landed row lowers the flag";
}

TEST(NotificationPayload, AFileWithoutAPathIsNeverMergedWithAnother) {
    PendingBatch b{"error",
                   "t1",
                   "",
                   std::nullopt,
                   {{"a", "", 1}, {"a", "", 1}, {"b", "/b", 2}, {"b", "/b", 2}},
                   std::nullopt};
    auto p = compose_payload(b);
    EXPECT_EQ(p.count, 3u);
    EXPECT_EQ(p.message, "a, a, b");
}

TEST(NotificationPayload, ExactlyThreeFilesHaveNoRemainder) {
    PendingBatch b{"completed", "t1", "", std::nullopt, {{"a", "/a", 1}, {"b", "/b", 2}, {"c", "/c", 3}}, std::nullopt};
    auto p = compose_payload(b);
    EXPECT_EQ(p.message, "a, b, c");
    EXPECT_EQ(p.title, "3 arquivos enviados");
}

// The stored and emitted text of a batch is what a sorted JSON document of it would print,
// whatever its names hold.
TEST(NotificationPayload, TextIsTheSortedCompactDocumentOfTheBatch) {
    auto document = [](const NotificationPayload& p) {
        nlohmann::json j;
        j["count"] = p.count;
        if (p.error_details) j["error_details"] = *p.error_details;
        j["files"] = nlohmann::json::array();
        for (const auto& f : p.files) j["files"].push_back({{"name", f.name}, {"path", f.path}, {"size", f.size}});
        j["message"] = p.message;
        j["preview"] = p.preview;
        j["target_name"] = p.target_name;
        j["title"] = p.title;
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    const std::vector<PendingBatch> batches{
        {"completed", "t1", "Formatura", std::nullopt, {{"a.jpg", "/f/a.jpg", 1}}, std::nullopt},
        {"error", "t1", "", std::string("HTTP 500 \"x\"\n\ttab\\"),
         {{"q\"uote.jpg", "/f/q\"uote.jpg", 0}, {std::string("bad\xff.jpg"), std::string("/f/bad\xff.jpg"), 18446744073709551615ull},
          {"ctl\x01.jpg", "/f/ctl\x01.jpg", 7}, {"é.jpg", "/f/é.jpg", 3}},
         std::nullopt},
        {"uploading", "t2", "Álbum", std::nullopt, {}, std::nullopt},
    };
    for (const auto& b : batches) {
        const NotificationPayload p = compose_payload(b);
        EXPECT_EQ(payload_json(p), document(p)) << b.kind;
    }
    NotificationPayload many = compose_payload(batches[0]);
    many.files.assign(5000, {"IMG_0001.jpg", "/f/IMG_0001.jpg", 204800});
    many.count = many.files.size();
    EXPECT_EQ(payload_json(many), document(many));
}

}  // namespace
}  // namespace orvane::notifications
