// The shell: serves the embedded front end, carries the page's command calls to the dispatcher
// and the back end's events to the page, and answers the page's plug-in calls (dialogs, opener,
// events, files) under the permission set. One per process.
//
//   auto shell = shell::Shell::create(context::build_app_context(), {.headless = no_display});
//   if (!shell) { ... shell.error() ... }
//   (*shell)->on_window_close_requested([app = (*shell)->app()] { ...hide "main"... });
//   (*shell)->run();   // returns after quit()
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "context/app_context.hpp"
#include "shared/window.hpp"

namespace orvane::shell {

struct Options {
    // No window, tray or native dialogs: the loopback transport serves the page.
    bool headless = false;
    // Loopback transport port; 0 = any free port, or the kept one (below).
    std::uint16_t port = 0;
    // With port 0: the file that keeps the loopback port from one start to the next. That port is
    // taken again; only when it is not free another one is, and kept in its place. Empty: none.
    std::filesystem::path kept_port_file;
    // With the port kept: the file that keeps the launch secret beside it, so that a page open
    // before a restart keeps a valid cookie. Empty (or a port asked for): a new secret per launch.
    std::filesystem::path kept_secret_file;
    std::string bind = "127.0.0.1";
    // The web-service address handed to the page in config.json; empty: env API_URL, else the
    // address the front end was built with.
    std::string api_url;
};

// A native dialog's answer when no real dialog may open (headless, tests): the plug-in command
// ("ask", "confirm", "message", "open", "save") and its arguments → the command's answer value.
using ScriptedDialogs = std::function<nlohmann::json(std::string_view command, const nlohmann::json& args)>;

class Shell {
  public:
    virtual ~Shell() = default;

    // Installs the command table and the application handle (ipc::install_commands,
    // ipc::set_app_handle); opens the window (not headless) or binds the loopback port.
    [[nodiscard]] static std::expected<std::unique_ptr<Shell>, std::string> create(context::AppContext ctx,
                                                                                   Options opts);

    // Windows and events to every attached page.
    virtual std::shared_ptr<AppHandle> app() = 0;

    // Blocks until quit(): the GTK main loop, or the loopback server's loop when headless.
    virtual void run() = 0;
    // From any thread.
    virtual void quit() = 0;
    // Runs `fn` on the shell's main thread (the GTK thread; the server loop when headless).
    virtual void post_to_main(std::function<void()> fn) = 0;

    // Loopback transport: "http://127.0.0.1:PORT/?k=SECRET", for the caller to print; empty when
    // the window transport serves the page.
    virtual std::string start_address() const = 0;

    // Answers for native dialogs. Headless without this, message dialogs and file and folder
    // choosers are the page's own (the chooser browses this machine) and a save dialog fails;
    // none gets a silent default.
    virtual void set_scripted_dialogs(ScriptedDialogs answer) = 0;

    // The main window's close button: when a handler is set, the close is cancelled and the
    // handler runs on the main thread (it hides the window); without one the window closes and
    // the shell quits.
    virtual void on_window_close_requested(std::function<void()> handler) = 0;
};

}  // namespace orvane::shell
