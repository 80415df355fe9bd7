// The monitoring coordinator's phases against real mailboxes: a scripted sync actor and a
// scripted discovery link.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>

#include "actors/monitoring/coordinator/coordinator.hpp"
#include "actors/registry.hpp"
#include "live_service.hpp"
#include "shared/async/clock.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace orvane::folders_sync_test {
namespace {

using actors::CoordinatorStatus;
using actors::ScanOutcome;
using actors::SyncResult;

// DropReply and NeverAnswer differ in who owns the reply sender. Dropping it closes the channel
// and wakes the waiter with an error; keeping it alive without sending leaves the waiter to its
// time-out.
enum class SyncScript { Succeed, FailWithError, FailWithoutError, DropReply, NeverAnswer };
// Hold parks the reply sender in the fixture so that the test decides when the scan ends. Refuse
// makes the request itself fail by returning false.
enum class ScanScript { Succeed, FailWithoutError, DropReply, Hold, Refuse };

// A clock whose time moves only by hand; its sleeps wait on a real timer that never fires in a
// test, so no time-out races the scripted answers.
class HeldClock final : public rt::Clock {
  public:
    // Reads the real start time plus the hand-made advances, so a phase measured with this clock
    // lasts exactly as long as the test advanced it, however slow the machine is.
    std::chrono::steady_clock::time_point now() override {
        std::lock_guard lock(mutex_);
        return start_ + elapsed_;
    }
    std::chrono::system_clock::time_point system_now() override {
        return std::chrono::system_clock::now();
    }
    // The asked duration is ignored and a real one-hour timer is awaited instead. With
    // redirect_error an aborted wait ends up in ec rather than as an exception, so a cancelled
    // sleep simply returns.
    boost::asio::awaitable<void> sleep_for(Duration) override {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer timer(ex, std::chrono::hours(1));
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    // Returns at once: a blocking sleep is turned into an advance of the clock.
    void sleep_blocking(Duration d) override { advance(d); }
    void advance(Duration d) {
        std::lock_guard lock(mutex_);
        elapsed_ += d;
    }

  private:
    std::mutex mutex_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    Duration elapsed_{};
};

// Runs a real coordinator on a real two-thread runtime with both of its partners scripted: the
// sync side answers through a mailbox, the discovery side through two callbacks. The tests then
// look at the returned result, the recorded front-end events and the logs.
class CoordinatorTest : public ::testing::Test {
  protected:
    // Several tests call this again inside a loop. Starting the sync actor moves the receiver
    // away, so each round needs a fresh mailbox, and the coordinator of that round has to be built
    // afterwards.
    void SetUp() override {
        auto [tx, rx] = rt::Mailbox<actors::SyncMessage>::make();
        sync_tx_ = tx;
        sync_rx_.emplace(std::move(rx));
    }
    // Stops the workers before any member is destroyed. The members declared after runtime_ are
    // destroyed before it, and the scripted callbacks still use them through this.
    void TearDown() override { runtime_.stop(); }

    // The scripted sync actor: answers each StartSync as told.
    void start_sync_actor(SyncScript script, std::chrono::milliseconds takes = {}) {
        // Moves the receiver out of the fixture, so this may be called once per SetUp.
        rt::spawn(runtime_.executor(), sync_actor(std::move(*sync_rx_), script, takes, clock_),
                  "sync");
    }
    // A static coroutine that takes its arguments by value: they are moved into the coroutine
    // frame and live as long as the loop, with no reference to a caller that has already returned.
    static rt::Task<void> sync_actor(rt::Mailbox<actors::SyncMessage>::Receiver rx,
                                     SyncScript script, std::chrono::milliseconds takes,
                                     rt::Clock* clock) {
        // Holds unanswered reply senders for as long as the actor runs, so the channel of a
        // NeverAnswer request stays open.
        std::vector<rt::OneShot<SyncResult>::Sender> kept;
        while (auto m = co_await rx.receive()) {
            // Throws on any other kind of message; this actor understands StartSync alone.
            auto& start = std::get<actors::StartSync>(*m);
            // The time has to pass before the reply is sent, otherwise the coordinator could take
            // its end time first and measure zero. The cast is valid because the fixture passes
            // clock_, which points to its HeldClock.
            if (clock) static_cast<HeldClock*>(clock)->advance(takes);
            SyncResult r{start.target_id, true, 3, 7, std::nullopt};
            switch (script) {
                case SyncScript::Succeed:
                    start.reply.send(std::move(r));
                    break;
                case SyncScript::FailWithError:
                    start.reply.send(
                        SyncResult{start.target_id, false, 0, 0, std::string("sem rede")});
                    break;
                case SyncScript::FailWithoutError:
                    start.reply.send(SyncResult{start.target_id, false, 0, 0, std::nullopt});
                    break;
                // Nothing is sent. The message, with the reply sender inside it, is destroyed at
                // the end of this loop round, and that closes the channel.
                case SyncScript::DropReply:
                    break;
                case SyncScript::NeverAnswer:
                    kept.push_back(std::move(start.reply));
                    break;
            }
        }
    }

