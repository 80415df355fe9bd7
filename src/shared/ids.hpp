// Identifiers the program writes into its own rows (and, through utc_time.hpp, its time texts).
#pragma once

#include <string>
#include <string_view>

#include "shared/utc_time.hpp"

namespace orvane {

// A random version 4 UUID, 36 lower-case characters with hyphens.
std::string new_uuid_v4();

// A new object name for the storage: 32 lower-case hex digits of 16 random bytes, then the
// extension of `file_name` (from its last '.', if any).
std::string new_storage_name(std::string_view file_name);

}  // namespace orvane
