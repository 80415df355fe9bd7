// Opening a user's database for the sign-in command: one bootstrap at a time, a call for the
// user whose bootstrap is last in line shares it, a call for another user queues behind it, and
// every caller stops waiting at its own limit while the bootstrap runs on to its end.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "shared/async/runtime.hpp"

namespace orvane::ipc::storage {

inline constexpr std::chrono::seconds kInitTimeout{75};

// "Timeout (75s) inicializando banco. ..."
std::string init_timeout_text(std::chrono::seconds limit);

// The database file's path, or the failure text the command answers.
rt::Task<std::expected<std::string, std::string>> init_user_database_single_flight(
    std::string user_id, std::optional<std::string> name, std::optional<std::string> email,
    std::chrono::seconds limit = kInitTimeout);

// Callers waiting on a bootstrap that has not finished (for tests).
std::size_t init_waiters_pending();

}  // namespace orvane::ipc::storage
