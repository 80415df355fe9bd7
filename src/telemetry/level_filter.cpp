/*
 * Turns the filter text into a default level and a list of per-target levels, then answers whether
 * an event passes. parse() splits at commas, removes repeated targets, sorts the longest first and
 * computes the floor. The inline check in the header uses that floor to reject low levels early,
 * and enabled_slow() walks the list only when there are directives. That walk relies on the order
 * parse() leaves.
 */
#include "telemetry/level_filter.hpp"

#include <algorithm>
#include <cstdlib>

namespace orvane::telemetry {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Case does not matter. The numbers rise with severity because enabled() compares them with the
// event's level, and "off" lies above "error" so that no listed level reaches it.
std::optional<std::uint8_t> parse_level(std::string_view word) {
    std::string lower(word);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "trace") return 0;
    if (lower == "debug") return 1;
    if (lower == "info") return 2;
    if (lower == "warn" || lower == "warning") return 3;
    if (lower == "error") return 4;
    if (lower == "off") return LevelFilter::kOff;
    return std::nullopt;
}

// Reads the sequence length from the lead byte and checks that the bytes after it are continuation
// bytes. For example, 0xC3 >> 5 is 6, so one byte of the form 10xxxxxx must follow.
bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        if (c >= 0x80) {
            if ((c >> 5) == 0x6)
                n = 1;
            else if ((c >> 4) == 0xE)
                n = 2;
            else if ((c >> 3) == 0x1E)
                n = 3;
            else
                return false;
        }
        // Tested before the continuation bytes are read, so a sequence cut off at the end is
        // refused.
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        i += n + 1;
    }
    return true;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '.' ||
               c == '-';
    });
}

// A directive target matches the event target itself or any module path below it.
bool target_matches(std::string_view directive, std::string_view target) {
    if (!target.starts_with(directive)) return false;
    if (target.size() == directive.size()) return true;
    // The match must end at a separator: "app::http" covers "app::http::client" but not
    // "app::https", where the next character is "s".
    const char next = target[directive.size()];
    return next == ':' || next == '.' || directive.ends_with(':') || directive.ends_with('.');
}

}  // namespace

LevelFilter::LevelFilter() : default_(2), floor_(2) {}

std::expected<LevelFilter, std::string> LevelFilter::parse(std::string_view text) {
    LevelFilter f;
    f.default_ = kOff;
    size_t start = 0;
    // With "<=" a text ending in a comma gets one last, empty piece, which is skipped. After the
    // final piece start is size + 1, which ends the loop.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view d = trim(text.substr(start, end - start));
        start = end + 1;
        if (d.empty()) continue;
        const size_t eq = d.find('=');
        if (eq == std::string_view::npos) {
            // Level words are tried first, so a bare "error" sets the default and is not taken as
            // a target. Of several bare levels the last one stays.
            if (auto level = parse_level(d)) {
                f.default_ = *level;
            } else if (valid_target(d)) {
                f.directives_.push_back({std::string(d), 0});
            } else {
                return std::unexpected(std::string(d));
            }
            continue;
        }
        std::string_view target = trim(d.substr(0, eq));
        auto level = parse_level(trim(d.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::unexpected(std::string(d));
        f.directives_.push_back({std::string(target), *level});
    }
    // A later directive for the same target wins.
    std::vector<Directive> unique;
    // Walking backwards meets the latest directive first and skips earlier ones: "a=info,a=debug"
    // keeps a at debug.
    for (auto it = f.directives_.rbegin(); it != f.directives_.rend(); ++it)
        if (std::none_of(unique.begin(), unique.end(),
                         [&](const Directive& u) { return u.target == it->target; }))
            unique.push_back(*it);
    // With the longest target first, enabled_slow() can stop at its first match and still have the
    // most specific one.
    std::stable_sort(unique.begin(), unique.end(), [](const Directive& a, const Directive& b) {
        return a.target.size() > b.target.size();
    });
    f.directives_ = std::move(unique);
    // The floor is the lowest level that may pass somewhere. "warn,app::database=debug" gives
    // min(3, 1) = 1, so trace is rejected without a look at the targets.
    f.floor_ = f.default_;
    for (const auto& d : f.directives_) f.floor_ = std::min(f.floor_, d.level);
    return f;
}

LevelFilter LevelFilter::from_env() {
    const char* value = std::getenv(std::string(kLogFilterVariable).c_str());
    if (!value || !is_valid_utf8(value)) return LevelFilter();
    auto parsed = parse(value);
    return parsed ? std::move(*parsed) : LevelFilter();
}

bool LevelFilter::enabled_slow(std::uint8_t level, std::string_view target) const {
    // The first match settles it, even with a refusal; the default is for targets that no
    // directive covers.
    for (const auto& d : directives_)
        if (target_matches(d.target, target)) return level >= d.level;
    return level >= default_;
}

}  // namespace orvane::telemetry
