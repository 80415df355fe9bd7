// The periodic return of stalled uploads to the queue: once when the user's database opens,
// then 150 s after the end of each run, for the life of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "shared/async/runtime.hpp"

namespace orvane::modules {

inline constexpr std::chrono::seconds kRecoveryInterval{150};

struct RecoveryDeps {
    std::function<std::expected<std::uint64_t, std::string>()> recover;  // default: recover_stalled_uploads
    std::function<rt::Task<void>()> wait_for_db;                         // default: wait_for_db_pool
    // Runs after each periodic pass; returning false ends the loop (tests only).
    std::function<bool()> keep_going;
};

rt::Task<void> run_recovery_worker(RecoveryDeps deps = {});

}  // namespace orvane::modules
