// The native window transport: the GTK/WebKitGTK window serving the embedded files under
// orvane://app/, carrying command calls (POST orvane://app/ipc/<name>) to the core and events
// into the page.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shared/window.hpp"

namespace orvane::shell {

class Core;

class WindowTransport {
  public:
    virtual ~WindowTransport() = default;

    // Initialises GTK and opens the main window from the context's settings.
    [[nodiscard]] static std::expected<std::unique_ptr<WindowTransport>, std::string> open(Core& core);

    virtual std::shared_ptr<Window> window() = 0;
    virtual void run() = 0;
    virtual void quit() = 0;
    virtual void post(std::function<void()> fn) = 0;
    virtual void set_close_handler(std::function<void()> handler) = 0;
};

// Whether a display is there to open a window on.
bool display_available();

}  // namespace orvane::shell
