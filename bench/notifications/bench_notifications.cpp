// The notification manager at size: 10,000 reports for one target within one batch window of a
// real manager on a real user database, which must end as one row and one `notification:batch`
// event. Per round:
//   - enqueue: add_notification per report, beside appending the same records to a vector under
//     a mutex;
//   - flush: from the window's end to the event (compose, serialize, insert, emit), beside one
//     bare INSERT of the very row the flush wrote.
// The window ends when the bench opens the clock's gate, never by time. Prints numbers; not a test.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/connection.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "modules/notifications/notification_manager.hpp"
#include "shared/async/clock.hpp"
#include "shared/async/oneshot.hpp"
#include "shared/ids.hpp"

namespace {

using namespace orvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The outcome check relies on this number too: a round passes only if its one event holds exactly
// this many files.
constexpr int kReports = 10'000;
// An odd count gives median() a true middle value.
constexpr int kRounds = 7;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Takes its own copy because sorting would disturb the caller's order. With seven rounds the index
// is 7 / 2 = 3, the fourth smallest value, so one slow round does not move the result. The list
// must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Never returns, so callers may use a result right after checking it. std::exit does not unwind
// main, so no destructor of its locals runs.
[[noreturn]] void die(const std::string& what) {
    fmt::print(stderr, "bench_notifications: {}\n", what);
    std::exit(1);
}

// Real time, but a sleep lasts until open(): the batch window ends exactly when the bench says.
class GateClock final : public rt::Clock {
  public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point system_now() override { return std::chrono::system_clock::now(); }
    // Ignores the duration: the sender goes into gates_ and the coroutine stays suspended until
    // open() sends through it. The lock must end before the co_await, since open() needs the same
    // mutex to wake the sleeper.
    boost::asio::awaitable<void> sleep_for(Duration) override {
        auto [tx, rx] = rt::OneShot<bool>::make();
        {
            std::lock_guard lock(mutex_);
            ++sleeps_;
            gates_.push_back(std::move(tx));
        }
        changed_.notify_all();
        (void)co_await rx.wait();
    }
    // Returns at once, because a blocking sleep has no gate that open() could release.
    void sleep_blocking(Duration) override {}

    // Waits until n sleeps have begun since the clock was made. The counter never goes down, so
    // round 0 asks for 1, round 1 for 2 and so on. False means 60 real seconds passed first.
    bool wait_sleeps(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return sleeps_ >= n; });
    }
    // Releases only the sleeps registered so far; a later sleep gets a new gate and needs another
    // call. The caller therefore has to see wait_sleeps() succeed first, or this would find an
    // empty list and the batch would stay asleep. Each sender is used once and then dropped.
    void open() {
        std::lock_guard lock(mutex_);
        for (auto& g : gates_) g.send(true);
        gates_.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t sleeps_ = 0;
    std::vector<rt::OneShot<bool>::Sender> gates_;
};

// Records the batch events and when each arrived.
class EventSink final : public AppHandle {
  public:
    std::shared_ptr<Window> get_window(std::string_view) const override { return nullptr; }
    void emit(std::string_view event, std::string payload) override {
        // The time is taken before the lock, so neither waiting for the mutex nor storing the
        // payload counts as flush time.
        const auto at = Clock::now();
        {
            std::lock_guard lock(mutex_);
            // Other events are not stored. They still wake the waiter, whose predicate then finds
            // the count unchanged and goes on waiting.
            if (event == "notification:batch") batches_.push_back({at, std::move(payload)});
        }
        changed_.notify_all();
    }
    struct Batch {
        Clock::time_point at;
        std::string payload;
    };
    // n counts from 1 over the whole run, as batches are never removed. Returns a copy, because a
    // later emit may grow the vector and move its elements. Empty after 60 seconds without the
    // n-th batch.
    std::optional<Batch> wait_batch(std::size_t n) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 60s, [&] { return batches_.size() >= n; })) return std::nullopt;
        return batches_[n - 1];
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return batches_.size();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Batch> batches_;
};

