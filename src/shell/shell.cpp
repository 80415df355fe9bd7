/*
 * Runs the program's core behind one of two transports: a native window, or a loopback HTTP server
 * when headless or without a display. Shell::create builds the object and then opens the
 * transport, which must succeed before the other calls are used. Afterwards either window_ or
 * server_ is set, and run, quit and post_to_main branch on window_. Events from the rest of the
 * program reach the core through a shared handle, registered globally while the shell lives.
 * Headless, the port and secret of the last start are reused where possible, so that the page
 * keeps its origin and cookie.
 */
#include "shell/shell.hpp"


#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "interface/dispatcher.hpp"
#include "interface/system/hooks.hpp"
#include "shared/log.hpp"
#include "shell/core.hpp"
#include "shell/kept_port.hpp"
#include "shell/loopback.hpp"
#include "shell/window_transport.hpp"

namespace orvane::shell {
namespace {

constexpr std::string_view kShellLogTarget = "app::shell";

// Holds the core by reference, so it must not be used once the shell is gone, even if a shared
// copy survives. The mutex guards window_ alone; lookups return a shared pointer that stays valid
// after the lock is released. Headless, no window is set and each lookup gives null.
class Handle final : public AppHandle {
  public:
    explicit Handle(Core& core) : core_(core) {}

    std::shared_ptr<Window> get_window(std::string_view label) const override {
        std::lock_guard lock(mutex_);
        if (window_ && label == window_->label()) return window_;
        return nullptr;
    }

    void emit(std::string_view event, std::string payload_json) override { core_.emit(event, payload_json); }
    void emit_when_listened(std::string_view event, std::string payload_json) override {
        core_.emit_when_listened(event, std::move(payload_json));
    }

    void set_window(std::shared_ptr<Window> w) {
        std::lock_guard lock(mutex_);
        window_ = std::move(w);
    }

  private:
    Core& core_;
    mutable std::mutex mutex_;
    std::shared_ptr<Window> window_;
};

class ShellImpl final : public Shell {
  public:
    ShellImpl(context::AppContext ctx, Options opts) : opts_(std::move(opts)), core_(std::move(ctx)) {
        // The parameter has been moved from by now, so the body must read opts_.
        if (!opts_.api_url.empty()) core_.set_api_url(opts_.api_url);
        app_ = std::make_shared<Handle>(core_);
    }

    // The server is stopped and the global handle cleared while core_, which both refer to, is
    // still alive.
    ~ShellImpl() override {
        if (server_) server_->stop();
        ipc::set_app_handle(nullptr);
    }

    std::expected<void, std::string> open() {
        if (opts_.headless) {
            auto server = open_loopback();
            if (!server) return std::unexpected(server.error());
            server_ = *server;
            // No native dialog here, and the browser may run on another machine: the page's
            // own dialogs ask the questions, and its chooser browses this machine.
            core_.use_page_dialogs();
            // Nothing opens on this machine: the page opens addresses in its own browser.
            ipc::system::set_desktop_opener(false);
        } else {
            auto window = WindowTransport::open(core_);
            if (!window) return std::unexpected(window.error());
            window_ = std::move(*window);
            app_->set_window(window_->window());
        }
        // Reached only once a transport is open. The loopback server is already accepting, but its
        // handlers wait for run() to drive io_, so the commands are in place before a request is
        // served.
        ipc::install_commands();
        ipc::set_app_handle(app_);
        return {};
    }

    std::shared_ptr<AppHandle> app() override { return app_; }

    // The secret of the last start while it is kept and whole; otherwise a new one, kept in its
    // place. One that cannot be kept still serves this launch.
    std::string kept_or_new_secret() {
        // An empty result makes the server create a secret for this launch only.
        if (opts_.kept_secret_file.empty()) return {};
        auto read = read_kept_secret(opts_.kept_secret_file);
        // Three outcomes: an error is logged and replaced, a kept secret is returned, and a
        // successful read with nothing kept goes on to make one without a warning.
        if (read && *read) return std::move(**read);
        if (!read)
            log::warn(kShellLogTarget, "[Shell] - chave de acesso guardada inutilizável; usando outra",
                      {{"error", read.error()}});
        auto secret = make_launch_secret();
        if (secret.empty()) return {};
        if (auto saved = keep_secret(opts_.kept_secret_file, secret); !saved)
            log::warn(kShellLogTarget, "[Shell] - não foi possível guardar a chave de acesso",
                      {{"error", saved.error()}});
        return secret;
    }

