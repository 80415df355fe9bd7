// The write of an upload's outcome ("done" or "failed") that met a full or busy disk. The outcome
// is already true on the web service (the object stored and registered, or refused), so the
// upload is never sent again for it: only its row is written again, until it lands.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "database/write_until_landed.hpp"
#include "shared/async/runtime.hpp"

namespace orvane::db {

// A full disk, a busy database, or an input/output failure while the disk is known to be full.
bool outcome_write_retryable(std::string_view error);

// `write` again until it lands (`write_until_landed`), while its failures are worth repeating;
// the worker's log says that the outcome waits and when it landed.
rt::Task<std::expected<void, std::string>> write_outcome_until_landed(
    std::string operation, std::string first_error, std::uint64_t db_generation,
    std::function<std::expected<void, std::string>()> write, RewritePolicy policy = {});

}  // namespace orvane::db
