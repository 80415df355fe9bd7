// Deleting a user's database files so that the next open starts from an empty file.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "database/database_error.hpp"

namespace orvane::db {

// Checkpoints, empties the pool slot (clearing the ready flag), then deletes "orvane.db-wal",
// "orvane.db-shm" and "orvane.db" in that order. The user's folder stays. Blocking.
[[nodiscard]] std::expected<void, DatabaseError> reset_database(std::string_view user_id);

// true: deleted; false: nothing there. A file held by another handle (EACCES, EPERM, EBUSY) is
// tried up to 7 times with waits of 500, 1000, ... 3000 ms. Blocking.
[[nodiscard]] std::expected<bool, DatabaseError> delete_file_with_retry(
    const std::filesystem::path& path, std::string_view display_name);

namespace testing {
// Replaces unlink(2) for the deletions above (nullptr restores it); returns 0 or sets errno.
void set_unlink_hook(std::function<int(const char*)> hook);
}  // namespace testing

}  // namespace orvane::db