// Makes a fresh folder and points the home and XDG variables into it, so lookups through them do
// not reach the real user's files. It has to run before the database path is asked for and before
// the runtime starts its threads, since setenv is not safe beside threads reading the environment.
fs::path make_sandbox() {
    std::string tmpl = (fs::temp_directory_path() / "orvane-bench-notifications-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs the string's own writable
    // buffer.
    if (!mkdtemp(tmpl.data())) die("no temp dir");
    const fs::path root = tmpl;
    const std::pair<const char*, const char*> vars[] = {
        {"HOME", "home"},           {"XDG_DATA_HOME", "xdg/data"},     {"XDG_CONFIG_HOME", "xdg/config"},
        {"XDG_CACHE_HOME", "xdg/cache"}, {"XDG_RUNTIME_DIR", "xdg/runtime"},
    };
    for (auto [name, sub] : vars) {
        fs::create_directories(root / sub);
        ::setenv(name, (root / sub).c_str(), 1);
    }
    // The XDG rules ask for a runtime folder that only its owner can access.
    fs::permissions(root / "xdg/runtime", fs::perms::owner_all, fs::perm_options::replace);
    return root;
}

// Creates the schema and the one target, 't1', that every request of the bench names. Any failure
// ends the run, so the rounds start with a working pool.
void open_database() {
    auto path = db::get_user_db_path("bench");
    if (!path) die(path.error());
    auto pool = db::init_db_pool(*path);
    if (!pool) die(pool.error());
    auto conn = pool->get();
    if (!conn) die(conn.error());
    if (auto made = db::create_schema(conn->get()); !made) die(made.error());
    if (auto r = db::exec(conn->get(), "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Formatura')"); !r)
        die(r.error());
}

// The same round gives the same list, which lets both sides of the enqueue comparison work on
// equal records. Round 2 with i = 37 gives IMG_02_00037.jpg with a size of 2,500,037 bytes; the
// round in the name keeps files of different rounds apart.
std::vector<notifications::NotificationFile> files_of(int round) {
    std::vector<notifications::NotificationFile> files;
    files.reserve(kReports);
    for (int i = 0; i < kReports; ++i) {
        auto name = fmt::format("IMG_{:02}_{:05}.jpg", round, i);
        files.push_back({name, "/home/bench/Fotos/Formatura/" + name, 2'500'000u + static_cast<std::uint64_t>(i)});
    }
    return files;
}

// Counts the whole table, including the bare inserts of earlier rounds, so callers compare
// differences: round 0 goes from 0 to 1 and its bare insert makes 2, where round 1 starts.
// COUNT(*) yields one row even on an empty table, so a step without a row is a failure.
std::int64_t count_rows(sqlite3* db) {
    auto st = db::Statement::prepare(db, "SELECT COUNT(*) FROM notifications");
    if (!st || !st->step().value_or(false)) die("count failed");
    return st->column_int(0);
}

}  // namespace

