// The system credential store: one entry (service, user) holding one secret text. Backends live
// in their own files; callers see only this interface.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::platform {

class CredentialEntry {
  public:
    virtual ~CredentialEntry() = default;
    // The secret, or nothing when the entry holds none; an error when the store fails.
    [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> get_password() = 0;
    [[nodiscard]] virtual std::expected<void, std::string> set_password(
        std::string_view secret) = 0;
    // true: a credential was removed; false: there was none.
    [[nodiscard]] virtual std::expected<bool, std::string> delete_credential() = 0;
};

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    // Fails when no store answers (no session bus, no Secret Service, time-out).
    [[nodiscard]] virtual std::expected<std::unique_ptr<CredentialEntry>, std::string> open_entry(
        std::string_view service, std::string_view user) = 0;
};

// The Secret Service (libsecret, asynchronous calls bounded by `timeout`, since a locked keyring
// can hold a call open for ever behind a password prompt).
std::unique_ptr<CredentialStore> create_secret_service_store(
    std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

}  // namespace orvane::platform
