// Deep links of the program's own scheme and the addresses it opens in the browser.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "interface/core/command.hpp"

namespace orvane::ipc::system {

struct DeepLinkUpload {
    std::vector<std::string> files;
    std::optional<std::string> target_id;
    std::optional<std::string> folder_id;
    bool recursive = false;
};

// Validates orvane://upload?files=... and keeps the named paths that exist.
[[nodiscard]] std::expected<DeepLinkUpload, std::string> parse_deep_link(const std::string& url);

inline constexpr const char* kDefaultDashboardUrl = "https://painel.orvane.com.br/dashboard";

// The dashboard page's address with the token as its one query pair, or the failure text.
// `base` is the configured base address (VITE_DASHBOARD_URL, DASHBOARD_URL, built-in).
[[nodiscard]] std::expected<std::string, std::string> dashboard_address(const std::string& base,
                                                                        const std::string& path,
                                                                        const std::string& token);
// The configured base address, read from the environment at every call.
std::string dashboard_base();

// What `open_dashboard_checkin` hands to the opener: the page's address with the current token,
// or the command's failure text. Logs that the dashboard is being opened (its page only).
[[nodiscard]] std::expected<std::string, std::string> dashboard_checkin_address(const std::string& path);

Answer handle_deep_link(Request& req);
Answer open_url(Request& req);
Answer open_dashboard_checkin(Request& req);

}  // namespace orvane::ipc::system