int main() {
    const fs::path sandbox = make_sandbox();
    open_database();
    rt::Runtime runtime(2, 2);
    // Declared before scoped, so it is destroyed after it.
    GateClock gate;
    rt::ScopedClock scoped(gate);
    auto sink = std::make_shared<EventSink>();
    auto manager = std::make_shared<notifications::NotificationManager>(sink, nullptr, false);
    notifications::set_notification_manager(manager);

    // A connection only while the bench itself uses one.
    auto connection = [] {
        auto pool = db::get_db_pool();
        if (!pool) die(pool.error());
        auto conn = pool->get();
        if (!conn) die(conn.error());
        return std::move(*conn);
    };

    std::vector<double> ours_enqueue_ns, bare_enqueue_ns, ours_flush_us, bare_insert_us;
    std::size_t payload_bytes = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Every report is one request of one file, as the producers send them.
        std::vector<notifications::NotificationRequest> requests;
        // All strings are built before the clock starts, leaving only the hand-over to be
        // measured.
        requests.reserve(kReports);
        for (auto& f : files_of(round))
            requests.push_back({"enqueued", {std::move(f)}, "t1", "Formatura", std::nullopt});
        // A second list, because the first one has been moved into the requests.
        auto records = files_of(round);

        // The temporary connection lasts only until the end of this statement, so the bench holds
        // none while the manager works.
        const std::int64_t rows_before = count_rows(connection().get());
        const auto e0 = Clock::now();
        for (auto& r : requests) manager->add_notification(std::move(r));
        const auto e1 = Clock::now();
        {
            std::mutex m;
            std::vector<notifications::NotificationFile> appended;
            const auto b0 = Clock::now();
            for (auto& f : records) {
                // Locks once per record, as a shared queue would. The vector has no reserved
                // space, so its regrowth is part of the reference cost.
                std::lock_guard lock(m);
                appended.push_back(std::move(f));
            }
            const auto b1 = Clock::now();
            // Microseconds for the whole loop become nanoseconds per report: 250 us gives 250 *
            // 1000 / 10,000 = 25 ns.
            bare_enqueue_ns.push_back(us(b1 - b0) * 1000.0 / kReports);
            if (appended.size() != static_cast<std::size_t>(kReports)) die("bare append lost records");
        }
        ours_enqueue_ns.push_back(us(e1 - e0) * 1000.0 / kReports);

        // One window for all of them: exactly one timer began.
        if (!gate.wait_sleeps(static_cast<std::size_t>(round) + 1)) die("the batch timer never started");
        // Taken before the gate opens, so waking the timer coroutine counts. The end is the sink's
        // own stamp, so the delay in waking this thread does not.
        const auto f0 = Clock::now();
        gate.open();
        auto batch = sink->wait_batch(static_cast<std::size_t>(round) + 1);
        if (!batch) die("no batch event");
        ours_flush_us.push_back(us(batch->at - f0));
        payload_bytes = batch->payload.size();

        // The outcome: one row, one event, all reports in it.
        const auto event = nlohmann::json::parse(batch->payload);
        if (event["data"]["count"] != kReports || event["data"]["files"].size() != static_cast<std::size_t>(kReports))
            die(fmt::format("batch holds {} files", event["data"]["count"].dump()));
        // This holds only if the row is already visible to other connections when the event goes
        // out.
        if (count_rows(connection().get()) != rows_before + 1) die("not exactly one row");
        if (sink->count() != static_cast<std::size_t>(round) + 1) die("not exactly one event");

        // The bare reference: the row just written, inserted again under a new id.
        auto conn = connection();
        std::string data;
        {
            // The highest rowid is the row the flush just wrote, since this round's bare insert
            // has not run yet. The block ends the statement before the timed insert, so no open
            // read is left on the connection.
            auto st = db::Statement::prepare(conn.get(), "SELECT data FROM notifications ORDER BY rowid DESC LIMIT 1");
            if (!st || !st->step().value_or(false)) die("row not found");
            data = st->column_text(0);
        }
        const std::string id = new_uuid_v4();
        const std::string created_at = format_utc_timestamp(std::chrono::system_clock::now());
        // The id and timestamp are ready by now; the measured part is prepare, bind and run. No
        // explicit transaction is opened, so the run includes SQLite's own commit.
        const auto i0 = Clock::now();
        auto st = db::Statement::prepare(conn.get(),
                                         "INSERT INTO notifications (id, type, target_id, data, created_at) "
                                         "VALUES (?1, ?2, ?3, ?4, ?5)");
        if (!st) die(st.error());
        st->bind(1, id).bind(2, "enqueued").bind(3, "t1").bind(4, data).bind(5, created_at);
        if (auto ran = st->run(); !ran) die(ran.error());
        bare_insert_us.push_back(us(Clock::now() - i0));
    }

    const double oe = median(ours_enqueue_ns), be = median(bare_enqueue_ns);
    const double of = median(ours_flush_us), bf = median(bare_insert_us);
    fmt::print("{} reports for one target, one window, {} rounds (medians); one row and one event each round\n",
               kReports, kRounds);
    // 1000 divided by nanoseconds per report gives millions per second: 250 ns is 4.00 M/s.
    fmt::print("enqueue: ours {:8.1f} ns/report ({:.2f} M/s) | vector under a mutex {:8.1f} ns/report | ratio {:.2f}\n",
               oe, 1000.0 / oe, be, oe / be);
    fmt::print("flush:   ours {:8.1f} ms (event of {} KiB) | bare INSERT of the same row {:8.1f} ms | ratio {:.2f}\n",
               of / 1000.0, payload_bytes / 1024, bf / 1000.0, of / bf);

    // The order matters: the global manager goes first, then the runtime stops so no task is still
    // using the database, then the pool is cleared, and only then are the files deleted. The error
    // code keeps a failed delete from throwing.
    notifications::set_notification_manager(nullptr);
    runtime.stop();
    db::clear_db_pool();
    std::error_code ec;
    fs::remove_all(sandbox, ec);
    return 0;
}
