/*
 * Opens a GTK window around a WebKit view and answers the page's requests from inside the process.
 * A request goes from on_scheme to the on_request handler, and its answer returns through post to
 * finish on the main thread. Signal callbacks copy the window's state into atomics and
 * mutex-guarded fields, so the getters can read it without asking GTK. GTK has to be initialised,
 * through init or display_available, before create; signals, requests and posted functions are
 * then served while run_loop runs.
 */
#include "platform/window/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace orvane::platform::window {
namespace {

// Folds ASCII letters only and ignores the locale, so header names compare the same under every
// language setting.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(g_ascii_tolower(c));
    return out;
}

bool own_address(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    return u == kOrigin || u.starts_with(std::string(kOrigin) + "/") || u == "about:blank";
}

// Blocks the calling thread until the stream ends. A null stream, as for a request without a body,
// gives an empty string.
std::string read_stream(GInputStream* stream) {
    std::string out;
    if (!stream) return out;
    char buf[65536];
    for (;;) {
        gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
        // Zero is the end of the stream and a negative count a read error; both end the loop and
        // keep what has arrived so far.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Supplies only the text beside the status number; finish passes the number on unchanged, so 500
// goes out as 500 with "Error".
const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        default: return "Error";
    }
}

// Construction merely stores the settings; build creates the widgets, and the other methods count
// on it having succeeded. GTK calls the static callbacks with this object as their data pointer,
// so the object must stay at one address while they are connected.
class GtkMainWindow final : public MainWindow {
  public:
    GtkMainWindow(Config config, Handlers handlers) : config_(std::move(config)), handlers_(std::move(handlers)) {}

    ~GtkMainWindow() override {
        *alive_ = false;
        if (window_) {
            // Disconnecting comes before destroying, otherwise gtk_widget_destroy would call
            // on_destroy on a half-dead object. As a result on_destroyed reports a window closed
            // by GTK, not one deleted by its owner.
            g_signal_handlers_disconnect_by_data(window_, this);
            if (view_) g_signal_handlers_disconnect_by_data(view_, this);
            gtk_widget_destroy(window_);
        }
        if (context_) g_object_unref(context_);
    }

