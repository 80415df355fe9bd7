// Keeps the tray and the front end current: once a second the tray figures are gathered (queue
// counts from the database, the rest from the pool actor within 100 ms) and, when something is
// going on or changed, the tray's menu and tooltip are rebuilt and `tray:stats-updated` is sent.
// For 5 seconds after a tray click the tray is left alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "modules/tray/menu.hpp"
#include "platform/tray/tray.hpp"
#include "shared/async/runtime.hpp"
#include "shared/window.hpp"

namespace orvane::tray {

inline constexpr std::chrono::milliseconds kPoolReplyLimit{100};
inline constexpr std::int64_t kQuietPeriodSecs = 5;

// Process-wide values of the tray.
std::atomic<std::uint64_t>& last_tray_interaction_secs();
std::atomic<std::int64_t>& last_tray_total();
std::atomic<bool>& last_tray_paused();
std::atomic<std::uint64_t>& cpu_usage_hundredths();
std::atomic<std::uint64_t>& ram_usage_hundredths();

// Seconds since the Unix epoch by the program's clock (0 before 1970).
std::uint64_t now_unix_secs();

// The slots filled by the setup step (an earlier value is released).
void set_tray_icon(std::shared_ptr<platform::TrayIcon> icon);
void set_tray_app_handle(std::shared_ptr<AppHandle> app);
std::shared_ptr<AppHandle> tray_app_handle();

// The tooltip most recently given to the tray (also kept without a tray icon).
std::string current_tooltip();
// The menu most recently built for the tray.
platform::MenuModel current_menu();

// workers 2, max 100, throttle 1.0, the usage figures, the given counts, zeros elsewhere.
TrayStats basic_figures(std::int64_t total_in_queue, std::int64_t pending_count);

// Refreshes cpu_usage_hundredths and ram_usage_hundredths from /proc.
void refresh_system_figures();

// The pool's figures (the queue counts are filled here). The pool actor stands above this layer,
// so the program's set-up installs the asker; its error text is what the fallback logs.
using PoolFigures = std::expected<TrayStats, std::string>;
using PoolFiguresSource = std::function<rt::Task<PoolFigures>()>;
void set_pool_figures_source(PoolFiguresSource source);

// Never fails: without the pool's figures the basic ones.
rt::Task<TrayStats> get_tray_metrics();

// New menu and tooltip on the tray icon. Never on the desktop's main thread.
void update_tray_tooltip(const TrayStats& stats, bool paused);

// The quick update with the basic figures (start of polling, after a pause or resume).
rt::Task<void> refresh_tray();

// The polling task's two phases, separate so that tests can drive single ticks.
class TrayPoller {
  public:
    // Waits for the database (a check every second), restores the paused switch, refreshes.
    rt::Task<void> start();
    // One tick; true when an update was published.
    rt::Task<bool> tick();

  private:
    std::uint64_t seen_language_changes_ = 0;
};

// The task started by the setup step; never ends.
rt::Task<void> run_tray_polling();

}  // namespace orvane::tray
