/*
 * Drives the tray poller tick by tick on a manual clock and checks what it publishes to the icon
 * and the app. Live figures come from a pool actor, played here by FakePool behind the actor
 * registry, and queue counts come from the user database; when the pool can't answer, the counts
 * alone are used. A tick returns true when it published an update, which also sends one
 * "tray:stats-updated" event. The poller has to be started before its ticks count, and start
 * itself waits until the database is ready. Registry, flags, handles and language are
 * process-wide, so the fixture sets and clears them.
 */
#include "modules/tray/polling.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>

#include "actors/registry.hpp"
#include "database/preferences.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "http/user_work.hpp"
#include "interface/shell/tray_stats.hpp"
#include "modules/tray/texts.hpp"
#include "shared/app_flags.hpp"
#include "shared/async/clock.hpp"
#include "support/db_rows.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/user_db.hpp"

namespace orvane::tray {
namespace {

using namespace std::chrono_literals;

// Records each menu and tooltip in order and reports success. Calls can come from runtime threads,
// hence the lock; tests read the vectors once the task that fills them has finished.
class FakeIcon final : public platform::TrayIcon {
  public:
    std::expected<void, std::string> set_menu(platform::MenuModel menu) override {
        std::lock_guard lock(mutex);
        menus.push_back(std::move(menu));
        return {};
    }
    std::expected<void, std::string> set_tooltip(std::string text) override {
        std::lock_guard lock(mutex);
        tooltips.push_back(std::move(text));
        return {};
    }
    std::mutex mutex;
    std::vector<platform::MenuModel> menus;
    std::vector<std::string> tooltips;
};

// Serves the pool actor's mailbox: answers GetMetrics with `metrics`, or (held) keeps the reply
// until release() so that it comes only after the caller's time limit.
class FakePool {
  public:
    // The mailbox is served by a task on the runtime, and the sender is then put in the registry,
    // where the tray's figures source finds it. The whole registry is replaced, so a test can have
    // one FakePool in place at a time.
    explicit FakePool(boost::asio::any_io_executor ex) {
        auto [tx, rx] = actors::PoolMailbox::make();
        sender = tx;
        rt::spawn(
            ex,
            [this, rx = std::move(rx)]() -> rt::Task<void> {
                // Ends when receive yields nothing more. Messages other than GetMetrics are
                // dropped without a reply.
                while (auto m = co_await rx.receive()) {
                    if (auto* get = std::get_if<actors::GetMetrics>(&*m)) {
                        std::lock_guard lock(mutex_);
                        ++requests_;
                        if (held_)
                            late_.push_back(std::move(get->reply));
                        else
                            get->reply.send(metrics);
                    }
                }
            },
            "fake pool");
        actors::ActorRegistry r;
        r.pool_sender = sender;
        actors::testing::replace_registry(std::move(r));
    }
    // Takes the sender out of the registry, so later requests find no actor system instead of a
    // pool that is gone.
    ~FakePool() { actors::testing::replace_registry(std::nullopt); }

    void hold(bool h) {
        std::lock_guard lock(mutex_);
        held_ = h;
    }
    // Answers the replies kept while held. Call it after the requester has given up, to show that
    // a late answer does no harm.
    void release() {
        std::lock_guard lock(mutex_);
        for (auto& r : late_) r.send(metrics);
        late_.clear();
    }

    // Fill this in before the poller asks for figures, as the serving task reads it for each
    // reply.
    actors::PoolMetrics metrics;
    std::optional<actors::PoolMailbox::Sender> sender;

  private:
    std::mutex mutex_;
    bool held_ = false;
    int requests_ = 0;
    std::vector<rt::OneShot<actors::PoolMetrics>::Sender> late_;
};

class PollingTest : public ::testing::Test {
  protected:
    // Puts the remembered total, pause state and interaction time back to zero, because ticks
    // compare against them and a leftover value would cause or hold back an update.
    void SetUp() override {
        uploads_paused_flag().store(false);
        last_tray_interaction_secs().store(0);
        last_tray_total().store(0);
        last_tray_paused().store(false);
        set_tray_app_handle(app);
        set_tray_icon(icon);
        // Links the tray to the actor registry; without it a FakePool would never be asked.
        set_pool_figures_source(&ipc::ask_pool_for_tray_figures);
    }
    // Icon and app are detached first and the runtime is stopped last, after the shared state its
    // tasks could use has been put back.
    void TearDown() override {
        set_tray_icon(nullptr);
        set_tray_app_handle(nullptr);
        actors::testing::replace_registry(std::nullopt);
        uploads_paused_flag().store(false);
        set_tray_language("pt");
        db::clear_db_pool();
        runtime.stop();
    }
    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(runtime.executor(), std::move(task));
    }
    void start(TrayPoller& poller) { run(poller.start()); }