    // The order counts: the scheme is registered before the first load, which already uses it, and
    // the signals are connected before the window is shown, so the first map and configure events
    // reach the state fields.
    std::expected<void, std::string> build() {
        auto data = config_.data_dir.string();
        auto cache = (config_.data_dir / "cache").string();
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        context_ = webkit_web_context_new_with_website_data_manager(manager);
        // The context holds its own reference to the manager, so this one can go at once.
        g_object_unref(manager);
        if (!context_) return std::unexpected("cannot create the web view's context");

        auto* security = webkit_web_context_get_security_manager(context_);
        // WebKit wants a C string here. data() is one only because kScheme views a whole literal,
        // with its terminating zero; a view cut out of a longer string would not do.
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme.data());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme.data());
        webkit_web_context_register_uri_scheme(context_, kScheme.data(), &GtkMainWindow::on_scheme, this, nullptr);

        view_ = GTK_WIDGET(webkit_web_view_new_with_context(context_));
        auto* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_));
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        auto* win = GTK_WINDOW(window_);
        gtk_window_set_title(win, config_.title.c_str());
        gtk_window_set_default_size(win, config_.width, config_.height);
        GdkGeometry hints{};
        hints.min_width = config_.min_width;
        hints.min_height = config_.min_height;
        // The flag tells GTK to read just the two minimum fields of the struct; the zeros in the
        // rest are ignored.
        gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_window_set_resizable(win, config_.resizable);
        if (config_.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
        if (!config_.icon_rgba.empty()) {
            // gdk_pixbuf_new_from_data does not copy, so the pixels move into a member that lives
            // as long as the window. The caller's buffer is needed only until create returns. It
            // must hold width * 4 * height bytes: a 32 by 32 icon has rows of 128 bytes and 4096
            // in all.
            pixels_.assign(config_.icon_rgba.begin(), config_.icon_rgba.end());
            GdkPixbuf* icon = gdk_pixbuf_new_from_data(pixels_.data(), GDK_COLORSPACE_RGB, TRUE, 8, config_.icon_width,
                                                       config_.icon_height, config_.icon_width * 4, nullptr, nullptr);
            gtk_window_set_icon(win, icon);
            g_object_unref(icon);
        }
        gtk_container_add(GTK_CONTAINER(window_), view_);
        // No lock is needed yet, as no other thread can know the object before create returns it.
        title_ = config_.title;

        g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkMainWindow::on_delete), this);
        g_signal_connect(window_, "destroy", G_CALLBACK(&GtkMainWindow::on_destroy), this);
        g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkMainWindow::on_state), this);
        g_signal_connect(window_, "notify::is-active", G_CALLBACK(&GtkMainWindow::on_active), this);
        g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkMainWindow::on_configure), this);
        g_signal_connect(window_, "map", G_CALLBACK(&GtkMainWindow::on_map), this);
        g_signal_connect(window_, "unmap", G_CALLBACK(&GtkMainWindow::on_unmap), this);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkMainWindow::on_policy), this);
        if (config_.accept_file_drops) {
            // These sit on the view rather than the window because the web view fills the window
            // and is itself the drop target. Without them its own drag handling stays in force.
            g_signal_connect(view_, "drag-motion", G_CALLBACK(&GtkMainWindow::on_drag_motion), this);
            g_signal_connect(view_, "drag-drop", G_CALLBACK(&GtkMainWindow::on_drag_drop), this);
            g_signal_connect(view_, "drag-data-received", G_CALLBACK(&GtkMainWindow::on_drag_data), this);
        }

        auto start = std::string(kOrigin) + config_.start_path;
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), start.c_str());
        // The view is shown even when the window starts hidden, so a later show() has only the
        // window left to reveal. The page loads in the meantime.
        gtk_widget_show(view_);
        if (config_.visible) {
            gtk_widget_show(window_);
            gtk_window_present(win);
        }
        return {};
    }

    void show() override {
        gtk_widget_show(window_);
        gtk_window_present(GTK_WINDOW(window_));
    }
    void hide() override { gtk_widget_hide(window_); }
    void unminimize() override { gtk_window_deiconify(GTK_WINDOW(window_)); }
    void focus() override { gtk_window_present(GTK_WINDOW(window_)); }
    // Goes by the state on_state last recorded. The window manager carries out the request later,
    // so maximized_ does not change within this call.
    void toggle_maximize() override {
        if (maximized_)
            gtk_window_unmaximize(GTK_WINDOW(window_));
        else
            gtk_window_maximize(GTK_WINDOW(window_));
    }

    void evaluate(const std::string& script) override {
        // The length is passed explicitly, so the script is not measured by its terminating zero.
        // The null arguments choose the page's own script world and ask for no callback; the call
        // returns before the script has run.
        webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    bool visible() const override { return visible_; }
    bool focused() const override { return focused_; }
    bool maximized() const override { return maximized_; }
    bool minimized() const override { return minimized_; }
    bool fullscreen() const override { return fullscreen_; }
    std::string title() const override {
        std::lock_guard lock(mutex_);
        return title_;
    }
    // Position and size come from the same update because they are copied under the lock. inner()
    // and outer() lock separately, so a pair of calls can straddle a move of the window.
    Geometry inner() const override {
        std::lock_guard lock(mutex_);
        return inner_;
    }
    Geometry outer() const override {
        std::lock_guard lock(mutex_);
        return outer_;
    }
    double scale_factor() const override { return scale_; }
    void* native() const override { return window_; }

  private:
    // Must run on the main thread, since it queries GTK; on_configure and on_map call it there.
    // The results are published together under the lock for readers on other threads.
    void update_geometry() {
        int w = 0, h = 0, x = 0, y = 0;
        gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
        gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
        Geometry outer{x, y, w, h};
        // The GDK window exists only once the widget is realized. Until then the outer geometry
        // equals the inner one; afterwards it includes the frame drawn by the window manager.
        if (auto* gdk = gtk_widget_get_window(window_)) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            outer = {frame.x, frame.y, frame.width, frame.height};
        }
        std::lock_guard lock(mutex_);
        inner_ = {x, y, w, h};
        outer_ = outer;
        scale_ = gtk_widget_get_scale_factor(window_);
    }

    // Turns WebKit's request into a SchemeRequest and hands it over with a respond function. The
    // handler may answer at once or later from another thread, but it has to call respond at some
    // point: that is what finishes the request and releases the reference taken here.
    static void on_scheme(WebKitURISchemeRequest* request, gpointer self_ptr) {
        auto* self = static_cast<GtkMainWindow*>(self_ptr);
        SchemeRequest req;
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        req.method = method ? method : "GET";
        const char* path = webkit_uri_scheme_request_get_path(request);
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        // The host must be the app's own: "orvane://app/...".
        bool own_host = uri == kOrigin || uri.starts_with(std::string(kOrigin) + "/") ||
                        uri.starts_with(std::string(kOrigin) + "?");
        if (auto q = uri.find('?'); q != std::string::npos) req.query = uri.substr(q + 1);
        if (path) {
            // Unescaping returns null for a malformed escape such as "%zz"; the path is then
            // passed on as it came. g_free accepts that null.
            char* decoded = g_uri_unescape_string(path, nullptr);
            req.path = decoded ? decoded : path;
            g_free(decoded);
        }
        if (auto* headers = webkit_uri_scheme_request_get_http_headers(request)) {
            SoupMessageHeadersIter it;
            soup_message_headers_iter_init(&it, headers);
            const char *name = nullptr, *value = nullptr;
            while (soup_message_headers_iter_next(&it, &name, &value)) req.headers.emplace_back(name, value);
        }
        req.body = read_stream(webkit_uri_scheme_request_get_http_body(request));
        // Needs both the app's host in the address and this very view as the sender, so a match on
        // one alone leaves it false.
        req.from_own_view = own_host && webkit_uri_scheme_request_get_web_view(request) == WEBKIT_WEB_VIEW(self->view_);

        // WebKit's own reference may end when this callback returns, while the answer can come
        // much later. The posted function gives this one back on the main thread, whether or not
        // the window still exists.
        g_object_ref(request);
        auto alive = self->alive_;
        auto finished = std::make_shared<std::atomic<bool>>(false);
        Respond respond = [request, alive, finished](SchemeResponse res) {
            // The exchange is atomic, so of two threads answering together exactly one goes on. A
            // second pass would finish the request twice and release a reference it does not own.
            if (finished->exchange(true)) return;
            post([request, alive, res = std::move(res)]() mutable {
                // The flag is tested here, when the function runs, not when respond is called: the
                // window may be deleted while the answer waits in the queue.
                if (*alive) finish(request, std::move(res));
                g_object_unref(request);
            });
        };
        if (self->handlers_.on_request)
            self->handlers_.on_request(std::move(req), std::move(respond));
        else
            respond({404, "text/plain", {}, "not found"});
    }

    static void finish(WebKitURISchemeRequest* request, SchemeResponse res) {
        // g_bytes_new copies the body, so the stream stays valid after res goes away at the end of
        // this function.
        auto* bytes = g_bytes_new(res.body.data(), res.body.size());
        auto* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.body.size()));
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status), reason(res.status));
        if (!res.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, res.content_type.c_str());
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : res.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
        // Replacing instead of appending lets content_type win over a Content-Type among
        // res.headers and leaves a single such header.
        if (!res.content_type.empty()) soup_message_headers_replace(headers, "Content-Type", res.content_type.c_str());
        // The response takes ownership of the headers, which is why they are not freed here as the
        // bytes and the stream are.
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    // Returning TRUE means the decision was made here; FALSE leaves it to WebKit, as for response
    // decisions. Own addresses load in place, while a request for a new window is refused even for
    // an own address.
    static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                              gpointer self_ptr) {
        auto* self = static_cast<GtkMainWindow*>(self_ptr);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own_address(uri)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // Another origin never loads in the program's view; a link the user followed opens outside.
        webkit_policy_decision_ignore(decision);
        // A page that redirects itself elsewhere without a click is refused silently. A new-window
        // request is reported even without a gesture, provided its address is foreign.
        bool user = webkit_navigation_action_is_user_gesture(action) ||
                    type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        if (uri && user && !own_address(uri) && self->handlers_.on_external_navigation)
            self->handlers_.on_external_navigation(uri);
        return TRUE;
    }

    // TRUE stops the event and keeps the window. FALSE, also the result when no handler is set,
    // lets GTK destroy it, which leads to on_destroy.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
        auto* self = static_cast<GtkMainWindow*>(self_ptr);
        if (self->handlers_.on_close_request && self->handlers_.on_close_request()) return TRUE;
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer self_ptr) {
        auto* self = static_cast<GtkMainWindow*>(self_ptr);
        // GTK is already tearing the widgets down. Clearing the pointers keeps the destructor from
        // destroying the window a second time.
        self->window_ = nullptr;
        self->view_ = nullptr;
        self->visible_ = false;
        if (self->handlers_.on_destroyed) self->handlers_.on_destroyed();
    }

    static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self_ptr) {
        auto* self = static_cast<GtkMainWindow*>(self_ptr);
        // new_window_state holds the complete set of flags, not just the changed ones, so each
        // field can simply be overwritten.
        auto s = event->new_window_state;
        self->maximized_ = (s & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        self->minimized_ = (s & GDK_WINDOW_STATE_ICONIFIED) != 0;
        self->fullscreen_ = (s & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        return FALSE;
    }

    static void on_active(GObject*, GParamSpec*, gpointer self_ptr) {
        auto* self = static_cast<GtkMainWindow*>(self_ptr);
        self->focused_ = gtk_window_is_active(GTK_WINDOW(self->window_));
    }

    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self_ptr) {
        static_cast<GtkMainWindow*>(self_ptr)->update_geometry();
        // FALSE lets GTK go on with its own handling of the event.
        return FALSE;
    }

    static void on_map(GtkWidget*, gpointer self_ptr) {
        auto* self = static_cast<GtkMainWindow*>(self_ptr);
        self->visible_ = true;
        self->update_geometry();
    }

    static void on_unmap(GtkWidget*, gpointer self_ptr) { static_cast<GtkMainWindow*>(self_ptr)->visible_ = false; }

    // Looks at the offered data types only, so it can decide during the drag, before any data has
    // been transferred. The target list belongs to the drag context, but each atom name is a copy
    // that must be freed.
    static bool carries_files(GdkDragContext* context) {
        for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
            gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
            bool uri = name && std::strcmp(name, "text/uri-list") == 0;
            g_free(name);
            if (uri) return true;
        }
        return false;
    }

    // Files dragged over the window are the shell's: the embedded browser never opens them.
    static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
        // FALSE leaves other drags, such as selected text, to the web view.
        if (!carries_files(context)) return FALSE;
        gdk_drag_status(context, GDK_ACTION_COPY, time);
        return TRUE;
    }

    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer self_ptr) {
        if (!carries_files(context)) return FALSE;
        // Set before the data is requested, so on_drag_data finds it set whenever the answer
        // arrives.
        static_cast<GtkMainWindow*>(self_ptr)->awaiting_drop_ = true;
        gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
        return TRUE;
    }

    static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                             guint time, gpointer self_ptr) {
        auto* self = static_cast<GtkMainWindow*>(self_ptr);
        // The web view can ask for drag data on its own behalf too; without a pending file drop
        // such data passes through to it untouched.
        if (!self->awaiting_drop_) return;
        self->awaiting_drop_ = false;
        // Keeps the web view's own handler from seeing the files and acting on them.
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        const guchar* raw = gtk_selection_data_get_data(data);
        gint length = gtk_selection_data_get_length(data);
        std::vector<std::string> paths;
        if (raw && length > 0) paths = paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(raw), length));
        // Every accepted drop has to be finished, even an empty one, or the source would keep
        // waiting. Success is reported only if at least one local path was found.
        gtk_drag_finish(context, !paths.empty(), FALSE, time);
        if (!paths.empty() && self->handlers_.on_file_drop) self->handlers_.on_file_drop(std::move(paths));
    }

    Config config_;
    Handlers handlers_;
    WebKitWebContext* context_ = nullptr;
    GtkWidget* window_ = nullptr;
    GtkWidget* view_ = nullptr;
    std::vector<std::uint8_t> pixels_;
    // Shared with the queued answers, so the flag can still be read after the window object is
    // gone.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    // Written by the signal callbacks on the main thread. Each flag is atomic by itself, but two
    // of them read in turn may stem from different moments.
    std::atomic<bool> visible_{false}, focused_{false}, maximized_{false}, minimized_{false}, fullscreen_{false};
    std::atomic<double> scale_{1.0};
    bool awaiting_drop_ = false;
    // Guards title_, inner_ and outer_, whose several parts could otherwise be read half written.
    mutable std::mutex mutex_;
    std::string title_;
    Geometry inner_, outer_;
};

