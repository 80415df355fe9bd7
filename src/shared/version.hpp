// Version texts as (major, minor, patch) triples compared as numbers.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    auto operator<=>(const Version&) const = default;
};

// "2.6.2-beta.1" → (2, 6, 2); "2.5" → (2, 5, 0); "v2.6", "2..1", "2.6." → nothing.
std::optional<Version> parse_version(std::string_view text);

}  // namespace orvane
