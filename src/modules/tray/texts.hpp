// The texts of the tray menu and of the batched notifications in five languages. The Portuguese
// text is the key; the table is constant data, so translating allocates only its result.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::tray {

struct TextEntry {
    std::string_view pt;  // the key
    std::string_view en;
    std::string_view es;
    std::string_view fr;
    std::string_view it;
};

// The 36 entries, tray menu first (1–18), then the notifications (19–36).
std::span<const TextEntry> text_table();

// The language of the tray and the notifications: "pt" until changed.
std::string tray_language();
// Stores the code ("pt", "en", "es", "fr" or "it"; anything else becomes "pt"). Answers whether
// the stored code changed. Does not raise the change counter.
bool set_tray_language(std::string_view code);
// Raised once by every change made while the program runs (the tray rebuilds its menu).
std::atomic<std::uint64_t>& tray_language_changes();

// True for exactly "pt", "en", "es", "fr", "it".
bool is_language_code(std::string_view code);

std::string translate(std::string_view text);

using TextArg = std::pair<std::string_view, std::string_view>;
// Translates `key`, then replaces each "{name}" by its value, pair by pair in the given order.
std::string translate_with_args(std::string_view key, std::initializer_list<TextArg> args);
std::string translate_with_args(std::string_view key, std::span<const TextArg> args);

}  // namespace orvane::tray