    // The callbacks capture the fixture and run on the runtime's threads, so the link must not be
    // used after TearDown.
    actors::DiscoveryLink discovery(ScanScript script, ScanOutcome outcome = ok_scan(),
                                    bool watch_ok = true) {
        actors::DiscoveryLink link;
        // The returned bool says whether the request was accepted; the outcome of the scan travels
        // separately through reply. A refused request is counted in scans_ too.
        link.start_scan = [this, script, outcome](std::string, std::string, bool,
                                                  rt::OneShot<ScanOutcome>::Sender reply) {
            ++scans_;
            switch (script) {
                case ScanScript::Succeed:
                    reply.send(outcome);
                    break;
                case ScanScript::FailWithoutError:
                    // A default outcome is a failure without a text, which makes the coordinator
                    // fall back to its own "Erro desconhecido no scan".
                    reply.send(ScanOutcome{});
                    break;
                case ScanScript::DropReply:
                    break;
                case ScanScript::Hold:
                    // Stored before the promise is set: a test woken by the future can use
                    // held_scan_ at once. A promise can be set just once, so each further held
                    // scan needs a new scan_seen_ first.
                    held_scan_ = std::move(reply);
                    scan_seen_.set_value();
                    break;
                case ScanScript::Refuse:
                    return false;
            }
            return true;
        };
        link.start_watching = [this, watch_ok](std::string, std::string, bool) {
            ++watches_;
            return watch_ok;
        };
        return link;
    }
    static ScanOutcome ok_scan() {
        ScanOutcome s;
        s.success = true;
        s.files_found = 50;
        return s;
    }
    // Takes app_ and sync_tx_ as they are at the call, so a loop that renews them must do so
    // before building its coordinator.
    std::shared_ptr<actors::MonitoringCoordinator> coordinator(actors::DiscoveryLink link) {
        return std::make_shared<actors::MonitoringCoordinator>(app_, sync_tx_, std::move(link));
    }
    // Blocks the calling thread until the start has ended. Tests that need two starts at a time,
    // or that act in the middle of one, run this through std::async.
    std::expected<void, std::string> start(std::shared_ptr<actors::MonitoringCoordinator> c) {
        return rt::block_on(runtime_.executor(),
                            actors::start_monitoring_with(c, "t1", "album", "/fotos", true, true));
    }
    // Lists the announced phases in the order they were sent, which shows how far a start got.
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const auto& p : app_->payloads("monitoring-progress")) out.push_back(p["phase"]);
        return out;
    }

    // The order of these members matters. The clock is installed before the runtime starts, and on
    // destruction the runtime goes first, then the previous clock is put back, then held_ dies.
    HeldClock held_;
    rt::ScopedClock scoped_{held_};
    rt::Clock* clock_ = &held_;
    rt::Runtime runtime_{2, 2};
    std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
    rt::Mailbox<actors::SyncMessage>::Sender sync_tx_;
    std::optional<rt::Mailbox<actors::SyncMessage>::Receiver> sync_rx_;
    // Atomic because the callbacks count on runtime threads while the test reads from its own.
    std::atomic<int> scans_{0}, watches_{0};
    std::optional<rt::OneShot<ScanOutcome>::Sender> held_scan_;
    std::promise<void> scan_seen_;
};

