/*
 * Routes opening, revealing and tray language changes through replaceable process-wide hooks. Each
 * call copies its hook under the mutex, releases the lock and then runs the copy, or the platform
 * or tray function when the hook is empty. The desktop flag is read without the mutex, and when
 * false it refuses opening and revealing even if a hook is set.
 */
#include "interface/system/hooks.hpp"

#include <atomic>
#include <mutex>

#include "modules/tray/texts.hpp"
#include "platform/opener/opener.hpp"

namespace orvane::ipc::system {
namespace {

std::mutex g_mutex;
OpenerHooks g_opener;
std::atomic<bool> g_desktop{true};
TrayLanguageHook g_tray;

}  // namespace

void set_opener_hooks(OpenerHooks hooks) {
    // Both members are replaced together, so leaving one empty returns that action to the platform
    // opener.
    std::lock_guard lock(g_mutex);
    g_opener = std::move(hooks);
}

void set_desktop_opener(bool available) { g_desktop = available; }

bool desktop_opener_available() { return g_desktop; }

std::expected<void, std::string> open_with_default_handler(const std::string& target) {
    // Without a desktop, xdg-open would start a text browser of its own choosing, or nothing.
    if (!g_desktop) return std::unexpected(std::string("o programa está rodando sem janela"));
    decltype(g_opener.open) fn;
    {
        // Calling the hook under the lock would hold up other callers while it runs, and a hook
        // that sets hooks would deadlock.
        std::lock_guard lock(g_mutex);
        fn = g_opener.open;
    }
    return fn ? fn(target) : platform::opener::open_url(target);
}

std::expected<void, std::string> reveal_in_file_manager(const std::string& path) {
    if (!g_desktop) return std::unexpected(std::string("o programa está rodando sem janela"));
    decltype(g_opener.reveal) fn;
    {
        std::lock_guard lock(g_mutex);
        fn = g_opener.reveal;
    }
    return fn ? fn(path) : platform::opener::reveal(path);
}

void set_tray_language_hook(TrayLanguageHook hook) {
    std::lock_guard lock(g_mutex);
    g_tray = std::move(hook);
}

bool replace_tray_language(const std::string& code) {
    TrayLanguageHook fn;
    {
        std::lock_guard lock(g_mutex);
        fn = g_tray;
    }
    // With a hook set, the change counter is not touched; the menu rebuild is then up to the hook.
    if (fn) return fn(code);
    if (!tray::set_tray_language(code)) return false;
    // The tray's statistics task rebuilds the menu when the counter moves.
    tray::tray_language_changes().fetch_add(1);
    return true;
}

}  // namespace orvane::ipc::system