    rt::Runtime runtime{2, 2};
    rt::ManualClock clock;
    rt::ScopedClock scoped{clock};
    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
    std::shared_ptr<FakeIcon> icon = std::make_shared<FakeIcon>();
};

// With active_now at 3, each tick has something to publish. Queue counts are not part of these
// figures; they come from the database.
actors::PoolMetrics busy_metrics() {
    actors::PoolMetrics m;
    m.workers = 5;
    m.active_now = 3;
    m.throughput_mbps = 2.44;
    m.files_per_min = 6.0;
    m.total_sent = 10;
    m.total_bytes = 2048;
    m.cpu_usage = 10.0;
    m.ram_usage = 20.0;
    m.max_workers_by_throughput = 8;
    m.throttle_factor = 1.0;
    return m;
}

TEST_F(PollingTest, IdleQueueSendsNothingAfterStart) {
    testing::open_user_database();
    FakePool pool(runtime.executor());
    pool.metrics.workers = 2;
    pool.metrics.max_workers_by_throughput = 100;
    TrayPoller poller;
    start(poller);
    // Start draws the tray once by itself, which accounts for the one tooltip and the one menu. It
    // sends no stats event.
    ASSERT_EQ(icon->tooltips, std::vector<std::string>{"Orvane Uploader"});  // refresh_tray at start
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(run(poller.tick()));
        clock.advance(1s);
    }
    EXPECT_TRUE(app->payloads("tray:stats-updated").empty());
    EXPECT_EQ(icon->menus.size(), 1u);
}

TEST_F(PollingTest, ActiveWorkersSendEveryTickWithThePoolFigures) {
    testing::open_user_database();
    FakePool pool(runtime.executor());
    pool.metrics = busy_metrics();
    TrayPoller poller;
    start(poller);
    // The figures stay the same across the three ticks, yet each one publishes: active workers are
    // reason enough, without a change.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(run(poller.tick()));
        clock.advance(1s);
    }
    auto payloads = app->payloads("tray:stats-updated");
    ASSERT_EQ(payloads.size(), 3u);
    // The two queue counts are 0 because the database has no uploads, although the pool reports 3
    // active workers.
    EXPECT_EQ(payloads[0],
              R"({"active_now":3,"cpu_usage":10.0,"files_per_min":6.0,"is_paused":false,)"
              R"("max_workers_by_throughput":8,"pending_count":0,"ram_usage":20.0,"throttle_factor":1.0,)"
              R"("throughput_mbps":2.44,"total_bytes":2048,"total_in_queue":0,"total_sent":10,"workers":5})");
    EXPECT_EQ(icon->tooltips.back(), "Orvane Uploader\n📤 3/5 workers ativos\n🚀 2.4 MB/s");
    EXPECT_EQ(icon->menus.back().size(), 13u);
}

TEST_F(PollingTest, TrayClickHoldsUpdatesBackForFiveSeconds) {
    testing::open_user_database();
    FakePool pool(runtime.executor());
    pool.metrics = busy_metrics();
    TrayPoller poller;
    start(poller);
    // The stamp is taken at t+0. Ticks at t+0 to t+4 are under five seconds old and publish
    // nothing; at t+5 the hold is over. Held ticks are not made up for, so a single event follows.
    last_tray_interaction_secs().store(now_unix_secs());
    for (int second = 0; second < 5; ++second) {
        EXPECT_FALSE(run(poller.tick())) << "t+" << second;
        clock.advance(1s);
    }
    EXPECT_TRUE(run(poller.tick())) << "t+5";
    EXPECT_EQ(app->payloads("tray:stats-updated").size(), 1u);
}

// Five uploads under one target, inserted first because they refer to it. The tray counts four as
// queued, leaving out the finished one, and two of those as pending.
void add_uploads() {
    testing::exec_sql(
        "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Formatura');"
        "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) VALUES "
        "('u1', 't1', 'a.jpg', '/p/a.jpg', 1, 'uploading'), ('u2', 't1', 'b.jpg', '/p/b.jpg', 1, 'retrying'),"
        "('u3', 't1', 'c.jpg', '/p/c.jpg', 1, 'pending'), ('u4', 't1', 'd.jpg', '/p/d.jpg', 1, 'preparing'),"
        "('u5', 't1', 'e.jpg', '/p/e.jpg', 1, 'done');");
}

