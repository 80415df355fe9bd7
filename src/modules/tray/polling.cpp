/*
 * Samples processor and memory use from /proc, joins them with the queue counts and the pool's
 * figures, and pushes the result to the tray icon and the front end. The polling task runs start()
 * once and then ticks; each tick gathers figures, compares them with what was last shown and
 * redraws if something differs. refresh_tray is the shorter path, without the pool and without an
 * event. Both paths record the total and paused state they showed, so the next tick does not draw
 * them again. Slots, samples and shown values each have their own mutex.
 */
#include "modules/tray/polling.hpp"

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <vector>

#include "database/connection.hpp"
#include "database/preferences.hpp"
#include "database/repositories/targets/monitor_stats.hpp"
#include "modules/tray/texts.hpp"
#include "shared/app_flags.hpp"
#include "shared/async/clock.hpp"
#include "shared/log.hpp"

namespace orvane::tray {
namespace {

constexpr std::string_view kPollingLog = "app::modules::tray";

std::mutex g_app_mutex;
std::shared_ptr<AppHandle> g_app;  // tray_app_handle
// Guards g_icon and is held during a whole tray update. Where g_shown_mutex is needed too, this
// one is taken first; keep that order.
std::mutex g_icon_mutex;
std::shared_ptr<platform::TrayIcon> g_icon;  // tray_icon_slot
std::mutex g_shown_mutex;
std::string g_tooltip = "Orvane Uploader";
platform::MenuModel g_menu;

// Per-processor jiffies of the previous sample, so each refresh measures the time since the last.
struct CpuSample {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};
std::mutex g_sys_mutex;
// Empty until the first refresh, which therefore measures use since boot instead of since a
// previous sample.
std::vector<CpuSample> g_cpu_prev;

// Gives one sample per processor line of /proc/stat and stops at the first line that does not
// begin with "cpu". For "cpu0 100 0 50 800 50 0 0 0 0 0" the total is 1000, idle is 800 + 50 = 850
// and busy is 150.
std::vector<CpuSample> read_cpu_samples() {
    std::vector<CpuSample> out;
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("cpu", 0) != 0) break;
        if (line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3]))) continue;  // the sum line
        std::istringstream fields(line.substr(line.find(' ')));
        std::uint64_t v[10] = {};
        for (auto& x : v) fields >> x;
        const std::uint64_t idle = v[3] + v[4];
        std::uint64_t total = 0;
        // The last two fields, guest times, are left out because Linux already counts them in the
        // user and nice fields.
        for (int i = 0; i < 8; ++i) total += v[i];
        out.push_back({total - idle, total});
    }
    return out;
}

// Returns the percentage times 100, the scale of the stored atomics: 8000000 total with 6000000
// available is 25 %, so 2500. Gives 0 when the total cannot be read.
double memory_in_use_x100() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t value = 0, total = 0, available = 0;
    std::string unit;
    while (in >> key >> value) {
        // Takes the rest of the line, so entries with and without a unit both leave the stream at
        // the next key.
        std::getline(in, unit);
        if (key == "MemTotal:") total = value;
        else if (key == "MemAvailable:") available = value;
    }
    if (total == 0) return 0.0;
    return static_cast<double>(total - std::min(available, total)) / static_cast<double>(total) * 100.0 * 100.0;
}

