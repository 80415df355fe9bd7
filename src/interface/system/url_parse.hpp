// The part of the URL Standard that deep links and the dashboard address need: scheme, an
// optional authority (userinfo, host, port), path, query and fragment, with the standard's
// failure names ("relative URL without a base", "empty host", "invalid port number", ...).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::ipc::system {

struct Url {
    std::string scheme;               // lower case
    std::optional<std::string> host;  // none without an authority; special hosts lower-cased
    std::string userinfo;             // "user:pass" as written, or empty
    std::optional<int> port;          // none for the scheme's default port
    std::string path;                 // percent-encoded; "/" at least for special schemes
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    bool special = false;

    std::string serialize() const;
};

[[nodiscard]] std::expected<Url, std::string> parse_url(std::string_view input);

// application/x-www-form-urlencoded pairs: "&" between pairs, the first "=" splits, "+" is a
// blank, percent escapes decoded, invalid UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query);

}  // namespace orvane::ipc::system
