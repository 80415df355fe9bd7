/*
 * Holds the process-wide flags and one replaceable notifier. Marking and clearing swap the
 * disk-full flag, and a swap that changed it goes on to set_disk_full_state, which calls the
 * notifier with the new state and logs the outcome.
 */
#include "shared/app_flags.hpp"

#include <fmt/format.h>

#include <mutex>

#include "shared/log.hpp"

namespace orvane {
namespace {
std::mutex g_mutex;
DiskFullNotifier g_notifier;  // guarded by g_mutex
}  // namespace

std::atomic<bool>& uploads_paused_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<bool>& disk_full_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

void set_disk_full_notifier(DiskFullNotifier notifier) {
    std::lock_guard lock(g_mutex);
    g_notifier = std::move(notifier);
}

void set_disk_full_state(bool active) {
    // The notifier is copied under the lock and called after it is released, so a slow one does
    // not hold up set_disk_full_notifier, and one that installs another does not deadlock.
    DiskFullNotifier n;
    {
        std::lock_guard lock(g_mutex);
        n = g_notifier;
    }
    constexpr std::string_view kTarget = "app::modules::system::disk_alert";
    if (!n) {
        log::debug(kTarget,
                   fmt::format("[DiskAlert] app handle não inicializado, evento {} perdido",
                               "system:disk_full"),
                   {{"active", active}});
        return;
    }
    if (auto sent = n(active); !sent) {
        log::warn(kTarget, fmt::format("[DiskAlert] falha ao emitir {}", "system:disk_full"),
                  {{"error", sent.error()}, {"active", active}});
        return;
    }
    log::info(kTarget, fmt::format("[DiskAlert] estado atualizado: active={}", active),
              {{"active", active}});
}

void mark_disk_full() {
    // exchange returns the old value: of two calls in a row the first gets false and notifies, the
    // second gets true and stays silent.
    if (!disk_full_flag().exchange(true)) set_disk_full_state(true);
}

std::atomic<bool>& disk_full_held() {
    static std::atomic<bool> held{false};
    return held;
}

void clear_disk_full() {
    if (disk_full_held().load()) return;
    if (disk_full_flag().exchange(false)) set_disk_full_state(false);
}

}  // namespace orvane
