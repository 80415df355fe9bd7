// The directory scanner: walks a folder of a monitoring, hands every regular file to the
// per-file processing, records the subfolders it meets, and reports counters and timings.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "actors/monitoring/classify.hpp"
#include "shared/async/runtime.hpp"

namespace orvane::monitoring {

// Full scans in progress, process-wide; the upload workers wait while it is not 0.
extern std::atomic<std::uint64_t> ACTIVE_SCANS;

// Holds one count of `ACTIVE_SCANS` for its lifetime, so every way out of a scan lowers it.
class ActiveScanGuard {
  public:
    ActiveScanGuard() { ACTIVE_SCANS.fetch_add(1, std::memory_order_acq_rel); }
    ~ActiveScanGuard() { ACTIVE_SCANS.fetch_sub(1, std::memory_order_acq_rel); }
    ActiveScanGuard(const ActiveScanGuard&) = delete;
    ActiveScanGuard& operator=(const ActiveScanGuard&) = delete;
};

// Folders (one path component) that neither the scanner nor the watcher enters.
bool is_ignored_dir(std::string_view name);

struct SlowDirectory {
    std::string path;
    std::uint64_t duration_ms = 0;
    std::uint32_t files_found = 0;
    std::uint32_t folders_found = 0;

    bool operator==(const SlowDirectory&) const = default;
};

struct ScanReport {
    std::uint64_t duration_ms = 0;
    std::uint64_t process_file_duration_ms = 0;
    std::uint64_t folder_cache_duration_ms = 0;
    std::uint32_t files_found = 0;
    std::uint32_t files_processed = 0;
    std::uint32_t files_ignored = 0;
    std::uint32_t files_in_server = 0;
    std::uint32_t files_sent_to_checksum = 0;
    std::uint32_t files_failed = 0;
    std::uint32_t folders_found = 0;
    std::uint32_t folders_cached = 0;
    std::uint32_t slow_files_gt_10ms = 0;
    std::uint32_t slow_files_gt_50ms = 0;
    std::uint32_t slow_files_gt_100ms = 0;
    std::vector<SlowDirectory> slow_directories;  // at most 5, slowest first

    // files_ignored + files_in_server + files_failed, saturating.
    std::uint32_t files_skipped() const;
};

// What the scan calls out to; the discovery actor binds the target, root and checksum sender.
struct ScanHooks {
    // The per-file processing of one regular file (its path).
    std::function<rt::Task<std::expected<FileOutcome, std::string>>(std::string path)> process_file;
    // When set, used in place of process_file: the processing of several files at once (of one
    // directory, or of sibling folders without subfolders, in walk order), answering each
    // file's outcome and milliseconds in the given order.
    std::function<rt::Task<std::vector<TimedOutcome>>(std::vector<std::string> paths)>
        process_files;
    // With process_files: makes anything it still holds stand. Called before the
    // scan's other writes (subfolders, an unreadable directory's record) and at its end.
    std::function<rt::Task<void>()> finish_files;
    // Records one directory's subfolder texts; answers the rows inserted.
    std::function<rt::Task<std::expected<std::uint64_t, std::string>>(
        std::vector<std::string> folders)>
        record_folders;
    // A directory that cannot be listed: (its path, "Erro ao ler diretório (async): {}").
    std::function<rt::Task<void>(std::string directory, std::string error_text)> report_unreadable;
    // Files a watcher task still holds (it may be mid-write): counted as ignored, not processed,
    // so a partial size is never queued. The watcher's task processes them when ready.
    std::function<bool(const std::string& path)> owned_elsewhere;
};

// Files handed to `process_files` per call (of one directory, or of a run of folders without
// subfolders); also the most folders listed in one trip to the blocking pool.
inline constexpr std::size_t kScanFilesPerCall = 4096;
// A scan stopped because the user it was for signed out (or another user's database opened).
inline constexpr std::string_view kScanWorkEnded = "Sessão do usuário encerrada; scan interrompido";

// Scans `directory` of the monitoring rooted at `root`; the error is "Erro ao ler dir: {}" or
// the text of `record_folders`. A subfolder that vanishes while the scan runs is passed over:
// it is not a failure of the scan (and not a sign that the monitored folder is gone).
rt::Task<std::expected<ScanReport, std::string>> scan_directory(std::string target_id,
                                                                std::filesystem::path directory,
                                                                std::filesystem::path root,
                                                                bool include_subdirs,
                                                                ScanHooks hooks);

// True only when the monitored root itself is absent (not merely a folder below it).
bool monitored_root_is_missing(const std::filesystem::path& root);

// Whole milliseconds of a duration (seconds * 1000 + nanoseconds / 1e6), saturating; negative
// durations count as 0.
std::uint64_t duration_ms(std::chrono::steady_clock::duration d);

}  // namespace orvane::monitoring
