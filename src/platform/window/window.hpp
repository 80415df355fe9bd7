// The program's GTK window with its web view. The embedded page is served through a custom URI
// scheme ("orvane://app/..."), a stable origin, so the page's local storage lasts across starts.
// Everything here runs on the GTK main thread unless said otherwise.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orvane::platform::window {

inline constexpr std::string_view kScheme = "orvane";
inline constexpr std::string_view kOrigin = "orvane://app";

struct SchemeRequest {
    std::string method;
    std::string path;  // decoded, without the query
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The request came from this window's own web view.
    bool from_own_view = false;

    // The first header of that name (case-insensitive), or empty.
    std::string header(std::string_view name) const;
};

struct SchemeResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Finishes one scheme request; callable from any thread, once.
using Respond = std::function<void(SchemeResponse)>;

struct Config {
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    bool center = true;
    bool resizable = true;
    bool visible = true;
    bool accept_file_drops = true;
    std::span<const std::uint8_t> icon_rgba;
    int icon_width = 0, icon_height = 0;
    std::string start_path = "/index.html";
    // The web view's storage (local storage, cache).
    std::filesystem::path data_dir;
};

struct Handlers {
    std::function<void(SchemeRequest, Respond)> on_request;
    // A navigation or new window to another origin, refused; the address is handed over.
    std::function<void(std::string url)> on_external_navigation;
    // Absolute paths of the files dropped on the window.
    std::function<void(std::vector<std::string> paths)> on_file_drop;
    // The close button: true keeps the window (the handler hides it).
    std::function<bool()> on_close_request;
    // The window was destroyed.
    std::function<void()> on_destroyed;
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

class MainWindow {
  public:
    virtual ~MainWindow() = default;
    [[nodiscard]] static std::expected<std::unique_ptr<MainWindow>, std::string> create(Config config, Handlers handlers);

    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void unminimize() = 0;
    virtual void focus() = 0;
    virtual void toggle_maximize() = 0;
    // Runs a script in the page's top frame, ignoring its result.
    virtual void evaluate(const std::string& script) = 0;

    // Kept current by the window's signals; readable from any thread.
    virtual bool visible() const = 0;
    virtual bool focused() const = 0;
    virtual bool maximized() const = 0;
    virtual bool minimized() const = 0;
    virtual bool fullscreen() const = 0;
    virtual std::string title() const = 0;
    virtual Geometry inner() const = 0;
    virtual Geometry outer() const = 0;
    virtual double scale_factor() const = 0;

    // The GtkWindow*.
    virtual void* native() const = 0;
};

// gtk_init_check; false without a display.
bool init();
bool display_available();
void run_loop();
void quit_loop();
// From any thread; runs on the GTK main thread.
void post(std::function<void()> fn);

// "file:///a%20b" lines of a text/uri-list → absolute local paths.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

}  // namespace orvane::platform::window
