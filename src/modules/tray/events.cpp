/*
 * Carries out what the user picks in the tray: showing or hiding the main window, opening the
 * queue, toggling the pause, or quitting. Entries are told apart by the ids that the tray menu
 * gives them, so both sides have to change together. Window and emit failures are swallowed, and a
 * missing window makes the action do nothing.
 */
#include "modules/tray/events.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "modules/tray/pause.hpp"
#include "modules/tray/polling.hpp"
#include "shared/log.hpp"

namespace orvane::tray {
namespace {

constexpr std::string_view kEventsLog = "app::modules::tray";

std::mutex g_quit_mutex;
std::function<void()> g_quit;

// Each call has its own try block, so focus is still attempted when showing fails.
void show_and_focus(Window& w) {
    try {
        w.show();
    } catch (...) {
    }
    try {
        w.set_focus();
    } catch (...) {
    }
}

std::shared_ptr<Window> main_window(const std::shared_ptr<AppHandle>& app) {
    return app ? get_main_window(*app) : nullptr;
}

}  // namespace

void set_quit_handler(std::function<void()> quit) {
    std::lock_guard lock(g_quit_mutex);
    g_quit = std::move(quit);
}

void handle_tray_menu_event(const std::shared_ptr<AppHandle>& app, const std::string& id) {
    last_tray_interaction_secs().exchange(now_unix_secs());
    if (id == "show") {
        if (auto w = main_window(app)) {
            log::debug(kEventsLog, "[Tray] - mostrando janela...");
            show_and_focus(*w);
        }
    } else if (id == "hide") {
        if (auto w = main_window(app)) {
            log::debug(kEventsLog, "[Tray] - escondendo janela...");
            try {
                w->hide();
            } catch (...) {
            }
        }
    } else if (id == "queue") {
        log::debug(kEventsLog, "[Tray] - navegando para fila...");
        if (auto w = main_window(app)) {
            show_and_focus(*w);
            try {
                app->emit("navigate-to-queue", "null");
            } catch (...) {
            }
        }
    } else if (id == "pause") {
        toggle_uploads_paused();
    } else if (id == "quit") {
        log::debug(kEventsLog, "[Tray] - saindo...");
        std::function<void()> quit;
        {
            std::lock_guard lock(g_quit_mutex);
            // Copied so that the handler runs without the lock held and may itself call
            // set_quit_handler.
            quit = g_quit;
        }
        if (quit) quit();
        // Ends the process without running static destructors or atexit handlers, so whatever must
        // be saved has to be done by the quit handler.
        std::_Exit(0);
    } else {
        log::debug(kEventsLog, fmt::format("[Tray] - menu item desconhecido: {}", id));
    }
}

void handle_tray_icon_event(const std::shared_ptr<AppHandle>& app, const platform::IconEvent& event) {
    last_tray_interaction_secs().exchange(now_unix_secs());
    // Acting only on the release of the left button keeps one press and release from showing the
    // window twice.
    if (event.kind != platform::IconEventKind::Click || event.button != platform::MouseButton::Left ||
        event.state != platform::ButtonState::Up)
        return;
    if (auto w = main_window(app)) show_and_focus(*w);
}

}  // namespace orvane::tray