TEST_F(PollingTest, PoolFailuresFallBackToTheBasicFigures) {
    testing::open_user_database();
    add_uploads();
    struct Case {
        std::string name;
        // Takes the optional by reference so that a row can create a pool that lives through the
        // whole check; the first two rows leave it empty.
        std::function<void(std::optional<FakePool>&)> arrange;
        std::optional<std::string> logged;
    };
    // An absent actor system or mailbox is a normal state and falls back without a log line. A
    // pool that exists but answers too late is logged once.
    const Case cases[] = {
        {"no actor system", [](auto&) {}, std::nullopt},
        {"no pool mailbox",
         [](auto&) { actors::testing::replace_registry(actors::ActorRegistry{}); }, std::nullopt},
        {"late reply",
         [&](auto& pool) {
             pool.emplace(runtime.executor());
             pool->hold(true);
         },
         "[Tray] - fallback para métricas básicas: Timeout ao obter métricas do PoolActor"},
    };
    for (const auto& c : cases) {
        std::optional<FakePool> pool;
        c.arrange(pool);
        testing::LogCapture logs;
        const TrayStats stats = run(get_tray_metrics());
        // The figures are already returned at this point, so the held reply goes to a caller that
        // no longer waits.
        if (pool) pool->release();
        TrayStats expected = basic_figures(4, 2);
        EXPECT_EQ(stats, expected) << c.name;
        auto fallback_lines = 0;
        // Counts by prefix, so a fallback line with an unexpected text fails the test too, also in
        // the rows that expect none.
        for (const auto& e : logs.events())
            if (e.message.rfind("[Tray] - fallback", 0) == 0) {
                ++fallback_lines;
                if (c.logged) {
                    EXPECT_EQ(e.message, *c.logged) << c.name;
                }
            }
        EXPECT_EQ(fallback_lines, c.logged ? 1 : 0) << c.name;
        // The second row leaves an empty registry behind; each row must start with none.
        actors::testing::replace_registry(std::nullopt);
    }
}

TEST_F(PollingTest, ClosedPoolMailboxIsLogged) {
    {
        // Only the sender outlives this block. A mailbox that is present but closed is logged,
        // unlike one that was never registered. No database is open either, so both counts are 0.
        auto [tx, rx] = actors::PoolMailbox::make();
        actors::ActorRegistry r;
        r.pool_sender = tx;
        actors::testing::replace_registry(std::move(r));
    }  // the receiver is gone: sends fail
    testing::LogCapture logs;
    const TrayStats stats = run(get_tray_metrics());
    EXPECT_EQ(stats, basic_figures(0, 0));
    EXPECT_EQ(logs.with_message("[Tray] - fallback para métricas básicas: Erro ao enviar GetMetrics: channel closed").size(),
              1u);
}