gboolean run_posted(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    return G_SOURCE_REMOVE;
}

// GLib calls this when the source is removed, after the function ran or if the source is dropped
// without running, so the function object is freed in either case.
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// An absent header and one with an empty value both give an empty string.
std::string SchemeRequest::header(std::string_view name) const {
    auto wanted = lower(name);
    for (const auto& [n, v] : headers)
        if (lower(n) == wanted) return v;
    return {};
}

std::expected<std::unique_ptr<MainWindow>, std::string> MainWindow::create(Config config, Handlers handlers) {
    auto w = std::make_unique<GtkMainWindow>(std::move(config), std::move(handlers));
    // On failure the half-built object is deleted on return; its destructor copes because the
    // pointers not yet set are null.
    if (auto built = w->build(); !built) return std::unexpected(built.error());
    return w;
}

bool init() {
    static std::once_flag once;
    static bool ok = false;
    // The first result is kept, a failure included: later calls return it without trying again.
    std::call_once(once, [] { ok = gtk_init_check(nullptr, nullptr); });
    return ok;
}

// A display named in the environment that no server answers counts as none (a stale DISPLAY of
// an ended session): the program then runs headless instead of failing to start.
bool display_available() {
    const char* x = std::getenv("DISPLAY");
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    // A variable set to an empty string counts as unset. With neither present GTK is not touched,
    // so the one attempt in init is not used up.
    if (!((x && *x) || (wl && *wl))) return false;
    return init();
}

