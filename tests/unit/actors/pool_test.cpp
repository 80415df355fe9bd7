#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "actors/upload/pool_actor.hpp"
#include "database/repositories/upload_sessions/upload_sessions.hpp"
#include "actors/upload/worker_actor.hpp"
#include "database/connection.hpp"
#include "http/sign_in.hpp"
#include "database/repositories/uploads/outcome_rewrite.hpp"
#include "database/repositories/uploads/upload_queue.hpp"
#include "database/write_batches.hpp"
#include "http/upload/dto_helpers.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "shared/app_flags.hpp"
#include "shared/async/clock.hpp"
#include "shared/ids.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "support/user_db.hpp"
#include "support/eventually.hpp"

namespace orvane::actors {
namespace {

using namespace std::chrono_literals;

void switch_to_second_user(const std::string& upload_id);

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        db::clear_db_pool();
        auto pool = db::init_db_pool(db::get_user_db_path("u1").value());
        ASSERT_TRUE(pool) << pool.error();
        auto conn = pool->get().value();
        ASSERT_TRUE(db::create_schema(conn));
        ASSERT_TRUE(db::exec(conn, "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Férias')"));
        db::set_db_ready(true);
        upload_services() = UploadServices{};
    }
    void TearDown() override {
        upload_services() = UploadServices{};
        db::set_db_ready(false);
        db::clear_db_pool();
    }
    static db::PooledConnection conn() { return db::get_db_pool().value().get().value(); }
    static std::string text(const std::string& sql) {
        auto c = conn();
        return text_on(c, sql);
    }
    // The same on one database, whichever is open.
    static std::string text_in(const db::DbPool& pool, const std::string& sql) {
        auto c = pool.get().value();
        return text_on(c, sql);
    }
    static std::string text_on(sqlite3* c, const std::string& sql) {
        auto st = db::Statement::prepare(c, sql).value();
        auto row = st.step();
        if (!row || !*row) return "<none>";
        return st.is_null(0) ? "NULL" : st.column_text(0);
    }
    // A discovered file and its upload row; the file's id.
    static std::int64_t add_upload(const std::string& id, const std::string& path, const std::string& status = "uploading") {
        auto c = conn();
        const std::filesystem::path p(path);
        auto f = db::Statement::prepare(c, "INSERT INTO files (directory_path, file_name, full_path, file_size, media_type) "
                                           "VALUES (?1, ?2, ?3, 2048, 'photo')")
                     .value();
        f.bind(1, p.parent_path().string()).bind(2, p.filename().string()).bind(3, path);
        EXPECT_TRUE(f.run());
        const std::int64_t file_id = db::last_insert_rowid(c);
        auto st = db::Statement::prepare(c, "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, "
                                            "media_type, status) VALUES (?1, 't1', ?2, ?3, ?4, 2048, 'photo', ?5)")
                      .value();
        st.bind(1, id).bind(2, file_id).bind(3, p.filename().string()).bind(4, path).bind(5, status);
        EXPECT_TRUE(st.run());
        return file_id;
    }
    static db::ClaimedUpload claimed(const std::string& id, const std::string& path) {
        db::ClaimedUpload u;
        u.id = id;
        u.target_id = "t1";
        u.target_type = "album";
        u.file_path = path;
        u.file_name = std::filesystem::path(path).filename().string();
        u.file_size = 2048;
        u.media_type = "photo";
        u.db_generation = db::current_db_generation();  // reserved from the open database
        u.pool = db::get_db_pool().value();
        return u;
    }

    rt::Runtime runtime_{2, 2};
};

TEST(PoolScaling, QueueSizeTable) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 2},     {5, 2},     {6, 3},     {20, 3},    {21, 5},    {50, 5},      {51, 10},  {100, 10},
        {101, 15},  {200, 15},  {201, 20},  {400, 20},  {401, 30},  {600, 30},    {601, 40}, {1000, 40},
        {1001, 60}, {2000, 60}, {2001, 80}, {5000, 80}, {5001, 100}, {1000000, 100}};
    for (auto [q, want] : cases)
        EXPECT_EQ(std::clamp(workers_for_queue(q), PoolActor::kMinWorkers, PoolActor::kMaxWorkers), want) << q;
}

struct PoolHarness {
    QueueMailbox::Sender queue_tx;
    QueueMailbox::Receiver queue_rx;
    MetricsMailbox::Sender metrics_tx;
    MetricsMailbox::Receiver metrics_rx;
    PoolMailbox::Sender pool_tx;
    std::unique_ptr<PoolActor> pool;

    explicit PoolHarness(rt::Runtime& runtime)
        : PoolHarness(runtime, QueueMailbox::make(), MetricsMailbox::make(), PoolMailbox::make()) {}

private:
    PoolHarness(rt::Runtime& runtime, std::pair<QueueMailbox::Sender, QueueMailbox::Receiver> q,
                std::pair<MetricsMailbox::Sender, MetricsMailbox::Receiver> m,
                std::pair<PoolMailbox::Sender, PoolMailbox::Receiver> p)
        : queue_tx(q.first), queue_rx(std::move(q.second)), metrics_tx(m.first), metrics_rx(std::move(m.second)),
          pool_tx(p.first),
          pool(std::make_unique<PoolActor>(runtime.executor(), std::move(p.second), p.first, q.first, m.first)) {}
};

