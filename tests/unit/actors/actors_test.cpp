/*
 * Tests the upload queue, the metrics actor, the actor registry and the stalled-upload recovery.
 * The queue tests run the real actor on a worker runtime over a SQLite file in the sandbox: a
 * request goes in through the mailbox, and the test blocks on its one-shot reply before it looks
 * at the rows, the buffer or the log. Time moves by a manual clock where backoff or waiting
 * matters. The clock and the log capture are declared before the harness, so they are destroyed
 * after it. Database, pause switch and registry are shared by the whole process, so tests put them
 * back.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "actors/registry.hpp"
#include "actors/upload/metrics_actor.hpp"
#include "actors/upload/queue_actor.hpp"
#include "database/connection.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "modules/upload/recovery.hpp"
#include "shared/app_flags.hpp"
#include "shared/async/clock.hpp"
#include "support/log_capture.hpp"

namespace orvane::actors {
namespace {

using namespace std::chrono_literals;

// A real user database in the sandbox, open and ready.
class UserDb : public ::testing::Test {
protected:
    // The pool is process-wide, so one left by an earlier test is dropped first. Target t1 must
    // exist because the rows of add_pending() refer to it. The ready flag comes last, once schema
    // and target stand.
    void SetUp() override {
        db::clear_db_pool();
        auto path = db::get_user_db_path("u1");
        ASSERT_TRUE(path) << path.error();
        auto pool = db::init_db_pool(*path);
        ASSERT_TRUE(pool) << pool.error();
        auto conn = pool->get();
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(db::create_schema(*conn));
        ASSERT_TRUE(db::exec(*conn, "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'A')"));
        db::set_db_ready(true);
    }
    // Runs after the test body's locals are gone, so a harness has already waited for its actor
    // when the pool is closed.
    void TearDown() override {
        uploads_paused_flag().store(false);
        db::set_db_ready(false);
        db::clear_db_pool();
    }

    // Ids go on across calls: after add_pending(3), add_pending(2) makes u4 and u5. updated_at
    // takes its seconds from the id, so u1 is older than u2; at id 60 the seconds wrap to 00, so
    // tests that check the exact order stay below that.
    void add_pending(int n, const std::string& status = "pending") {
        auto pool = db::get_db_pool().value();
        auto conn = pool.get().value();
        for (int i = 0; i < n; ++i) {
            auto st = db::Statement::prepare(conn, "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, "
                                                   "status, updated_at) VALUES (?1, 't1', ?2, ?3, 10, ?4, ?5)")
                          .value();
            const int id = next_id_++;
            st.bind(1, "u" + std::to_string(id))
                .bind(2, "f" + std::to_string(id) + ".jpg")
                .bind(3, "/x/f" + std::to_string(id) + ".jpg")
                .bind(4, status)
                .bind(5, "2026-01-01 00:00:" + fmt_two(id % 60));
            ASSERT_TRUE(st.run());
        }
    }
    // The fixed width makes the times sort as text in the order of time: 7 gives "07", which
    // stands before "10".
    static std::string fmt_two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }
    std::int64_t count(const std::string& status) {
        auto conn = db::get_db_pool().value().get().value();
        auto st = db::Statement::prepare(conn, "SELECT COUNT(*) FROM uploads WHERE status = ?1").value();
        // COUNT(*) yields one row even when nothing matches, so the result of the step needs no
        // check.
        st.bind(1, status);
        (void)st.step();
        return st.column_int(0);
    }
    std::string updated_at(const std::string& id) {
        auto conn = db::get_db_pool().value().get().value();
        auto st = db::Statement::prepare(conn, "SELECT updated_at FROM uploads WHERE id = ?1").value();
        st.bind(1, id);
        (void)st.step();
        return st.column_text(0);
    }

    int next_id_ = 1;
    // Being a member, it outlives the harness of a test body, whose actor runs on it.
    rt::Runtime runtime_{2, 2};
};

// Drives a queue actor through its mailbox, as the workers do.
struct QueueHarness {
    rt::Runtime& runtime;
    // The one sender that lasts beyond the constructor; as long as it lives, the actor waits for
    // more messages.
    QueueMailbox::Sender tx;
    std::shared_ptr<QueueActor> actor;

    // Set by the completion handler of run(), whether that returned or threw, so the destructor's
    // wait ends in both cases.
    std::promise<void> ended;

    // `claim` is the function that reserves rows. By default it is the real one; tests pass a
    // counting or failing one instead. The last argument given to the actor is a coroutine that
    // finishes at once, so it holds nothing up.
    QueueHarness(rt::Runtime& rt, QueueActor::ClaimFn claim = db::claim_pending_uploads_batch) : runtime(rt) {
        auto [s, r] = QueueMailbox::make();
        tx = s;
        actor = std::make_shared<QueueActor>(std::move(r), std::move(claim), []() -> rt::Task<void> { co_return; });
        // The lambda's own pointer keeps the actor alive while run() is suspended. The handler
        // holds a bare `this`, one more reason why the destructor has to wait.
        boost::asio::co_spawn(runtime.executor(), [a = actor]() { return a->run(); },
                              [this](std::exception_ptr) { ended.set_value(); });
    }
    // The last sender gone, the actor finishes what it has and ends; wait for that, so it never
    // outlives the test's clock and log capture.
    ~QueueHarness() {
        // Must come before the wait: with a sender still alive the actor would go on listening and
        // the wait would never end.
        tx = QueueMailbox::Sender();
        ended.get_future().wait();
    }
    // Two kinds of empty meet here. An empty outer optional means the reply was dropped and fails
    // the test; an empty inner one is the actor's regular answer that it has no upload to give.
    // The caller gets an empty result for both.
    std::optional<db::ClaimedUpload> request(std::uint64_t worker = 1) {
        auto [reply_tx, reply_rx] = rt::OneShot<std::optional<db::ClaimedUpload>>::make();
        EXPECT_TRUE(tx.send(RequestUpload{worker, std::move(reply_tx)}));
        auto answer = rt::block_on(runtime.executor(), reply_rx.wait());
        EXPECT_TRUE(answer.has_value()) << "reply dropped";
        return answer.value_or(std::nullopt);
    }
};

TEST_F(UserDb, QueueHandsOutOldestAndBacksOffWhenEmpty) {
    rt::ManualClock clock;
    rt::ScopedClock scoped(clock);
    orvane::testing::LogCapture logs;
    add_pending(3);
    QueueHarness q(runtime_);
    auto first = q.request();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, "u1");
    EXPECT_EQ(first->retries, 0);
    EXPECT_EQ(count("uploading"), 3);  // all three were reserved by one claim
    auto second = q.request();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, "u2");
    // The refill after the first hand-out found nothing: a 10 s window is open.
    EXPECT_EQ(q.actor->backoff_secs(), 10u);
    EXPECT_FALSE(logs.with_message("[Queue] Fila vazia - próximo refill em 10s").empty());

    // Inside the window new rows are not seen...
    add_pending(2);
    // u3 was reserved by the first claim, so the window does not hold it back; it holds back just
    // the search for new rows.
    EXPECT_EQ(q.request()->id, "u3");
    EXPECT_FALSE(q.request().has_value());
    EXPECT_EQ(count("pending"), 2);
    EXPECT_FALSE(logs.with_message("[Queue] Dentro do backoff - pulando refill").empty());
    // ...after it they are, and the window closes.
    clock.advance(11s);
    // 11 s is past the 10 s window, so this request searches again and finds u4 and u5.
    auto later = q.request();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->id, "u4");
}

TEST_F(UserDb, QueueBackoffDoublesToThirtyAndNotInitializedKeepsItInRange) {
    rt::ManualClock clock;
    rt::ScopedClock scoped(clock);
    // Captured from the start: the refill after a reply may already meet the closed database.
    orvane::testing::LogCapture logs;
    QueueHarness q(runtime_);
    // Each step of 31 s outlasts even the longest window of 30 s, so each request meets a closed
    // window and searches the empty table again. Twelve rounds are more than enough to reach the
    // limit.
    for (int i = 0; i < 12; ++i) {
        EXPECT_FALSE(q.request().has_value());
        clock.advance(31s);
    }
    EXPECT_EQ(q.actor->backoff_secs(), 30u);

    db::set_db_ready(false);
    db::clear_db_pool();
    // The last advance has closed the window, so this request does try the database and finds
    // none.
    EXPECT_FALSE(q.request().has_value());
    EXPECT_EQ(q.actor->backoff_secs(), 30u);
    EXPECT_FALSE(logs.with_message("[Queue] Banco não inicializado - aguardando próxima janela").empty());
    // A missing database is a normal state while nobody is signed in, so nothing may be logged as
    // a warning or worse. The comparison relies on the levels being ordered by severity.
    for (const auto& e : logs.events()) EXPECT_LT(e.level, log::Level::Warn) << e.message;
}

TEST_F(UserDb, QueueRefillsBelowThresholdOnly) {
    std::vector<std::uint64_t> asked;
    std::mutex m;
    // Notes the size of each claim, then runs the real one. The mutex is needed because the actor
    // calls this on a runtime thread while the test reads the list. Both are declared before the
    // harness, so the references stay valid until the actor has ended.
    auto counting = [&](std::uint64_t n) {
        {
            std::lock_guard lock(m);
            asked.push_back(n);
        }
        return db::claim_pending_uploads_batch(n);
    };
    add_pending(76);
    QueueHarness q(runtime_, counting);
    // 76 claimed; 51 hand-outs leave 25: no refill yet.
    for (int i = 0; i < 51; ++i) ASSERT_TRUE(q.request());
    {
        // Held for this block alone: if it were still locked at the next request, the claim would
        // wait for the mutex and the test for the reply, for ever.
        std::lock_guard lock(m);
        EXPECT_EQ(asked, (std::vector<std::uint64_t>{100}));
    }
    // Added before the buffer falls below 25, so that the refill has rows to find.
    add_pending(100);
    ASSERT_TRUE(q.request());  // leaves 24 → refill asks for 76
    q.request();               // the probe: the refill above has finished
    std::lock_guard lock(m);
    // Stops the test before the index below could read past the end.
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[1], 76u);
}

TEST_F(UserDb, QueueHandsOutNothingWhilePausedAndResumesWithItsBuffer) {
    rt::ManualClock clock;
    rt::ScopedClock scoped(clock);
    add_pending(3);
    // Paused from the start, as the stored switch is restored before the database is ready: a
    // request already waiting gets nothing and no row is reserved.
    uploads_paused_flag().store(true);
    QueueHarness q(runtime_);
    // Asked twice, because the second answer shows that the actor has also finished whatever
    // followed the first.
    EXPECT_FALSE(q.request().has_value());
    EXPECT_FALSE(q.request().has_value());
    EXPECT_EQ(count("pending"), 3);

    uploads_paused_flag().store(false);
    // value_or turns a missing upload into an empty id, which fails the comparison instead of
    // reading an empty optional.
    EXPECT_EQ(q.request().value_or(db::ClaimedUpload{}).id, "u1");
    EXPECT_EQ(count("uploading"), 3);  // the other two wait in the buffer

    // Paused with reservations in the buffer: none of them goes out.
    uploads_paused_flag().store(true);
    EXPECT_FALSE(q.request().has_value());
    EXPECT_FALSE(q.request().has_value());

    uploads_paused_flag().store(false);
    EXPECT_EQ(q.request().value_or(db::ClaimedUpload{}).id, "u2");
    EXPECT_EQ(q.request().value_or(db::ClaimedUpload{}).id, "u3");
    EXPECT_FALSE(q.request().has_value());
    // Still the three rows of the one claim: neither the pause nor the last, empty answer reserved
    // or released a row.
    EXPECT_EQ(count("uploading"), 3);
}

TEST_F(UserDb, QueueFailuresLogByKindAndKeepTheBuffer) {
    struct Case {
        std::string error;
        log::Level level;
        std::string message;
    };
    const Case cases[] = {
        {"database is locked", log::Level::Warn, "[Queue] Falha transitória ao reabastecer buffer de uploads"},
        {"no such table: uploads", log::Level::Error, "[Queue] Erro ao reabastecer buffer de uploads"},
    };
    for (const auto& c : cases) {
        // A capture for each case, so a message of the first cannot satisfy the check of the
        // second.
        orvane::testing::LogCapture logs;
        // The claim fails before it reaches the database, with the text of the case as its error.
        // The text alone decides between the two outcomes: a locked database passes by itself and
        // is a warning, a missing table is an error.
        QueueHarness q(runtime_, [&](std::uint64_t) {
            return std::expected<std::vector<db::ClaimedUpload>, std::string>(std::unexpect, c.error);
        });
        EXPECT_FALSE(q.request().has_value());
        auto hits = logs.with_message(c.message);
        ASSERT_FALSE(hits.empty()) << c.error;
        EXPECT_EQ(hits[0].level, c.level);
        EXPECT_FALSE(q.actor->in_backoff_window());  // no window: the next request tries again
    }
}

// Requests until the actor answers nothing; how often each upload id was handed out.
std::map<std::string, int> drain(QueueHarness& q) {
    std::map<std::string, int> handed;
    for (int i = 0; i < 500; ++i) {
        auto u = q.request();
        if (!u) break;
        ++handed[u->id];
    }
    return handed;
}

TEST_F(UserDb, QueueDropsBufferedReservationsThatWereCancelled) {
    rt::ManualClock clock;
    rt::ScopedClock scoped(clock);
    add_pending(30);
    QueueHarness q(runtime_);
    // 29 left is not below 25, so no refill has run and no backoff window is open. With the clock
    // standing still, an open window would keep u31 out of reach later.
    ASSERT_EQ(q.request()->id, "u1");  // the other 29 wait in the buffer
    auto pool = db::get_db_pool().value();
    auto cancelled = db::cancel_pending_uploads_for_target(pool, "t1", "cancelado pelo usuário");
    ASSERT_TRUE(cancelled) << cancelled.error();
    // Added after the cancelling, which would otherwise have caught it too.
    add_pending(1);  // u31, the one row still waiting

    auto handed = drain(q);
    EXPECT_EQ(handed, (std::map<std::string, int>{{"u31", 1}}));
    EXPECT_EQ(q.actor->buffered(), 0u);
    // u1 to u30: u1 counts as well, although it had already been handed out.
    EXPECT_EQ(count("cancelled"), 30);
}

// Requests that arrive together have their reservations confirmed in one transaction: each
// still gets its own row in order, and rows cancelled since the claim are passed over.
TEST_F(UserDb, QueueRequestsArrivingTogetherGetTheirOwnHeldRowsInOrder) {
    rt::ManualClock clock;
    rt::ScopedClock scoped(clock);
    add_pending(30);
    QueueHarness q(runtime_);
    ASSERT_EQ(q.request()->id, "u1");  // the other 29 wait in the buffer
    auto c = db::get_db_pool().value().get().value();
    ASSERT_TRUE(db::exec(c, "UPDATE uploads SET status = 'cancelled' WHERE id IN ('u3', 'u7')"));

    // The receivers are kept and read after the last send, so the requests can pile up in the
    // mailbox and be answered as a group.
    std::vector<rt::OneShot<std::optional<db::ClaimedUpload>>::Receiver> replies;
    for (int i = 0; i < 10; ++i) {
        auto [reply_tx, reply_rx] = rt::OneShot<std::optional<db::ClaimedUpload>>::make();
        ASSERT_TRUE(q.tx.send(RequestUpload{static_cast<std::uint64_t>(i + 1), std::move(reply_tx)}));
        replies.push_back(std::move(reply_rx));
    }
    std::vector<std::string> handed;
    for (auto& r : replies) {
        auto answer = rt::block_on(q.runtime.executor(), r.wait());
        ASSERT_TRUE(answer.has_value()) << "reply dropped";
        // A placeholder keeps each answer at the place of its request, so a gap shows up in the
        // comparison.
        handed.push_back(*answer ? (*answer)->id : "nothing");
    }
    // Ten requests use up twelve buffered reservations: u2 to u13, less the cancelled u3 and u7.
    EXPECT_EQ(handed, (std::vector<std::string>{"u2", "u4", "u5", "u6", "u8", "u9", "u10", "u11", "u12", "u13"}));
    EXPECT_EQ(count("cancelled"), 2);
}

TEST_F(UserDb, ConfirmingSeveralReservationsAnswersEachInOrder) {
    add_pending(4);
    auto claimed = db::claim_pending_uploads_batch(4);
    ASSERT_TRUE(claimed) << claimed.error();
    ASSERT_EQ(claimed->size(), 4u);
    auto c = db::get_db_pool().value().get().value();
    ASSERT_TRUE(db::exec(c, "UPDATE uploads SET status = 'cancelled' WHERE id = 'u2'"));
    // u3 keeps its status but gets another start stamp, as if it had been released and reserved
    // anew. The status alone would still match, so the stamp has to be compared too.
    ASSERT_TRUE(db::exec(c, "UPDATE uploads SET upload_started_at = 'reservada de novo' WHERE id = 'u3'"));
    // A copy, so that clearing the stamp of the last entry leaves the claimed list as it was.
    auto uploads = *claimed;
    uploads[3].upload_started_at.reset();  // never reserved by a claim
    auto held = db::touch_reserved_uploads(uploads);
    ASSERT_TRUE(held) << held.error();
    // One answer for each entry, at the same index: u1 is held, u2 cancelled, u3 reserved by
    // another claim, u4 without a stamp.
    EXPECT_EQ(*held, (std::vector<bool>{true, false, false, false}));
    // A touch does not end the reservation: u1 is still held for this second touch and for the
    // read below.
    auto one = db::touch_reserved_uploads({claimed->front()});
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(*one, std::vector<bool>{true});
    auto read = db::reservations_still_held(uploads);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (std::vector<bool>{true, false, false, false})) << "the read answers as the touch";
}

// A reservation handed out soon after its claim is only read; one that waited in the buffer
// for a minute or more shows a fresh sign of life, so that the stalled-upload recovery leaves it
// to its worker.
TEST_F(UserDb, QueueRefreshesOnlyTheReservationsThatWaitedLong) {
    rt::ManualClock clock;
    rt::ScopedClock scoped(clock);
    add_pending(3);
    QueueHarness q(runtime_);
    ASSERT_EQ(q.request()->id, "u1");
    auto c = db::get_db_pool().value().get().value();
    // A date no refresh would write, so a later look at the column tells whether the row was
    // touched.
    const std::string old = "2000-01-01 00:00:00";
    ASSERT_TRUE(db::exec(c, "UPDATE uploads SET updated_at = '" + old + "' WHERE id IN ('u2', 'u3')"));

    // No time has passed since the claim, so u2 goes out with its row unchanged.
    ASSERT_EQ(q.request()->id, "u2");
    EXPECT_EQ(updated_at("u2"), old);
    // One second over the minute after which a buffered reservation counts as old.
    clock.advance(std::chrono::seconds(61));
    ASSERT_EQ(q.request()->id, "u3");
    EXPECT_NE(updated_at("u3"), old);
}

TEST_F(UserDb, QueueHandsOutARowReservedAgainAfterRecoveryOnce) {
    rt::ManualClock clock;
    rt::ScopedClock scoped(clock);
    add_pending(30);
    QueueHarness q(runtime_);
    std::map<std::string, int> handed;
    ++handed[q.request()->id];
    // The last buffered row is returned to the queue by the stalled-upload recovery; the next
    // refill reserves it again while its first reservation still waits in the buffer.
    auto c = db::get_db_pool().value().get().value();
    // Backdates one row alone, so the recovery takes u30 and leaves the other 29 reservations as
    // they are.
    ASSERT_TRUE(db::exec(c, "UPDATE uploads SET updated_at = '2000-01-01 00:00:00' WHERE id = 'u30'"));
    auto recovered = db::recover_stalled_uploads();
    ASSERT_TRUE(recovered) << recovered.error();
    ASSERT_EQ(*recovered, 1u);

    for (auto& [id, n] : drain(q)) handed[id] += n;
    // All 30 ids must turn up, and the next check allows each just once. u30 is in the buffer
    // twice by then, so its outdated entry has to be passed over, or its count would be 2.
    EXPECT_EQ(handed.size(), 30u);
    for (const auto& [id, n] : handed) EXPECT_EQ(n, 1) << id;
    EXPECT_EQ(count("uploading"), 30);
}

TEST_F(UserDb, QueueNeverHandsOutReservationsOfAReplacedDatabase) {
    rt::ManualClock clock;
    rt::ScopedClock scoped(clock);
    // One row more than a claim of 100 takes. Two hand-outs leave 98 in the buffer, far above the
    // refill threshold, so the change of database meets a nearly full buffer.
    add_pending(101);
    QueueHarness q(runtime_);
    ASSERT_TRUE(q.request());
    ASSERT_TRUE(q.request());
    ASSERT_EQ(q.actor->buffered(), 98u);

    // Sign-out and another user's sign-in: the same upload ids exist, pending, in the new file.
    db::set_db_ready(false);
    db::clear_db_pool();
    auto pool = db::init_db_pool(db::get_user_db_path("u2").value());
    ASSERT_TRUE(pool) << pool.error();
    auto c = pool->get().value();
    ASSERT_TRUE(db::create_schema(c));
    ASSERT_TRUE(db::exec(c, "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'B')"));
    // Gives u10, u20 and u30, ids that the first database has too. The id alone therefore cannot
    // tell an old reservation from a new row.
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(db::exec(c, "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) "
                                "VALUES ('u" + std::to_string(i * 10) + "', 't1', 'n.jpg', '/y/n.jpg', 1, 'pending')"));
    db::set_db_ready(true);

    // Read after the new pool is open, so it is the number that uploads claimed from the second
    // file carry.
    const auto generation = db::current_db_generation();
    std::vector<std::string> handed;
    // Ten tries for three rows, so a leftover of the first database would have room to show up.
    for (int i = 0; i < 10; ++i) {
        auto u = q.request();
        if (!u) break;
        EXPECT_EQ(u->db_generation, generation) << u->id;
        handed.push_back(u->id);
    }
    // Only the new database's own three rows, each reserved there.
    std::sort(handed.begin(), handed.end());
    // Sorted before the comparison, since the rows were inserted without a time that would fix
    // their order.
    EXPECT_EQ(handed, (std::vector<std::string>{"u10", "u20", "u30"}));
    EXPECT_EQ(count("uploading"), 3);
}

TEST(MetricsActor, SnapshotThroughput) {
    struct Case {
        std::uint64_t files, bytes;
        std::chrono::milliseconds elapsed;
        double mbps;
    };
    // The rate is in units of 1048576 bytes per second: 2 of them in 4 s give 0.5. Below one
    // second it is reported as 0, or 100 of them in 999 ms would give a rate of about 100.
    const Case cases[] = {
        {2, 2 * 1048576, 4000ms, 0.5},
        {1, 100 * 1048576, 999ms, 0.0},  // within the first second
        {1, 0, 10000ms, 0.0},
    };
    for (const auto& c : cases) {
        auto s = MetricsActor::snapshot(c.files, c.bytes, c.elapsed);
        EXPECT_EQ(s.uploaded_files, c.files);
        EXPECT_DOUBLE_EQ(s.throughput_mbps, c.mbps);
    }
}

TEST(MetricsActor, CountsEveryRecordBeforeTheSnapshot) {
    rt::ManualClock clock;
    rt::ScopedClock scoped(clock);
    rt::Runtime runtime(1, 1);
    auto [tx, rx] = MetricsMailbox::make();
    auto actor = std::make_shared<MetricsActor>(std::move(rx));
    rt::spawn(runtime.executor(), [actor]() { return actor->run(); }, "metrics");
    // The records and the snapshot request share one mailbox and are handled in the order sent, so
    // the reply covers all three without any wait in between.
    tx.send(UploadRecorded{1048576, 10});
    tx.send(UploadRecorded{0, 1});
    tx.send(UploadRecorded{1048576, 10});
    clock.advance(4s);
    auto [reply_tx, reply_rx] = rt::OneShot<MetricsSnapshot>::make();
    tx.send(GetSnapshot{std::move(reply_tx)});
    auto s = rt::block_on(runtime.executor(), reply_rx.wait());
    ASSERT_TRUE(s);
    // The record of 0 bytes counts as a file but adds nothing to the rate: 3 files, 2 * 1048576
    // bytes, 4 s, so 0.5.
    EXPECT_EQ(*s, (MetricsSnapshot{3, 2 * 1048576, 0.5}));
}

TEST(Registry, AccessorsBeforeStartAndWithEmptySlots) {
    rt::Runtime runtime(1, 1);
    // No registry at all, as before the start; further down there is one whose senders are unset,
    // which has its own error texts.
    actors::testing::replace_registry(std::nullopt);
    EXPECT_EQ(stop_watching("t1").error(), kRegistryNotInitialized);
    EXPECT_EQ(send_checksum_message({}).error(), kRegistryNotInitialized);
    EXPECT_EQ(rt::block_on(runtime.executor(), request_active_monitors()).error(), kRegistryNotInitialized);

    actors::testing::replace_registry(ActorRegistry{});
    EXPECT_EQ(stop_watching("t1").error(), "DiscoveryActor channel não disponível");
    EXPECT_EQ(send_checksum_message({}).error(), "ChecksumActor channel não disponível");
    actors::testing::replace_registry(std::nullopt);
}

TEST(Registry, ClosedMailboxesAnswerChannelClosed) {
    rt::Runtime runtime(1, 1);
    ActorRegistry r;
    {
        // The receivers live just in this block, while copies of the senders go on in the
        // registry. Sending then fails at a closed channel, not at an empty slot.
        auto [discovery_tx, discovery_rx] = rt::Mailbox<DiscoveryMessage>::make();
        auto [checksum_tx, checksum_rx] = rt::Mailbox<ChecksumMessage>::make();
        r.discovery_sender = discovery_tx;
        r.checksum_sender = checksum_tx;
    }  // both receivers dropped: the actors have ended
    actors::testing::replace_registry(std::move(r));
    EXPECT_EQ(stop_watching("t1").error(), "Erro ao enviar StopWatching: channel closed");
    EXPECT_EQ(send_checksum_message({}).error(), "Erro ao enviar ChecksumMessage: channel closed");
    EXPECT_EQ(rt::block_on(runtime.executor(), request_active_monitors()).error(),
              "Erro ao enviar GetActiveMonitors: channel closed");
    actors::testing::replace_registry(std::nullopt);
}

TEST(Registry, RequestActiveMonitorsGetsTheActorsAnswerOrItsSilence) {
    rt::Runtime runtime(2, 1);
    auto [tx, rx] = rt::Mailbox<DiscoveryMessage>::make();
    ActorRegistry r;
    r.discovery_sender = tx;
    actors::testing::replace_registry(std::move(r));
    // A stand-in actor: answers the first request, drops the second unanswered.
    rt::spawn(runtime.executor(), [rx = std::move(rx)]() mutable -> rt::Task<void> {
        // Goes up for GetActiveMonitors messages alone. The second one is destroyed at the end of
        // its loop round with its reply unsent, and the waiting side sees that as a closed
        // channel.
        int n = 0;
        while (auto m = co_await rx.receive())
            if (auto* get = std::get_if<GetActiveMonitors>(&*m); get && n++ == 0)
                get->reply.send(MonitoredRoots{{"t1", "/fotos"}});
    }, "discovery stand-in");
    EXPECT_EQ(rt::block_on(runtime.executor(), request_active_monitors()).value(), (MonitoredRoots{{"t1", "/fotos"}}));
    EXPECT_EQ(rt::block_on(runtime.executor(), request_active_monitors()).error(),
              "Erro ao receber resposta de GetActiveMonitors: channel closed");
    EXPECT_TRUE(stop_watching("not-watched").has_value());
    actors::testing::replace_registry(std::nullopt);
}

TEST(Registry, SecondStartIsRefusedAndLogged) {
    rt::Runtime runtime(1, 1);
    actors::testing::replace_registry(std::nullopt);
    // The manager remembers a start apart from the registry, so both are reset for the first start
    // to count as one.
    actors::testing::reset_actor_manager();
    orvane::testing::LogCapture logs;
    rt::block_on(runtime.executor(), init_actor_registry(nullptr));
    auto first = actor_registry();
    ASSERT_TRUE(first);
    EXPECT_TRUE((*first)->queue_sender.has_value());
    rt::block_on(runtime.executor(), init_actor_registry(nullptr));
    auto errors = logs.with_message("[Main] - deu erro ao iniciar os actors");
    // Exactly one error, so the first start logged none and the second was refused.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(log::value_text(errors[0].field("error")->value), "ActorManager já foi inicializado");
    // The refused start left the registry of the first one in place.
    EXPECT_EQ(actor_registry().value(), *first);
    actors::testing::replace_registry(std::nullopt);
}

TEST_F(UserDb, RecoveryRunsAtOnceThenEvery150Seconds) {
    rt::ManualClock clock;
    rt::ScopedClock scoped(clock);
    orvane::testing::LogCapture logs;
    add_pending(1, "uploading");  // no start time: recovered by the very next run
    int periodic_runs = 0;
    modules::RecoveryDeps deps;
    deps.wait_for_db = []() -> rt::Task<void> { co_return; };
    // True on the first call and false on the second, which ends the worker; without it block_on
    // would not return.
    deps.keep_going = [&] { return ++periodic_runs < 2; };
    rt::block_on(runtime_.executor(), modules::run_recovery_worker(deps));
    EXPECT_EQ(count("pending"), 1);
    // The manual clock records the sleeps without waiting for real: one of 150 s for each periodic
    // round, and none before the initial run.
    EXPECT_EQ(clock.sleeps(), (std::vector<rt::Clock::Duration>{150s, 150s}));
    auto initial = logs.with_message("[Recovery] - recuperação inicial concluída");
    ASSERT_EQ(initial.size(), 1u);
    // The initial run already took the row, so the periodic rounds had nothing left to recover.
    EXPECT_EQ(std::get<std::uint64_t>(initial[0].field("recovered_count")->value), 1u);
}

TEST(Recovery, FailuresLogAtTheirLevels) {
    rt::ManualClock clock;
    rt::ScopedClock scoped(clock);
    rt::Runtime runtime(1, 1);
    struct Case {
        std::string error;
        log::Level initial_level;
    };
    const Case cases[] = {
        {"Database não inicializado. Faça login primeiro.", log::Level::Info},
        {"disk I/O error", log::Level::Error},
    };
    for (const auto& c : cases) {
        orvane::testing::LogCapture logs;
        modules::RecoveryDeps deps;
        // Replaces the recovery itself, so no database is needed and both runs fail with the text
        // of the case.
        deps.recover = [&] { return std::expected<std::uint64_t, std::string>(std::unexpect, c.error); };
        deps.wait_for_db = []() -> rt::Task<void> { co_return; };
        // False at once, yet the checks below expect one periodic failure: a single round still
        // runs.
        deps.keep_going = [] { return false; };
        rt::block_on(runtime.executor(), modules::run_recovery_worker(deps));
        auto initial = logs.with_message("[Recovery] - erro na recuperação inicial: " + c.error);
        ASSERT_EQ(initial.size(), 1u);
        // A database that is not open yet is expected at the start and logged as information,
        // while a real failure is an error. The periodic run logs both as warnings.
        EXPECT_EQ(initial[0].level, c.initial_level);
        auto periodic = logs.with_message("[Recovery] - erro na recuperação periódica");
        ASSERT_EQ(periodic.size(), 1u);
        EXPECT_EQ(periodic[0].level, log::Level::Warn);
        EXPECT_EQ(log::value_text(periodic[0].field("error")->value), c.error);
    }
}

}  // namespace
}  // namespace orvane::actors