void run_loop() { gtk_main(); }

void quit_loop() {
    // Posting lets any thread call this and makes the quit run inside the loop. If it is queued
    // before run_loop starts, the loop ends soon after starting.
    post([] {
        if (gtk_main_level() > 0) gtk_main_quit();
    });
}

// The function is queued even when the caller is on the main thread, so it never runs inside this
// call. It gets the default priority instead of the lower idle one, so ordinary events do not hold
// it back.
void post(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, new std::function<void()>(std::move(fn)), &free_posted);
}

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < uri_list.size()) {
        auto j = uri_list.find('\n', i);
        if (j == std::string_view::npos) j = uri_list.size();
        std::string line(uri_list.substr(i, j - i));
        i = j + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\0')) line.pop_back();
        // In this format a line starting with "#" is a comment.
        if (line.empty() || line.front() == '#') continue;
        gchar* host = nullptr;
        // Also decodes the percent escapes. It returns null for anything that is not a valid file
        // URI, such as a web address, and the line is skipped.
        gchar* path = g_filename_from_uri(line.c_str(), &host, nullptr);
        // A file URI naming another host is no path on this machine.
        bool local = !host || !*host || g_ascii_strcasecmp(host, "localhost") == 0;
        if (path && local && g_path_is_absolute(path)) out.emplace_back(path);
        g_free(host);
        g_free(path);
    }
    return out;
}

}  // namespace orvane::platform::window
