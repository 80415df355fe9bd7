// The sync of one target's remote folders and remote media names into the local cache, with its
// progress events. Listings run at most 8 work items at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/repositories/targets/target_folders.hpp"
#include "http/targets.hpp"
#include "shared/async/runtime.hpp"
#include "shared/async/semaphore.hpp"
#include "shared/window.hpp"

namespace orvane::records {
struct FolderPath;
}

namespace orvane::actors {

inline constexpr std::string_view kSyncCategory = "monitoring.sync";
inline constexpr std::size_t kSyncFetchPermits = 8;
inline constexpr std::int64_t kLargeAlbumThreshold = 1000;
inline constexpr std::size_t kFolderSaveChunk = 100;

using SyncFolderRow = store::SyncFolderRow;

// Rows keyed by path (the name when the path is empty): photo entries first, video ids merged in.
std::vector<SyncFolderRow> merge_folder_lists(const std::vector<records::FolderPath>& photos,
                                              const std::vector<records::FolderPath>& videos);

// Chunks of 100, one transaction each under the write retry; rows written.
[[nodiscard]] std::expected<std::uint64_t, std::string> save_folders_from_api(
    const std::string& target_id, const std::vector<SyncFolderRow>& rows);

bool is_album_type(std::string_view target_type);

struct SkipDecision {
    bool skip = false;
    std::int64_t total_photos = 0;
};
// Albums whose cached photo total is above 1000 skip the remote media listing.
SkipDecision should_skip_remote_media_sync(const std::string& target_id,
                                           const std::string& target_type);

void sync_progress_message(const std::shared_ptr<AppHandle>& app, const std::string& target_id,
                           std::uint64_t folders_synced, std::uint64_t folders_total,
                           std::uint64_t midias_synced);

// A remote folder whose media are listed: (photo folder, video folder); absent ids list the root.
struct SyncWorkItem {
    std::optional<std::int64_t> photo_folder_id;
    std::optional<std::int64_t> video_folder_id;
};

struct SyncFetchOutcome {
    SyncWorkItem item;
    http::NamesResult photos;
    http::NamesResult videos;
};

// The body of one fetch task: waits for a permit, lists both kinds, gives the permit back.
rt::Task<SyncFetchOutcome> acquire_sync_permit(SyncWorkItem item,
                                               std::shared_ptr<rt::AsyncSemaphore> semaphore,
                                               std::string target_id, std::string target_type);

// Work items holding a permit right now, and the most seen at once since the last reset.
struct SyncFetchGauge {
    std::size_t in_flight = 0;
    std::size_t peak = 0;
};
SyncFetchGauge sync_fetch_gauge();
void reset_sync_fetch_gauge();

struct SyncCounts {
    std::uint64_t folders = 0;
    std::uint64_t midias = 0;
};

rt::Task<std::expected<SyncCounts, std::string>> sync_target(std::string target_id,
                                                             std::string target_type,
                                                             bool verify_in_server,
                                                             std::shared_ptr<AppHandle> app);

// The media listing of every item, results consumed in order of completion.
rt::Task<std::uint64_t> sync_remote_media(const std::string& target_id,
                                          const std::string& target_type,
                                          const std::vector<SyncWorkItem>& items,
                                          const std::shared_ptr<AppHandle>& app);

}  // namespace orvane::actors