std::uint64_t to_hundredths(double v) {
    if (!(v > 0)) return 0;  // negative and not-a-number
    // Converting a double beyond the integer's range is undefined behaviour, so large values are
    // capped before the cast, which drops the fraction.
    if (v >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

std::mutex g_pool_mutex;
PoolFiguresSource g_pool_source;

struct QueueCounts {
    std::int64_t total = 0;
    std::int64_t queued = 0;
};

// Runs the database query on a blocking thread. An error is turned into zero counts, so callers
// need no error path.
rt::Task<QueueCounts> count_queue() {
    auto counts =
        co_await rt::run_blocking([]() -> std::expected<store::ActiveUploadCounts, std::string> {
            // Only a database whose schema stands: one still opening (a first sign-in, another
            // user's) has no tables to count yet.
            auto ready = db::get_ready_db_pool();
            if (!ready) return std::unexpected(ready.error());
            const db::PinnedPool counted(*ready);
            return store::get_all_active_uploads();
        });
    if (!counts) co_return QueueCounts{};
    co_return QueueCounts{counts->total, counts->queued};
}

void publish(const TrayStats& stats, bool paused) {
    std::shared_ptr<AppHandle> app = tray_app_handle();
    if (!app) return;
    // A failing emit is dropped here, so an exception from it cannot end the polling task.
    try {
        app->emit("tray:stats-updated", stats_payload(stats, paused));
    } catch (...) {
    }
}

}  // namespace

std::atomic<std::uint64_t>& last_tray_interaction_secs() {
    static std::atomic<std::uint64_t> v{0};
    return v;
}
std::atomic<std::int64_t>& last_tray_total() {
    static std::atomic<std::int64_t> v{0};
    return v;
}
std::atomic<bool>& last_tray_paused() {
    static std::atomic<bool> v{false};
    return v;
}
std::atomic<std::uint64_t>& cpu_usage_hundredths() {
    static std::atomic<std::uint64_t> v{0};
    return v;
}
std::atomic<std::uint64_t>& ram_usage_hundredths() {
    static std::atomic<std::uint64_t> v{0};
    return v;
}

std::uint64_t now_unix_secs() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(rt::app_clock().system_now().time_since_epoch()).count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

void set_tray_icon(std::shared_ptr<platform::TrayIcon> icon) {
    std::lock_guard lock(g_icon_mutex);
    g_icon = std::move(icon);
}

void set_tray_app_handle(std::shared_ptr<AppHandle> app) {
    std::lock_guard lock(g_app_mutex);
    g_app = std::move(app);
}

std::shared_ptr<AppHandle> tray_app_handle() {
    std::lock_guard lock(g_app_mutex);
    // The copy shares ownership, so the handle stays alive for the caller even if the slot is
    // replaced meanwhile.
    return g_app;
}

std::string current_tooltip() {
    std::lock_guard lock(g_shown_mutex);
    return g_tooltip;
}

platform::MenuModel current_menu() {
    std::lock_guard lock(g_shown_mutex);
    return g_menu;
}

TrayStats basic_figures(std::int64_t total_in_queue, std::int64_t pending_count) {
    TrayStats s;
    s.total_in_queue = total_in_queue;
    s.pending_count = pending_count;
    s.workers = 2;
    // The atomics hold hundredths of a percent: 1234 becomes 12.34.
    s.cpu_usage = static_cast<double>(cpu_usage_hundredths().load()) / 100.0;
    s.ram_usage = static_cast<double>(ram_usage_hundredths().load()) / 100.0;
    s.max_workers_by_throughput = 100;
    s.throttle_factor = 1.0;
    return s;
}

void refresh_system_figures() {
    double cpu = 0.0;
    double ram = 0.0;
    {
        // Reading the counters and replacing the previous sample must be one step, since a tick
        // and a quick refresh may overlap and each needs a consistent starting point.
        std::lock_guard lock(g_sys_mutex);
        auto now = read_cpu_samples();
        if (!now.empty()) {
            float sum = 0.0f;
            for (std::size_t i = 0; i < now.size(); ++i) {
                CpuSample before = i < g_cpu_prev.size() ? g_cpu_prev[i] : CpuSample{};
                // The subtraction is capped at zero, because a counter lower than before would
                // otherwise wrap to a huge unsigned number. A processor without an earlier sample
                // is measured from zero.
                const auto total = now[i].total - std::min(before.total, now[i].total);
                const auto busy = now[i].busy - std::min(before.busy, now[i].busy);
                sum += total ? static_cast<float>(busy) / static_cast<float>(total) * 100.0f : 0.0f;
            }
            // The plain mean over the processors: 30 busy of 100 and 10 busy of 100 give 30 % and
            // 10 %, a mean of 20 %, stored as 2000.
            cpu = static_cast<double>(sum / static_cast<float>(now.size())) * 100.0;
        }
        g_cpu_prev = std::move(now);
        ram = memory_in_use_x100();
    }
    cpu_usage_hundredths().store(to_hundredths(cpu));
    ram_usage_hundredths().store(to_hundredths(ram));
}

rt::Task<TrayStats> get_tray_metrics() {
    refresh_system_figures();
    const QueueCounts counts = co_await count_queue();
    PoolFiguresSource source;
    {
        std::lock_guard lock(g_pool_mutex);
        // Copied so that the mutex is released before the co_await below; it must not be held
        // across a suspension.
        source = g_pool_source;
    }
    if (!source) co_return basic_figures(counts.total, counts.queued);
    PoolFigures figures = co_await source();
    if (!figures) {
        // These two error texts mean the pool is not up yet, so they fall back without a log line;
        // other errors are logged first.
        if (figures.error().find("não inicializado") == std::string::npos &&
            figures.error().find("não disponível") == std::string::npos)
            log::debug(kPollingLog,
                       fmt::format("[Tray] - fallback para métricas básicas: {}", figures.error()));
        co_return basic_figures(counts.total, counts.queued);
    }
    TrayStats s = std::move(*figures);
    // The pool's own queue counts are replaced by the database's, so both paths report the same
    // source.
    s.total_in_queue = counts.total;
    s.pending_count = counts.queued;
    co_return s;
}

void set_pool_figures_source(PoolFiguresSource source) {
    std::lock_guard lock(g_pool_mutex);
    g_pool_source = std::move(source);
}

void update_tray_tooltip(const TrayStats& stats, bool paused) {
    if (!tray_app_handle()) return;
    auto menu = build_tray_menu(stats, paused);
    auto tooltip = tooltip_text(stats, paused);
    std::lock_guard lock(g_icon_mutex);  // orders concurrent updates; never taken on the main thread
    {
        // Held just for the two assignments, so readers of the current menu or tooltip do not wait
        // for the icon calls below.
        std::lock_guard shown(g_shown_mutex);
        g_menu = menu;
        g_tooltip = tooltip;
    }
    if (g_icon) {
        (void)g_icon->set_menu(std::move(menu));
        (void)g_icon->set_tooltip(std::move(tooltip));
    }
}

rt::Task<void> refresh_tray() {
    refresh_system_figures();
    const QueueCounts counts = co_await count_queue();
    const TrayStats stats = basic_figures(counts.total, counts.queued);
    const bool paused = uploads_paused_flag().load();
    // The lambda may capture by reference because this coroutine's frame keeps the locals until
    // the awaited call is done.
    co_await rt::run_blocking([&] { update_tray_tooltip(stats, paused); });
    last_tray_total().store(stats.total_in_queue);
    last_tray_paused().store(paused);
}

rt::Task<void> TrayPoller::start() {
    log::debug(kPollingLog, "[Tray] - iniciando polling de estatísticas...");
    for (;;) {
        co_await rt::app_clock().sleep_for(std::chrono::seconds(1));
        if (db::get_ready_db_pool()) break;
    }
    log::debug(kPollingLog, "[Tray] - banco inicializado, iniciando atualizações...");
    const bool paused = co_await rt::run_blocking([] { return db::restore_uploads_paused(); });
    log::debug(kPollingLog,
               fmt::format("[Tray] Estado de pause carregado: {}", paused ? "PAUSADO" : "ativo"));
    log::debug(kPollingLog, "[Tray] - estado de pause carregado", {{"paused", paused}});
    co_await refresh_tray();
    seen_language_changes_ = tray_language_changes().load();
}

rt::Task<bool> TrayPoller::tick() {
    const TrayStats stats = co_await get_tray_metrics();
    const bool paused = uploads_paused_flag().load();
    // Read before the menu is built: a language change during the build leaves the counter ahead
    // of the remembered value, and the next tick redraws.
    const std::uint64_t changes = tray_language_changes().load();
    const bool due = stats.total_in_queue != last_tray_total().load() || paused != last_tray_paused().load() ||
                     stats.active_now != 0 || changes != seen_language_changes_;
    if (!due) co_return false;
    const auto now = static_cast<std::int64_t>(now_unix_secs());
    const auto clicked = static_cast<std::int64_t>(last_tray_interaction_secs().load());
    // Returns without recording anything, so the pending change is still due once the quiet period
    // ends. With a click at second 100, a tick at 104 is skipped and one at 105 draws.
    if (now - clicked < kQuietPeriodSecs) co_return false;
    co_await rt::run_blocking([&] { update_tray_tooltip(stats, paused); });
    publish(stats, paused);
    last_tray_total().store(stats.total_in_queue);
    last_tray_paused().store(paused);
    seen_language_changes_ = changes;
    co_return true;
}

rt::Task<void> run_tray_polling() {
    TrayPoller poller;
    co_await poller.start();
    auto next = rt::app_clock().now();
    for (;;) {
        co_await poller.tick();
        // The deadline advances by whole seconds from the start, so tick time does not add up as
        // drift: a 300 ms tick waits 700 ms. After a slow tick the wait is zero or negative and
        // the next one starts at once.
        next += std::chrono::seconds(1);
        const auto wait = next - rt::app_clock().now();
        if (wait > std::chrono::steady_clock::duration::zero()) co_await rt::app_clock().sleep_for(wait);
    }
}

}  // namespace orvane::tray
