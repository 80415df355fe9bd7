// A signed-in user's work belongs to that user: its steps keep their owner through every await,
// reach only that user's database and token, and end at a sign-out or when the next user's
// database opens. Driven through the real commands, pools and actors.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "actors/messages.hpp"
#include "actors/monitoring/coordinator/coordinator.hpp"
#include "actors/monitoring/discovery/discovery_actor.hpp"
#include "actors/monitoring/scanner.hpp"
#include "database/bootstrap.hpp"
#include "database/connection.hpp"
#include "database/repositories/targets/targets_repository.hpp"
#include "database/repositories/uploads/upload_queue.hpp"
#include "database/sqlite.hpp"
#include "http/token.hpp"
#include "http/user_work.hpp"
#include "interface/dispatcher.hpp"
#include "interface/storage/database/init_flight.hpp"
#include "modules/notifications/notification_manager.hpp"
#include "modules/targets/cleanup.hpp"
#include "shared/async/mailbox.hpp"
#include "shared/async/runtime.hpp"
#include "support/eventually.hpp"
#include "support/ipc_call.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "telemetry/system_log.hpp"
#include "telemetry/system_log_store.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// A bare context for the runtime tests: the number tells owners apart and the flag ends the work
// on demand. The flag is atomic because tasks on other threads may ask for it while the test holds
// the object.
struct Owner final : rt::Context {
    explicit Owner(int n) : number(n) {}
    bool ended() const override { return over.load(); }
    int number;
    std::atomic<bool> over{false};
};

// Counts the steps of a task that found another owner (or none) on their thread.
rt::Task<void> keep_checking(rt::ContextPtr mine, rt::Mailbox<int>::Sender echo, std::atomic<int>& wrong,
                             int rounds) {
    auto ex = co_await rt::asio::this_coro::executor;
    for (int i = 0; i < rounds; ++i) {
        if (rt::current_context() != mine) ++wrong;
        // The same question is asked on a blocking-pool thread. The lambda may refer to mine
        // because that parameter lives in this coroutine's frame, which stays alive while the job
        // is awaited.
        const bool inside = co_await rt::run_blocking([&mine] { return rt::current_context() == mine; });
        if (!inside) ++wrong;
        if (rt::current_context() != mine) ++wrong;
        // The wait cycles through 0, 200 and 400 microseconds (round 4 gives 4 % 3 * 200 = 200),
        // so the two tasks keep drifting against each other and resume in varied orders on the
        // shared threads.
        rt::asio::steady_timer timer(ex, std::chrono::microseconds(i % 3 * 200));
        co_await timer.async_wait(rt::asio::use_awaitable);
        if (rt::current_context() != mine) ++wrong;
        (void)echo.send(i);
    }
}

// Two owned tasks and one task without an owner compete for the same few threads. A context left
// behind on a thread by one of them would be seen by the next and raise the shared counter.
TEST(OwnedWork, EveryStepOfATaskRunsForItsOwnerWhileOthersShareTheThreads) {
    rt::Runtime runtime(2, 2);
    auto a = std::make_shared<Owner>(1);
    auto b = std::make_shared<Owner>(2);
    auto [tx, rx] = rt::Mailbox<int>::make();
    std::atomic<int> wrong{0};
    constexpr int kRounds = 300;
    // The letters carry their senders; the receiving task keeps none of them.
    std::promise<std::pair<int, int>> seen;
    // Expects 300 letters from each task, 600 in all, and stops early if the mailbox ends. It is
    // spawned without an owner, so it also checks that taking a letter does not make it run as the
    // letter's sender.
    rt::spawn(runtime.executor(), [&rx, &seen, &wrong]() -> rt::Task<void> {
        int from_a = 0, from_b = 0;
        for (int n = 0; n < 2 * kRounds; ++n) {
            auto letter = co_await rx.receive_letter();
            if (!letter) break;
            if (rt::current_context()) ++wrong;
            // The cast also copes with a letter that has no sender: it gives null, and the letter
            // is counted for neither side, which the totals at the end would show.
            const auto* o = dynamic_cast<const Owner*>(letter->sender.get());
            if (o && o->number == 1) ++from_a;
            if (o && o->number == 2) ++from_b;
        }
        seen.set_value({from_a, from_b});
    }, "receiver");
    std::promise<void> done_a, done_b;
    auto run_for = [&](rt::ContextPtr owner, std::promise<void>& done) {
        rt::spawn(runtime.executor(), [owner, &tx, &wrong, &done]() -> rt::Task<void> {
            // The owner holds just for the task wrapped by within. The surrounding coroutine
            // started as nobody's and must find itself so again once the inner task returns.
            co_await rt::within(owner, keep_checking(owner, tx, wrong, kRounds));
            if (rt::current_context()) ++wrong;  // back to nobody's
            done.set_value();
        }, "owned");
    };
    run_for(a, done_a);
    run_for(b, done_b);
    // Each wait has a limit, so a lost wake-up shows as a failed test instead of a hanging run.
    ASSERT_EQ(done_a.get_future().wait_for(orvane::testing::kHangLimit), std::future_status::ready);
    ASSERT_EQ(done_b.get_future().wait_for(orvane::testing::kHangLimit), std::future_status::ready);
    auto got = seen.get_future();
    ASSERT_EQ(got.wait_for(orvane::testing::kHangLimit), std::future_status::ready);
    // Exactly 300 letters for each owner means that none was lost and none was credited to the
    // other.
    EXPECT_EQ(got.get(), std::make_pair(kRounds, kRounds));
    EXPECT_EQ(wrong.load(), 0);
}