TEST_F(EngineTest, ScaleUpTakesNextIdsAndScaleDownStopsNewestFirst) {
    orvane::testing::LogCapture logs;
    PoolHarness h(runtime_);
    EXPECT_EQ(h.pool->scale_workers(2), 2u);
    EXPECT_EQ(h.pool->scale_workers(5), 5u);
    EXPECT_EQ(h.pool->worker_ids(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    logs.clear();
    EXPECT_EQ(h.pool->scale_workers(2), 2u);
    std::vector<std::int64_t> stopped;
    for (const auto& e : logs.with_message("[Pool] Stop enviado para worker"))
        stopped.push_back(static_cast<std::int64_t>(std::get<std::uint64_t>(e.field("worker_id")->value)));
    EXPECT_EQ(stopped, (std::vector<std::int64_t>{5, 4, 3}));
    auto shutdown = logs.with_message("[Pool] Iniciando graceful shutdown de workers");
    ASSERT_EQ(shutdown.size(), 1u);
    EXPECT_EQ(std::get<std::uint64_t>(shutdown[0].field("workers_to_stop")->value), 3u);
    EXPECT_EQ(h.pool->scale_workers(4), 4u);
    EXPECT_EQ(h.pool->worker_ids(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    logs.clear();
    EXPECT_EQ(h.pool->scale_workers(4), 4u);
    // Only the pool's own lines: the workers log on the runtime's threads meanwhile.
    EXPECT_TRUE(logs.with_prefix("[Pool]").empty());
}

TEST_F(EngineTest, SessionSpansOneBusyPeriod) {
    int requeues = 0;
    upload_services().requeue_failed_uploads = [&](std::uint32_t max) {
        EXPECT_EQ(max, 5u);
        ++requeues;
        return std::expected<std::uint64_t, std::string>(0);
    };
    PoolHarness h(runtime_);
    h.pool->scale_workers(2);
    h.pool->pool_tick(0, 0);  // idle start: no session
    EXPECT_FALSE(h.pool->current_session_id());
    EXPECT_EQ(h.pool->current_workers(), 2u);
    h.pool->pool_tick(7, 0);  // work arrives: session opens, snapshot 2, then 3 workers
    ASSERT_TRUE(h.pool->current_session_id());
    const std::string id = *h.pool->current_session_id();
    EXPECT_EQ(h.pool->current_workers(), 3u);
    h.pool->pool_tick(7, 0);
    EXPECT_EQ(h.pool->worker_snapshots(), (std::vector<std::uint64_t>{2, 3}));
    orvane::testing::LogCapture logs;
    h.pool->pool_tick(0, 0);  // drains: re-queue, close
    EXPECT_FALSE(h.pool->current_session_id());
    EXPECT_EQ(requeues, 1);
    auto closed = logs.with_message("[Pool] Sessão de upload encerrada");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(std::get<std::uint64_t>(closed[0].field("snapshots_count")->value), 2u);
    EXPECT_EQ(text("SELECT avg_workers || '/' || min_workers || '/' || max_workers FROM upload_sessions WHERE id = '" + id + "'"),
              "2.5/2/3");
    EXPECT_EQ(text("SELECT total_files_uploaded || '/' || total_bytes_uploaded || '/' || "
                   "COALESCE(avg_speed_bytes_per_sec, 'NULL') FROM upload_sessions"),
              "0/0/NULL");
    EXPECT_EQ(text("SELECT ended_at IS NOT NULL FROM upload_sessions"), "1");
}

// Another user's database opened during a busy period: the first user's session is closed in the
// first user's database, and the next busy tick opens the second user's session in the second
// user's database; the workers' metric rows of each database take only that database's session.
TEST_F(EngineTest, EachUsersDatabaseGetsSessionsOfItsOwn) {
    upload_services().requeue_failed_uploads = [](std::uint32_t) { return std::expected<std::uint64_t, std::string>(0); };
    PoolHarness h(runtime_);
    h.pool->scale_workers(2);
    const db::DbPool first = db::get_db_pool().value();
    h.pool->pool_tick(7, 0);
    ASSERT_TRUE(h.pool->current_session_id());
    const std::string first_session = *h.pool->current_session_id();
    EXPECT_EQ(h.pool->sessions()->current_for(first.generation()), first_session);

    switch_to_second_user("u-none");
    const db::DbPool second = db::get_db_pool().value();
    EXPECT_FALSE(h.pool->sessions()->current_for(second.generation())) << "a session of another database";
    h.pool->pool_tick(3, 1);  // the second user's queue is busy
    ASSERT_TRUE(h.pool->current_session_id());
    const std::string second_session = *h.pool->current_session_id();
    EXPECT_NE(second_session, first_session);
    EXPECT_EQ(h.pool->sessions()->current_for(second.generation()), second_session);
    EXPECT_FALSE(h.pool->sessions()->current_for(first.generation()));
    EXPECT_EQ(text_in(first, "SELECT COUNT(*) FROM upload_sessions WHERE id = '" + first_session + "' AND ended_at IS NOT NULL"), "1")
        << "closed in its own database";
    EXPECT_EQ(text_in(second, "SELECT COUNT(*) FROM upload_sessions WHERE id = '" + first_session + "'"), "0");
    EXPECT_EQ(text_in(second, "SELECT COUNT(*) FROM upload_sessions WHERE id = '" + second_session + "' AND ended_at IS NULL"), "1");
    h.pool->pool_tick(0, 0);
    EXPECT_EQ(text_in(second, "SELECT COUNT(*) FROM upload_sessions WHERE id = '" + second_session + "' AND ended_at IS NOT NULL"), "1");
}

// A previous user's upload is still writing its outcome when the next user's database opens: that
// user's session stays open in its own database until the row is written, then the next pass
// closes it there with the row counted.
TEST_F(EngineTest, PreviousDatabasesSessionWaitsForItsLastOutcome) {
    upload_services().requeue_failed_uploads = [](std::uint32_t) { return std::expected<std::uint64_t, std::string>(0); };
    PoolHarness h(runtime_);
    const db::DbPool first = db::get_db_pool().value();
    h.pool->pool_tick(7, 0);
    ASSERT_TRUE(h.pool->current_session_id());
    const std::string session = *h.pool->current_session_id();
    std::optional<UploadSessionBoard::Outcome> writing;
    writing.emplace(h.pool->sessions()->begin_outcome(first.generation()));

    switch_to_second_user("u-none");
    h.pool->pool_tick(0, 0);
    EXPECT_EQ(h.pool->sessions()->current_for(first.generation()), session) << "closed under an outcome being written";
    EXPECT_EQ(text_in(first, "SELECT COUNT(*) FROM upload_sessions WHERE ended_at IS NULL"), "1");
    {
        const db::PinnedPool own(first);
        db::UploadMetric m;
        m.upload_id = "u-late";
        m.session_id = session;
        m.target_id = "t1";
        m.file_name = "tarde.jpg";
        m.started_at = "2026-01-01 00:00:00";
        m.completed_at = "2026-01-01 00:00:01";
        m.status = "success";
        ASSERT_TRUE(db::insert_upload_metric(m));
    }
    writing.reset();
    h.pool->pool_tick(0, 0);
    EXPECT_FALSE(h.pool->sessions()->current_for(first.generation()));
    EXPECT_EQ(text_in(first, "SELECT (ended_at IS NOT NULL) || '|' || total_files_uploaded FROM upload_sessions WHERE id = '" +
                                 session + "'"),
              "1|1");
}

// The first upload of a new busy period begins while the pool is closing the last session: it
// gets a session of its own, never the one being closed, whose totals are already taken.
TEST_F(EngineTest, UploadBeginningWhileASessionClosesGetsANewOne) {
    auto board = std::make_shared<UploadSessionBoard>();
    const db::DbPool pool = db::get_db_pool().value();
    auto first = board->open_for(pool);
    ASSERT_TRUE(first) << first.error();
    std::string opened;
    std::thread starting;
    const bool ended = board->end_if_quiet(pool.generation(), [&](const std::optional<UploadSessionBoard::Session>& s) {
        ASSERT_TRUE(s && s->id == *first);
        starting = std::thread([&] { opened = board->open_for(pool).value_or("failed"); });
        // Time for the upload to reach its open while the row is still open.
        std::this_thread::sleep_for(100ms);
        const db::PinnedPool own(*s->database);
        ASSERT_TRUE(db::close_upload_session(s->id, {}));
    });
    if (starting.joinable()) starting.join();
    EXPECT_TRUE(ended);
    EXPECT_NE(opened, *first);
    EXPECT_EQ(text("SELECT COUNT(*) FROM upload_sessions WHERE ended_at IS NULL AND id = '" + opened + "'"), "1");
    EXPECT_EQ(board->open_for(pool).value_or("failed"), opened) << "the board's session, not a new row";
    EXPECT_EQ(text("SELECT COUNT(*) FROM upload_sessions"), "2");
}

// A session that could not be opened is asked for again at the next busy tick, and the failed
// uploads go back to the queue when it drains whether a session was open or not.
TEST_F(EngineTest, FailedSessionOpenIsTriedAgainAndTheRequeueNeedsNoSession) {
    int requeues = 0;
    upload_services().requeue_failed_uploads = [&](std::uint32_t) {
        ++requeues;
        return std::expected<std::uint64_t, std::string>(0);
    };
    PoolHarness h(runtime_);
    auto refuse = [] {
        ASSERT_TRUE(db::exec(conn(), "CREATE TRIGGER no_session BEFORE INSERT ON upload_sessions BEGIN "
                                     "SELECT RAISE(ABORT, 'database is locked'); END"));
    };
    auto allow = [] { ASSERT_TRUE(db::exec(conn(), "DROP TRIGGER no_session")); };
    orvane::testing::LogCapture logs;

    refuse();
    h.pool->pool_tick(7, 0);
    EXPECT_FALSE(h.pool->current_session_id());
    ASSERT_EQ(logs.with_message("[Pool] Erro ao iniciar sessão").size(), 1u);
    allow();
    h.pool->pool_tick(7, 0);  // still busy: asked for again
    ASSERT_TRUE(h.pool->current_session_id());
    const std::string id = *h.pool->current_session_id();
    h.pool->pool_tick(0, 0);
    EXPECT_EQ(requeues, 1);
    EXPECT_EQ(text("SELECT ended_at IS NOT NULL FROM upload_sessions WHERE id = '" + id + "'"), "1");

    refuse();
    h.pool->pool_tick(7, 0);
    h.pool->pool_tick(7, 0);
    EXPECT_FALSE(h.pool->current_session_id());
    EXPECT_EQ(logs.with_message("[Pool] Erro ao iniciar sessão").size(), 3u);
    h.pool->pool_tick(0, 0);  // drained without a session: the re-queue still runs
    EXPECT_EQ(requeues, 2);
    EXPECT_EQ(text("SELECT COUNT(*) FROM upload_sessions"), "1");
    allow();
}

// The last upload fails only after the queue count has reached 0. The busy period lasts until it
// has finished, so its failure still goes back to the queue, without any new work, until the
// attempts run out.
TEST_F(EngineTest, FailureAfterTheQueueDrainedIsRequeuedUntilTheLastAttempt) {
    auto photo = orvane::testing::write_file("fotos/tarde.jpg", std::string(2048, 't'));
    add_upload("u-late", photo.string(), "pending");
    auto& s = upload_services();
    s.get_auth_token = [] { return std::expected<std::string, std::string>("tok"); };
    s.persist_upload_log = [](auto&&...) { return std::expected<void, std::string>(); };
    s.upload_file = [](transport::UploadRequest) -> rt::Task<std::expected<std::int64_t, std::string>> {
        co_return std::unexpected(std::string("HTTP 500: boom"));
    };
    s.requeue_failed_uploads = [](std::uint32_t max) { return db::requeue_failed_uploads_by_target(std::nullopt, max); };
    PoolHarness h(runtime_);
    auto [wtx, wrx] = WorkerMailbox::make();
    WorkerActor worker(1, std::move(wrx), h.queue_tx, h.metrics_tx, h.pool->sessions());
    auto tick = [&] { rt::block_on(runtime_.executor(), h.pool->tick()); };
    auto row = [] { return text("SELECT status || '/' || retries FROM uploads WHERE id = 'u-late'"); };

    orvane::testing::LogCapture logs;
    std::vector<std::string> after_each_attempt;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        SCOPED_TRACE(attempt);
        tick();  // the row waits: a session opens
        ASSERT_TRUE(h.pool->current_session_id());
        auto reserved = db::claim_pending_uploads_batch(1);
        ASSERT_TRUE(reserved) << reserved.error();
        ASSERT_EQ(reserved->size(), 1u);
        tick();  // queue count 0, the upload on its way: the session stays
        EXPECT_TRUE(h.pool->current_session_id());
        EXPECT_EQ(row(), "uploading/" + std::to_string(attempt));
        auto sent = rt::block_on(runtime_.executor(), worker.process_upload(reserved->front()));
        EXPECT_FALSE(sent.has_value());
        tick();  // nothing left in flight: re-queue, close
        EXPECT_FALSE(h.pool->current_session_id());
        after_each_attempt.push_back(row());
    }
    EXPECT_EQ(after_each_attempt,
              (std::vector<std::string>{"pending/1", "pending/2", "pending/3", "pending/4", "failed/5"}));
    tick();
    EXPECT_FALSE(h.pool->current_session_id());
    EXPECT_EQ(row(), "failed/5");
    EXPECT_EQ(logs.with_message("[Pool] Sessão de upload encerrada").size(), 5u);
    EXPECT_EQ(logs.with_message("[Pool] Nenhum upload falhado para reenfileirar").size(), 1u);
    EXPECT_EQ(text("SELECT COUNT(*) || '/' || COUNT(ended_at) FROM upload_sessions"), "5/5");
    // Each attempt's row in the session of its busy period.
    EXPECT_EQ(text("SELECT group_concat(total_files_failed, ',') FROM upload_sessions"), "1,1,1,1,1");
}

// A pass of the pool can come at any moment of a worker's upload. The metric row carries the
// session that is current when it is written (even one that opened after the worker took the
// upload), and a session does not close between the upload's status write and its metric row.
TEST_F(EngineTest, MetricRowBelongsToTheSessionCurrentWhenItIsWritten) {
    struct Case {
        std::string name;
        std::expected<std::int64_t, std::string> transfer;
        bool batched;         // the completion and its rows in one transaction
        std::string counted;  // the session's totals, uploaded/failed
    };
    const Case cases[] = {
        {"success alone", 5, false, "1/0"},
        {"success batched", 5, true, "1/0"},
        {"failure", std::unexpected(std::string("HTTP 500: boom")), false, "0/1"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "m" + std::to_string(n++);
        auto photo = orvane::testing::write_file("fotos/" + id + ".jpg", std::string(2048, 'm'));
        const auto file_id = add_upload(id, photo.string(), "pending");
        PoolHarness h(runtime_);
        // Passes as the pool's ticker would run them, with the queue and in-flight counts of now.
        auto pass = [&] {
            const auto q = db::count_queued_uploads().value();
            h.pool->pool_tick(static_cast<std::uint64_t>(q), db::count_uploading_uploads().value());
        };
        std::vector<std::string> during;  // the session seen by passes run inside the worker
        auto& s = upload_services();
        s = UploadServices{};
        s.get_auth_token = [] { return std::expected<std::string, std::string>("tok"); };
        // The first pass of the busy period comes while the file is on its way.
        s.upload_file = [&](transport::UploadRequest) -> rt::Task<std::expected<std::int64_t, std::string>> {
            pass();
            during.push_back(h.pool->current_session_id().value_or("none"));
            co_return c.transfer;
        };
        // Between the row's outcome and its metric row the queue looks drained.
        s.persist_upload_log = [&](const std::string& event, const UploadLogDetails&, const std::string&) {
            if (event != "upload.started") {
                pass();
                during.push_back(h.pool->current_session_id().value_or("none"));
            }
            return std::expected<void, std::string>();
        };
        if (c.batched) {
            s.upload_log_row = [](const std::string& event, const UploadLogDetails& d, const std::string& message) {
                return records::LogRow{new_uuid_v4(), event, "info", message, "{}", d.target_id, d.file_id,
                                       d.upload_id, std::nullopt, std::nullopt, "2026-01-01 00:00:00"};
            };
            s.upload_log_written = [](const std::expected<void, std::string>&) {};
        }
        auto [wtx, wrx] = WorkerMailbox::make();
        WorkerActor worker(1, std::move(wrx), h.queue_tx, h.metrics_tx, h.pool->sessions());
        auto reserved = db::claim_pending_uploads_batch(1);
        ASSERT_TRUE(reserved && reserved->size() == 1u);
        auto u = reserved->front();
        u.file_id = file_id;
        (void)rt::block_on(runtime_.executor(), worker.process_upload(u));
        ASSERT_FALSE(during.empty());
        const std::string session = during.front();
        ASSERT_NE(session, "none");
        for (const auto& seen : during) EXPECT_EQ(seen, session);  // still open while the rows were written
        EXPECT_EQ(text("SELECT session_id FROM upload_metrics WHERE upload_id = '" + id + "'"), session);
        pass();  // the outcome written, nothing left: the session closes
        EXPECT_FALSE(h.pool->current_session_id());
        EXPECT_EQ(text("SELECT total_files_uploaded || '/' || total_files_failed FROM upload_sessions WHERE id = '" +
                       session + "'"),
                  c.counted);
        ASSERT_TRUE(db::exec(conn(), "UPDATE uploads SET status = 'cancelled' WHERE id = '" + id + "'"));
    }
}

TEST_F(EngineTest, OpenSessionLeftByEarlierRunIsReused) {
    ASSERT_TRUE(db::exec(conn(), "INSERT INTO upload_sessions (id, started_at) VALUES ('old', '2026-01-01 00:00:00')"));
    auto id = db::open_upload_session();
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, "old");
    // At pool creation orphans are closed instead, with their length in whole milliseconds.
    PoolHarness h(runtime_);
    EXPECT_EQ(text("SELECT ended_at IS NOT NULL FROM upload_sessions WHERE id = 'old'"), "1");
    EXPECT_EQ(text("SELECT typeof(duration_ms) FROM upload_sessions WHERE id = 'old'"), "integer");
}

// The pool is created before the user signs in, with no database open: the sessions an earlier
// run left open are closed once the database is, before the first pass could take one up again.
TEST_F(EngineTest, SessionLeftOpenByAnEarlierRunClosesOnceTheDatabaseOpens) {
    ASSERT_TRUE(db::exec(conn(), "INSERT INTO upload_sessions (id, started_at) VALUES ('killed', '2026-01-01 00:00:00')"));
    add_upload("u-waiting", "/x/w.jpg", "pending");  // work for the first pass
    db::set_db_ready(false);
    db::clear_db_pool();
    std::optional<PoolHarness> h;
    rt::Runtime runtime(2, 2);  // ends before the pool it runs
    h.emplace(runtime);
    asio::co_spawn(runtime.executor(), [&h]() { return h->pool->run(); }, [](std::exception_ptr) {});
    ASSERT_TRUE(db::init_db_pool(db::get_user_db_path("u1").value()));
    db::set_db_ready(true);
    auto sessions = [] { return text("SELECT group_concat(id || ':' || (ended_at IS NOT NULL), ',') FROM upload_sessions"); };
    orvane::testing::eventually([] { return text("SELECT COUNT(*) FROM upload_sessions") == "2"; });
    const std::string fresh = text("SELECT id FROM upload_sessions WHERE id <> 'killed'");
    EXPECT_EQ(sessions(), "killed:1," + fresh + ":0");
    EXPECT_EQ(text("SELECT typeof(duration_ms) || '/' || COALESCE(avg_workers, 'NULL') FROM upload_sessions WHERE id = "
                   "'killed'"),
              "integer/NULL");
    runtime.stop();
}

TEST_F(EngineTest, MetricsAnswerWithSilentMetricsActor) {
    for (int i = 0; i < 5; ++i) add_upload("up" + std::to_string(i), "/x/" + std::to_string(i) + ".jpg");
    PoolHarness h(runtime_);
    h.pool->scale_workers(3);
    auto m = rt::block_on(runtime_.executor(), h.pool->get_metrics());
    EXPECT_EQ(m.workers, 3u);
    EXPECT_EQ(m.active_now, 3u);
    EXPECT_DOUBLE_EQ(m.utilization_percent, 100.0);
    EXPECT_EQ(m.total_sent, 0u);  // nobody reads the metrics mailbox: 100 ms later, zeros
    EXPECT_DOUBLE_EQ(m.files_per_min, 0.0);
    EXPECT_EQ(m.max_workers_by_throughput, 100u);
    EXPECT_DOUBLE_EQ(m.throttle_factor, 1.0);
}

TEST(WorkerErrorType, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"TargetNotFound: x", "target_not_found"}, {"HTTP 500 timeout", "http"},  {"status 3", "http"},
        {"request timeout", "timeout"},            {"connection reset", "network"}, {"DNS", "network"},
        {"Arquivo sumiu", "file"},                 {"not found", "file"},          {"??", "unknown"},
    };
    for (auto [e, want] : cases) EXPECT_EQ(upload_error_type(e), want) << e;
}

// One worker fed by a scripted queue stand-in, uploading through a stand-in transport.
struct WorkerRun {
    std::vector<std::string> logged_events;
    std::vector<std::string> notifications;
    std::vector<std::string> cleanups;
};

TEST_F(EngineTest, WorkerOutcomesRecordRowsLogsAndMetrics) {
    struct Case {
        std::string name;
        std::string path;
        std::expected<std::int64_t, std::string> transfer;
        std::string status, error, events;
        std::string metric;  // status of the metric row, or "" for none
    };
    const std::string gone = (orvane::testing::sandbox() / "gone.jpg").string();
    auto photo = [](const char* name) { return orvane::testing::write_file(name, std::string(2048, 'x')).string(); };
    const Case cases[] = {
        {"success", photo("a.jpg"), 0, "done", "NULL", "upload.started,upload.completed", "success"},
        {"transfer fails", photo("b.jpg"), std::unexpected(std::string("HTTP 500: boom")), "failed", "HTTP 500: boom",
         "upload.started,upload.failed", "failed"},
        {"target gone", photo("c.jpg"), std::unexpected(std::string("TargetNotFound: álbum removido")), "failed",
         "Album/Evento não encontrado na API: Férias", "upload.started", ""},
        {"file gone", gone, 0, "failed", "Arquivo não encontrado (foi deletado durante processamento)", "upload.failed",
         ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "w" + std::to_string(n++);
        const auto file_id = add_upload(id, c.path);
        WorkerRun run;
        auto& s = upload_services();
        s.get_auth_token = [] { return std::expected<std::string, std::string>("tok"); };
        s.get_target_name = [](const std::string&) { return std::optional<std::string>("Férias"); };
        s.upload_file = [&](transport::UploadRequest r) -> rt::Task<std::expected<std::int64_t, std::string>> {
            EXPECT_EQ(r.media_type, "photo");
            co_return c.transfer;
        };
        s.persist_upload_log = [&](const std::string& ev, const UploadLogDetails&, const std::string&) {
            run.logged_events.push_back(ev);
            return std::expected<void, std::string>();
        };
        s.enqueue_notification = [&](const std::string& kind, auto&&...) { run.notifications.push_back(kind); };
        s.notify_upload_error = [&](auto&&...) { run.notifications.push_back("error"); };
        s.cleanup_target_not_found = [&](std::string target, std::string name) -> rt::Task<void> {
            run.cleanups.push_back(target + "=" + name);
            co_return;
        };

        auto [wtx, wrx] = WorkerMailbox::make();
        auto [qtx, qrx] = QueueMailbox::make();
        auto [mtx, mrx] = MetricsMailbox::make();
        auto sessions = std::make_shared<UploadSessionBoard>();
        sessions->set("s1");
        WorkerActor worker(1, std::move(wrx), qtx, mtx, sessions);
        ASSERT_TRUE(db::exec(conn(), "INSERT OR IGNORE INTO upload_sessions (id, started_at) VALUES ('s1', '2026-01-01 00:00:00')"));
        auto u = claimed(id, c.path);
        u.file_id = file_id;
        orvane::testing::LogCapture logs;
        auto result = rt::block_on(runtime_.executor(), worker.process_upload(u));
        if (!result) std::cerr << c.name << ": " << result.error() << "\n";
        EXPECT_EQ(text("SELECT status FROM uploads WHERE id = '" + id + "'"), c.status);
        EXPECT_EQ(text("SELECT COALESCE(error, 'NULL') FROM uploads WHERE id = '" + id + "'"), c.error);
        std::string events;
        for (auto& e : run.logged_events) events += (events.empty() ? "" : ",") + e;
        EXPECT_EQ(events, c.events);
        if (c.path == gone) {
            EXPECT_EQ(logs.with_message("[Worker] Arquivo não encontrado (foi deletado durante processamento)").size(), 1u);
        }
        EXPECT_EQ(text("SELECT COALESCE(group_concat(session_id || '/' || status), '') FROM upload_metrics WHERE "
                       "upload_id = '" + id + "'"),
                  c.metric.empty() ? "" : "s1/" + c.metric);
    }
}

// The file is stored and registered (or refused) when its row write meets a full disk: the
// outcome is kept and written again until it lands, and the file is sent once.
TEST_F(EngineTest, OutcomeRowsThatMeetAFullDiskAreWrittenAgainUntilTheyLand) {
    struct Case {
        std::string name;
        std::expected<std::int64_t, std::string> transfer;
        std::string row;
    };
    const Case cases[] = {
        {"done", 77, "done|NULL|77"},
        {"failed", std::unexpected(std::string("HTTP 500: boom")), "failed|HTTP 500: boom|NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "full-" + c.name;
        const auto path = orvane::testing::write_file(id + ".jpg", std::string(2048, 'f')).string();
        add_upload(id, path);
        ASSERT_TRUE(db::exec(conn(), "CREATE TRIGGER full BEFORE UPDATE OF status ON uploads WHEN NEW.status IN "
                                     "('done', 'failed') BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
        int sent = 0;
        auto& s = upload_services();
        s.get_auth_token = [] { return std::expected<std::string, std::string>("tok"); };
        s.persist_upload_log = [](auto&&...) { return std::expected<void, std::string>(); };
        s.upload_file = [&](transport::UploadRequest) -> rt::Task<std::expected<std::int64_t, std::string>> {
            ++sent;
            co_return c.transfer;
        };
        auto [wtx, wrx] = WorkerMailbox::make();
        auto [qtx, qrx] = QueueMailbox::make();
        auto [mtx, mrx] = MetricsMailbox::make();
        WorkerActor worker(1, std::move(wrx), qtx, mtx);
        const auto u = claimed(id, path);
        // The pauses between writes pass at once; space returns once the outcome has met the full
        // disk again after three of them (250 + 500 + 1000 ms in slices), however late that is.
        rt::ManualClock clock;
        rt::ScopedClock scoped(clock);
        std::thread space_returns([&clock] {
            const auto slice = db::RewritePolicy{}.poll;
            EXPECT_TRUE(orvane::testing::eventually([&] {
                const auto sleeps = clock.sleeps();
                return std::count(sleeps.begin(), sleeps.end(), slice) > (250 + 500 + 1000) / slice.count();
            }));
            ASSERT_TRUE(db::exec(conn(), "DROP TRIGGER full"));
        });
        (void)rt::block_on(runtime_.executor(), worker.process_upload(u));
        space_returns.join();
        EXPECT_EQ(text("SELECT status || '|' || COALESCE(error, 'NULL') || '|' || COALESCE(remote_id, 'NULL') FROM "
                       "uploads WHERE id = '" + id + "'"),
                  c.row);
        EXPECT_EQ(sent, 1);
        EXPECT_FALSE(disk_full_flag().load());
    }
    disk_full_flag().store(false);
}

TEST_F(EngineTest, WorkerLoopHonoursSessionStopAndGate) {
    auto photo = orvane::testing::write_file("fotos/b.jpg", std::string(4096, 'y'));
    const auto loop_file = add_upload("u-loop", photo.string());
    ASSERT_TRUE(db::exec(conn(), "INSERT INTO upload_sessions (id, started_at) VALUES ('s9', '2026-01-01 00:00:00')"));
    auto& s = upload_services();
    s.get_auth_token = [] { return std::expected<std::string, std::string>("tok"); };
    s.upload_file = [](transport::UploadRequest) -> rt::Task<std::expected<std::int64_t, std::string>> { co_return 42; };
    s.persist_upload_log = [](auto&&...) { return std::expected<void, std::string>(); };

    auto [wtx, wrx] = WorkerMailbox::make();
    auto [qtx, qrx] = QueueMailbox::make();
    auto [mtx, mrx] = MetricsMailbox::make();
    auto sessions = std::make_shared<UploadSessionBoard>();
    sessions->set("s9");
    auto worker = std::make_shared<WorkerActor>(7, std::move(wrx), qtx, mtx, sessions);
    std::promise<void> ended;
    asio::co_spawn(runtime_.executor(), [worker]() { return worker->run(); }, [&](std::exception_ptr) { ended.set_value(); });
    wtx.send(WorkerStart{});

    // Act as the queue actor: hand out one upload, then nothing; stop the worker on its next ask.
    auto served = rt::block_on(runtime_.executor(), [&]() -> rt::Task<int> {
        int asks = 0;
        while (auto m = co_await qrx.receive()) {
            ++asks;
            if (asks == 1) {
                auto u = claimed("u-loop", photo.string());
                u.file_id = loop_file;
                m->reply.send(std::move(u));
            } else {
                wtx.send(WorkerStop{});
                m->reply.send(std::nullopt);
                co_return asks;
            }
        }
        co_return asks;
    }());
    EXPECT_EQ(served, 2);
    ASSERT_EQ(ended.get_future().wait_for(orvane::testing::kHangLimit), std::future_status::ready);
    EXPECT_EQ(text("SELECT status || '/' || remote_id FROM uploads WHERE id = 'u-loop'"), "done/42");
    EXPECT_EQ(text("SELECT session_id || '/' || status || '/' || worker_id || '/' || bytes_uploaded FROM upload_metrics"),
              "s9/success/7/2048");  // the reserved row's size
    auto recorded = mrx.try_receive();
    ASSERT_TRUE(recorded);
    EXPECT_EQ(std::get<UploadRecorded>(*recorded).bytes, 2048u);
}

TEST_F(EngineTest, LiveTransferKeepsItsRowAlive) {
    rt::ManualClock clock;  // the minute between signs of life passes at once
    rt::ScopedClock scoped(clock);
    auto photo = orvane::testing::write_file("fotos/long.jpg", std::string(2048, 'z'));
    const auto file_id = add_upload("u-long", photo.string());
    ASSERT_TRUE(db::exec(conn(), "UPDATE uploads SET updated_at = '2000-01-01 00:00:00' WHERE id = 'u-long'"));
    auto& s = upload_services();
    s.get_auth_token = [] { return std::expected<std::string, std::string>("tok"); };
    s.persist_upload_log = [](auto&&...) { return std::expected<void, std::string>(); };
    // A transfer that lasts until the row has been refreshed (or gives up after a while).
    s.upload_file = [](transport::UploadRequest) -> rt::Task<std::expected<std::int64_t, std::string>> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
        for (int i = 0; i < 200 && text("SELECT updated_at > '2000-01-01 00:00:00' FROM uploads WHERE id = 'u-long'") != "1"; ++i) {
            t.expires_after(10ms);
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        co_return 5;
    };
    auto [wtx, wrx] = WorkerMailbox::make();
    auto [qtx, qrx] = QueueMailbox::make();
    auto [mtx, mrx] = MetricsMailbox::make();
    WorkerActor worker(1, std::move(wrx), qtx, mtx);
    auto u = claimed("u-long", photo.string());
    u.file_id = file_id;
    // Recovery would take the row back if it still looked stalled.
    auto result = rt::block_on(runtime_.executor(), worker.process_upload(u));
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(text("SELECT status FROM uploads WHERE id = 'u-long'"), "done");
    bool refreshed = false;
    for (auto d : clock.sleeps()) refreshed |= d == 60s;
    EXPECT_TRUE(refreshed);
}

// On the real clock: a transfer's keep-alive sleeps a minute between signs of life, and must not
// outlive its transfer (thousands finishing within a minute would each leave one asleep).
TEST_F(EngineTest, FinishedUploadLeavesNoKeepAliveBehind) {
    struct Case {
        const char* id;
        std::expected<std::int64_t, std::string> sent;
        const char* status;
    };
    const Case cases[] = {{"u-sent", 41, "done"}, {"u-refused", std::unexpected("HTTP 500"), "failed"}};
    auto& s = upload_services();
    s.get_auth_token = [] { return std::expected<std::string, std::string>("tok"); };
    s.persist_upload_log = [](auto&&...) { return std::expected<void, std::string>(); };
    for (const auto& c : cases) {
        auto photo = orvane::testing::write_file(std::string("fotos/") + c.id + ".jpg", std::string(2048, 'k'));
        auto u = claimed(c.id, photo.string());
        u.file_id = add_upload(c.id, photo.string());
        std::size_t during = 0;
        s.upload_file = [&](transport::UploadRequest) -> rt::Task<std::expected<std::int64_t, std::string>> {
            during = upload_keep_alives_running();
            co_return c.sent;
        };
        auto [wtx, wrx] = WorkerMailbox::make();
        auto [qtx, qrx] = QueueMailbox::make();
        auto [mtx, mrx] = MetricsMailbox::make();
        WorkerActor worker(1, std::move(wrx), qtx, mtx);
        (void)rt::block_on(runtime_.executor(), worker.process_upload(u));
        EXPECT_EQ(text(std::string("SELECT status FROM uploads WHERE id = '") + c.id + "'"), c.status) << c.id;
        EXPECT_EQ(during, 1u) << c.id;
        EXPECT_EQ(upload_keep_alives_running(), 0u) << c.id;
    }
}

// Opens user u2's database in place of the open one, with a row of the same id as `upload_id`.
void switch_to_second_user(const std::string& upload_id) {
    orvane::testing::open_user_database("u2");
    auto c = db::get_db_pool().value().get().value();
    ASSERT_TRUE(db::exec(c, "INSERT OR IGNORE INTO targets (id, type, name) VALUES ('t1', 'album', 'Outro')"));
    ASSERT_TRUE(db::exec(c, "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) VALUES ('" +
                                upload_id + "', 't1', 'troca.jpg', '/outro/troca.jpg', 9, 'uploading')"));
    ASSERT_TRUE(db::exec(c, "INSERT OR IGNORE INTO upload_sessions (id, started_at) VALUES ('s1', '2026-01-01 00:00:00')"));
    db::set_db_ready(true);
}

// While the file is on its way, the user signs out and another signs in, whose database holds a
// row of the same id: the stored and registered file is done in its own user's database, and
// nothing of it reaches the other.
TEST_F(EngineTest, TransferInFlightWhenTheDatabaseIsReplacedCompletesInItsOwnDatabase) {
    auto photo = orvane::testing::write_file("fotos/troca.jpg", std::string(2048, 'q'));
    const auto file_id = add_upload("u-swap", photo.string());
    const db::DbPool own = db::get_db_pool().value();
    auto u = claimed("u-swap", photo.string());
    u.file_id = file_id;
    std::vector<std::string> notices;
    auto& s = upload_services();
    s.get_auth_token = [] { return std::expected<std::string, std::string>("tok"); };
    s.persist_upload_log = [](auto&&...) { return std::expected<void, std::string>(); };
    s.enqueue_notification = [&](const std::string& kind, auto&&...) { notices.push_back(kind); };
    s.upload_file = [&](transport::UploadRequest) -> rt::Task<std::expected<std::int64_t, std::string>> {
        switch_to_second_user("u-swap");
        co_return 77;
    };
    auto sessions = std::make_shared<UploadSessionBoard>();
    sessions->set("s1", u.db_generation);  // the first user's session
    auto [wtx, wrx] = WorkerMailbox::make();
    auto [qtx, qrx] = QueueMailbox::make();
    auto [mtx, mrx] = MetricsMailbox::make();
    ASSERT_TRUE(db::exec(own.get().value(), "INSERT INTO upload_sessions (id, started_at) VALUES ('s1', '2026-01-01 00:00:00')"));
    WorkerActor worker(1, std::move(wrx), qtx, mtx, sessions);
    auto result = rt::block_on(runtime_.executor(), worker.process_upload(u));
    EXPECT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(text_in(own, "SELECT status || '|' || remote_id FROM uploads WHERE id = 'u-swap'"), "done|77");
    EXPECT_EQ(text_in(own, "SELECT COUNT(*) FROM upload_metrics WHERE session_id = 's1'"), "1");
    // The second user's database, open now, is as it was.
    EXPECT_EQ(text("SELECT status || '|' || COALESCE(remote_id, 'NULL') FROM uploads WHERE id = 'u-swap'"),
              "uploading|NULL");
    EXPECT_EQ(text("SELECT COUNT(*) FROM upload_metrics"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM target_midias"), "0");
    EXPECT_EQ(notices, std::vector<std::string>{"uploading"});  // told before the switch only
    EXPECT_TRUE(mrx.try_receive() == std::nullopt) << "the transfer's figures are not the new user's";
}

// An upload its user's sign-in ended: its row is "pending" again in its own user's database, the
// attempt not counted, with no failure written or told anywhere. A reservation of a database that
// is no longer open is not sent at all, and goes back the same way.
TEST_F(EngineTest, UploadsEndedByASignInChangeGoBackToTheirOwnUsersQueue) {
    struct Case {
        std::string name;
        bool switch_during;  // another user's database opened while the file is sent
        bool switch_before;  // ... before the worker received the reservation
    };
    const Case cases[] = {
        {"sign-out while the file is sent", false, false},
        {"another user signed in while the file is sent", true, false},
        {"reservation of a database no longer open", false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "u-back-" + std::to_string(++n);
        auto photo = orvane::testing::write_file("fotos/" + id + ".jpg", std::string(2048, 'v'));
        const auto file_id = add_upload(id, photo.string(), "pending");
        const db::DbPool own = db::get_db_pool().value();
        auto claimed_rows = db::claim_pending_uploads_batch(1);
        ASSERT_TRUE(claimed_rows && claimed_rows->size() == 1u);
        db::ClaimedUpload u = claimed_rows->front();
        ASSERT_EQ(u.id, id);
        u.file_id = file_id;
        ASSERT_EQ(text_in(own, "SELECT status || '|' || retries FROM uploads WHERE id = '" + id + "'"), "uploading|1");
        std::vector<std::string> events, notices;
        bool sent = false;
        auto& s = upload_services();
        s.get_auth_token = [] { return std::expected<std::string, std::string>("tok"); };
        s.persist_upload_log = [&](const std::string& ev, const UploadLogDetails&, const std::string&) {
            events.push_back(ev);
            return std::expected<void, std::string>();
        };
        s.enqueue_notification = [&](const std::string& kind, auto&&...) { notices.push_back(kind); };
        s.notify_upload_error = [&](auto&&...) { notices.push_back("error"); };
        s.upload_file = [&](transport::UploadRequest) -> rt::Task<std::expected<std::int64_t, std::string>> {
            sent = true;
            if (c.switch_during) switch_to_second_user(id);
            co_return std::unexpected(std::string(http::kSessionChanged));
        };
        if (c.switch_before) switch_to_second_user(id);
        auto [wtx, wrx] = WorkerMailbox::make();
        auto [qtx, qrx] = QueueMailbox::make();
        auto [mtx, mrx] = MetricsMailbox::make();
        WorkerActor worker(1, std::move(wrx), qtx, mtx);
        auto result = rt::block_on(runtime_.executor(), worker.process_upload(u));
        EXPECT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(sent, !c.switch_before);
        EXPECT_EQ(text_in(own, "SELECT status || '|' || retries || '|' || COALESCE(error, 'NULL') || '|' || "
                               "COALESCE(upload_started_at, 'NULL') FROM uploads WHERE id = '" + id + "'"),
                  "pending|0|NULL|NULL");
        EXPECT_EQ(text_in(own, "SELECT COUNT(*) FROM upload_metrics"), "0");
        for (const auto& e : events) EXPECT_NE(e, "upload.failed");
        for (const auto& k : notices) EXPECT_NE(k, "error");
        ASSERT_TRUE(db::exec(own.get().value(), "UPDATE uploads SET status = 'done' WHERE id = '" + id + "'"));
        if (c.switch_during || c.switch_before) {
            EXPECT_EQ(text("SELECT status FROM uploads WHERE id = '" + id + "'"), "uploading") << "the other user's row";
            // Back to the first user for the next case.
            orvane::testing::open_user_database("u1");
            db::set_db_ready(true);
        }
    }
}

// The user signs out and in again while a video goes up in parts. The new sign-in's recovery
// puts the row back to "pending"; a moment later a part of the ended transfer finishes and
// reports its progress through the reporter the transport makes from the upload's request. The
// report leaves the row waiting, and the next claim takes it at once under a reservation of its
// own (not the stalled-upload recovery minutes later).
TEST_F(EngineTest, ReportOfATransferEndedBySigningOutAndInAgainLeavesTheRowToTheNextClaim) {
    auto video = orvane::testing::write_file("videos/festa.mp4", std::string(2048, 'p'));
    const auto file_id = add_upload("u-again", video.string(), "pending");
    auto claimed_rows = db::claim_pending_uploads_batch(1);
    ASSERT_TRUE(claimed_rows && claimed_rows->size() == 1u);
    db::ClaimedUpload u = claimed_rows->front();
    u.file_id = file_id;
    // Claimed a while before the sign-out, as a transfer in its second part was.
    u.upload_started_at = "2026-01-01 09:00:00";
    ASSERT_TRUE(db::exec(conn(), "UPDATE uploads SET upload_started_at = '2026-01-01 09:00:00' WHERE id = 'u-again'"));
    auto& s = upload_services();
    s.get_auth_token = [] { return std::expected<std::string, std::string>("tok"); };
    s.persist_upload_log = [](auto&&...) { return std::expected<void, std::string>(); };
    std::optional<std::string> reservation_sent;
    s.upload_file = [&](transport::UploadRequest r) -> rt::Task<std::expected<std::int64_t, std::string>> {
        reservation_sent = r.upload_started_at;
        orvane::testing::open_user_database("u1");  // the same user's database, opened by the new sign-in
        EXPECT_TRUE(db::force_recover_all_uploading());
        transport::UploadProgressReporter reporter(r.upload_id,
                                                   transport::progress_sink_for(r.database, r.upload_started_at));
        transport::report_upload_progress(reporter, 18);
        co_return std::unexpected(std::string(http::kSessionChanged));
    };
    auto [wtx, wrx] = WorkerMailbox::make();
    auto [qtx, qrx] = QueueMailbox::make();
    auto [mtx, mrx] = MetricsMailbox::make();
    WorkerActor worker(1, std::move(wrx), qtx, mtx);
    auto result = rt::block_on(runtime_.executor(), worker.process_upload(u));
    EXPECT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(reservation_sent, u.upload_started_at);
    // A write queued after the report commits in the same batch or a later one.
    db::BatchedWrite after;
    after.in_batch = [](sqlite3*) { return std::expected<void, std::string>(); };
    after.alone = [] {};
    rt::block_on(runtime_.executor(), db::write_in_batch(*u.pool, std::move(after)));
    EXPECT_EQ(text("SELECT status || '|' || progress || '|' || COALESCE(upload_started_at, 'NULL') FROM uploads "
                   "WHERE id = 'u-again'"),
              "pending|0|NULL");
    auto next = db::claim_pending_uploads_batch(10);
    ASSERT_TRUE(next) << next.error();
    ASSERT_EQ(next->size(), 1u);
    EXPECT_EQ(next->front().id, "u-again");
    EXPECT_NE(next->front().upload_started_at, u.upload_started_at);
}

TEST_F(EngineTest, UploadLogEntryNamesTheFolderOfItsRemoteId) {
    // Local row ids 1 and 2; the uploads carry remote folder ids, as the transport uses them.
    ASSERT_TRUE(db::exec(conn(), "INSERT INTO targets (id, type, name) VALUES ('t2', 'album', 'Outro')"));
    ASSERT_TRUE(db::exec(conn(), "INSERT INTO target_folders (id, target_id, local_path, nome, remote_id_foto, "
                                 "remote_id_video) VALUES (1, 't1', 'Viagem', 'Viagem', 900, 901), "
                                 "(2, 't2', 'Casa', 'Casa', 1, 2)"));
    struct Case {
        std::string name;
        std::optional<std::int64_t> folder_id;
        std::optional<std::string> folder_name;
    };
    const Case cases[] = {
        {"photo folder", 900, "Viagem"},
        {"video folder", 901, "Viagem"},
        {"local id of another target's folder", 1, std::nullopt},
        {"no folder", std::nullopt, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "f" + std::to_string(n++);
        auto photo = orvane::testing::write_file("fotos/" + id + ".jpg", std::string(2048, 'f'));
        const auto file_id = add_upload(id, photo.string());
        std::vector<std::optional<std::string>> names;
        auto& s = upload_services();
        s.get_auth_token = [] { return std::expected<std::string, std::string>("tok"); };
        s.persist_upload_log = [&](const std::string&, const UploadLogDetails& d, const std::string&) {
            names.push_back(d.folder_name);
            return std::expected<void, std::string>();
        };
        s.upload_file = [](transport::UploadRequest) -> rt::Task<std::expected<std::int64_t, std::string>> {
            co_return 3;
        };
        auto [wtx, wrx] = WorkerMailbox::make();
        auto [qtx, qrx] = QueueMailbox::make();
        auto [mtx, mrx] = MetricsMailbox::make();
        WorkerActor worker(1, std::move(wrx), qtx, mtx);
        auto u = claimed(id, photo.string());
        u.file_id = file_id;
        u.folder_id = c.folder_id;
        auto result = rt::block_on(runtime_.executor(), worker.process_upload(u));
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(names, (std::vector<std::optional<std::string>>{c.folder_name, c.folder_name}));
    }
}

TEST_F(EngineTest, WorkerStopBeforeStartAndPausedGate) {
    orvane::testing::LogCapture logs;
    {
        auto [wtx, wrx] = WorkerMailbox::make();
        auto [qtx, qrx] = QueueMailbox::make();
        auto [mtx, mrx] = MetricsMailbox::make();
        WorkerActor worker(3, std::move(wrx), qtx, mtx);
        wtx.send(WorkerStop{});
        rt::block_on(runtime_.executor(), worker.run());
        EXPECT_EQ(logs.with_message("[Worker] Recebeu parada (não está rodando)").size(), 1u);
    }
    {
        rt::ManualClock clock;
        rt::ScopedClock scoped(clock);
        uploads_paused_flag() = true;
        auto [wtx, wrx] = WorkerMailbox::make();
        auto [qtx, qrx] = QueueMailbox::make();
        auto [mtx, mrx] = MetricsMailbox::make();
        auto worker = std::make_shared<WorkerActor>(4, std::move(wrx), qtx, mtx);
        wtx.send(WorkerStart{});
        std::promise<void> ended;
        // Paused: the worker sleeps 800 ms at a time and never asks the queue; a Stop ends it.
        int pauses = 0;
        upload_services().active_scans = [&] {
            if (++pauses == 3) wtx.send(WorkerStop{});
            return std::uint64_t{0};
        };
        asio::co_spawn(runtime_.executor(), [worker]() { return worker->run(); }, [&](std::exception_ptr) { ended.set_value(); });
        ASSERT_EQ(ended.get_future().wait_for(orvane::testing::kHangLimit), std::future_status::ready);
        uploads_paused_flag() = false;
        EXPECT_FALSE(qrx.try_receive().has_value());
        for (auto d : clock.sleeps()) EXPECT_EQ(d, kWorkerIdlePause);
        EXPECT_EQ(logs.with_message("[Worker] Parando processamento").size(), 1u);
    }
}

}  // namespace
}  // namespace orvane::actors
