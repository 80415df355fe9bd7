// The shell as the program starts it, driven line by line from the browser and window tests:
//   emit <event> <json>   an event from the back end
//   state                 the main window as GTK sees it (window mode)
//   close                 the window manager's close request on the main window
//   eval <script>         runs a script in the page and prints its result (window mode)
//   snapshot <png path>   the web view's visible area (window mode)
//   quit
// ORVANE_TEST_OPENER names the program that stands in for xdg-open.
// Prints "ready <start address | window>" once the loop runs.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "interface/dispatcher.hpp"
#include "platform/opener/opener.hpp"
#include "shared/async/runtime.hpp"
#include "shell/shell.hpp"

namespace {

using namespace orvane;

// Flushes after each line, because stdout to a pipe is buffered in blocks and a test waiting for
// the answer would hang.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Finds the window by its exact title, so a changed title makes every window command act as if
// there were none. If several match, the last in the list wins.
GtkWindow* main_gtk_window() {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* it = all; it; it = it->next) {
        auto* w = GTK_WINDOW(it->data);
        const char* title = gtk_window_get_title(w);
        if (title && std::strcmp(title, "Orvane Uploader") == 0) found = w;
    }
    // Frees only the list; the windows still belong to GTK.
    g_list_free(all);
    return found;
}

// Expects the web view to be the window's direct child and returns null if another widget is put
// between them.
WebKitWebView* main_view() {
    auto* w = main_gtk_window();
    if (!w) return nullptr;
    auto* child = gtk_bin_get_child(GTK_BIN(w));
    return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

// Must run on the GTK thread. The mapped count takes in all top-level windows, dialogs included,
// while the title, size and visibility are left out when the main window is not found.
void state() {
    GList* all = gtk_window_list_toplevels();
    int mapped = 0;
    for (GList* it = all; it; it = it->next)
        if (gtk_widget_get_mapped(GTK_WIDGET(it->data))) ++mapped;
    g_list_free(all);
    nlohmann::json j;
    j["mapped_windows"] = mapped;
    if (auto* w = main_gtk_window()) {
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        j["title"] = gtk_window_get_title(w);
        j["width"] = width;
        j["height"] = height;
        j["visible"] = static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)));
    }
    // The view has no address before its first load, and a null pointer cannot be made into a JSON
    // string.
    if (auto* v = main_view()) j["uri"] = webkit_web_view_get_uri(v) ? webkit_web_view_get_uri(v) : "";
    say("state " + j.dump());
}

// Returns before the script has run; the answer is printed from the callback, later in the main
// loop. A script of 1+1 prints "eval 2".
void eval(std::string script) {
    auto* v = main_view();
    if (!v) return say("eval-error no view");
    webkit_web_view_evaluate_javascript(
        v, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                say(std::string("eval-error ") + (error ? error->message : "?"));
                if (error) g_error_free(error);
                return;
            }
            // The conversion gives null for a value with no JSON form, such as undefined.
            char* json = jsc_value_to_json(value, 0);
            say(std::string("eval ") + (json ? json : "undefined"));
            g_free(json);
            g_object_unref(value);
        },
        nullptr);
}

void snapshot(std::string path) {
    auto* v = main_view();
    if (!v) return say("snapshot-error no view");
    // The path must outlive this function, since the snapshot finishes later. The callback takes
    // ownership at its start and so frees it on each return.
    auto* p = new std::string(std::move(path));
    webkit_web_view_get_snapshot(
        v, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::string> file(static_cast<std::string*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!surface) {
                say(std::string("snapshot-error ") + (error ? error->message : "?"));
                if (error) g_error_free(error);
                return;
            }
            auto status = cairo_surface_write_to_png(surface, file->c_str());
            int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
            // Pixels unlike the top-left one: a blank view has none.
            long drawn = 0;
            // Cairo needs pending drawing flushed before the pixels are read directly.
            cairo_surface_flush(surface);
            if (const unsigned char* data = cairo_image_surface_get_data(surface)) {
                // The stride is the length of a row in bytes and may exceed 4 times the width.
                // With a stride of 3200, pixel x 10 of row 2 starts at 2 * 3200 + 10 * 4 = 6440.
                int stride = cairo_image_surface_get_stride(surface);
                auto first = *reinterpret_cast<const std::uint32_t*>(data);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        if (*reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) != first) ++drawn;
            }
            cairo_surface_destroy(surface);
            // The write status is reported only here, after the surface is released. A view of one
            // plain colour gives "drawn 0".
            say(status == CAIRO_STATUS_SUCCESS
                    ? "snapshot " + std::to_string(w) + "x" + std::to_string(h) + " drawn " + std::to_string(drawn)
                    : std::string("snapshot-error write"));
        },
        p);
}

}  // namespace

