// The tray icon as our own StatusNotifierItem (org.kde.StatusNotifierItem over GDBus), its menu
// exported with dbusmenu. The AppIndicator library reports neither the left click nor a tooltip;
// this item does both: Activate is the left click, the ToolTip property carries the text.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/tray/tray.hpp"
#include "shared/log.hpp"

namespace orvane::platform {
namespace {

constexpr std::string_view kTrayLog = "app::platform::tray";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls against this description, so a property or method missing here never
// reaches on_get_property or on_method. A new entry needs its branch there too. The signals are
// listed for introspection; emit_signal sends them by name.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The tooltip's first line is its title, the rest its body, as hosts lay them out.
std::pair<std::string, std::string> split_tooltip(const std::string& text) {
    // Only the first newline splits: "a\nb\nc" gives the title "a" and the body "b\nc". Without a
    // newline the body is empty.
    auto nl = text.find('\n');
    if (nl == std::string::npos) return {text, ""};
    return {text.substr(0, nl), text.substr(nl + 1)};
}

// An empty pixmap list of the a(iiay) type.
GVariant* no_pixmaps() {
    // The element type must be given, as it cannot be inferred from zero children.
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// Publishes two objects on the session bus: the item itself, answered by on_get_property and
// on_method, and the menu, served by the dbusmenu server. Start-up is a chain: register the
// object, own the bus name, watch for the watcher, then register with it each time it appears.
// State is changed on the main thread through on_main, which is why the members carry no lock.
class StatusNotifierTray final : public TrayIcon {
  public:
    explicit StatusNotifierTray(TrayOptions options)
        : on_menu_(std::move(options.on_menu)),
          on_icon_(std::move(options.on_icon)),
          run_on_main_(std::move(options.run_on_main)),
          main_thread_(std::this_thread::get_id()),
          tooltip_(std::move(options.tooltip)),
          icon_name_(std::move(options.icon_name)),
          bus_name_(fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid())) {
        // A pixmap is ARGB32 in network byte order.
        for (const auto& image : options.icons) {
            // Widened before multiplying, so large images do not overflow int. A negative side
            // gives a meaningless size here, but the next line drops such an image before the size
            // is used, along with one whose pixel buffer is too short.
            const auto size = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
            if (image.width <= 0 || image.height <= 0 || image.rgba.size() < size) continue;
            Pixmap p{image.width, image.height, std::vector<std::uint8_t>(size)};
            for (std::size_t i = 0; i < size; i += 4) {
                // Alpha moves to the front: the RGBA bytes 10, 20, 30, 255 become 255, 10, 20, 30.
                // Writing single bytes keeps the result independent of the machine's byte order.
                p.argb[i] = image.rgba[i + 3];
                p.argb[i + 1] = image.rgba[i];
                p.argb[i + 2] = image.rgba[i + 1];
                p.argb[i + 3] = image.rgba[i + 2];
            }
            pixmaps_.push_back(std::move(p));
        }
        // The server must exist before apply_menu hands it a root, and the menu is filled before
        // connect_bus makes the item visible to hosts.
        menu_server_ = dbusmenu_server_new(kMenuPath);
        apply_menu(options.menu);
        connect_bus();
    }

    ~StatusNotifierTray() override {
        // Torn down in the reverse of start-up: the watch goes first so that no new registration
        // starts, then the name, then the object, and only then the connection those calls need.
        // An id of 0 or a null pointer means that step was never reached, as after a failed
        // connect_bus.
        if (watch_id_) g_bus_unwatch_name(watch_id_);
        if (own_id_) g_bus_unown_name(own_id_);
        if (bus_ && object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
        if (bus_) g_object_unref(bus_);
        if (menu_server_) g_object_unref(menu_server_);
        if (popup_) gtk_widget_destroy(popup_);
    }

    std::expected<void, std::string> set_menu(MenuModel menu) override {
        return on_main([this, m = std::move(menu)] { apply_menu(m); });
    }

    std::expected<void, std::string> set_tooltip(std::string text) override {
        return on_main([this, t = std::move(text)] {
            // An unchanged text sends nothing, which spares hosts a needless property read when
            // the caller repeats the same tooltip.
            if (t == tooltip_) return;
            tooltip_ = t;
            emit_signal("NewToolTip");
        });
    }

  private:
    // Ties a menu item to its tray and its entry id. Each signal handler or idle call gets an
    // instance of its own, deleted together with it.
    struct ItemData {
        StatusNotifierTray* self;
        std::string id;
    };

    // Runs fn directly on the main thread or when there is no dispatcher; otherwise queues it and
    // waits for it to finish. A caller on another thread thus sees its change applied on return,
    // but must not be something the main loop is waiting for.
    std::expected<void, std::string> on_main(std::function<void()> fn) {
        if (std::this_thread::get_id() == main_thread_ || !run_on_main_) {
            fn();
            return {};
        }
        // Held by shared_ptr since the queued closure must be copyable to fit std::function, and a
        // promise is not.
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        run_on_main_([fn = std::move(fn), done] {
            fn();
            done->set_value();
        });
        future.wait();
        return {};
    }

    // Each failure is logged and ends the chain early, leaving bus_ null or object_id_ at 0. The
    // tray object remains usable then: setters still store their values, and emit_signal turns
    // into a no-op.
    void connect_bus() {
        GError* error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus_) {
            log::info(kTrayLog,
                      "[Tray] - sem barramento de sessão; o programa segue sem ícone na bandeja",
                      {{"error", std::string(error && error->message ? error->message : "")}});
            if (error) g_error_free(error);
            return;
        }
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {
            &StatusNotifierTray::on_method, &StatusNotifierTray::on_get_property, nullptr, {}};
        // Exported before the name is requested, so a host that reacts to the name already finds
        // the object. The registration holds its own reference to the interface description, which
        // lets the node be released right after.
        object_id_ = g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0],
                                                       &vtable, this, nullptr, &error);
        g_dbus_node_info_unref(node);
        if (!object_id_) {
            log::info(kTrayLog, "[Tray] - não foi possível publicar o ícone da bandeja",
                      {{"error", std::string(error && error->message ? error->message : "")}});
            if (error) g_error_free(error);
            return;
        }
        own_id_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                               &StatusNotifierTray::on_name_acquired, nullptr, this,
                                               nullptr);
    }

    // Once the name is ours the host can reach it. The host may start before or after us, and
    // restart: register whenever the watcher appears.
    static void on_name_acquired(GDBusConnection* bus, const gchar*, gpointer data) {
        auto* self = static_cast<StatusNotifierTray*>(data);
        // Acquiring the name again must not add a second watch, which would register the item
        // twice on every appearance of the watcher.
        if (self->watch_id_) return;
        self->watch_id_ =
            g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           &StatusNotifierTray::on_watcher_appeared,
                                           &StatusNotifierTray::on_watcher_vanished, self, nullptr);
    }

    static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*,
                                    gpointer data) {
        auto* self = static_cast<StatusNotifierTray*>(data);
        // Asynchronous, so a slow host cannot stall the main loop; after 5000 ms the call fails
        // and on_registered logs it. The item is announced by its bus name alone, which is why its
        // object sits at the conventional path in kItemPath.
        g_dbus_connection_call(
            bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
            g_variant_new("(s)", self->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, &StatusNotifierTray::on_registered, self);
    }

    static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<StatusNotifierTray*>(data);
        GError* error = nullptr;
        // Returns either a reply or an error, never both. The reply carries nothing of use here
        // and is only released.
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
            g_variant_unref(reply);
            log::debug(kTrayLog, "[Tray] - ícone registrado no host da bandeja");
            return;
        }
        self->log_no_host(error && error->message ? error->message : "");
        if (error) g_error_free(error);
    }

    // GLib also calls this right after the watch begins if nobody owns the name, so a desktop
    // without a tray host ends up here and not only one whose host has quit.
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        static_cast<StatusNotifierTray*>(data)->log_no_host(
            "org.kde.StatusNotifierWatcher ausente");
    }

    // Without a host the program runs on; said once per run.
    void log_no_host(const std::string& reason) {
        // exchange returns the old value: the first caller gets false and logs, later ones get
        // true and leave. A host that comes and goes therefore produces a single line.
        if (no_host_logged_.exchange(true)) return;
        log::info(
            kTrayLog,
            "[Tray] - nenhum host de bandeja no barramento; o programa segue sem ícone visível",
            {{"motivo", reason}});
    }

    // Sends a signal without arguments, which suits those that merely tell hosts to read a
    // property again. NewStatus carries a string and cannot go through here. With no connection or
    // no exported object there is nobody to tell, and it returns.
    void emit_signal(const char* name) {
        if (!bus_ || !object_id_) return;
        g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, name, nullptr,
                                      nullptr);
    }

    GVariant* pixmaps() const {
        if (pixmaps_.empty()) return no_pixmaps();
        std::vector<GVariant*> items;
        for (const auto& p : pixmaps_) {
            // The bytes are copied into the variant, so the reply does not depend on pixmaps_
            // afterwards. The new variants are floating, and the enclosing tuple and array take
            // them over; nothing here needs an unref.
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
            items.push_back(g_variant_new("(ii@ay)", p.width, p.height, bytes));
        }
        return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), items.data(), items.size());
    }

    // Hosts read the state from here, always from the current members, so a change needs only the
    // member updated and a signal sent. The returned variant is floating and GDBus takes it over.
    // For an unknown name both parts are required: a null result and a filled error.
    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* name, GError** error, gpointer data) {
        auto* self = static_cast<StatusNotifierTray*>(data);
        const std::string_view p = name;
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string("orvane-uploader");
        if (p == "Title") return g_variant_new_string("Orvane Uploader");
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        // The theme's name only when installed: a host given a name it cannot find draws nothing.
        if (p == "IconName") return g_variant_new_string(self->icon_name_.c_str());
        if (p == "IconThemePath" || p == "OverlayIconName" || p == "AttentionIconName" ||
            p == "AttentionMovieName")
            return g_variant_new_string("");
        if (p == "IconPixmap") return self->pixmaps();
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
        if (p == "ToolTip") {
            // The ToolTip tuple is icon name, pixmaps, title, body. With the icon name left empty,
            // the program's own pixels are the picture offered.
            auto [title, body] = split_tooltip(self->tooltip_);
            return g_variant_new("(s@a(iiay)ss)", "", self->pixmaps(), title.c_str(), body.c_str());
        }
        if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (p == "Menu") return g_variant_new_object_path(kMenuPath);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s",
                    name);
        return nullptr;
    }

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                          gpointer data) {
        auto* self = static_cast<StatusNotifierTray*>(data);
        const std::string_view m = method;
        // Answered before acting, because a callback may take long or end the process and the host
        // would be left waiting. This also gives the invocation away, so it must not be touched
        // below. The click coordinates are not used.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (m == "Activate") {
            self->icon_event({IconEventKind::Click, MouseButton::Left, ButtonState::Up});
        } else if (m == "SecondaryActivate") {
            self->icon_event({IconEventKind::Click, MouseButton::Middle, ButtonState::Up});
        } else if (m == "ContextMenu") {
            // Hosts that do not read dbusmenu ask us to open the menu ourselves.
            self->icon_event({IconEventKind::Click, MouseButton::Right, ButtonState::Up});
            self->popup_menu();
        } else if (m == "Scroll") {
            // Scrolling is passed on as a Move; the amount and direction are dropped.
            self->icon_event({IconEventKind::Move, MouseButton::Left, ButtonState::Up});
        }
    }

    void icon_event(const IconEvent& e) {
        if (on_icon_) on_icon_(e);
    }

    void menu_event(const std::string& id) {
        if (on_menu_) on_menu_(id);
    }

    // Acted on after the host's Event call has its answer on the wire: "quit" ends the process
    // at once, and a host left without an answer would report an error.
    static void on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
        auto* d = static_cast<ItemData*>(data);
        // Queued with a fresh copy of the data: a new menu may replace the item, and free_item
        // delete its ItemData, before the idle call runs. The destroy function deletes the copy
        // once the source is removed. G_PRIORITY_DEFAULT keeps the click from waiting behind
        // ordinary idle work.
        g_idle_add_full(G_PRIORITY_DEFAULT, &StatusNotifierTray::run_menu_event,
                        new ItemData{d->self, d->id},
                        [](gpointer p) { delete static_cast<ItemData*>(p); });
    }

    static gboolean run_menu_event(gpointer data) {
        auto* d = static_cast<ItemData*>(data);
        // Blocks until the queued outgoing messages are written, the answer to the click among
        // them. It has to come before menu_event, which may not return.
        if (d->self->bus_) g_dbus_connection_flush_sync(d->self->bus_, nullptr, nullptr);
        d->self->menu_event(d->id);
        return G_SOURCE_REMOVE;
    }

    // The host opens the menu (right click): the icon event of that click.
    static gboolean on_menu_opened(DbusmenuMenuitem*, gchar*, GVariant*, guint, gpointer data) {
        static_cast<StatusNotifierTray*>(data)->icon_event(
            {IconEventKind::Click, MouseButton::Right, ButtonState::Up});
        // FALSE leaves the event marked as not handled, so this handler only observes the opening.
        return FALSE;
    }

    static void free_item(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

    // Builds a whole new tree and swaps it in as the root, so hosts never see a half-built menu.
    // The model is copied as well, since popup_menu builds its GTK version from it later.
    // Separators get neither a label nor a handler, so their empty id is never reported.
    void apply_menu(const MenuModel& model) {
        model_ = model;
        DbusmenuMenuitem* root = dbusmenu_menuitem_new();
        for (const auto& e : model) {
            DbusmenuMenuitem* item = dbusmenu_menuitem_new();
            if (e.separator) {
                dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                               DBUSMENU_CLIENT_TYPES_SEPARATOR);
            } else {
                dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, e.text.c_str());
                dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED,
                                                    e.enabled);
                g_signal_connect_data(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                      G_CALLBACK(on_item_activated), new ItemData{this, e.id},
                                      free_item, GConnectFlags(0));
            }
            dbusmenu_menuitem_child_append(root, item);
            // The parent holds its own reference after the append; dropping ours makes the item
            // live exactly as long as the tree. The root is treated the same way once the server
            // has it.
            g_object_unref(item);
        }
        // Connected to the root only, so opening the menu yields one right-click event. The
        // "::opened" detail filters out the other events hosts send.
        g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_EVENT "::opened",
                         G_CALLBACK(on_menu_opened), this);
        dbusmenu_server_set_root(menu_server_, root);
        g_object_unref(root);
    }

    // Calls straight through, unlike on_item_activated: this click comes from our own GTK menu, so
    // no host is waiting for an answer on the bus.
    static void on_popup_item(GtkMenuItem*, gpointer data) {
        auto* d = static_cast<ItemData*>(data);
        d->self->menu_event(d->id);
    }

    // Builds a GTK menu from the last model given to apply_menu. The previous popup is destroyed
    // only here or in the destructor, not on closing, so the widget is still alive while its
    // item's handler runs. A menu set while the popup is open shows up at the next opening.
    void popup_menu() {
        if (!gtk_init_check(nullptr, nullptr)) return;
        if (popup_) gtk_widget_destroy(popup_);
        popup_ = gtk_menu_new();
        for (const auto& e : model_) {
            GtkWidget* item = e.separator ? gtk_separator_menu_item_new()
                                          : gtk_menu_item_new_with_label(e.text.c_str());
            if (!e.separator) {
                gtk_widget_set_sensitive(item, e.enabled);
                g_signal_connect_data(item, "activate", G_CALLBACK(on_popup_item),
                                      new ItemData{this, e.id}, free_item, GConnectFlags(0));
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(popup_), item);
            gtk_widget_show(item);
        }
        // With no GDK event at hand, as the request came over the bus, null is passed and GTK
        // falls back to the current event, if there is one.
        gtk_menu_popup_at_pointer(GTK_MENU(popup_), nullptr);
    }

    std::function<void(const std::string&)> on_menu_;
    std::function<void(const IconEvent&)> on_icon_;
    std::function<void(std::function<void()>)> run_on_main_;
    // The constructing thread; on_main compares against it.
    std::thread::id main_thread_;
    std::string tooltip_;
    std::string icon_name_;
    // Contains the process id, so several running instances do not compete for one name.
    std::string bus_name_;
    MenuModel model_;
    struct Pixmap {
        int width = 0, height = 0;
        std::vector<std::uint8_t> argb;
    };
    // Converted once in the constructor and then only read; images that failed the size check are
    // absent.
    std::vector<Pixmap> pixmaps_;
    GDBusConnection* bus_ = nullptr;
    guint object_id_ = 0;
    guint own_id_ = 0;
    guint watch_id_ = 0;
    DbusmenuServer* menu_server_ = nullptr;
    GtkWidget* popup_ = nullptr;
    std::atomic<bool> no_host_logged_{false};
};

}  // namespace

// Returns a tray even when the bus is unreachable: connect_bus logs that and the constructor
// carries on, so callers need no special case for a desktop without a tray.
std::expected<std::unique_ptr<TrayIcon>, std::string> create_tray_icon(TrayOptions options) {
    return std::make_unique<StatusNotifierTray>(std::move(options));
}

}  // namespace orvane::platform
