#include "platform/opener/opener.hpp"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return std::unexpected(std::string("failed to run ") + args[0] + ": " + std::strerror(rc));
    // Reaped in the background: the opener may stay until the handler has started.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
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

std::expected<void, std::string> open_url(const std::string& url) { return spawn_detached({program(), url}); }

std::expected<void, std::string> open_path(const std::string& path) { return spawn_detached({program(), path}); }

std::expected<void, std::string> reveal(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::unexpected("path does not exist: " + path);
    auto folder = std::filesystem::path(path).parent_path().string();
    // The D-Bus call may wait for the file manager to start: off the caller's thread.
    std::thread([path, folder] {
        if (show_items(file_uri(path))) return;
        log::debug(kLogTarget, "[Opener] - FileManager1 indisponível; abrindo a pasta");
        if (auto opened = spawn_detached({program(), folder}); !opened) log::warn(kLogTarget, opened.error());
    }).detach();
    return {};
}

}  // namespace orvane::platform::opener
