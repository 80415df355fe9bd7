/*
 * Reads up to three dot-separated numbers from a version text, leaves absent ones at 0, and gives
 * up at the first part that is not a plain number.
 */
#include "shared/version.hpp"

#include <charconv>

namespace orvane {
namespace {

std::optional<std::uint64_t> parse_part(std::string_view part) {
    if (part.empty()) return std::nullopt;
    for (char c : part)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // A part made only of digits can still exceed 64 bits; from_chars then reports an error.
    if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    text = text.substr(0, text.find_first_of("-+"));
    if (text.empty()) return std::nullopt;
    std::uint64_t parts[3] = {0, 0, 0};
    size_t index = 0;
    size_t start = 0;
    while (true) {
        if (index == 3) return std::nullopt;
        size_t dot = text.find('.', start);
        auto value = parse_part(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (!value) return std::nullopt;
        parts[index++] = *value;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return Version{parts[0], parts[1], parts[2]};
}

}  // namespace orvane