// Three letters go in: one from live work, one from work that is over and one from nobody. The
// expected list {1,1}, {3,0} shows that the second is dropped without reaching the handler, while
// having no owner is no reason to be dropped.
TEST(OwnedWork, AServedMailboxRunsEachLetterForItsSenderAndDropsEndedWork) {
    rt::Runtime runtime(2, 2);
    auto live = std::make_shared<Owner>(1);
    auto gone = std::make_shared<Owner>(2);
    gone->over = true;
    auto [tx, rx] = rt::Mailbox<int>::make();
    std::mutex m;
    std::vector<std::pair<int, int>> handled;  // (message, owner number; 0 for nobody)
    std::promise<void> served;
    rt::spawn(runtime.executor(), [&]() -> rt::Task<void> {
        co_await rt::serve_for_senders<int>(rx, [&](int message) -> rt::Task<void> {
            // The detour through the blocking pool puts an await before the owner is read, so the
            // check covers the handler after it has been resumed and not just its first step.
            co_await rt::run_blocking([] { return 0; });
            const auto* o = dynamic_cast<const Owner*>(rt::current_context().get());
            std::lock_guard lock(m);
            handled.emplace_back(message, o ? o->number : 0);
        });
        served.set_value();
    }, "served");
    {
        // The scope makes this thread act for the owner until the block closes, and the letter
        // takes its sender from that at the moment of sending.
        const rt::ContextScope as_live(live);
        tx.send(1);
    }
    {
        const rt::ContextScope as_gone(gone);
        tx.send(2);
    }
    tx.send(3);
    tx = {};  // the last sender gone: the mailbox drains and the server ends
    ASSERT_EQ(served.get_future().wait_for(orvane::testing::kHangLimit), std::future_status::ready);
    EXPECT_EQ(handled, (std::vector<std::pair<int, int>>{{1, 1}, {3, 0}}));
}

// Two users of one machine through the real commands: A signs in, signs out, B signs in.
class UserSwitch : public ::testing::Test {
  protected:
    // One runtime serves the whole suite, and the commands run on its executor. Tests that block a
    // command inside a hook depend on other threads being left to carry the rest.
    static void SetUpTestSuite() {
        runtime_ = new rt::Runtime(2, 4);
        ipc::set_command_executor(runtime_->executor());
    }
    static void TearDownTestSuite() {
        // The commands are detached from the executor before the runtime behind it is deleted, so
        // none can be handed to a runtime that is gone.
        ipc::set_command_executor({});
        delete runtime_;
        runtime_ = nullptr;
    }
    // The pool and the ready flag are process-wide, so whatever an earlier test left there is
    // cleared before anything is opened.
    void SetUp() override {
        db::clear_db_pool();
        db::set_db_ready(false);
    }
    // Undoes the process-wide state a test may leave: hooks, running work, pool, ready flag and
    // cached token. A sign-out leaves the session closed, so it is opened again here for the next
    // test.
    void TearDown() override {
        ipc::set_dispatch_hook({});
        http::end_user_work();
        db::set_bootstrap_hooks({});
        db::clear_db_pool();
        db::set_db_ready(false);
        http::clear_token_cache();
        http::open_session();
    }

    // Folds status and payload into one string, so a single comparison checks both. A successful
    // call without a result reads "ok null".
    static std::string call(const std::string& name, const std::string& body = "{}") {
        auto a = testing::invoke(name, body);
        if (!a) return "no answer";
        return (a->ok ? "ok " : "err ") + a->json;
    }
    // Signs `user` in as the page does: the token, then the user's database.
    static http::UserWorkPtr sign_in(const std::string& user) {
        // The token carries the user's name, which lets a later check tell whose token a step was
        // given.
        EXPECT_EQ(call("store_token", R"({"token":"token-of-)" + user + R"("})"), "ok null");
        // Just the status is compared, because the payload is the database path and depends on the
        // user and the machine.
        EXPECT_EQ(call("init_user_database", R"({"userId":")" + user + R"("})").substr(0, 3), "ok ");
        return http::current_user_work();
    }
    static void sign_out() { (void)call("delete_token"); }

