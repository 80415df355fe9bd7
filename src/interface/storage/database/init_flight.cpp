#include "interface/storage/database/init_flight.hpp"

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "database/bootstrap.hpp"
#include "database/connection.hpp"
#include "http/token.hpp"
#include "http/user_work.hpp"
#include "shared/log.hpp"
#include "shared/async/clock.hpp"
#include "shared/async/oneshot.hpp"

namespace orvane::ipc::storage {
namespace {

using Outcome = std::expected<std::string, std::string>;

// One caller's reply: the bootstrap's outcome or its own time-out, whichever comes first.
struct Waiter {
    std::mutex mutex;
    rt::OneShot<Outcome>::Sender reply;
    void deliver(Outcome outcome) {
        std::lock_guard lock(mutex);
        reply.send(std::move(outcome));
    }
};

struct Flight {
    std::uint64_t epoch = 0;  // the sign-in it was asked under
    std::string user_id;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::vector<std::shared_ptr<Waiter>> waiters;
};

// The running bootstrap is at the front; the ones behind it start in order.
std::mutex g_lane_mutex;
std::deque<std::shared_ptr<Flight>> g_lane;

void start_front_locked();

constexpr std::string_view kLog = "app::interface::storage::database";

// The user's database is open: their work begins and uploads read from it may go on, unless a
// sign-out (or another sign-in) came after the opening was asked for; then nothing stays open.
std::expected<void, std::string> begin_work(const Flight& flight) {
    auto pool = db::get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    if (http::begin_user_work(flight.user_id, *pool, flight.epoch)) return {};
    db::clear_db_pool();
    db::set_db_ready(false);
    log::warn(kLog, "[Database] - sessão encerrada durante a abertura do banco; nada foi aberto",
              {{"user_id", flight.user_id}});
    return std::unexpected(std::string(http::kOpeningOvertaken));
}

// A load of the page asks again for the database its user has open: that user's work goes on
// untouched (uploads in flight, watchers, scans). Nothing when a full bootstrap is due.
std::optional<Outcome> rejoin_open_database(const Flight& flight) {
    auto work = http::current_user_work();
    if (!work || work->ended() || work->user_id() != flight.user_id) return std::nullopt;
    auto path = db::rejoin_user_database(flight.user_id, work->database(), flight.name, flight.email);
    if (!path) return std::nullopt;
    // A sign-out meanwhile ended the work this load came back to.
    if (work->ended() || flight.epoch != http::sign_in_epoch())
        return Outcome(std::unexpect, std::string(http::kOpeningOvertaken));
    return Outcome(std::move(*path));
}

bool overtaken(const Outcome& outcome) {
    return !outcome && outcome.error() == http::kOpeningOvertaken;
}

Outcome open_for(const Flight& flight) {
    // Asked for under a sign-in that is over: the work running now is another sign-in's, and
    // this opening neither ends it nor touches its database.
    if (flight.epoch != http::sign_in_epoch())
        return Outcome(std::unexpect, std::string(http::kOpeningOvertaken));
    if (auto rejoined = rejoin_open_database(flight)) return std::move(*rejoined);
    // The next database is about to open: the work of the one open now ends first.
    http::end_user_work();
    Outcome outcome = db::bootstrap_user_database(flight.user_id, flight.name, flight.email);
    if (outcome) {
        if (auto begun = begin_work(flight); !begun) outcome = std::unexpected(begun.error());
    }
    return outcome;
}

// An opening overtaken by a sign-out and a sign-in of the same user: the load that asked for it
// belongs to that user, whose database is open again under the new sign-in's work.
std::optional<Outcome> join_current_work(const Flight& flight) {
    auto work = http::current_user_work();
    if (!work || work->ended() || work->user_id() != flight.user_id) return std::nullopt;
    auto path =
        db::rejoin_user_database(flight.user_id, work->database(), flight.name, flight.email);
    if (!path || work->ended() || http::current_user_work() != work) return std::nullopt;
    return Outcome(std::move(*path));
}

void run_flight(const std::shared_ptr<Flight>& flight) {
    Outcome outcome;
    try {
        outcome = open_for(*flight);
        if (overtaken(outcome)) {
            if (auto joined = join_current_work(*flight)) outcome = std::move(*joined);
        }
    } catch (const std::exception& e) {
        outcome = std::unexpected(fmt::format("Erro ao executar inicialização: {}", e.what()));
    } catch (...) {
        outcome =
            std::unexpected(std::string("Erro ao executar inicialização: background task failed"));
    }
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(g_lane_mutex);
        waiters.swap(flight->waiters);
        g_lane.pop_front();
        if (overtaken(outcome)) {
            // The same user's opening further in line is their next sign-in: its answer is the
            // answer of these loads too.
            for (auto& later : g_lane) {
                if (later->user_id != flight->user_id) continue;
                later->waiters.insert(later->waiters.end(), waiters.begin(), waiters.end());
                waiters.clear();
                break;
            }
        }
        if (!g_lane.empty()) start_front_locked();
    }
    for (auto& w : waiters) w->deliver(outcome);
}

void start_front_locked() {
    auto flight = g_lane.front();
    boost::asio::post(rt::blocking_executor(), [flight] { run_flight(flight); });
}

// Joins the last bootstrap in line when it is for the same user under the same sign-in (so the
// last user asked for is the one left open), else queues a new one.
void enlist(const std::shared_ptr<Waiter>& waiter, std::string user_id,
            std::optional<std::string> name, std::optional<std::string> email) {
    std::lock_guard lock(g_lane_mutex);
    if (!g_lane.empty() && g_lane.back()->user_id == user_id &&
        g_lane.back()->epoch == http::sign_in_epoch()) {
        g_lane.back()->waiters.push_back(waiter);
        return;
    }
    auto flight = std::make_shared<Flight>();
    flight->epoch = http::sign_in_epoch();
    flight->user_id = std::move(user_id);
    flight->name = std::move(name);
    flight->email = std::move(email);
    flight->waiters.push_back(waiter);
    g_lane.push_back(flight);
    if (g_lane.size() == 1) start_front_locked();
}

}  // namespace

