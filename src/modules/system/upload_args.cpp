/*
 * Picks the upload paths out of a command line, and keeps the process's arguments behind a mutex,
 * handing out copies.
 */
#include "modules/system/upload_args.hpp"

#include <fmt/format.h>

#include <mutex>

#include "shared/log.hpp"

namespace orvane::system {
namespace {
std::mutex g_mutex;
std::vector<std::string> g_argv;
}  // namespace

std::vector<std::string> parse_upload_argv(const std::vector<std::string>& argv) {
    // The flag counts only at index 1: {"app", "--upload", "a.jpg"} gives {"a.jpg"}, {"app",
    // "a.jpg", "--upload"} gives nothing.
    if (argv.size() < 2 || argv[1] != "--upload") return {};
    std::vector<std::string> paths(argv.begin() + 2, argv.end());
    log::info("app::modules::system::deep_link",
              fmt::format("[DeepLink] - argv --upload contém {} arquivo(s)", paths.size()));
    return paths;
}

void set_process_argv(std::vector<std::string> argv) {
    std::lock_guard lock(g_mutex);
    g_argv = std::move(argv);
}

std::vector<std::string> process_argv() {
    std::lock_guard lock(g_mutex);
    return g_argv;
}

}  // namespace orvane::system
