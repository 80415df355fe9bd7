// The database maintenance run once after a user's database opens: age-based clean-up of the
// log tables and of the error-report de-duplication rows, row caps and removal of non-errors
// on a large file, then a checkpoint and VACUUM. It reports through log events and never fails.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "database/bootstrap.hpp"

namespace orvane::maintenance {

inline constexpr std::int64_t kRetentionDays = 30;
inline constexpr double kLargeDatabaseMb = 500.0;
inline constexpr double kVeryLargeDatabaseMb = 800.0;
inline constexpr std::int64_t kRowCap = 10000;

// Measures the main database file (without its companions).
using SizeProbe = std::function<std::expected<db::DatabaseSize, std::string>()>;

// Blocking: run it on the blocking pool.
void run_maintenance_cycle();
void run_maintenance_cycle(const SizeProbe& measure);

}  // namespace orvane::maintenance
