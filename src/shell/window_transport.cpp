/*
 * Opens the main window and joins it to the core in both directions. Page requests arrive in
 * request() and become either command calls or static files; events and window actions leave as
 * tasks posted to the GTK thread. Those tasks hold the window weakly, so one that runs after the
 * window is gone does nothing. open() makes the registrations with the core once the window
 * exists, and the destructor takes the event sink, window queries and dialogs back.
 */
#include "shell/window_transport.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "interface/monitoring/folder_picker.hpp"
#include "platform/dialogs/dialogs.hpp"
#include "platform/opener/opener.hpp"
#include "platform/window/window.hpp"
#include "shared/log.hpp"
#include "shared/paths.hpp"
#include "shell/core.hpp"
#include "shell/static_files.hpp"

namespace orvane::shell {
namespace {

namespace pw = platform::window;
constexpr std::string_view kWindowTransportLogTarget = "app::shell::window";

// The back end's view of the main window: actions go to the GTK thread, state is read as kept.
class WindowAdapter final : public Window, public WindowQueries {
  public:
    WindowAdapter(std::string label, std::shared_ptr<pw::MainWindow> w) : label_(std::move(label)), w_(std::move(w)) {}

    std::string label() const override { return label_; }
    void show() override { on_main([](pw::MainWindow& w) { w.show(); }); }
    void hide() override { on_main([](pw::MainWindow& w) { w.hide(); }); }
    void unminimize() override { on_main([](pw::MainWindow& w) { w.unminimize(); }); }
    void set_focus() override { on_main([](pw::MainWindow& w) { w.focus(); }); }
    bool is_visible() const override { return w_->visible(); }
    bool is_focused() const override { return w_->focused(); }

    // The page's questions about its window, by command name. An empty optional means the name is
    // not known here, which differs from Answer::null(): that is a real answer without a value, as
    // for "theme".
    std::optional<ipc::Answer> query(std::string_view c) override {
        auto size = [](const pw::Geometry& g) {
            nlohmann::ordered_json j;
            j["width"] = g.width;
            j["height"] = g.height;
            return ipc::Answer::value(j);
        };
        auto position = [](const pw::Geometry& g) {
            nlohmann::ordered_json j;
            j["x"] = g.x;
            j["y"] = g.y;
            return ipc::Answer::value(j);
        };
        if (c == "title") return ipc::Answer::text(w_->title());
        if (c == "inner_size") return size(w_->inner());
        if (c == "outer_size") return size(w_->outer());
        if (c == "inner_position") return position(w_->inner());
        if (c == "outer_position") return position(w_->outer());
        if (c == "scale_factor") return ipc::Answer::value(nlohmann::json(w_->scale_factor()));
        if (c == "is_visible") return ipc::Answer::boolean(w_->visible());
        if (c == "is_focused") return ipc::Answer::boolean(w_->focused());
        if (c == "is_maximized") return ipc::Answer::boolean(w_->maximized());
        if (c == "is_minimized") return ipc::Answer::boolean(w_->minimized());
        if (c == "is_fullscreen") return ipc::Answer::boolean(w_->fullscreen());
        if (c == "is_resizable" || c == "is_maximizable" || c == "is_minimizable" || c == "is_closable" ||
            c == "is_decorated" || c == "is_enabled")
            return ipc::Answer::boolean(true);
        if (c == "is_always_on_top") return ipc::Answer::boolean(false);
        if (c == "theme") return ipc::Answer::null();
        // A list even for a single window: with the label "main" the page gets ["main"].
        if (c == "get_all_windows") return ipc::Answer::value(nlohmann::json::array({label_}));
        if (c == "internal_toggle_maximize") {
            on_main([](pw::MainWindow& w) { w.toggle_maximize(); });
            return ipc::Answer::null();
        }
        return std::nullopt;
    }

  private:
    // Queues `f` for the GTK thread and returns without its result. The weak pointer keeps a
    // queued action from prolonging the window's life, and the lock holds the window for as long
    // as `f` runs.
    template <class F>
    void on_main(F f) {
        pw::post([w = std::weak_ptr<pw::MainWindow>(w_), f] {
            if (auto s = w.lock()) f(*s);
        });
    }

    std::string label_;
    std::shared_ptr<pw::MainWindow> w_;
};

// Events reach the page as a call of its handler in the top frame.
class PageEvents final : public EventSink {
  public:
    explicit PageEvents(std::weak_ptr<pw::MainWindow> w) : w_(std::move(w)) {}
    // The message is pasted into the script as an expression, so it must already be valid JSON.
    // Capturing the shared pointer keeps the text alive until the task runs. The && test lets a
    // page that has not yet installed its handler ignore the event instead of raising a script
    // error; that event is not kept for later.
    void deliver(std::shared_ptr<const std::string> message) override {
        pw::post([w = w_, message] {
            if (auto s = w.lock())
                s->evaluate(fmt::format("window.__ORVANE_EVENT__ && window.__ORVANE_EVENT__({})", *message));
        });
    }

