// The tray icon as a StatusNotifier item (Ayatana AppIndicator). The indicator has no tooltip of
// its own: the text goes to its title, which hosts show on hover where they can.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <future>
#include <thread>

#include "platform/tray/tray.hpp"

namespace orvane::platform {
namespace {

// Keeps one indicator for its whole life and gives it a freshly built GTK menu on every change.
// Both setters go through on_main, so the GTK calls run on the thread that constructed the object.
class AppIndicatorTray final : public TrayIcon {
  public:
    // Must run on the GTK thread: the calling thread's id is stored and later decides whether
    // on_main may call directly.
    explicit AppIndicatorTray(TrayOptions options)
        : on_menu_(std::move(options.on_menu)),
          on_icon_(std::move(options.on_icon)),
          run_on_main_(std::move(options.run_on_main)),
          main_thread_(std::this_thread::get_id()) {
        indicator_ = app_indicator_new("orvane-uploader", options.icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        apply_menu(options.menu);
        app_indicator_set_title(indicator_, options.tooltip.c_str());
    }

    ~AppIndicatorTray() override {
        if (indicator_) g_object_unref(indicator_);
    }

    std::expected<void, std::string> set_menu(MenuModel menu) override {
        return on_main([this, m = std::move(menu)] { apply_menu(m); });
    }

    std::expected<void, std::string> set_tooltip(std::string text) override {
        return on_main([this, t = std::move(text)] { app_indicator_set_title(indicator_, t.c_str()); });
    }

  private:
    struct ItemData {
        AppIndicatorTray* self;
        std::string id;
    };

    // Runs fn at once on the main thread, or when no dispatcher was given; otherwise queues it and
    // blocks until it has run. The main loop must therefore be turning, and must not itself be
    // waiting for the calling thread.
    std::expected<void, std::string> on_main(std::function<void()> fn) {
        if (std::this_thread::get_id() == main_thread_ || !run_on_main_) {
            fn();
            return {};
        }
        // Shared because std::function needs a copyable closure and a promise can only be moved.
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        run_on_main_([fn = std::move(fn), done] {
            fn();
            done->set_value();
        });
        future.wait();
        return {};
    }

    static void on_activate(GtkMenuItem*, gpointer data) {
        auto* d = static_cast<ItemData*>(data);
        if (d->self->on_menu_) d->self->on_menu_(d->id);
    }

    static void on_menu_shown(GtkWidget*, gpointer data) {
        // The menu opens on a right click: the icon event of that click.
        auto* self = static_cast<AppIndicatorTray*>(data);
        if (self->on_icon_) self->on_icon_(IconEvent{IconEventKind::Click, MouseButton::Right, ButtonState::Up});
    }

    static void free_item(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

    void apply_menu(const MenuModel& model) {
        GtkWidget* menu = gtk_menu_new();
        GtkWidget* show_item = nullptr;
        for (const auto& e : model) {
            GtkWidget* item = e.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(e.text.c_str());
            if (!e.separator) {
                gtk_widget_set_sensitive(item, e.enabled);
                // The closure owns this ItemData: free_item deletes it when the handler goes away
                // with its item, so a replaced menu takes its data along. The id is copied, as the
                // model may not outlive this call.
                g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new ItemData{this, e.id}, free_item,
                                      GConnectFlags(0));
                // The id "show" is a fixed agreement with whoever builds the model; without such
                // an entry no middle-click target is set.
                if (e.id == "show") show_item = item;
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
            gtk_widget_show(item);
        }
        g_signal_connect(menu, "show", G_CALLBACK(on_menu_shown), this);
        // The new menu goes in first, because the middle-click target has to be one of the items
        // of the indicator's menu.
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
        // A middle click (the one click the indicator reports) shows the window.
        if (show_item) app_indicator_set_secondary_activate_target(indicator_, show_item);
    }

    std::function<void(const std::string&)> on_menu_;
    std::function<void(const IconEvent&)> on_icon_;
    std::function<void(std::function<void()>)> run_on_main_;
    std::thread::id main_thread_;
    AppIndicator* indicator_ = nullptr;
};

}  // namespace

// GTK must be initialised before any widget is made; with no display this returns an error and
// constructs nothing.
std::expected<std::unique_ptr<TrayIcon>, std::string> create_tray_icon(TrayOptions options) {
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("GTK não disponível para o ícone da bandeja");
    return std::make_unique<AppIndicatorTray>(std::move(options));
}

}  // namespace orvane::platform
