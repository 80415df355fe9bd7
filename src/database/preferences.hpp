// Small named settings of the signed-in user, kept in the `preferences` table.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::db {

class StatementCache;

inline constexpr std::string_view kPrefUploadsPaused = "uploads_paused";
inline constexpr std::string_view kPrefUploadReplaceSameName = "upload_replace_same_name";
inline constexpr std::string_view kPrefUploadLocalChecksumDedupe = "upload_local_checksum_dedupe";

// The stored value, or nothing when the key has no row.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> get_preference_value(
    std::string_view key);
// The same on the caller's connection and statements.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> get_preference_value(
    StatementCache& statements, std::string_view key);

// Stores (replaces) the value; one statement on its own, no write retry.
[[nodiscard]] std::expected<void, std::string> set_preference_value(std::string_view key,
                                                                    std::string_view value);

// Deletes every preference ("Erro ao limpar preferências: " + cause on failure).
[[nodiscard]] std::expected<void, std::string> clear_all_preferences();

// A boolean preference counts as set only when its value is exactly "true"; an absent key and a
// failed read count as not set.
bool preference_is_true(const std::expected<std::optional<std::string>, std::string>& read);

// Sets the program-wide uploads-paused flag from the stored "uploads_paused" of the open database
// and gives the state it set.
bool restore_uploads_paused();

}  // namespace orvane::db
