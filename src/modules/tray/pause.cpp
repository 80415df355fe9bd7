/*
 * Applies a pause or resume to the shared atomic flag first, then starts what follows from it: a
 * background save, a debug line and a delayed tray refresh. Two booleans under one mutex fold a
 * burst of save requests into one running writer. The flag must change before the save is
 * requested, because the writer reads the flag, not the requested value.
 */
#include "modules/tray/pause.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>

#include "database/preferences.hpp"
#include "modules/tray/polling.hpp"
#include "shared/app_flags.hpp"
#include "shared/async/clock.hpp"
#include "shared/log.hpp"

namespace orvane::tray {
namespace {

constexpr std::string_view kPauseLog = "app::modules::tray";

std::mutex g_save_mutex;
std::condition_variable g_save_idle;
bool g_save_running = false;  // guarded by g_save_mutex
bool g_save_again = false;    // guarded by g_save_mutex

void log_change(bool paused) {
    log::debug(kPauseLog,
               paused ? "[Tray] - ⏸️ uploads pausados" : "[Tray] - ▶️ uploads continuados");
}

void run_saves() {
    for (;;) {
        {
            std::lock_guard lock(g_save_mutex);
            if (!g_save_again) {
                g_save_running = false;
                g_save_idle.notify_all();
                return;
            }
            // Cleared before the flag is read, so a change during the write sets it again; three
            // toggles during one slow write cost one further write, not three.
            g_save_again = false;
        }
        // The flag as it is now: a change made during this write asks for one more write.
        const bool value = uploads_paused_flag().load();
        if (auto saved = db::set_preference_value(db::kPrefUploadsPaused, value ? "true" : "false"); !saved)
            log::debug(kPauseLog,
                       fmt::format("[Tray] - erro ao salvar estado de pause: {}", saved.error()));
    }
}

}  // namespace

void save_uploads_paused(bool) {
    {
        std::lock_guard lock(g_save_mutex);
        g_save_again = true;
        // The running writer checks g_save_again under this same mutex before it stops, so the
        // request just recorded is not lost.
        if (g_save_running) return;
        g_save_running = true;
    }
    boost::asio::post(rt::blocking_executor(), run_saves);
}

void wait_for_pause_saves() {
    std::unique_lock lock(g_save_mutex);
    // g_save_running is set before the job is posted, so this also waits for a writer that is
    // queued but has not started.
    g_save_idle.wait(lock, [] { return !g_save_running; });
}

void schedule_tray_refresh() {
    auto* runtime = rt::Runtime::current();
    if (!runtime || runtime->stopped()) return;
    rt::spawn(
        runtime->executor(),
        []() -> rt::Task<void> {
            co_await rt::app_clock().sleep_for(std::chrono::milliseconds(10));
            co_await refresh_tray();
        },
        "tray refresh");
}

void toggle_uploads_paused() {
    auto& flag = uploads_paused_flag();
    bool before = flag.load();
    // A failed exchange reloads `before`, so after the loop it holds the value really replaced.
    while (!flag.compare_exchange_weak(before, !before)) {
    }
    const bool now_paused = !before;
    save_uploads_paused(now_paused);
    log_change(now_paused);
    schedule_tray_refresh();
}

void set_uploads_paused(bool paused) {
    uploads_paused_flag().store(paused);
    save_uploads_paused(paused);
    log_change(paused);
    schedule_tray_refresh();
}

}  // namespace orvane::tray