    // A port asked for is that port or an error; otherwise the kept one while it is free.
    std::expected<std::shared_ptr<LoopbackServer>, std::string> open_loopback() {
        if (opts_.port != 0 || opts_.kept_port_file.empty())
            return LoopbackServer::start(io_, core_, opts_.bind, opts_.port);
        const std::string secret = kept_or_new_secret();
        std::optional<std::uint16_t> kept;
        if (auto read = read_kept_port(opts_.kept_port_file); !read)
            log::warn(kShellLogTarget, "[Shell] - porta guardada ilegível; usando outra", {{"error", read.error()}});
        else
            kept = *read;
        if (kept) {
            auto server = LoopbackServer::start(io_, core_, opts_.bind, *kept, secret);
            if (server) return server;
            log::info(kShellLogTarget, "[Shell] - porta da última execução indisponível; usando outra",
                      {{"porta", *kept}, {"error", server.error()}});
        }
        auto server = LoopbackServer::start(io_, core_, opts_.bind, 0, secret);
        // An empty optional differs from every port, so a first start saves its port. If 4000 was
        // kept but taken and the system gave 51000, then 51000 is saved; an unchanged port is not
        // written again.
        if (server && (*server)->port() != kept) {
            // Not fatal: the page works, only its origin may change again at the next start.
            if (auto saved = keep_port(opts_.kept_port_file, (*server)->port()); !saved)
                log::warn(kShellLogTarget, "[Shell] - não foi possível guardar a porta", {{"error", saved.error()}});
        }
        return server;
    }

    void run() override {
        if (window_) {
            window_->run();
            return;
        }
        // Without the guard, run() would return as soon as io_ had nothing left to do. With it,
        // the loop lasts until quit() stops it.
        auto guard = boost::asio::make_work_guard(io_);
        io_.run();
    }

    void quit() override {
        if (window_) {
            window_->quit();
            return;
        }
        server_->stop();
        io_.stop();
    }

    void post_to_main(std::function<void()> fn) override {
        if (window_) {
            window_->post(std::move(fn));
            return;
        }
        // The function runs on the thread inside run(); one posted earlier waits for that call,
        // and one still queued when io_ stops is not run.
        boost::asio::post(io_, std::move(fn));
    }

    std::string start_address() const override { return server_ ? server_->start_address() : std::string(); }

    void set_scripted_dialogs(ScriptedDialogs answer) override { core_.set_scripted_dialogs(std::move(answer)); }

    // Without a window there is nothing to close, and the handler is dropped.
    void on_window_close_requested(std::function<void()> handler) override {
        if (window_) window_->set_close_handler(std::move(handler));
    }

  private:
    Options opts_;
    // Members are destroyed in reverse order, so the transports go before io_ and core_, which
    // they use. Keep core_ and io_ declared above server_ and window_.
    Core core_;
    std::shared_ptr<Handle> app_;
    boost::asio::io_context io_;
    std::shared_ptr<LoopbackServer> server_;
    std::unique_ptr<WindowTransport> window_;
};

}  // namespace

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(context::AppContext ctx, Options opts) {
    if (!opts.headless && !display_available()) {
        log::info(kShellLogTarget, "[Shell] - nenhuma tela disponível; iniciando sem janela");
        // Must be set before opts is moved into the shell, as open() chooses the transport by it.
        opts.headless = true;
    }
    auto shell = std::make_unique<ShellImpl>(std::move(ctx), std::move(opts));
    // On failure the half-opened shell is destroyed on return, and the caller gets only the error
    // text.
    if (auto opened = shell->open(); !opened) return std::unexpected(opened.error());
    return shell;
}

}  // namespace orvane::shell