    // Rows of `sql` in `user`'s own database file, whoever is signed in.
    static std::vector<std::string> rows_of(const std::string& user, const std::string& sql) {
        auto path = db::get_user_db_path(user);
        sqlite3* raw = nullptr;
        // Opens the file read-only over a connection of its own, bypassing the pool, so the check
        // does not depend on which user's database the program has open.
        EXPECT_EQ(sqlite3_open_v2(path->c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        std::vector<std::string> out;
        {
            // The inner block destroys the statement before the connection is closed, since
            // sqlite3_close refuses while a statement is still alive. If preparing failed, the
            // loop is not entered and the list stays empty.
            auto st = db::Statement::prepare(raw, sql);
            EXPECT_TRUE(st.has_value()) << st.error();
            while (st) {
                auto row = st->step();
                if (!row || !*row) break;
                out.push_back(st->is_null(0) ? "NULL" : st->column_text(0));
            }
        }
        sqlite3_close(raw);
        return out;
    }

    // Runs `f` on the blocking pool as a step of `owner`.
    template <class F>
    static auto as_step_of(rt::ContextPtr owner, F f) {
        // The calling thread waits until the step is done, so tests can treat it as an ordinary
        // call. A null owner runs the step as nobody's work.
        return rt::block_on(runtime_->executor(), rt::within(std::move(owner), blocking_step(std::move(f))));
    }
    // Kept as a coroutine of its own because a job started directly in as_step_of would begin on
    // the test's thread, before within has put the owner in place.
    template <class F>
    static rt::Task<std::invoke_result_t<F&>> blocking_step(F f) {
        // Started inside the owned task, so the job is that owner's.
        auto job = rt::run_blocking(std::move(f));
        co_return co_await std::move(job);
    }

    static inline rt::Runtime* runtime_ = nullptr;
};

// Plays a late step of A after B has signed in. Writing is still allowed and must land in A's
// file, whereas asking for a token must fail, so that no request goes out under either name.
TEST_F(UserSwitch, WorkInFlightWritesToItsOwnUsersDatabaseAndSendsNoOtherToken) {
    auto a = sign_in("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(as_step_of(a, [] { return http::get_auth_token(); }).value_or("?"), "token-of-a");
    sign_out();
    EXPECT_TRUE(a->ended());
    auto b = sign_in("b");
    ASSERT_TRUE(b);
    // A step of A's that was under way when B signed in.
    auto written = as_step_of(a, [] { return store::ensure_target_exists("album-a", "album", "Formatura", std::nullopt); });
    EXPECT_TRUE(written.has_value()) << written.error();
    // The pool in use is B's by now, yet the row is in A's file: a step finds its database through
    // its owner, not through whoever is signed in.
    EXPECT_EQ(rows_of("a", "SELECT id FROM targets"), std::vector<std::string>{"album-a"});
    EXPECT_TRUE(rows_of("b", "SELECT id FROM targets").empty());
    // Its requests are not sent: not with A's token (revoked) nor with B's.
    auto token = as_step_of(a, [] { return http::get_auth_token(); });
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error(), http::kUserWorkEnded);
    EXPECT_EQ(as_step_of(b, [] { return http::get_auth_token(); }).value_or("?"), "token-of-b");
    // A new token in the same session is another sign-in: it ends B's work.
    EXPECT_EQ(call("store_token", R"({"token":"token-of-c"})"), "ok null");
    EXPECT_TRUE(b->ended());
}

TEST_F(UserSwitch, LogRowsAndNoticesOfEndedOrNobodysWorkReachNoDatabase) {
    auto a = sign_in("a");
    sign_out();
    auto b = sign_in("b");
    ASSERT_TRUE(a && b);
    auto entry_of = [](std::string message) {
        telemetry::LogEntry e;
        e.timestamp = "2026-12-17T10:00:00Z";
        e.level = 3;
        e.message = std::move(message);
        // The destination is settled here, while the step still runs for its owner. The store
        // calls below happen on the test's own thread, outside any owner, and have just this field
        // to go by.
        e.database = telemetry::log_destination();
        return e;
    };
    auto store = telemetry::default_system_log_store();
    // Of the three lines, from ended work, from nobody and from B's live work, the last alone may
    // become a row.
    store(as_step_of(a, [&] { return entry_of("linha de A"); }));
    store(as_step_of(nullptr, [&] { return entry_of("linha de ninguém"); }));
    store(as_step_of(b, [&] { return entry_of("linha de B"); }));
    EXPECT_TRUE(rows_of("a", "SELECT message FROM system_logs").empty());
    EXPECT_EQ(rows_of("b", "SELECT message FROM system_logs"), std::vector<std::string>{"linha de B"});

    // A notice of A's ended work is logged only; B's reaches B's list.
    auto manager = std::make_shared<notifications::NotificationManager>(nullptr, nullptr, false);
    // A window of zero seconds keeps the notice from being held back for a batch.
    manager->set_batch_window_secs(0);
    notifications::set_notification_manager(manager);
    testing::LogCapture logs;
    rt::block_on(runtime_->executor(), [&]() -> rt::Task<void> {
        // Each notice is raised under within, so the first belongs to A's ended work and the
        // second to B's. The temporary lambda lives until the co_await expression is finished,
        // which covers the whole run of its coroutine.
        co_await rt::within(a, [&]() -> rt::Task<void> {
            notifications::notify_invalid_file("/f/a.txt", "a.txt", 1, "album-a", "extensão");
            co_return;
        }());
        co_await rt::within(b, [&]() -> rt::Task<void> {
            notifications::notify_invalid_file("/f/b.txt", "b.txt", 1, "album-b", "extensão");
            co_return;
        }());
    }());
    EXPECT_EQ(logs.with_message("[Notification] - aviso fora do trabalho de um usuário conectado; só no log").size(), 1u);
    // In SQLite the comparison yields 1 or 0, so "invalid 1" means a notice of type invalid whose
    // data mentions b.txt.
    const std::string files = "SELECT type || ' ' || (instr(data, 'b.txt') > 0) FROM notifications";
    // The row need not be there when the call returns, so B's file is polled. Once B's notice has
    // arrived, the empty list in A's file is a meaningful result, as A's was raised earlier.
    orvane::testing::eventually([&] { return !rows_of("b", files).empty(); });
    notifications::set_notification_manager(nullptr);
    EXPECT_EQ(rows_of("b", files), std::vector<std::string>{"invalid 1"});
    EXPECT_TRUE(rows_of("a", files).empty());
}

// Stops an opening halfway, signs out and lets it go on. The opening must notice that its sign-in
// is over, answer with an error and leave no pool, no ready flag and no current work behind.
TEST_F(UserSwitch, AnOpeningOvertakenByASignOutOpensNothing) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    db::BootstrapHooks hooks;
    // Announces that the opening has got this far and then blocks it until the test sets release,
    // which gives the sign-out a fixed place in the middle of the opening.
    hooks.run_maintenance_cycle = [&]() -> std::expected<void, std::string> {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return {};
    };
    db::set_bootstrap_hooks(hooks);
    EXPECT_EQ(call("store_token", R"({"token":"token-of-a"})"), "ok null");
    auto opening = std::async(std::launch::async, [] { return call("init_user_database", R"({"userId":"a"})"); });
    {
        std::unique_lock lock(m);
        // Signing out before the hook is reached would test a different order of events, so the
        // test goes on only once the opening is known to be held.
        ASSERT_TRUE(cv.wait_for(lock, orvane::testing::kHangLimit, [&] { return entered; }));
    }
    sign_out();
    {
        // The flag is set under the mutex the hook waits with, so the change cannot slip between
        // its check and its sleep.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(opening.get(), "err \"" + std::string(http::kOpeningOvertaken) + "\"");
    EXPECT_FALSE(db::is_db_ready());
    EXPECT_FALSE(db::get_db_pool().has_value());
    EXPECT_FALSE(http::current_user_work());
    EXPECT_FALSE(http::session_open());
}

// Covers two holders of per-user state: the discovery actor with its watches and the coordinator
// with its one-start-per-target rule. Both must treat a second sign-in of the same user as new
// work.
TEST_F(UserSwitch, AnEndedUsersWatchStopsAndTheirNextStartIsARealOne) {
    auto a = sign_in("a");
    ASSERT_TRUE(a);
    auto folder = testing::make_dir("pasta-a");
    auto [tx, rx] = monitoring::DiscoveryMailbox::make();
    auto [checksum_tx, checksum_rx] = rt::Mailbox<ChecksumMessage>::make();
    auto actor = std::make_shared<monitoring::DiscoveryActor>(nullptr, std::move(rx), checksum_tx, tx);
    rt::spawn(runtime_->executor(), [actor]() { return actor->run(); }, "discovery");
    // Asks the running actor through its own mailbox and waits for the reply. An actor that drops
    // the question also reads as an empty set, through the value_or.
    auto active = [&tx] {
        return rt::block_on(runtime_->executor(), [&tx]() -> rt::Task<actors::MonitoredRoots> {
            auto [reply_tx, reply_rx] = rt::OneShot<actors::MonitoredRoots>::make();
            tx.send(actors::GetActiveMonitors{std::move(reply_tx)});
            auto got = co_await reply_rx.wait();
            co_return got.value_or(actors::MonitoredRoots{});
        }());
    };
    {
        // The letter is sent as A, which is what ties the watch to A's work.
        const rt::ContextScope as_a(a);
        tx.send(actors::StartWatching{"album-a", folder.string(), true});
    }
    EXPECT_EQ(active().count("album-a"), 1u);

    // The coordinator's one start per target holds within one sign-in only.
    actors::MonitoringCoordinator coordinator(nullptr, rt::Mailbox<actors::SyncMessage>::make().first, {});
    auto begin_as = [&](rt::ContextPtr who) {
        const rt::ContextScope s(std::move(who));
        return coordinator.begin_start("album-a");
    };
    // A first start is accepted and a second one for the same album and sign-in is refused while
    // the first has not ended.
    EXPECT_TRUE(begin_as(a));
    EXPECT_FALSE(begin_as(a));

    sign_out();
    // No stop message was sent; the end of A's work alone must take the watch off the list.
    EXPECT_TRUE(active().empty());
    auto again = sign_in("a");
    ASSERT_TRUE(again);
    // The start made under the first sign-in was not ended, yet it does not block this one, since
    // the user's new sign-in is different work.
    EXPECT_TRUE(begin_as(again));
    {
        const rt::ContextScope as_old(a);
        coordinator.end_start("album-a");  // the old start ending leaves the new one running
    }
    // Still refused, so the end reported by the old sign-in did not clear the new sign-in's start.
    EXPECT_FALSE(begin_as(again));
    actor->close();
}

// The scan is started after its owner has signed out. It must report the ended work as an error
// rather than an empty success, and the photo one folder down must not be handed on.
TEST_F(UserSwitch, AScanOfAnEndedUsersFolderStopsBeforeItsNextFolder) {
    auto a = sign_in("a");
    const auto folder = testing::make_dir("pasta-a");
    testing::write_file("pasta-a/dia1/IMG_0001.jpg", "jpeg");
    sign_out();
    std::atomic<int> processed{0};
    monitoring::ScanHooks hooks;
    // The counter shows whether any file got this far; the error text is there in case the scan
    // calls the hook after all.
    hooks.process_file = [&processed](std::string) -> rt::Task<std::expected<monitoring::FileOutcome, std::string>> {
        ++processed;
        co_return std::unexpected(std::string("not expected"));
    };
    auto report = rt::block_on(runtime_->executor(),
                               rt::within(a, monitoring::scan_directory("album-a", folder, folder, true, hooks)));
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error(), monitoring::kScanWorkEnded);
    EXPECT_EQ(processed.load(), 0);
}

// A refusal that would normally concern the album arrives in a step of A's after A has left and B
// is signed in. It must not mark A's album as deleted.
TEST_F(UserSwitch, ARefusalMetByEndedWorkRemovesNoAlbum) {
    auto a = sign_in("a");
    ASSERT_TRUE(as_step_of(a, [] { return store::ensure_target_exists("album-a", "album", "Formatura", std::nullopt); }));
    sign_out();
    (void)sign_in("b");
    as_step_of(a, [] {
        targets::handle_access_denied("album-a", "HTTP 404 Not Found | TargetNotFound");
        return 0;
    });
    // The value 'kept' stands in for a null deleted_at, so the row is still present and not marked
    // as removed.
    EXPECT_EQ(rows_of("a", "SELECT COALESCE(deleted_at, 'kept') FROM targets"), std::vector<std::string>{"kept"});
}

// A tab's refusal names the token it was sent with: only when that is the stored token does the
// sign-in end, exactly as a plain sign-out; another tab's newer sign-in goes on untouched.
TEST_F(UserSwitch, ARefusedTokenEndsOnlyTheSignInItBelongsTo) {
    auto a = sign_in("a");
    ASSERT_TRUE(a);
    testing::LogCapture logs;
    // The epoch serves as a witness: it must stay the same after the refusal of a foreign token
    // and differ once the sign-in has really ended.
    const auto epoch = http::sign_in_epoch();
    // The command answers "ok null" even though nothing is removed, so the caller cannot tell the
    // two outcomes apart by the answer; the log line below can.
    EXPECT_EQ(call("delete_token", R"({"token":"token-of-an-older-tab"})"), "ok null");
    EXPECT_FALSE(a->ended());
    EXPECT_EQ(http::current_user_work(), a);
    EXPECT_EQ(http::sign_in_epoch(), epoch);
    EXPECT_TRUE(http::session_open());
    EXPECT_EQ(call("get_token"), R"(ok "token-of-a")");
    EXPECT_EQ(
        logs.with_message("[Auth] - token recusado não é o armazenado; nada foi removido").size(),
        1u);
    EXPECT_TRUE(logs.with_message("[Session] - trabalho do usuário encerrado").empty());

    // The argument carries the "Bearer " prefix while the stored token was given without it, and
    // the two must still count as the same token.
    EXPECT_EQ(call("delete_token", R"({"token":"Bearer token-of-a"})"), "ok null");
    EXPECT_TRUE(a->ended());
    EXPECT_FALSE(http::current_user_work());
    EXPECT_NE(http::sign_in_epoch(), epoch);
    EXPECT_FALSE(http::session_open());
    EXPECT_EQ(call("get_token"), R"(err "Arquivo de token não encontrado")");
    // Runs over every captured event, so neither the refusal nor the sign-out may write a token
    // into the log.
    for (const auto& e : logs.events()) EXPECT_EQ(e.message.find("token-of-"), std::string::npos);

    // Without the argument, or with null: the sign-out as it always was.
    for (const std::string body : {"{}", R"({"token":null})"}) {
        // The previous pass or the refusal above ended the work, so each form of the sign-out
        // needs a fresh sign-in to act on.
        auto again = sign_in("a");
        ASSERT_TRUE(again);
        EXPECT_EQ(call("delete_token", body), "ok null") << body;
        EXPECT_TRUE(again->ended()) << body;
    }
    EXPECT_EQ(
        call("delete_token", R"({"token":7})"),
        R"(err "invalid args `token` for command `delete_token`: invalid type: integer `7`, expected a string")");
}

// A load of the page asks for the signed-in user's database again: it is no sign-in.
TEST_F(UserSwitch, ALoadOfTheSignedInUsersPageKeepsTheirWorkDatabaseAndUploadsInFlight) {
    std::atomic<int> maintenance{0}, forced{0};
    db::BootstrapHooks hooks;
    hooks.run_maintenance_cycle = [&]() -> std::expected<void, std::string> {
        ++maintenance;
        return {};
    };
    // Counts the call and passes it on to the real function, so the uploads are treated as they
    // would be without the hook. A forced recovery would also reset the upload that is being sent,
    // which makes this counter the important one.
    hooks.force_recover_all_uploading = [&] {
        ++forced;
        return db::force_recover_all_uploading();
    };
    hooks.recover_stalled_uploads = [] { return db::recover_stalled_uploads(); };
    db::set_bootstrap_hooks(hooks);
    auto a = sign_in("a");
    ASSERT_TRUE(a);
    const auto pool = db::get_db_pool().value();
    ASSERT_EQ(maintenance.load(), 1);
    ASSERT_EQ(forced.load(), 1);
    // The rows are added after the sign-in, whose own forced recovery has therefore already run.
    // Both are marked uploading; what separates them is the start time, now against one hour ago.
    auto seeded = as_step_of(a, [] {
        (void)store::ensure_target_exists("album-a", "album", "Formatura", std::nullopt);
        auto conn = db::get_db_pool().value().get().value();
        // One photo a worker is sending now, one left behind long ago.
        return db::exec(conn, "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status, "
                              "retries, upload_started_at, updated_at) VALUES "
                              "('sending', 'album-a', 'a.jpg', '/f/a.jpg', 10, 'uploading', 0, "
                              "datetime('now'), datetime('now')), "
                              "('stalled', 'album-a', 'b.jpg', '/f/b.jpg', 10, 'uploading', 0, "
                              "datetime('now', '-1 hour'), datetime('now', '-1 hour'))");
    });
    ASSERT_TRUE(seeded.has_value()) << seeded.error();

    testing::LogCapture logs;
    const std::string path = db::get_user_db_path("a")->string();
    // Repeats the load three times, once with every check below still ahead, to show that the
    // effects do not pile up.
    for (int load = 0; load < 3; ++load)
        EXPECT_EQ(call("init_user_database", R"({"userId":"a","userName":"Ana"})"), "ok \"" + path + "\"");
    EXPECT_FALSE(a->ended());
    EXPECT_EQ(http::current_user_work(), a);
    // It is the very same pool and not an equal new one, so connections held by work in flight
    // stay with the database in use.
    EXPECT_TRUE(db::get_db_pool().value() == pool);
    EXPECT_TRUE(db::is_db_ready());
    EXPECT_EQ(maintenance.load(), 1);
    EXPECT_EQ(forced.load(), 1);
    EXPECT_TRUE(logs.with_message("[Session] - trabalho do usuário encerrado").empty());
    // The upload in progress keeps its state. The stalled one went back to pending with retries at
    // 1 and not 3, because after the first load it was no longer uploading and the next two had
    // nothing to recover.
    EXPECT_EQ(rows_of("a", "SELECT id || ' ' || status || ' ' || retries FROM uploads ORDER BY id"),
              (std::vector<std::string>{"sending uploading 0", "stalled pending 1"}));

    // Another user, or a sign-out and a sign-in again, is still a new sign-in.
    EXPECT_EQ(call("store_token", R"({"token":"token-of-b"})"), "ok null");
    EXPECT_TRUE(a->ended());
    auto b = sign_in("b");
    ASSERT_TRUE(b && b != a);
    // No new token is stored here: asking for another user's database is enough to end B's work.
    EXPECT_EQ(call("init_user_database", R"({"userId":"a"})"), "ok \"" + path + "\"");
    EXPECT_TRUE(b->ended());
    auto a_again = http::current_user_work();
    ASSERT_TRUE(a_again && a_again != a);
    EXPECT_EQ(a_again->user_id(), "a");
    // The forced recovery ran once for A, once for B and once for A's return. The three reloads
    // added nothing, and the sign-in at the end brings it to 4.
    EXPECT_EQ(forced.load(), 3);
    sign_out();
    EXPECT_TRUE(a_again->ended());
    EXPECT_EQ(sign_in("a")->user_id(), "a");
    EXPECT_EQ(forced.load(), 4);
}

// Holds the opening that passes first once armed, until released; later ones pass.
struct HeldOpening {
    std::mutex m;
    std::condition_variable cv;
    bool armed = false, entered = false, released = false;
    // Called from inside a bootstrap hook. Until armed it returns at once, so a test can sign in
    // undisturbed first. After the release the flag stays set, so the wait ends immediately for
    // whoever comes next.
    void pass() {
        std::unique_lock lock(m);
        if (!armed) return;
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    }
    void arm() {
        std::lock_guard lock(m);
        armed = true;
    }
    // Answers false when the limit runs out, which lets the test fail instead of waiting for an
    // opening that never came.
    bool wait_entered() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, orvane::testing::kHangLimit, [&] { return entered; });
    }
    void release() {
        {
            std::lock_guard lock(m);
            released = true;
        }
        cv.notify_all();
    }
};

