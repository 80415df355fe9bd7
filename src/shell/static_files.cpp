/*
 * Answers a page's file request from the decoded path: the run-time config.json comes from the
 * core, and any other path goes to the embedded files' resolver. The resolver's key, not the
 * requested path, then decides the content type and whether the answer carries a policy header.
 * Decoding is a separate step that the caller does first, since serve_static compares and resolves
 * the path as given.
 */
#include "shell/static_files.hpp"

#include <array>
#include <utility>

#include "shell/core.hpp"

namespace orvane::shell {

std::string_view content_type_for(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".png", "image/png"},
        {".map", "application/json"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain"},
    }};
    // Compares the end of the key, case-sensitively: "app.js.map" ends in ".map" and is JSON,
    // while "LOGO.PNG" matches nothing and gets the binary default.
    for (const auto& [ext, type] : kTypes)
        if (key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext) return type;
    return "application/octet-stream";
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be there: in "a%2" the sign is at 1 and 1 + 2 reaches the size 3, so
        // the text is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0') return std::nullopt;
        out += c;
        i += 2;
    }
    return out;
}

StaticAnswer serve_static(const Core& core, std::string_view path) {
    if (path == "/config.json") return {200, "application/json", core.config_json(), {}};
    const auto* files = core.context().files;
    auto served = files ? files->resolve(path) : std::nullopt;
    if (!served) return {404, "text/plain", "not found", {}};
    StaticAnswer a;
    // A fallback can answer "/albums" with an HTML file, so the type must follow the key found.
    a.content_type = std::string(content_type_for(served->key));
    a.body = std::move(served->body);
    if (served->key.ends_with(".html")) a.policy = core.policy_header(served->key);
    return a;
}

}  // namespace orvane::shell
