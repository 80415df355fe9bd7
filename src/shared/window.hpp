// What the back end needs of the program's windows; the shell provides the implementation.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orvane {

class Window {
public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void unminimize() = 0;
    virtual void set_focus() = 0;
    virtual bool is_visible() const = 0;
    virtual bool is_focused() const = 0;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // The window with this label, or nullptr when it does not exist (yet or any more).
    virtual std::shared_ptr<Window> get_window(std::string_view label) const = 0;
    // Sends an event with a JSON payload to every attached page.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // Like emit, but held until a page has subscribed to this event through the event plug-in
    // ("plugin:event|listen"): for what arrives before the page is up (a link the program was
    // started with).
    virtual void emit_when_listened(std::string_view event, std::string payload_json) {
        emit(event, std::move(payload_json));
    }
};

inline constexpr std::string_view kMainWindowLabel = "main";

inline std::shared_ptr<Window> get_main_window(const AppHandle& app) { return app.get_window(kMainWindowLabel); }

}  // namespace orvane
