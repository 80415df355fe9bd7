// A full disk and the write-ahead log. A checkpoint writes the log back into the database file,
// which may have to grow; with the disk full it cannot, the log cannot start over, and every
// write appends to it. Writes retried by many uploads at once then took the space that the user
// freed before the checkpoint could, and the program stayed full for good.
//
// So once any write of a database meets a full disk, its log takes no more writes: they fail at
// once as on a full disk, without touching the file. One probe, a few times a second, tries a
// checkpoint that writes the whole log back and cuts it to nothing; once it succeeds with room
// left on the disk, the writes go again. Space that returns goes to the checkpoint first.
//
// The hold lives in the file layer SQLite writes through (installed as the process's default
// before the first database opens), so no writer of the program escapes it. It raises the
// program-wide disk-full flag when it begins and lowers it when it ends: one change each way
// per episode.
#pragma once

#include <chrono>
#include <cstdint>

#include "shared/async/runtime.hpp"

namespace orvane::db {

// Installs the file layer; the pool calls it before opening anything. Idempotent.
void install_full_disk_guard();

// True while some database holds its writes for a full disk.
bool writes_held();

// Until no database holds its writes: waits on the run time (checking every `poll`), or blocks
// the calling thread (blocking pool only) for `at_most`; true once none holds them.
rt::Task<void> wait_for_disk_space(std::chrono::milliseconds poll = std::chrono::milliseconds(100));
bool wait_for_disk_space_blocking(std::chrono::milliseconds at_most);

// Counts for tests and benchmarks, since the start of the process.
struct FullDiskStats {
    std::uint64_t holds = 0;           // episodes begun
    std::uint64_t refused_writes = 0;  // writes to a held log turned away
    std::uint64_t failed_writes = 0;   // writes that met a full disk themselves
    std::uint64_t probes = 0;          // checkpoints tried while held
};
FullDiskStats full_disk_stats();

}  // namespace orvane::db
