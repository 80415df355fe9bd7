// The local rows of targets (albums and events): one upsert that protects real names from
// placeholder names, the look-ups by id, and the store of the face-recognition collection id.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "database/repositories/targets/records.hpp"
#include "database/sqlite.hpp"

namespace orvane::store {

// Placeholder names that never replace a real stored name.
bool is_default_target_name(std::string_view name);

[[nodiscard]] std::expected<void, std::string> ensure_target_exists(
    const std::string& id, const std::string& type, const std::string& name,
    const std::optional<std::string>& slug);

// Inserts the row only when the id is new; an existing row (name, slug, type) is left as it is.
// Same retries and failure texts as ensure_target_exists.
[[nodiscard]] std::expected<void, std::string> ensure_target_row(const std::string& id,
                                                                 const std::string& type,
                                                                 const std::string& placeholder_name);

[[nodiscard]] std::expected<std::optional<TargetInfo>, std::string> get_target_info(
    const std::string& id);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> get_target_name(
    const std::string& id);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> get_target_collection_id(
    const std::string& id);

// No row with this id stores nothing and still succeeds.
[[nodiscard]] std::expected<void, std::string> set_target_collection_id(
    const std::string& target_id, const std::string& collection_id);

// Marks the target deleted (deleted_at and updated_at now); the error is the statement's cause.
[[nodiscard]] std::expected<void, std::string> soft_delete_target(sqlite3* conn, const std::string& target_id);

}  // namespace orvane::store