// An opening asked for under a sign-in that is over while it waited in line: another user's
// stale load neither ends the running work nor opens or closes a database; the same user's load
// comes back to the work that runs now.
TEST_F(UserSwitch, AStaleOpeningEndsNoWorkAndTouchesNoDatabase) {
    HeldOpening held;
    db::BootstrapHooks hooks;
    // Coming back to a database that is already open passes through this hook, which makes it the
    // place to hold A's reload.
    hooks.recover_stalled_uploads = [&]() -> std::expected<std::uint64_t, std::string> {
        held.pass();
        return 0;
    };
    db::set_bootstrap_hooks(hooks);
    // A's work began before a token could be read; the token the page stores next is its own.
    const std::string path = db::get_user_db_path("a")->string();
    // The database is opened with no token stored, so A's work exists without one. That sets up
    // the later store_token, which must complete this sign-in instead of replacing it.
    ASSERT_EQ(call("init_user_database", R"({"userId":"a"})"), "ok \"" + path + "\"");
    auto a = http::current_user_work();
    ASSERT_TRUE(a);
    const auto pool = db::get_db_pool().value();

    // Arming is left until now because the first opening passes through the same hook and must not
    // be held.
    held.arm();
    auto load = std::async(std::launch::async,
                           [] { return call("init_user_database", R"({"userId":"a"})"); });
    ASSERT_TRUE(held.wait_entered());
    auto other = std::async(std::launch::async,
                            [] { return call("init_user_database", R"({"userId":"b"})"); });
    // Both openings, the held one and B's behind it, must be counted before the token is stored.
    // Otherwise B's request could be made after the change and would not be stale.
    ASSERT_TRUE(
        orvane::testing::eventually([] { return ipc::storage::init_waiters_pending() == 2; }));
    testing::LogCapture logs;
    // The first token of running work does not end that work, unlike a different token stored
    // later. It does overtake B's opening, which was asked for before it.
    EXPECT_EQ(call("store_token", R"({"token":"token-of-a"})"), "ok null");
    EXPECT_FALSE(a->ended());
    held.release();

    EXPECT_EQ(load.get(), "ok \"" + path + "\"");
    EXPECT_EQ(other.get(), "err \"" + std::string(http::kOpeningOvertaken) + "\"");
    EXPECT_FALSE(a->ended());
    EXPECT_EQ(http::current_user_work(), a);
    EXPECT_TRUE(db::get_db_pool().value() == pool);
    EXPECT_TRUE(db::is_db_ready());
    EXPECT_TRUE(logs.with_message("[Session] - trabalho do usuário encerrado").empty());
    // The refused opening must not even have created B's database file.
    EXPECT_FALSE(std::filesystem::exists(db::get_user_db_path("b")->parent_path() / "orvane.db"));
    EXPECT_EQ(as_step_of(a, [] { return http::get_auth_token(); }).value_or("?"), "token-of-a");
}

