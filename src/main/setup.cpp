/*
 * Turns a created shell into a working program by handing its app handle to the notification,
 * disk-alert and tray modules and by spawning three tasks on the run time. The tray language is
 * settled before the menu is built, and polling is spawned only after the icon, the handle and the
 * figures source are in place. A tray icon that cannot be created is the one trouble returned as
 * an error; a missing configuration folder is only logged. Later, the close callback and
 * on_second_instance both act on the main window: one hides it, the other brings it back.
 */
#include "main/setup.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "actors/registry.hpp"
#include "context/app_context.hpp"
#include "context/logo.hpp"
#include "interface/shell/tray_stats.hpp"
#include "modules/notifications/notification_manager.hpp"
#include "modules/system/deep_link.hpp"
#include "modules/system/disk_alert.hpp"
#include "modules/system/upload_args.hpp"
#include "modules/tray/events.hpp"
#include "modules/tray/locale.hpp"
#include "modules/tray/polling.hpp"
#include "modules/tray/texts.hpp"
#include "modules/upload/recovery.hpp"
#include "platform/notify/notify.hpp"
#include "platform/tray/tray.hpp"
#include "shared/log.hpp"
#include "shared/paths.hpp"

namespace orvane::app {
namespace {

constexpr std::string_view kSetupLog = "app::main";
constexpr std::string_view kTrayLog = "app::modules::tray";
// Notification daemons draw the image at about 48 px; 64 stays sharp on a scaled screen.
constexpr int kNotificationImageSize = 64;

// Command-line bytes need not be valid UTF-8, and the library's default dump throws on such text;
// with replace, bad bytes become U+FFFD. An empty list gives "[]".
std::string json_list(const std::vector<std::string>& items) {
    return nlohmann::json(items).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The main window's close button: the shell has cancelled the close; the window hides and the
// program goes on from the tray.
void hide_on_close(const std::shared_ptr<AppHandle>& app) {
    log::debug(kSetupLog, "[Main] - escondendo janela (clique no botão fechar)");
    // Without a main window there is nothing to hide. An exception from hide ends here and does
    // not reach the shell's close handling.
    if (auto w = get_main_window(*app)) {
        try {
            w->hide();
        } catch (...) {
        }
    }
}

}  // namespace

// On an error nothing is undone: the tasks already spawned keep running, and the caller is
// expected to end the process, as main does.
std::expected<void, std::string> setup_app(shell::Shell& shell, rt::Runtime& runtime, const SetupOptions& options) {
    auto app = shell.app();
    // Both tasks run beside the rest of the setup, so they may begin before the tray and
    // notification parts below are ready.
    rt::spawn(runtime.executor(), actors::init_actor_registry(app), "actor system start-up");
    rt::spawn(runtime.executor(), modules::run_recovery_worker(), "recovery worker");

    // The installed icon by its name, else the embedded logo: the same picture either way.
    const std::string icon_name = options.desktop ? context::installed_icon_name() : std::string();
    // Stays null when headless; the notification manager is still created, with its desktop flag
    // off.
    std::shared_ptr<platform::Notifier> notifier;
    if (options.desktop) {
        const auto image = context::logo_image(kNotificationImageSize);
        notifier = platform::create_libnotify_notifier("Orvane Uploader",
                                                       {icon_name, image.width, image.height, image.rgba});
    }
    notifications::set_notification_manager(
        std::make_shared<notifications::NotificationManager>(app, notifier, options.desktop));

    system::set_disk_alert_app_handle(app);

    if (auto dir = get_app_config_dir(); !dir) {
        log::warn(kSetupLog,
                  "[Main] - não foi possível obter app_data_dir; tray pode iniciar em PT");
    } else {
        tray::set_stored_app_data_dir(*dir);
        // Without a readable locale file the tray keeps the language it already had.
        if (auto code = tray::read_locale_file(*dir)) tray::set_tray_language(*code);
    }

    log::debug(kTrayLog, "[Tray] - configurando tray icon...");
    // Built from default figures, since polling has not started yet. In a headless run the menu is
    // built but given to no icon.
    auto menu = tray::build_tray_menu(tray::TrayStats{}, false);
    if (options.desktop) {
        platform::TrayOptions tray_options;
        tray_options.menu = menu;
        tray_options.tooltip = "Orvane Uploader";
        tray_options.icon_name = icon_name;
        // Every embedded size: panels draw the icon at 16 to 48 px and pick the nearest.
        for (const auto& image : context::logo_images())
            tray_options.icons.push_back({image.width, image.height, image.rgba});
        // These two callbacks hold the app handle by shared ownership. run_on_main below holds the
        // shell by reference, so the shell must outlive the icon.
        tray_options.on_menu = [app](const std::string& id) { tray::handle_tray_menu_event(app, id); };
        tray_options.on_icon = [app](const platform::IconEvent& e) { tray::handle_tray_icon_event(app, e); };
        tray_options.run_on_main = [&shell](std::function<void()> fn) { shell.post_to_main(std::move(fn)); };
        auto icon = platform::create_tray_icon(std::move(tray_options));
        // Returning here leaves the tray handle unset and polling not started.
        if (!icon) return std::unexpected(icon.error());
        tray::set_tray_icon(std::shared_ptr<platform::TrayIcon>(std::move(*icon)));
    }
    // Without a tray icon the figures still reach the page through `tray:stats-updated`.
    tray::set_tray_app_handle(app);
    // Must come before polling is spawned, so that its first round already finds a source.
    tray::set_pool_figures_source(&ipc::ask_pool_for_tray_figures);
    log::debug(kTrayLog, "[Tray] - tray icon configurado com sucesso");

    rt::spawn(runtime.executor(), tray::run_tray_polling(), "tray polling");

    shell.on_window_close_requested([app] { hide_on_close(app); });
    return {};
}

void on_second_instance(const std::shared_ptr<AppHandle>& app, const std::vector<std::string>& argv,
                        const std::string& cwd) {
    log::info(kSetupLog, "[SingleInstance] segunda instância bloqueada — focando janela existente",
              {{"argv", json_list(argv)}, {"cwd", cwd}});
    // Without an app handle the later start is logged and nothing more is done.
    if (!app) return;
    if (auto w = get_main_window(*app)) {
        // Show comes first because the close button only hides the window. Each step has its own
        // try, so a failed show or unminimize does not keep the focus step from running.
        for (auto step : {&Window::show, &Window::unminimize, &Window::set_focus}) {
            try {
                ((*w).*step)();
            } catch (...) {
            }
        }
    }
    // Delivered before the check for empty paths: a start that carries only a link has no paths
    // and would otherwise lose it.
    system::deliver_deep_links(*app, system::deep_links_in_argv(argv));
    const auto paths = system::parse_upload_argv(argv);
    if (paths.empty()) return;
    try {
        // The payload is one JSON array as text, for example ["/a.jpg","/b.jpg"], sent in a single
        // event.
        app->emit("cli-args-received", json_list(paths));
    } catch (const std::exception& e) {
        log::warn(kSetupLog, "[SingleInstance] falha ao emitir cli-args-received",
                  {{"error", std::string(e.what())}});
    }
}

}  // namespace orvane::app
