// A write that met a full disk, tried again until it lands. While the database holds its writes
// for a full disk the write is not tried at all (it would only meet the hold): it goes once the
// hold has ended. The first attempt's row is the row written again, so it lands once.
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

// A full disk, or an input/output failure while the disk is known to be full.
bool full_disk_write_error(std::string_view error);

// The pause before a write that met a full disk (`disk_full`: its failure said so) is tried
// again: while the database holds its writes, until that hold has ended; otherwise `pause`
// (doubled for the next one, up to `policy.longest`), cut short when the disk-full flag clears.
// False once another database has been opened (`db_generation`): the write's work has ended.
rt::Task<bool> wait_for_room(bool disk_full, std::uint64_t db_generation,
                             std::chrono::milliseconds& pause, const RewritePolicy& policy);

using LandingWrite = std::function<std::expected<void, std::string>()>;
using RetryableError = std::function<bool(std::string_view)>;

// `write` (blocking, run on the blocking pool) again until it succeeds: while the database holds
// its writes, once that hold has ended; otherwise after each pause, which ends early when the
// disk-full flag clears (another write landed: the disk has room again). `error` is the first
// attempt's failure. Ends with the failure of a write that `retryable` refuses, or once another
// database has been opened (`db_generation`), untried from then on. Landed: the number of the
// attempt that landed, the first counted as 1.
rt::Task<std::expected<std::uint64_t, std::string>> write_until_landed(std::string error,
                                                                       std::uint64_t db_generation,
                                                                       LandingWrite write,
                                                                       RetryableError retryable,
                                                                       RewritePolicy policy = {});

}  // namespace orvane::db
