/*
 * Reads the machine identifier by trying a list of files in order and returning the content of the
 * first that can be read. The list is copied under a mutex, so the files are read without holding
 * it.
 */
#include "platform/credentials/machine_id.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>

#include "shared/os_error.hpp"

namespace orvane::platform {
namespace {

std::mutex g_mutex;
std::vector<std::filesystem::path> g_sources;  // guarded by g_mutex; empty: the system's

std::vector<std::filesystem::path> sources() {
    std::lock_guard lock(g_mutex);
    if (!g_sources.empty()) return g_sources;
    return {"/etc/machine-id", "/var/lib/dbus/machine-id"};
}

}  // namespace

std::expected<std::string, std::string> read_machine_id() {
    // Keeps the latest failure only: if the first file is missing and the second is forbidden, the
    // caller gets the text for the second.
    int last_errno = ENOENT;
    for (const auto& path : sources()) {
        errno = 0;
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            last_errno = errno ? errno : ENOENT;
            continue;
        }
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) {
            last_errno = errno ? errno : EIO;
            continue;
        }
        // An empty file that opens also ends the search, giving an empty string.
        return content;
    }
    return std::unexpected(os_error_text(last_errno));
}

void set_machine_id_sources(std::vector<std::filesystem::path> list) {
    std::lock_guard lock(g_mutex);
    g_sources = std::move(list);
}

}  // namespace orvane::platform