// A load whose opening meets the user's "Sair" and their sign-in again answers the database of
// that new sign-in, whether it was coming back to the open database or opening it afresh.
TEST_F(UserSwitch, ALoadThatMeetsASignOutAndASignInOfTheSameUserAnswersThePath) {
    // The two places where a load can be held: Rejoin while it returns to a database that is open,
    // Bootstrap while it opens one from the start.
    enum class HeldIn { Rejoin, Bootstrap };
    for (const HeldIn where : {HeldIn::Rejoin, HeldIn::Bootstrap}) {
        SCOPED_TRACE(where == HeldIn::Rejoin ? "rejoin" : "bootstrap");
        HeldOpening held;
        db::BootstrapHooks hooks;
        // Both hooks are installed in each pass, but just the one that fits the variant holds, so
        // the load stops at a known stage.
        hooks.recover_stalled_uploads = [&]() -> std::expected<std::uint64_t, std::string> {
            if (where == HeldIn::Rejoin) held.pass();
            return 0;
        };
        hooks.run_maintenance_cycle = [&]() -> std::expected<void, std::string> {
            if (where == HeldIn::Bootstrap) held.pass();
            return {};
        };
        db::set_bootstrap_hooks(hooks);
        http::UserWorkPtr first;
        // Rejoin needs a database that is already open, hence the full sign-in. For Bootstrap only
        // the token is stored, so the held load is itself the first opening; first then stays
        // null, and the later comparison asks merely for some work.
        if (where == HeldIn::Rejoin) {
            first = sign_in("a");
            ASSERT_TRUE(first);
        } else {
            EXPECT_EQ(call("store_token", R"({"token":"token-of-a"})"), "ok null");
        }
        const std::string path = db::get_user_db_path("a")->string();

        held.arm();
        auto load = std::async(std::launch::async,
                               [] { return call("init_user_database", R"({"userId":"a"})"); });
        ASSERT_TRUE(held.wait_entered());
        sign_out();
        EXPECT_EQ(call("store_token", R"({"token":"token-of-a-again"})"), "ok null");
        auto again = std::async(std::launch::async,
                                [] { return call("init_user_database", R"({"userId":"a"})"); });
        // The second opening must be waiting in line before the first is let go, or the two would
        // simply run one after the other.
        ASSERT_TRUE(
            orvane::testing::eventually([] { return ipc::storage::init_waiters_pending() == 2; }));
        held.release();

        // The held load was asked for before the sign-out, yet it answers the path and not an
        // error, because the sign-in that replaced its own belongs to the same user.
        EXPECT_EQ(load.get(), "ok \"" + path + "\"");
        EXPECT_EQ(again.get(), "ok \"" + path + "\"");
        auto work = http::current_user_work();
        ASSERT_TRUE(work);
        EXPECT_NE(work, first);
        EXPECT_FALSE(work->ended());
        EXPECT_EQ(work->user_id(), "a");
        EXPECT_TRUE(db::is_db_ready());
        // The token read is the one stored after the sign-out, so the current work belongs to the
        // second sign-in.
        EXPECT_EQ(as_step_of(work, [] { return http::get_auth_token(); }).value_or("?"),
                  "token-of-a-again");
        sign_out();
        // The hooks refer to this pass's HeldOpening, so they are removed before it goes out of
        // scope.
        db::set_bootstrap_hooks({});
    }
}

