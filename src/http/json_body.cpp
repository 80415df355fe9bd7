#include "http/json_body.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "http/texts.hpp"

namespace orvane::http {

namespace {

// The library's text without its "[json.exception...]" prefix and "syntax error while ..." lead.
std::string bare_what(const nlohmann::json::exception& e) {
    std::string what = e.what();
    if (auto at = what.find("] "); at != std::string::npos && what.starts_with("[json.exception"))
        what = what.substr(at + 2);
    if (auto at = what.find(": "); at != std::string::npos) what = what.substr(at + 2);
    if (auto dash = what.find(" - "); dash != std::string::npos) what = what.substr(dash + 3);
    return what;
}

// Line and column of the byte at `pos` (column 0 before the first byte of a line).
std::string at_position(std::string_view text, size_t pos) {
    pos = std::min(pos, text.size());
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
    return fmt::format("at line {} column {}", line, column);
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_json_value(std::string_view text) {
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        const size_t pos = e.byte == 0 ? 0 : e.byte - 1;
        return std::unexpected(fmt::format("{} {}", bare_what(e), at_position(text, pos)));
    } catch (const nlohmann::json::out_of_range&) {
        // A number beyond the double range (1e999999999, a 200,000-digit integer): the library
        // gives no position, so the end of the value is named.
        const auto end = text.find_last_not_of(" \t\r\n");
        const size_t pos = end == std::string_view::npos ? 0 : end;
        return std::unexpected(fmt::format("number out of range {}", at_position(text, pos)));
    } catch (const nlohmann::json::exception& e) {
        const auto end = text.find_last_not_of(" \t\r\n");
        const size_t pos = end == std::string_view::npos ? 0 : end;
        return std::unexpected(fmt::format("{} {}", bare_what(e), at_position(text, pos)));
    }
}

std::expected<nlohmann::json, std::string> read_response_body(const Response& response) {
    if (response.body_error) return std::unexpected(*response.body_error);
    return parse_json_value(lossy_utf8(response.body));
}

}  // namespace orvane::http
