/*
 * Gathers elapsed time and call counts in 24 process-wide slots that threads can add to
 * concurrently, and prints averages and totals to stderr.
 */
#pragma once
#include <atomic>
#include <chrono>
#include <cstdio>
namespace orvane::prof {
inline std::atomic<long long> sums[24];
inline std::atomic<long long> counts[24];
// The position here is the slot number passed to add(), so "put" is slot 6.
inline const char* names[24] = {"claim", "probe", "log_started", "read_replace", "read_collection", "presign", "put",
                                "mark_sent", "register", "record_success", "process_upload", "http_queue", "http_curl", "batch_commit", "batch_size", "http_resume", "bw_to_sent", "bw_to_resume", "drain_post_delay", "", "", "", "", ""};
inline long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
// `start` must come from now_ns(), and `i` must lie within 0 to 23.
inline void add(int i, long long start) { sums[i] += now_ns() - start; counts[i]++; }
inline void dump() {
    // Unused slots are skipped, which also avoids dividing by zero. Nanoseconds become
    // milliseconds: 3,000,000 over 2 calls prints avg 1.500, total 3.0.
    for (int i = 0; i < 24; ++i)
        if (counts[i]) std::fprintf(stderr, "prof %-16s n=%6lld avg=%8.3f ms total=%8.1f ms\n", names[i], counts[i].load(),
                                    sums[i] / 1e6 / counts[i], sums[i] / 1e6);
}
}  // namespace orvane::prof
