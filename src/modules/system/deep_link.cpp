/*
 * Picks the links of the program's own scheme out of the argument list by their prefix, then logs
 * each and emits it to the window as a JSON string, without parsing the rest of the address.
 */
#include "modules/system/deep_link.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "shared/log.hpp"

namespace orvane::system {
namespace {

constexpr std::string_view kLog = "app::modules::system::deep_link";

bool has_own_scheme(const std::string& arg) {
    constexpr std::string_view scheme = "orvane:";
    if (arg.size() < scheme.size()) return false;
    // The cast to unsigned char keeps `std::tolower` defined for bytes above 127, as in UTF-8
    // arguments.
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (static_cast<char>(std::tolower(static_cast<unsigned char>(arg[i]))) != scheme[i])
            return false;
    return true;
}

}  // namespace

std::vector<std::string> deep_links_in_argv(const std::vector<std::string>& argv) {
    std::vector<std::string> links;
    // The size is tested first, so `argv[1]` exists when it is read.
    if (argv.size() < 2 || argv[1] == "--upload") return links;
    for (std::size_t i = 1; i < argv.size(); ++i)
        if (has_own_scheme(argv[i])) links.push_back(argv[i]);
    return links;
}

void deliver_deep_links(AppHandle& app, const std::vector<std::string>& links) {
    for (const auto& link : links) {
        log::info(kLog, fmt::format("[DeepLink] - link entregue à página: {}", link));
        app.emit_when_listened(
            kDeepLinkEvent,
            nlohmann::json(link).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

}  // namespace orvane::system