// The page's commands of a load, held between their dispatch and their run while the same
// user's database is asked for again, are answered for that user.
TEST_F(UserSwitch, CommandsHeldAcrossALoadsOpeningAreAnsweredForTheSignedInUser) {
    auto a = sign_in("a");
    ASSERT_TRUE(a);
    const std::string path = db::get_user_db_path("a")->string();
    for (const std::string command : {"get_token", "get_monitorings_states"}) {
        std::promise<void> held, release;
        auto released = release.get_future().share();
        std::atomic<bool> once{false};
        ipc::set_dispatch_hook([&](std::string_view name) {
            // The name is compared first, so other commands leave the flag alone and pass freely,
            // among them the init_user_database sent while this one is held. The flag lets a
            // repeat of the same command through, as the promise can be set just once.
            if (name != command || once.exchange(true)) return;
            held.set_value();
            released.wait();
        });
        auto answer = std::async(std::launch::async, [&] { return call(command); });
        ASSERT_EQ(held.get_future().wait_for(orvane::testing::kHangLimit), std::future_status::ready);
        // The reload runs from start to finish while the other command is dispatched but has not
        // run yet.
        EXPECT_EQ(call("init_user_database", R"({"userId":"a"})"), "ok \"" + path + "\"");
        release.set_value();
        EXPECT_EQ(answer.get(), command == "get_token" ? R"(ok "token-of-a")" : "ok []") << command;
        // The hook refers to the promises and the flag of this pass, so it is taken away before
        // they are destroyed.
        ipc::set_dispatch_hook({});
    }
    EXPECT_FALSE(a->ended());
    auto file = http::token_file_path();
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE(std::filesystem::exists(*file));
}

