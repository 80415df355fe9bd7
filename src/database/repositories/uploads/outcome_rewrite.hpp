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

#include "shared/async/runtime.hpp"

namespace orvane::db {

struct RewritePolicy {
    std::chrono::milliseconds first{250};     // the first pause, doubled after each attempt
    std::chrono::milliseconds longest{2000};  // up to this
    std::chrono::milliseconds poll{50};       // how often a pause looks at the disk-full flag
};

// A full disk, a busy database, or an input/output failure while the disk is known to be full.
bool outcome_write_retryable(std::string_view error);

// `write` again until it succeeds: while the database holds its writes for a full disk, once
// that hold has ended; otherwise after each pause, which ends early when the disk-full flag
// clears (another write landed: the disk has room again). Ends with the failure of a write that
// is not worth repeating, or once another database has been opened (`db_generation`).
rt::Task<std::expected<void, std::string>> write_outcome_until_landed(
    std::string operation, std::string first_error, std::uint64_t db_generation,
    std::function<std::expected<void, std::string>()> write, RewritePolicy policy = {});

}  // namespace orvane::db