TEST_F(CoordinatorTest, SuccessfulStartAnnouncesFourPhasesAndEndsWatching) {
    start_sync_actor(SyncScript::Succeed);
    auto c = coordinator(discovery(ScanScript::Succeed));
    ASSERT_TRUE(start(c));
    const std::vector<json> expected{
        {{"target_id", "t1"}, {"phase", "syncing"}, {"message", "Sincronizando dados da API..."}},
        {{"target_id", "t1"}, {"phase", "scanning"}, {"message", "Escaneando arquivos locais..."}},
        {{"target_id", "t1"}, {"phase", "watching"}, {"message", "Monitorando alterações..."}},
        {{"target_id", "t1"}, {"phase", "complete"}, {"message", "Monitoramento ativo"}},
    };
    EXPECT_EQ(app_->payloads("monitoring-progress"), expected);
    // Compares the text exactly as sent, so the key order is fixed here as well.
    EXPECT_EQ(app_->events().front().second,
              "{\"target_id\":\"t1\",\"phase\":\"syncing\",\"message\":\"Sincronizando dados da "
              "API...\"}");
    auto state = c->target_state("t1");
    ASSERT_TRUE(state);
    // "complete" is just announced; the stored state stays at Watching for as long as the folder
    // is being watched.
    EXPECT_EQ(state->phase, CoordinatorStatus::Watching);
    ASSERT_TRUE(state->last_sync && state->last_scan);
    EXPECT_EQ(state->last_sync->midias, 7u);
    EXPECT_EQ(state->last_scan->files_found, 50u);
    EXPECT_EQ(watches_, 1);
}

// Makes each step of the start fail in turn. The announcements stop at the failing phase and the
// stored state stays there: a dropped scan reply leaves "syncing", "scanning" and the state
// Scanning.
TEST_F(CoordinatorTest, EachFailingPhaseEndsTheStartWithItsText) {
    struct Case {
        std::string what;
        std::optional<SyncScript> sync;  // none: the sync actor has ended
        ScanScript scan;
        bool watch_ok;
        std::string error;
        std::vector<std::string> phases;
        CoordinatorStatus state;
    };
    using S = std::vector<std::string>;
    // "channel closed" can come from two places, and the text in front tells them apart: "Erro ao
    // enviar" when the request was not accepted, "Channel fechado durante" when it was accepted
    // but the reply sender was dropped.
    const Case cases[] = {
        {"sync actor gone", std::nullopt, ScanScript::Succeed, true,
         "Erro ao enviar StartSync: channel closed", S{"syncing"}, CoordinatorStatus::Syncing},
        {"sync error", SyncScript::FailWithError, ScanScript::Succeed, true, "sem rede",
         S{"syncing"}, CoordinatorStatus::Syncing},
        {"sync no text", SyncScript::FailWithoutError, ScanScript::Succeed, true,
         "Erro desconhecido no sync", S{"syncing"}, CoordinatorStatus::Syncing},
        {"sync dropped", SyncScript::DropReply, ScanScript::Succeed, true,
         "Channel fechado durante sync: channel closed", S{"syncing"}, CoordinatorStatus::Syncing},
        {"scan refused", SyncScript::Succeed, ScanScript::Refuse, true,
         "Erro ao enviar StartScan: channel closed", S{"syncing", "scanning"},
         CoordinatorStatus::Scanning},
        {"scan no text", SyncScript::Succeed, ScanScript::FailWithoutError, true,
         "Erro desconhecido no scan", S{"syncing", "scanning"}, CoordinatorStatus::Scanning},
        {"scan dropped", SyncScript::Succeed, ScanScript::DropReply, true,
         "Channel fechado durante scan: channel closed", S{"syncing", "scanning"},
         CoordinatorStatus::Scanning},
        {"watch refused", SyncScript::Succeed, ScanScript::Succeed, false,
         "Erro ao enviar StartWatching: channel closed", S{"syncing", "scanning", "watching"},
         CoordinatorStatus::Watching},
    };
    for (const auto& c : cases) {
        // A new mailbox and a new recording app for each case. The receiver of the previous one
        // was moved away or destroyed, and its announcements would otherwise be counted again.
        SetUp();
        app_ = std::make_shared<RecordingApp>();
        scans_ = 0;
        // Destroying the receiver stands for an actor that has ended: sending StartSync then fails
        // at once.
        if (c.sync)
            start_sync_actor(*c.sync);
        else
            sync_rx_.reset();
        auto coord = coordinator(discovery(c.scan, ok_scan(), c.watch_ok));
        testing::LogCapture logs;
        auto r = start(coord);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
        EXPECT_EQ(phases(), c.phases) << c.what;
        EXPECT_EQ(coord->target_state("t1")->phase, c.state) << c.what;
        EXPECT_EQ(logs.with_message("[Coordinator] Fase falhou").size(), 1u) << c.what;
        // One announced phase means that the sync failed, and then the scan must not have been
        // requested at all.
        if (c.phases.size() == 1) {
            EXPECT_EQ(scans_, 0) << c.what;
        }
    }
}

