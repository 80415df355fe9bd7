#include "interface/system/hooks.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/os_error.hpp"

extern char** environ;

namespace orvane::ipc::system {
namespace {

std::mutex g_mutex;
OpenerHooks g_opener;
TrayLanguageHook g_tray;
std::string g_language = "pt";

// Starts `argv[0]` from PATH with the given arguments, no shell in between. With `wait` the exit
// status is returned, else 0 once the program started.
std::expected<int, std::string> spawn(const std::vector<std::string>& args, bool wait) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0)
        return std::unexpected(os_error_text(rc));
    if (!wait) {
        // Reaped in the background so no zombie stays behind.
        std::thread([pid] {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }).detach();
        return 0;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0) return std::unexpected(os_error_text(errno));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::expected<void, std::string> builtin_open(const std::string& target) {
    auto r = spawn({"xdg-open", target}, false);
    if (!r) return std::unexpected(r.error());
    return {};
}

std::string file_uri(const std::string& path) {
    std::error_code ec;
    std::string abs = std::filesystem::absolute(path, ec).string();
    if (ec) abs = path;
    std::string out = "file://";
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : abs) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::expected<void, std::string> builtin_reveal(const std::string& path) {
    auto shown = spawn({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                        "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                        "array:string:" + file_uri(path), "string:"},
                       true);
    if (shown && *shown == 0) return {};
    // No file manager answers on the bus: open the folder that holds the file.
    std::error_code ec;
    auto parent = std::filesystem::absolute(path, ec).parent_path().string();
    return builtin_open(parent.empty() ? path : parent);
}

}  // namespace

void set_opener_hooks(OpenerHooks hooks) {
    std::lock_guard lock(g_mutex);
    g_opener = std::move(hooks);
}

std::expected<void, std::string> open_with_default_handler(const std::string& target) {
    decltype(g_opener.open) fn;
    {
        std::lock_guard lock(g_mutex);
        fn = g_opener.open;
    }
    return fn ? fn(target) : builtin_open(target);
}

std::expected<void, std::string> reveal_in_file_manager(const std::string& path) {
    decltype(g_opener.reveal) fn;
    {
        std::lock_guard lock(g_mutex);
        fn = g_opener.reveal;
    }
    return fn ? fn(path) : builtin_reveal(path);
}

void set_tray_language_hook(TrayLanguageHook hook) {
    std::lock_guard lock(g_mutex);
    g_tray = std::move(hook);
}

bool replace_tray_language(const std::string& code) {
    TrayLanguageHook fn;
    {
        std::lock_guard lock(g_mutex);
        fn = g_tray;
        if (!fn) {
            const bool changed = g_language != code;
            g_language = code;
            return changed;
        }
    }
    return fn(code);
}

}  // namespace orvane::ipc::system