// Reading what is stored is no request of the work: a page whose command raced a real end of
// the work (a change of user) still learns who is signed in.
TEST_F(UserSwitch, TheStoredTokenIsAnsweredToACommandOfEndedWork) {
    auto a = sign_in("a");
    ASSERT_TRUE(a);
    std::promise<void> held, release;
    auto released = release.get_future().share();
    std::atomic<bool> once{false};
    // Holds the first get_token between its dispatch, when A was signed in, and its run, by which
    // time A's work has ended.
    ipc::set_dispatch_hook([&](std::string_view name) {
        if (name != "get_token" || once.exchange(true)) return;
        held.set_value();
        released.wait();
    });
    auto answer = std::async(std::launch::async, [&] { return call("get_token"); });
    ASSERT_EQ(held.get_future().wait_for(orvane::testing::kHangLimit), std::future_status::ready);
    EXPECT_EQ(call("store_token", R"({"token":"token-of-b"})"), "ok null");
    EXPECT_TRUE(a->ended());
    release.set_value();
    // The command was dispatched under A but reads what is stored when it runs, so it answers B's
    // token and not the error that ended work gets for a request.
    EXPECT_EQ(answer.get(), R"(ok "token-of-b")");
    ipc::set_dispatch_hook({});
    // A's requests themselves are still not sent.
    EXPECT_EQ(as_step_of(a, [] { return http::get_auth_token(); }).error(), http::kUserWorkEnded);
}

}  // namespace
}  // namespace orvane