TEST_F(CoordinatorTest, SyncThatOutlastsTheLimitTimesOut) {
    rt::ManualClock manual;  // the 180 s wait passes at once
    // Replaces the fixture's clock for this test. With HeldClock the time-out would wait for an
    // hour of real time.
    rt::ScopedClock scoped(manual);
    // NeverAnswer is needed here: with DropReply the start would end with a closed channel before
    // any time-out.
    start_sync_actor(SyncScript::NeverAnswer);
    auto c = coordinator(discovery(ScanScript::Succeed));
    testing::LogCapture logs;
    auto r = start(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Timeout aguardando sync (180s)");
    EXPECT_EQ(phases(), std::vector<std::string>{"syncing"});
    EXPECT_EQ(scans_, 0);
    auto failed = logs.with_message("[Coordinator] Fase falhou");
    ASSERT_EQ(failed.size(), 1u);
    // The clock moved by exactly the length of the wait, so the logged duration is exactly 180 s =
    // 180000 ms.
    EXPECT_EQ(log::value_text(failed[0].field("duration_ms")->value), "180000");
}

// The limit is exclusive: a sync of 1000 ms gives no warning, one of 1001 ms gives one. The held
// clock makes this one-millisecond difference reliable.
TEST_F(CoordinatorTest, SlowPhaseWarnsOnlyAboveOneSecondAndSlowDirectoriesAreListed) {
    struct Case {
        int sync_ms;
        std::size_t sync_warnings;
    };
    for (auto c : {Case{1000, 0}, Case{1001, 1}}) {
        SetUp();
        start_sync_actor(SyncScript::Succeed, std::chrono::milliseconds(c.sync_ms));
        ScanOutcome scan = ok_scan();
        for (auto dir : {"/fotos/a", "/fotos/b", "/fotos/c"})
            scan.slow_directories.push_back({dir, 1500, 3, 1});
        auto coord = coordinator(discovery(ScanScript::Succeed, scan));
        testing::LogCapture logs;
        ASSERT_TRUE(start(coord));
        std::size_t sync_warnings = 0;
        // The warning has the same text for each phase, so the "phase" field picks out those about
        // the sync.
        for (const auto& e : logs.with_message("[Coordinator] Fase demorou mais de 1s"))
            if (log::value_text(e.field("phase")->value) == "sync") ++sync_warnings;
        EXPECT_EQ(sync_warnings, c.sync_warnings) << c.sync_ms;
        std::vector<std::string> dirs;
        for (const auto& e : logs.with_message("[Coordinator] Diretório lento no scan inicial"))
            dirs.push_back(log::value_text(e.field("directory_path")->value));
        EXPECT_EQ(dirs, (std::vector<std::string>{"/fotos/a", "/fotos/b", "/fotos/c"}));
    }
}

// A second start while one runs sends nothing itself and answers only once the first has ended,
// with its outcome: an answer before the watch is up would report a folder as watched too early.
TEST_F(CoordinatorTest, SecondStartDuringTheScanWaitsForTheFirstAndAnswersItsOutcome) {
    struct Case {
        const char* name;
        ScanOutcome scan;
        std::optional<std::string> error;
    };
    for (const auto& c : {Case{"scan succeeds", ok_scan(), std::nullopt},
                          Case{"scan fails", ScanOutcome{}, "Erro desconhecido no scan"}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        scans_ = 0;
        // The previous round has already used up its promise; setting it again would throw inside
        // the scan callback.
        scan_seen_ = std::promise<void>();
        start_sync_actor(SyncScript::Succeed);
        auto coord = coordinator(discovery(ScanScript::Hold));
        auto first = std::async(std::launch::async, [&] { return start(coord); });
        // From here on the first start is certainly in the middle of its scan and cannot move on
        // until the test answers.
        scan_seen_.get_future().wait();

        testing::LogCapture logs;
        auto second = std::async(std::launch::async, [&] { return start(coord); });
        // Waits for the log line that shows the second start has arrived and was recognised as a
        // duplicate. Without it the check for "still waiting" below could pass just because the
        // second thread had not begun.
        ASSERT_TRUE(testing::eventually([&] {
            return logs
                       .with_message("[Coordinator] Sync/scan já em andamento pra esse target, "
                                     "ignorando retry duplicado")
                       .size() == 1;
        }));
        auto dup = logs.with_message(
            "[Coordinator] Sync/scan já em andamento pra esse target, ignorando retry duplicado");
        EXPECT_EQ(log::value_text(dup[0].field("result")->value), "duplicate_in_progress");
        // Uses real time. A correct coordinator cannot fail this check on a slow machine, as the
        // scan is still held.
        EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

        held_scan_->send(c.scan);
        const auto a = first.get();
        const auto b = second.get();
        // One scan served both callers, so the second start sent no request of its own.
        EXPECT_EQ(scans_, 1);
        ASSERT_EQ(a.has_value(), !c.error);
        ASSERT_EQ(b.has_value(), !c.error);
        if (c.error) {
            EXPECT_EQ(a.error(), *c.error);
            EXPECT_EQ(b.error(), *c.error);
        }
    }
    // Once the first has finished, a new start runs every phase again (the scan is held again).
    scan_seen_ = std::promise<void>();
    // The sync actor of the last round is still running and answers this start too. scans_ was not
    // reset after that round, so it goes from 1 to 2.
    auto coord = coordinator(discovery(ScanScript::Hold));
    auto third = std::async(std::launch::async, [&] { return start(coord); });
    scan_seen_.get_future().wait();
    EXPECT_EQ(scans_, 2);
    held_scan_->send(ok_scan());
    EXPECT_TRUE(third.get());
}

// A start that fails by an exception still ends: the start waiting for it is answered with the
// error instead of waiting for ever, and the next start runs anew.
TEST_F(CoordinatorTest, AStartEndedByAnExceptionAnswersTheStartWaitingForIt) {
    start_sync_actor(SyncScript::Succeed);
    auto link = discovery(ScanScript::Hold);
    // The throw comes from the last phase, after the held scan is answered, so there is time for a
    // second start to join before the first one breaks.
    link.start_watching = [](std::string, std::string, bool) -> bool {
        throw std::runtime_error("o observador caiu");
    };
    auto coord = coordinator(std::move(link));
    auto first = std::async(std::launch::async, [&] { return start(coord); });
    scan_seen_.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return start(coord); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    held_scan_->send(ok_scan());
    // The two callers learn of it differently: the start that ran the phases gets the exception
    // itself, the waiting one an ordinary error with the exception's text.
    EXPECT_THROW(first.get(), std::runtime_error);
    // The limit turns a waiter that is not answered into a failed check at this point, before
    // get() would block.
    ASSERT_EQ(second.wait_for(orvane::testing::kHangLimit), std::future_status::ready);
    const auto b = second.get();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "o observador caiu");

    scan_seen_ = std::promise<void>();
    // Uses the same coordinator as before, so a second scan proves that the broken start left no
    // "in progress" mark behind for t1.
    auto third = std::async(std::launch::async, [&] { return start(coord); });
    scan_seen_.get_future().wait();
    EXPECT_EQ(scans_, 2);
    held_scan_->send(ok_scan());
    EXPECT_THROW(third.get(), std::runtime_error);
}

// Two different refusals: no registry at all, and a coordinator pointer that is null. Both come
// back as error values, so a caller can show the text without catching anything.
TEST(CoordinatorRegistry, StartWithoutActorSystemIsRefused) {
    actors::testing::replace_registry(std::nullopt);
    rt::Runtime runtime{1, 1};
    auto r =
        rt::block_on(runtime.executor(), actors::start_monitoring("t", "album", "/x", true, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Actor system não inicializado. Chame init_actor_system() primeiro.");
    auto none = rt::block_on(
        runtime.executor(), actors::start_monitoring_with(nullptr, "t", "album", "/x", true, true));
    EXPECT_EQ(none.error(), "MonitoringCoordinator não disponível");
}

}  // namespace
}  // namespace orvane::folders_sync_test