// A first sign-in's opening whose pool stands before its tables do: the tray reads nothing of
// that database, neither its ticks nor the start that waits for it, and logs no error.
TEST_F(PollingTest, APollDuringAFirstOpeningReadsNothingUntilTheSchemaStands) {
    testing::LogCapture logs;
    // What the opening has done at that moment: the ready flag down, the new file's pool in.
    db::set_db_ready(false);
    auto opening = db::init_db_pool(*db::get_user_db_path("first-user"));
    ASSERT_TRUE(opening.has_value()) << opening.error();
    TrayPoller poller;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(run(poller.tick()));
        clock.advance(1s);
    }
    // Asking for the metrics directly gives an empty queue too, rather than an error from the
    // missing tables.
    EXPECT_EQ(run(get_tray_metrics()).total_in_queue, 0);
    EXPECT_FALSE(http::periodic_pass_owner().has_value());

    // Forgets the sleeps recorded so far, so that the count below covers only the waits of
    // start().
    clock.clear_sleeps();
    std::promise<void> started;
    rt::spawn(
        runtime.executor(),
        [&]() -> rt::Task<void> {
            co_await poller.start();
            started.set_value();
        },
        "tray start");
    auto done = started.get_future().share();
    auto has_started = [&] { return done.wait_for(0s) == std::future_status::ready; };
    // Three sleeps show that start() keeps waiting for the flag. The second condition ends the
    // wait early if it started too soon, and the next check then fails at once.
    ASSERT_TRUE(
        orvane::testing::eventually([&] { return clock.sleeps().size() >= 3 || has_started(); }));
    EXPECT_FALSE(has_started());
    EXPECT_TRUE(
        logs.with_message("[Tray] - banco inicializado, iniciando atualizações...").empty());

    {
        // The tables and one pending upload go in through the same pool while the flag is still
        // down, and the connection is given back at the end of the block, before the flag is
        // raised.
        auto conn = opening->get();
        ASSERT_TRUE(conn.has_value()) << conn.error();
        ASSERT_TRUE(db::create_schema(conn->get()).has_value());
        ASSERT_TRUE(
            db::exec(*conn, "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'A')"));
        ASSERT_TRUE(db::exec(*conn,
                             "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, "
                             "status) VALUES ('u1', 't1', 'a.jpg', '/f/a.jpg', 1, 'pending')"));
    }
    db::set_db_ready(true);
    // start() must finish before the test returns, because its task refers to locals such as the
    // promise.
    ASSERT_EQ(done.wait_for(orvane::testing::kHangLimit), std::future_status::ready);
    EXPECT_EQ(logs.with_message("[Tray] - banco inicializado, iniciando atualizações...").size(),
              1u);
    // The first drawing after the wait already contains the upload inserted above.
    EXPECT_EQ(icon->tooltips.back(), "Orvane Uploader\n1 aguardando na fila");
    for (const auto& e : logs.events()) {
        EXPECT_NE(e.level, log::Level::Error) << e.message;
        EXPECT_EQ(e.message.find("no such table"), std::string::npos) << e.message;
    }
    db::set_db_ready(false);
}

TEST_F(PollingTest, StartRestoresThePausedSwitchOnlyFromExactlyTrue) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"true", true}, {"True", false}, {"1", false}, {std::nullopt, false}};
    for (const auto& [stored, expected] : cases) {
        // Each row gets a database of its own, such as "True-user", so no stored value carries
        // over to the next.
        testing::open_user_database(stored.value_or("none") + "-user");
        if (stored) {
            ASSERT_TRUE(db::set_preference_value(db::kPrefUploadsPaused, *stored));
        }
        // Starts from the opposite value, so start() has to write the flag in every row. With
        // nothing stored, it must turn a true flag to false.
        uploads_paused_flag().store(!expected);
        TrayPoller poller;
        start(poller);
        EXPECT_EQ(uploads_paused_flag().load(), expected) << stored.value_or("<none>");
        db::clear_db_pool();
    }
}

TEST_F(PollingTest, LanguageChangeRebuildsTheIdleMenuOnce) {
    testing::open_user_database();
    TrayPoller poller;
    start(poller);
    EXPECT_FALSE(run(poller.tick()));
    set_tray_language("en");
    // The poller notices a new language through this counter, not through the texts. The next tick
    // publishes once, and the one after finds the counter unchanged and stays quiet.
    tray_language_changes().fetch_add(1);
    EXPECT_TRUE(run(poller.tick()));
    EXPECT_FALSE(run(poller.tick()));
    ASSERT_FALSE(icon->menus.empty());
    EXPECT_EQ(icon->menus.back().back().text, "❌ Quit");
    EXPECT_EQ(app->payloads("tray:stats-updated").size(), 1u);
}

TEST_F(PollingTest, PauseChangeIsPublishedWithThePausedTooltip) {
    testing::open_user_database();
    add_uploads();
    FakePool pool(runtime.executor());
    pool.metrics.workers = 2;
    pool.metrics.max_workers_by_throughput = 100;
    TrayPoller poller;
    start(poller);
    // Four queued files with no active worker don't make a tick publish, since start has already
    // shown them. The update below is therefore due to the pause alone.
    EXPECT_FALSE(run(poller.tick()));
    uploads_paused_flag().store(true);
    EXPECT_TRUE(run(poller.tick()));
    EXPECT_EQ(icon->tooltips.back(), "Orvane Uploader - ⏸️ PAUSADO\n4 na fila");
    auto payload = nlohmann::json::parse(app->payloads("tray:stats-updated").back());
    EXPECT_EQ(payload["is_paused"], true);
    // Both counts come from the upload rows, as the pool's figures here hold just the worker
    // numbers.
    EXPECT_EQ(payload["total_in_queue"], 4);
    EXPECT_EQ(payload["pending_count"], 2);
}

}  // namespace
}  // namespace orvane::tray