std::size_t init_waiters_pending() {
    std::lock_guard lock(g_lane_mutex);
    std::size_t n = 0;
    for (const auto& f : g_lane) n += f->waiters.size();
    return n;
}

std::string init_timeout_text(std::chrono::seconds limit) {
    return fmt::format(
        "Timeout ({}s) inicializando banco. Verifique se a pasta de dados não está em uma "
        "sincronização do "
        "OneDrive ou bloqueada pelo antivírus.",
        limit.count());
}

rt::Task<Outcome> init_user_database_single_flight(std::string user_id,
                                                   std::optional<std::string> name,
                                                   std::optional<std::string> email,
                                                   std::chrono::seconds limit) {
    auto [sender, receiver] = rt::OneShot<Outcome>::make();
    auto waiter = std::make_shared<Waiter>();
    waiter->reply = std::move(sender);

    auto ex = co_await boost::asio::this_coro::executor;
    // The time-out only ends this caller's wait; the bootstrap is never interrupted.
    auto timeout = [waiter, limit]() -> rt::Task<void> {
        co_await rt::app_clock().sleep_for(limit);
        waiter->deliver(std::unexpected(init_timeout_text(limit)));
    };
    rt::spawn(ex, std::move(timeout), "init_user_database.timeout");
    enlist(waiter, std::move(user_id), std::move(name), std::move(email));

    auto outcome = co_await receiver.wait();
    if (!outcome)
        co_return std::unexpected(
            std::string("Erro ao executar inicialização: background task failed"));
    co_return std::move(*outcome);
}

}  // namespace orvane::ipc::storage
