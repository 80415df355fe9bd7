// The global level filter: comma-separated directives read from ORVANE_LOG.
//   "info"                      every target at INFO and above
//   "app::database=debug"       that target (and its sub-paths) at DEBUG and above
//   "app::http"                 that target at every level
//   "off" / "app::x=off"        nothing (for that target)
// The longest matching target wins; with no bare level, unmatched targets pass nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/log.hpp"

namespace orvane::telemetry {

inline constexpr std::string_view kLogFilterVariable = "ORVANE_LOG";

class LevelFilter {
  public:
    // "info".
    LevelFilter();

    // The failure names the directive that does not parse.
    [[nodiscard]] static std::expected<LevelFilter, std::string> parse(std::string_view text);

    // From the environment: absent, not UTF-8 or unparsable → "info"; empty → nothing passes.
    static LevelFilter from_env();

    bool enabled(log::Level level, std::string_view target) const {
        const auto l = static_cast<std::uint8_t>(level);
        if (l < floor_) return false;
        if (directives_.empty()) return l >= default_;
        return enabled_slow(l, target);
    }

    // The lowest level any directive lets through (kOff when none).
    std::uint8_t floor() const { return floor_; }

    static constexpr std::uint8_t kOff = 5;

  private:
    struct Directive {
        std::string target;
        std::uint8_t level;
    };
    bool enabled_slow(std::uint8_t level, std::string_view target) const;

    std::uint8_t default_ = kOff;
    std::uint8_t floor_ = kOff;
    std::vector<Directive> directives_;  // longest target first
};

}  // namespace orvane::telemetry
