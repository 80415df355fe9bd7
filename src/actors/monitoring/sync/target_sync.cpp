/*
 * Runs one target's sync from start to end. `sync_target` fetches the photo and video folder trees
 * together, merges them into one row per folder, saves the rows in chunks and then decides whether
 * to fetch media names. An error in fetching the trees, saving the folders or reading them back
 * ends the sync with that error. Callers that want no verification and large albums leave early,
 * as a success with 0 media. The folders must be saved before the media step, because its work
 * list is read from the store and not from the rows just merged.
 */
#include "actors/monitoring/sync/target_sync.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <map>

#include "actors/monitoring/sync/monitoring_progress.hpp"
#include "database/connection.hpp"
#include "database/repositories/targets/target_folders.hpp"
#include "database/repositories/targets/target_midias.hpp"
#include "database/sqlite.hpp"
#include "database/write_retry.hpp"
#include "http/folders/folders.hpp"
#include "http/folders/helpers.hpp"
#include "shared/async/clock.hpp"
#include "shared/log.hpp"
#include "shared/records/remote_folders.hpp"

namespace orvane::actors {
namespace {

constexpr std::string_view kTargetSyncLog = "app::actors::monitoring::sync_actor";

using FolderList = std::expected<std::vector<records::FolderPath>, std::string>;

// `start` must come from the same `app_clock`. Differences of zero or less give 0, since a
// negative count cast to unsigned would become a huge number. Fractions are cut off: 1.9 ms gives
// 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto d = rt::app_clock().now() - start;
    if (d.count() <= 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

rt::Task<FolderList> fetch_side(std::string target_id, std::string target_type, std::string media,
                                std::string operation) {
    auto endpoint = http::folders::build_folders_endpoint(target_id, target_type, media);
    // A failure to build the endpoint is returned in the same form as a failed fetch, so the
    // caller has one kind of error to check.
    if (!endpoint) co_return FolderList(std::unexpect, std::move(endpoint.error()));
    co_return co_await http::folders::fetch_remote_folders(std::move(*endpoint),
                                                           std::move(operation));
}

rt::Task<std::pair<FolderList, FolderList>> fetch_both_trees(const std::string& target_id,
                                                             const std::string& target_type) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto photos = fetch_side(target_id, target_type, "fotos", "get_photo_folders");
    auto videos = fetch_side(target_id, target_type, "videos", "get_video_folders");
    // The `&&` runs both requests concurrently and resumes when both are done. A failed fetch
    // comes back as a value inside its `FolderList`, so it does not cancel the other side; only an
    // exception would.
    auto both = co_await (std::move(photos) && std::move(videos));
    co_return std::pair<FolderList, FolderList>(std::move(std::get<0>(both)),
                                                std::move(std::get<1>(both)));
}

// Used by the two paths that skip the media step; the full path logs for itself because it has one
// more field, the number of items fetched.
void log_done(std::string message, const std::string& target_id, std::uint64_t saved,
              std::uint64_t midias, std::uint64_t duration) {
    log::info(kTargetSyncLog, std::move(message),
              {{"target", kSyncCategory},
               {"target_id", target_id},
               {"folders_synced", saved},
               {"midias_synced", midias},
               {"duration_ms", duration}});
}

}  // namespace

// Joins both trees on the folder's key. A photo folder "A/B" with id 5 and a video folder "A/B"
// with id 9 give one row holding both ids; a folder found on one side only leaves the other side's
// ids empty. The map sorts by key, so the result does not depend on the order in which the folders
// were received.
std::vector<SyncFolderRow> merge_folder_lists(const std::vector<records::FolderPath>& photos,
                                              const std::vector<records::FolderPath>& videos) {
    std::map<std::string, SyncFolderRow> rows;
    // A folder without a path is known by its name, so one named "X" with no path shares a row
    // with a folder whose path is "X".
    auto key_of = [](const records::FolderPath& f) { return f.path.empty() ? f.name : f.path; };
    for (const auto& p : photos) {
        const auto key = key_of(p);
        // Assignment and not insertion: if two photo folders have the same key, the later one
        // replaces the earlier.
        rows[key] = SyncFolderRow{key, p.name, p.id, p.parent_id, std::nullopt, std::nullopt};
    }
    for (const auto& v : videos) {
        const auto key = key_of(v);
        auto it = rows.find(key);
        if (it != rows.end()) {
            // Only the video ids are filled in; the name and the photo ids of the existing row
            // stay.
            it->second.remote_id_video = v.id;
            it->second.id_pai_video = v.parent_id;
        } else {
            rows.emplace(key,
                         SyncFolderRow{key, v.name, std::nullopt, std::nullopt, v.id, v.parent_id});
        }
    }
    std::vector<SyncFolderRow> out;
    out.reserve(rows.size());
    for (auto& [key, row] : rows) out.push_back(std::move(row));
    return out;
}

// Writes the half-open ranges [i, end). With a chunk of 100, 250 rows would go as 0 to 100, 100 to
// 200 and 200 to 250. Each chunk has its own retries. The first chunk that still fails ends the
// save, and this function does not undo the chunks before it. No rows means no write and a result
// of 0.
std::expected<std::uint64_t, std::string> save_folders_from_api(
    const std::string& target_id, const std::vector<SyncFolderRow>& rows) {
    std::uint64_t saved = 0;
    for (std::size_t i = 0; i < rows.size(); i += kFolderSaveChunk) {
        const auto end = std::min(rows.size(), i + kFolderSaveChunk);
        auto write = [&] { return store::save_synced_folders(target_id, rows, i, end); };
        auto done = db::with_write_retry("folder_batch.save_folders_from_api", write);
        if (!done) return std::unexpected(done.error());
        saved += *done;
    }
    return saved;
}

// Ignores case for ASCII letters only, so "ALBUM" matches; other bytes are compared as they are.
// Both spellings on the last line are accepted.
bool is_album_type(std::string_view target_type) {
    std::string lower(target_type);
    for (auto& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return lower == "album" || lower == "albun";
}

SkipDecision should_skip_remote_media_sync(const std::string& target_id,
                                           const std::string& target_type) {
    if (!is_album_type(target_type)) return {};
    // The total comes from the local cache, not from the server. An album with nothing cached yet
    // is therefore fetched, however large it is remotely.
    auto total = store::get_cached_media_total(target_id, "photo", std::nullopt);
    if (!total) {
        log::warn(
            kTargetSyncLog,
            "[SyncActor] - nao foi possivel ler total de fotos local; mantendo deduplicacao remota",
            {{"target", kSyncCategory}, {"target_id", target_id}, {"error", total.error()}});
        // Failing to read the total does not fail the sync; it goes on with the default decision,
        // as for a target that is not an album.
        return {};
    }
    // Strictly greater, so an album with exactly the threshold number of photos is still fetched.
    if (*total > kLargeAlbumThreshold) return {true, *total};
    log::debug(kTargetSyncLog, "[SyncActor] - album abaixo do limite; mantendo deduplicacao remota",
               {{"target", kSyncCategory},
                {"target_id", target_id},
                {"total_photos", *total},
                {"threshold", kLargeAlbumThreshold}});
    return {false, *total};
}

// Takes the synced count before the total, while `emit_monitoring_progress` takes the total first.
// Both are the same type, so a swapped pair would compile without complaint.
void sync_progress_message(const std::shared_ptr<AppHandle>& app, const std::string& target_id,
                           std::uint64_t folders_synced, std::uint64_t folders_total,
                           std::uint64_t midias_synced) {
    emit_monitoring_progress(
        app, target_id, "syncing",
        fmt::format("Sincronizando mídias remotas ({}/{} pastas)", folders_synced, folders_total),
        folders_total, folders_synced, midias_synced);
}

rt::Task<std::expected<SyncCounts, std::string>> sync_target(std::string target_id,
                                                             std::string target_type,
                                                             bool verify_in_server,
                                                             std::shared_ptr<AppHandle> app) {
    using Result = std::expected<SyncCounts, std::string>;
    const auto start = rt::app_clock().now();
    log::info(kTargetSyncLog, "[SyncActor] - sincronizando target",
              {{"target", kSyncCategory}, {"target_id", target_id}, {"target_type", target_type}});

    auto trees = co_await fetch_both_trees(target_id, target_type);
    // If both trees failed, the photo error is the one reported. Nothing has been written yet, so
    // the stored folders are untouched by a failed fetch.
    if (!trees.first) co_return Result(std::unexpect, std::move(trees.first.error()));
    if (!trees.second) co_return Result(std::unexpect, std::move(trees.second.error()));
    log::debug(kTargetSyncLog, "[Sync] Pastas encontradas (foto+vídeo em paralelo)",
               {{"target", kSyncCategory},
                {"target_id", target_id},
                {"photo_folders_count", trees.first->size()},
                {"video_folders_count", trees.second->size()}});

    const auto rows = merge_folder_lists(*trees.first, *trees.second);
    auto saved = save_folders_from_api(target_id, rows);
    if (!saved) co_return Result(std::unexpect, std::move(saved.error()));
    const std::uint64_t saved_count = *saved;
    log::debug(kTargetSyncLog, fmt::format("[SyncActor] - {} pastas salvas no cache", saved_count),
               {{"target", kSyncCategory}, {"target_id", target_id}, {"saved_count", saved_count}});

    // The folders are already saved here, so only the media step is left out. The three zeros are
    // passed explicitly so that the event has its count keys.
    if (!verify_in_server) {
        emit_monitoring_progress(app, target_id, "syncing", "Verificação de mídias remotas pulada",
                                 0, 0, 0);
        log_done(
            fmt::format("[SyncActor] - sync completo pro {} ({} pastas, verificação remota pulada)",
                        target_id, saved_count),
            target_id, saved_count, 0, elapsed_ms(start));
        co_return Result(SyncCounts{saved_count, 0});
    }

    const auto decision = should_skip_remote_media_sync(target_id, target_type);
    // Reported as a success with the saved folder count, so the requester cannot tell this from a
    // sync that found no new media.
    if (decision.skip) {
        log::warn(
            kTargetSyncLog,
            "[SyncActor] - album grande; sync remoto de midias pulado, cache local preservado",
            {{"target", kSyncCategory},
             {"target_id", target_id},
             {"total_photos", decision.total_photos},
             {"threshold", kLargeAlbumThreshold}});
        emit_monitoring_progress(
            app, target_id, "syncing",
            fmt::format("Album com {} fotos; pulando sync remoto de midias", decision.total_photos),
            0, 0, 0);
        log_done(
            fmt::format(
                "[SyncActor] - ✅ sync completo pro {} ({} pastas, sync remoto de midias pulado)",
                target_id, saved_count),
            target_id, saved_count, 0, elapsed_ms(start));
        co_return Result(SyncCounts{saved_count, 0});
    }

    auto cached = store::list_target_folders(target_id);
    if (!cached) co_return Result(std::unexpect, std::move(cached.error()));
    // One default item, without folder ids, stands for the root. Folders lacking both remote ids
    // are left out because there is nothing to ask the server for: 4 stored folders with one such
    // among them give 1 + 3 = 4 items. The total shown in the progress can thus differ from the
    // number of folders saved.
    std::vector<SyncWorkItem> items(1);  // the target's root first
    for (const auto& f : *cached)
        if (f.remote_id_foto || f.remote_id_video)
            items.push_back(SyncWorkItem{f.remote_id_foto, f.remote_id_video});
    const std::uint64_t folders_total = items.size();
    emit_monitoring_progress(
        app, target_id, "syncing",
        fmt::format("Sincronizando mídias remotas (0/{} pastas)", folders_total), folders_total, 0,
        0);

    // Returns a plain count. Folders whose fetch or write failed were logged on the way and add
    // nothing, so the sync still ends as a success.
    const std::uint64_t midias = co_await sync_remote_media(target_id, target_type, items, app);

    log::info(kTargetSyncLog,
              fmt::format("[SyncActor] - ✅ sync completo pro {} ({} pastas, {} mídias)", target_id,
                          saved_count, midias),
              {{"target", kSyncCategory},
               {"target_id", target_id},
               {"folders_synced", saved_count},
               {"total_folders_fetched", folders_total},
               {"midias_synced", midias},
               {"duration_ms", elapsed_ms(start)}});
    // The folder count is that of the saved rows, not of the work items, which include the root.
    co_return Result(SyncCounts{saved_count, midias});
}

}  // namespace orvane::actors