// The main thread runs the shell's loop while a second thread reads commands from standard input
// and posts the window work back to it. Without --window the shell is headless and the window
// commands are answered with "unknown".
int main(int argc, char** argv) {
    bool window = false;
    std::uint16_t port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--window") window = true;
        if (a == "--port" && i + 1 < argc) port = static_cast<std::uint16_t>(std::stoi(argv[++i]));
    }

    // Addresses the page hands to the opener go to the test's recorder.
    if (const char* opener = std::getenv("ORVANE_TEST_OPENER")) platform::opener::set_program(opener);

    rt::Runtime runtime(2, 2);
    ipc::set_command_executor(runtime.executor());
    ipc::install_commands();
    // Until the command exists, a stand-in with its answer for a plain start.
    if (!ipc::has_handler("get_cli_args"))
        ipc::registry().sync("get_cli_args", [](ipc::Request&) { return ipc::Answer::value(std::string("[]")); });

    shell::Options opts;
    opts.headless = !window;
    opts.port = port;
    auto created = shell::Shell::create(context::build_app_context(), opts);
    if (!created) {
        std::fprintf(stderr, "shell: %s\n", created.error().c_str());
        return 1;
    }
    auto& sh = *created;
    // Fixed answers stand in for the user, so no dialog waits for a click: questions get yes,
    // "open" gets one path and the rest get null.
    sh->set_scripted_dialogs([](std::string_view command, const nlohmann::json&) -> nlohmann::json {
        if (command == "ask" || command == "confirm") return true;
        if (command == "open") return nlohmann::json::array({"/tmp/escolhida.jpg"});
        return nullptr;
    });
    auto app = sh->app();
    // The close request hides the window instead of ending the program, and "close-hidden" is the
    // only answer a close command gets.
    sh->on_window_close_requested([app] {
        if (auto w = get_main_window(*app)) w->hide();
        say("close-hidden");
    });
    auto address = sh->start_address();
    // Posted rather than printed at once, so the line comes out only when the loop is handling
    // work. An empty start address means window mode.
    sh->post_to_main([address] { say("ready " + (address.empty() ? std::string("window") : address)); });

    // Reading blocks, so it has its own thread. GTK may be used only from the main thread, hence
    // each window command is posted, and its answer can come after later commands have been read.
    std::thread input([&sh, app, window] {
        std::string line;
        while (std::getline(std::cin, line)) {
            auto space = line.find(' ');
            auto cmd = line.substr(0, space);
            auto rest = space == std::string::npos ? std::string() : line.substr(space + 1);
            // The end of the input leaves the loop as well, so a test that dies also stops the
            // shell.
            if (cmd == "quit") break;
            if (cmd == "emit") {
                // For "emit done {"n":1}" the rest is split at its first space into the event
                // "done" and the payload {"n":1}. Without a payload the event carries null.
                auto sp = rest.find(' ');
                app->emit(rest.substr(0, sp), sp == std::string::npos ? "null" : rest.substr(sp + 1));
                say("emitted");
            } else if (window && cmd == "state") {
                sh->post_to_main(state);
            } else if (window && cmd == "close") {
                sh->post_to_main([] {
                    if (auto* w = main_gtk_window()) gtk_window_close(w);
                });
            } else if (window && cmd == "eval") {
                sh->post_to_main([rest] { eval(rest); });
            } else if (window && cmd == "snapshot") {
                sh->post_to_main([rest] { snapshot(rest); });
            } else {
                say("unknown " + cmd);
            }
        }
        sh->quit();
    });
    sh->run();
    say("stopped");
    // The thread may still be blocked in a read if the loop ended another way; joining could then
    // wait for good.
    input.detach();
    runtime.stop();
    // Ends without running destructors, so the shell that the detached thread refers to is not
    // destroyed under it. Nothing printed is lost, since say flushes each line.
    std::_Exit(0);
}