  private:
    std::weak_ptr<pw::MainWindow> w_;
};

pw::SchemeResponse text(int status, std::string body) { return {status, "text/plain; charset=utf-8", {}, std::move(body)}; }

// Keeps a reference to the core, which must outlive it because the destructor still calls it. The
// window's handlers capture `this`, so the object must stay at one address; open() below therefore
// creates it on the heap before the handlers are made.
class GtkTransport final : public WindowTransport {
  public:
    explicit GtkTransport(Core& core) : core_(core) {}

    // Also runs for a transport whose open() failed early; events_ is then still empty, hence the
    // test before detaching.
    ~GtkTransport() override {
        if (events_) core_.detach(events_.get());
        core_.set_window_queries(nullptr);
        core_.set_native_dialogs(nullptr);
    }

    // Everything that can fail comes before the first registration with the core, so a failed open
    // leaves no sink, queries or dialogs behind. Settings are looked up first, then the display is
    // opened, then the web view's data directory is made, which must exist before the window is
    // given its path.
    std::expected<void, std::string> open() {
        const auto& ctx = core_.context();
        const auto* settings = ctx.window("main");
        if (!settings) return std::unexpected("no window settings labelled main");
        if (!pw::init()) return std::unexpected("cannot open the display");
        auto data_dir = get_app_data_dir();
        if (!data_dir) return std::unexpected(data_dir.error());
        auto webview_dir = *data_dir / "webview";
        if (auto made = create_private_dirs(webview_dir); !made) return std::unexpected(made.error());

        pw::Config config;
        config.title = settings->title;
        config.width = settings->width;
        config.height = settings->height;
        config.min_width = settings->min_width;
        config.min_height = settings->min_height;
        config.center = settings->center;
        config.resizable = settings->resizable;
        config.visible = settings->visible;
        config.accept_file_drops = settings->accept_file_drops;
        config.icon_rgba = ctx.window_icon.rgba;
        config.icon_width = ctx.window_icon.width;
        config.icon_height = ctx.window_icon.height;
        // The setting has no leading slash: "index.html" becomes "/index.html".
        config.start_path = "/" + settings->url;
        config.data_dir = webview_dir;

        pw::Handlers handlers;
        handlers.on_request = [this](pw::SchemeRequest req, pw::Respond respond) { request(std::move(req), std::move(respond)); };
        handlers.on_external_navigation = [this](std::string url) { external(url); };
        // The page receives the dropped files as one event with the payload {"paths": [...]}, in
        // the order the window gave them.
        handlers.on_file_drop = [this](std::vector<std::string> paths) {
            nlohmann::ordered_json payload;
            payload["paths"] = paths;
            core_.emit("shell:file-drop", payload.dump());
        };
        // The result tells the window whether the close was dealt with: true cancels it, false
        // lets it go on.
        handlers.on_close_request = [this] {
            if (!close_handler_) return false;
            close_handler_();
            return true;
        };
        // Ending the loop here is what makes run() return once the window has really closed.
        handlers.on_destroyed = [] { pw::quit_loop(); };

        auto window = pw::MainWindow::create(std::move(config), std::move(handlers));
        if (!window) return std::unexpected(window.error());
        // Ownership becomes shared because the adapter keeps the window too: whoever holds the
        // result of window() can still read its state. The event sink created below takes only a
        // weak reference.
        window_ = std::shared_ptr<pw::MainWindow>(std::move(*window));
        adapter_ = std::make_shared<WindowAdapter>(settings->label, window_);
        events_ = std::make_shared<PageEvents>(window_);
        core_.attach(events_);
        core_.set_window_queries(adapter_);
        // One dialogs object serves both the core's plug-in calls and the folder picker, whose
        // closure shares its ownership.
        std::shared_ptr<platform::dialogs::Dialogs> dialogs = platform::dialogs::create_gtk(window_->native());
        core_.set_native_dialogs(dialogs);
        // The monitoring folder picker: a GTK folder chooser, opened on the GTK thread.
        ipc::monitoring::set_folder_picker([dialogs](std::string title, ipc::monitoring::FolderPickerDone done) {
            pw::post([dialogs, title = std::move(title), done = std::move(done)] {
                platform::dialogs::FileOptions options;
                options.directory = true;
                options.title = title;
                dialogs->open(options, [done](std::vector<std::string> paths) {
                    // An empty list means that no folder was chosen and is passed on as no value.
                    // The return matters, since front() on an empty list is undefined.
                    if (paths.empty()) return done(std::nullopt);
                    done(paths.front());
                });
            });
        });
        return {};
    }

