// Opening a signed-in user's database: the version cut-off, the schema pass, the version record,
// recovery by delete-and-reopen, and the hooks other subsystems hang on the sign-in.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "database/connection.hpp"

namespace orvane::db {

inline constexpr std::string_view kCutoffVersion = "2.5.9";
inline constexpr std::string_view kCurrentVersion = "2.6.2";

// What the bootstrap runs after the database is open, in this order; an empty member is skipped.
// Their outcomes never fail the bootstrap.
struct BootstrapHooks {
    std::function<std::expected<void, std::string>()> run_maintenance_cycle;
    std::function<void(std::string_view user_id, const std::optional<std::string>& name,
                       const std::optional<std::string>& email)>
        set_error_report_user;
    std::function<std::expected<std::uint64_t, std::string>()> force_recover_all_uploading;
    // The uploads left "uploading" that no running upload holds any more (see rejoin below).
    std::function<std::expected<std::uint64_t, std::string>()> recover_stalled_uploads;
};

void set_bootstrap_hooks(BootstrapHooks hooks);

// Opens (and if need be resets and re-opens) the user's database, restores the stored
// uploads-paused switch, runs the hooks and only then sets the ready flag. Gives the file path. Two bootstraps never overlap: a second one waits.
// Blocking: run it on the blocking pool.
[[nodiscard]] std::expected<std::string, std::string> bootstrap_user_database(
    std::string_view user_id, const std::optional<std::string>& name,
    const std::optional<std::string>& email);

// The user's database asked for again while `open` is that database, installed and ready, with
// the user's work on it (a load of the page): nothing is reopened, replaced or recovered that
// live work holds. The error reports get the user again and only stalled "uploading" rows go back
// to the queue. Gives the file path, or nothing when `open` is not this user's file and a full
// bootstrap is due.
[[nodiscard]] std::optional<std::string> rejoin_user_database(
    std::string_view user_id, const DbPool& open, const std::optional<std::string>& name,
    const std::optional<std::string>& email);

// init_db_pool, cut-off check (only when the file existed), schema pass, version record.
[[nodiscard]] std::expected<DbPool, std::string> open_user_database(
    std::string_view user_id, const std::filesystem::path& path, bool existed);

struct DatabaseSize {
    std::int64_t bytes = 0;
    double mb = 0;  // bytes / 1024 / 1024, rounded half away from zero to two decimals
    bool operator==(const DatabaseSize&) const = default;
};

[[nodiscard]] std::expected<DatabaseSize, std::string> get_database_size_mb();

// Mebibytes rounded to two decimals, as get_database_size_mb gives them.
double size_in_mb(std::int64_t bytes);


}  // namespace orvane::db
