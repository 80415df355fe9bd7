/*
 * Hands addresses and paths to an external opener program and turns its exit into success or a
 * single generic error. Opening a URL and opening a path follow the same route: spawn, poll for
 * the exit, and perhaps retry with an absolute path. Revealing a file first asks the file manager
 * over D-Bus and falls back to opening the containing folder. The calls block the calling thread
 * while they wait. The program name is shared state behind a mutex and is copied out for each run.
 */
#include "platform/opener/opener.hpp"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "shared/log.hpp"

extern char** environ;

namespace orvane::platform::opener {
namespace {

constexpr std::string_view kLogTarget = "app::platform::opener";

std::mutex g_mutex;
std::string g_program = "xdg-open";

std::string program() {
    std::lock_guard lock(g_mutex);
    return g_program;
}

// How long the opener gets to give its verdict. Some handlers keep it running while the
// browser they started runs: past this it counts as opened and is reaped in the background.
constexpr auto kVerdictWait = std::chrono::seconds(3);

// The description of every failure of the opener, as the page shows it.
constexpr std::string_view kIoError = "IO error";

// An exited child stays a zombie until someone waits for it; the detached thread does so without
// holding up the caller.
void reap_later(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

std::expected<void, std::string> run_opener(const std::vector<std::string>& args) {
    // Borrows the strings in args, which outlive the spawn; the closing null is required by the
    // call.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Searches PATH and returns the error number itself instead of setting errno, hence
    // strerror(rc).
    int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        log::debug(kLogTarget, "[Opener] - programa não iniciado", {{"program", args[0]}, {"error", std::strerror(rc)}});
        return std::unexpected(std::string(kIoError));
    }
    const auto deadline = std::chrono::steady_clock::now() + kVerdictWait;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return std::unexpected(std::string(kIoError));
        if (done == pid) {
            // A child killed by a signal did not exit normally, so it counts as a refusal.
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
            return std::unexpected(std::string(kIoError));
        }
        // Checked after waitpid, so an opener that ends right at the limit still gives its real
        // verdict.
        if (std::chrono::steady_clock::now() >= deadline) {
            reap_later(pid);
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Offers the text to the opener; a refused text that names an existing path goes once more,
// made absolute, and that last verdict is the answer.
std::expected<void, std::string> open_text(const std::string& text) {
    auto first = run_opener({program(), text});
    if (first) return first;
    std::error_code ec;
    // A refused "notes.txt" that exists in the working directory is retried with its full path; a
    // refused web address normally names no file and keeps its first error.
    if (text.empty() || !std::filesystem::exists(text, ec)) return first;
    auto absolute = std::filesystem::absolute(text, ec);
    // The text was already absolute, so a second run would only repeat the first.
    if (ec || absolute.string() == text) return first;
    return run_opener({program(), absolute.string()});
}

bool show_items(const std::string& uri) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (error) g_error_free(error);
        return false;
    }
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri.c_str());
    // Waits at most 5000 ms. The call consumes the floating arguments, and the reply's content is
    // ignored: getting one is the success.
    GVariant* result = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (!result) {
        if (error) g_error_free(error);
        return false;
    }
    g_variant_unref(result);
    return true;
}

}  // namespace

void set_program(std::string p) {
    std::lock_guard lock(g_mutex);
    g_program = std::move(p);
}

std::string file_uri(const std::string& absolute_path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : absolute_path) {
        if (std::isalnum(c) || std::strchr("/-._~!$&'()*+,;=:@", c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::expected<void, std::string> open_url(const std::string& url) { return open_text(url); }

std::expected<void, std::string> open_path(const std::string& path) { return open_text(path); }

std::expected<void, std::string> reveal(const std::string& path) {
    std::error_code ec;
    // Checked up front because the fallback opens only the parent folder and would hide that the
    // item is missing.
    if (!std::filesystem::exists(path, ec)) return std::unexpected("path does not exist: " + path);
    std::error_code abs_ec;
    auto absolute = std::filesystem::absolute(path, abs_ec);
    // If the path cannot be made absolute, it is used as given.
    if (abs_ec) absolute = path;
    if (show_items(file_uri(absolute.string()))) return {};
    log::debug(kLogTarget, "[Opener] - FileManager1 indisponível; abrindo a pasta");
    return open_text(absolute.parent_path().string());
}

}  // namespace orvane::platform::opener