    std::shared_ptr<Window> window() override { return adapter_; }
    void run() override { pw::run_loop(); }
    void quit() override { pw::quit_loop(); }
    void post(std::function<void()> fn) override { pw::post(std::move(fn)); }
    // The handler is replaced on the GTK thread, where a close request reads it, so close_handler_
    // needs no lock. A close handled before the posted task runs still meets the earlier handler.
    // The task uses `this`, so the transport must live until it has run.
    void set_close_handler(std::function<void()> handler) override {
        pw::post([this, handler = std::move(handler)]() mutable { close_handler_ = std::move(handler); });
    }

  private:
    // Commands and files share one scheme and part by the "/ipc/" prefix. In both branches the
    // sender is checked before the method, so a foreign view gets 403 whatever method it used.
    void request(pw::SchemeRequest req, pw::Respond respond) {
        bool is_ipc = req.path.starts_with("/ipc/");
        // A missing Origin is accepted because from_own_view must hold as well; one that is
        // present has to equal the app's origin exactly.
        auto origin = req.header("Origin");
        // Commands only from the main window's own page on the app origin.
        bool own_page = req.from_own_view && (origin.empty() || origin == pw::kOrigin);
        if (is_ipc) {
            if (!own_page) return respond(text(403, "forbidden\n"));
            if (req.method != "POST") return respond(text(405, "POST only\n"));
            // The caller's identity is set here and not read from the request, so the page cannot
            // choose the label its permissions are judged by.
            CallOrigin caller{"main", true};
            // The 5 is the length of "/ipc/": "/ipc/save" calls "save". The callback holds its own
            // copy of `respond`, so the answer may come after this function has returned.
            core_.handle(req.path.substr(5), std::move(req.body), caller, [respond](ipc::Answer a) {
                // A failed command still sends its JSON, with status 400 to tell it from a result.
                // no-store keeps a browser cache from answering a later call with this one's
                // result.
                respond({a.ok ? 200 : 400, "application/json", {{"Cache-Control", "no-store"}}, std::move(a.json)});
            });
            return;
        }
        if (!req.from_own_view) return respond(text(403, "forbidden\n"));
        if (req.method != "GET" && req.method != "HEAD") return respond(text(405, "GET only\n"));
        auto answer = serve_static(core_, req.path);
        pw::SchemeResponse res{answer.status, answer.content_type, {}, std::move(answer.body)};
        if (!answer.policy.empty()) res.headers.emplace_back("Content-Security-Policy", answer.policy);
        // no-cache allows storing but demands a check before reuse, so the page does not run on
        // with files from an older build unasked.
        res.headers.emplace_back("Cache-Control", "no-cache");
        respond(std::move(res));
    }

    // Handles a link that leads out of the app. It must pass the same permission as the page's own
    // opener command: the main window needs the command, and the address must lie in its scopes.
    // Otherwise the link is logged and dropped. The detached thread captures the address by value,
    // because the reference ends with this call.
    void external(const std::string& url) {
        context::Caller caller{"main", true};
        auto scopes = context::check_plugin_command(core_.context().permissions, "plugin:opener|open_url", caller);
        if (!scopes || !context::url_in_scope(*scopes, url)) {
            log::warn(kWindowTransportLogTarget,
                      fmt::format("[Shell] - navegação recusada: {}", url));
            return;
        }
        // The opener's verdict can take seconds: the window's loop must not wait for it.
        std::thread([url] {
            if (auto opened = platform::opener::open_url(url); !opened)
                log::warn(kWindowTransportLogTarget, opened.error());
        }).detach();
    }

    Core& core_;
    std::shared_ptr<pw::MainWindow> window_;
    std::shared_ptr<WindowAdapter> adapter_;
    std::shared_ptr<PageEvents> events_;
    std::function<void()> close_handler_;
};

}  // namespace

// Returns a transport only when its window is open, so window() on the result is not null. On
// failure the half-opened object is destroyed here and only the error text leaves.
std::expected<std::unique_ptr<WindowTransport>, std::string> WindowTransport::open(Core& core) {
    auto t = std::make_unique<GtkTransport>(core);
    if (auto opened = t->open(); !opened) return std::unexpected(opened.error());
    return t;
}

bool display_available() { return pw::display_available(); }

}  // namespace orvane::shell
