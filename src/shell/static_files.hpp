// The embedded front end as both transports serve it: the file with its fallbacks, its
// content type, the policy header on HTML, and the run-time config.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::shell {

class Core;

struct StaticAnswer {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string policy;  // Content-Security-Policy, HTML only
};

// `path` is the decoded path of the address, without its query ("/", "/albums", "/assets/x.js").
StaticAnswer serve_static(const Core& core, std::string_view path);

// By extension: "text/html", "text/javascript", "text/css", "image/png", ...
std::string_view content_type_for(std::string_view key);

// "%2F" and the like decoded; nothing for a malformed escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace orvane::shell
