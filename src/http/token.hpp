// The bearer token: a process-wide cache, the system credential store and an enciphered backup
// file bound to the machine, consulted in that order. The token itself never reaches a log:
// events carry only its length and whether it arrived with "Bearer " in front.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::platform {
class CredentialStore;
}

namespace orvane::http {

inline constexpr std::string_view kTokenService = "com.orvane.desktop-uploader";
inline constexpr std::string_view kTokenUser = "auth_token";
inline constexpr std::string_view kTokenFileName = ".orvane_token.enc";
// The setting that replaces the built-in 128-bit key of the backup file's key derivation (32
// hexadecimal digits); unset, the built-in value is used.
inline constexpr std::string_view kTokenHashKeyVariable = "ORVANE_TOKEN_HASH_KEY";

// Trim, drop one leading "Bearer ", strip surrounding double quotes, then apostrophes.
std::string normalize_token(std::string_view text);

// The token for a request: in a step of a user's work, that work's own token (kUserWorkEnded
// once it has ended); else the cache, then credential store, then the backup file. Blocks the
// calling thread while the cache is empty.
[[nodiscard]] std::expected<std::string, std::string> get_auth_token();
// The cache, credential store and backup file, whoever asks.
[[nodiscard]] std::expected<std::string, std::string> get_auth_token_outside_work();

// Whether `token` is the one in the in-memory cache now (an empty cache holds none).
[[nodiscard]] bool token_is_cached(std::string_view token);

// The front end's commands.
[[nodiscard]] std::expected<std::string, std::string> get_token();
[[nodiscard]] std::expected<void, std::string> store_token(std::string_view token);
// With `refused` (a token the service refused), only when it is the stored one, or when what
// is stored cannot be read; another token stored since is kept and the answer is success.
[[nodiscard]] std::expected<void, std::string> delete_token(
    std::optional<std::string_view> refused = std::nullopt);

// A sign-out (`delete_token`) closes the session until a user's database has been opened again:
// in between, the token may already be the next user's while the open database, and the queue
// read from it, is still the former user's, so no upload may go on.
void open_session();
[[nodiscard]] bool session_open();

// Backup file: its path (creating the folder 0700 and moving a legacy copy on the way), writing
// it (temporary name, synced, renamed over the old one; 0600) and its key.
[[nodiscard]] std::expected<std::filesystem::path, std::string> token_file_path();
[[nodiscard]] std::expected<void, std::string> save_token_file(std::string_view token);
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, std::string> derive_token_key();
// Reads and deciphers the backup file (not normalised; no cache).
[[nodiscard]] std::expected<std::string, std::string> load_token_file();

// The credential store in use; nullptr restores the Secret Service.
void set_credential_store(std::shared_ptr<platform::CredentialStore> store);
// Empties the in-memory cache only.
void clear_token_cache();

}  // namespace orvane::http
