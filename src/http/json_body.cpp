#include "http/json_body.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "http/texts.hpp"

namespace orvane::http {

std::expected<nlohmann::json, std::string> parse_json_value(std::string_view text) {
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        // Line and column of the failing byte (column 0 before the first byte of a line).
        size_t pos = std::min<size_t>(e.byte == 0 ? 0 : e.byte - 1, text.size());
        size_t line = 1, column = 0;
        for (size_t i = 0; i < pos; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        if (pos < text.size()) ++column;
        std::string what = e.what();
        if (auto at = what.find(": "); at != std::string::npos) what = what.substr(at + 2);
        if (auto dash = what.find(" - "); dash != std::string::npos) what = what.substr(dash + 3);
        return std::unexpected(fmt::format("{} at line {} column {}", what, line, column));
    }
}

std::expected<nlohmann::json, std::string> read_response_body(const Response& response) {
    if (response.body_error) return std::unexpected(*response.body_error);
    return parse_json_value(lossy_utf8(response.body));
}

}  // namespace orvane::http
