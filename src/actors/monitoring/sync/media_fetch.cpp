/*
 * Fetches the photo and video names of many remote folders at the same time and adds them to one
 * target's local cache. `sync_remote_media` spawns one `acquire_sync_permit` coroutine per work
 * item; a shared semaphore bounds how many are in the HTTP call together, and each completion
 * posts a `Finished` into a mailbox. A single loop takes these out and does the cache writes one
 * after another, so within a call fetches overlap but writes do not. A list that cannot be fetched
 * or written is logged and counts as 0, and the other folders go on. A process-wide gauge follows
 * the fetches in flight.
 */
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <mutex>

#include "actors/monitoring/sync/target_sync.hpp"
#include "database/repositories/targets/target_midias.hpp"
#include "database/repositories/uploads/target_midias_cache.hpp"
#include "shared/async/mailbox.hpp"
#include "shared/log.hpp"

namespace orvane::actors {
namespace {

constexpr std::string_view kMediaFetchLog = "app::actors::monitoring::sync_actor";

// Held for every access to `g_gauge`. The count and its peak change under one lock, so a reader
// never sees a peak below `in_flight`.
std::mutex g_gauge_mutex;
SyncFetchGauge g_gauge;

// Counts one fetch for as long as it lives. Going from 3 to 4 in flight with a peak of 3 raises
// the peak to 4; the destructor lowers only `in_flight`, so the peak stays at 4. Copying is
// deleted because a copy would lower the count twice for one increment.
struct GaugeHold {
    GaugeHold() {
        std::lock_guard lock(g_gauge_mutex);
        ++g_gauge.in_flight;
        g_gauge.peak = std::max(g_gauge.peak, g_gauge.in_flight);
    }
    ~GaugeHold() {
        std::lock_guard lock(g_gauge_mutex);
        --g_gauge.in_flight;
    }
    GaugeHold(const GaugeHold&) = delete;
    GaugeHold& operator=(const GaugeHold&) = delete;
};

// A finished fetch task: its outcome, or why it did not finish normally.
struct Finished {
    SyncWorkItem item;
    // Empty when the coroutine ended with an exception, and then `failure` has the text. A present
    // outcome may still carry an error in its photo list, its video list or both.
    std::optional<SyncFetchOutcome> outcome;
    std::string failure;
};

log::Field id_field(const char* name, std::optional<std::int64_t> id) {
    return id ? log::Field(name, *id) : log::Field(name, "null");
}

// Writes one list of names; the count added (0 when the list is empty or the write failed).
std::uint64_t write_names(const std::string& target_id, std::vector<std::string> names,
                          std::optional<std::int64_t> folder_id, bool photos) {
    if (names.empty()) return 0;
    // Taken before `names` is moved away on the insert. It is the number of names handed over,
    // whatever value a successful insert reports.
    const std::uint64_t count = names.size();
    const char* id_name = photos ? "photo_folder_id" : "video_folder_id";
    auto written = store::insert_target_midias_batch(target_id, std::move(names), folder_id);
    if (!written) {
        log::warn(kMediaFetchLog,
                  photos ? "[SyncActor] - erro ao inserir fotos da pasta no cache"
                         : "[SyncActor] - erro ao inserir vídeos da pasta no cache",
                  {{"target", kSyncCategory},
                   {"target_id", target_id},
                   id_field(id_name, folder_id),
                   {"midias_count", count},
                   {"error", written.error()}});
        return 0;
    }
    log::debug(
        kMediaFetchLog,
        photos ? "[Sync] Fotos sincronizadas da pasta" : "[Sync] Vídeos sincronizados da pasta",
        {{"target", kSyncCategory},
         {"target_id", target_id},
         id_field(id_name, folder_id),
         {"midias_count", count}});
    return count;
}

// Moves the list out, so `result` is to be consumed once. An error becomes an empty list, for
// which `write_names` returns 0 without a write; the other media kind of the same folder is still
// saved.
std::vector<std::string> names_or_empty(const std::string& target_id, http::NamesResult& result,
                                        std::optional<std::int64_t> folder_id, bool photos) {
    if (result) return std::move(*result);
    log::warn(kMediaFetchLog,
              photos ? "[SyncActor] - erro ao buscar fotos da pasta"
                     : "[SyncActor] - erro ao buscar vídeos da pasta",
              {{"target", kSyncCategory},
               {"target_id", target_id},
               id_field(photos ? "photo_folder_id" : "video_folder_id", folder_id),
               {"error", result.error()}});
    return {};
}

// The names one finished item added to the cache.
std::uint64_t take_finished(const std::string& target_id, Finished& f) {
    if (!f.outcome) {
        log::warn(kMediaFetchLog, "[SyncActor] - tarefa de fetch de pasta abortou",
                  {{"target", kSyncCategory}, {"target_id", target_id}, {"error", f.failure}});
        return 0;
    }
    auto& o = *f.outcome;
    auto photos = names_or_empty(target_id, o.photos, o.item.photo_folder_id, true);
    auto videos = names_or_empty(target_id, o.videos, o.item.video_folder_id, false);
    std::uint64_t added = write_names(target_id, std::move(photos), o.item.photo_folder_id, true);
    added += write_names(target_id, std::move(videos), o.item.video_folder_id, false);
    // Readers of the in-memory cache need a reload only if something was written. With 30 photos
    // stored and the video list failed, `added` is 30 and the target is invalidated; with both at
    // 0 the cached entry is left alone.
    if (added > 0) db::TargetMidiasCache::global().invalidate(target_id);
    return added;
}

}  // namespace

SyncFetchGauge sync_fetch_gauge() {
    std::lock_guard lock(g_gauge_mutex);
    return g_gauge;
}

// The peak drops to the present count and not to 0, because fetches still running belong to the
// new measurement too.
void reset_sync_fetch_gauge() {
    std::lock_guard lock(g_gauge_mutex);
    g_gauge.peak = g_gauge.in_flight;
}

// Takes its arguments by value: the spawned coroutine keeps its own copies and does not depend on
// the caller's variables staying alive.
rt::Task<SyncFetchOutcome> acquire_sync_permit(SyncWorkItem item,
                                               std::shared_ptr<rt::AsyncSemaphore> semaphore,
                                               std::string target_id, std::string target_type) {
    auto permit = co_await semaphore->acquire();
    // Created after the permit is granted, so items still queueing are not counted. If the fetch
    // throws, unwinding destroys the hold before the permit, the same order as on the normal path.
    auto hold = std::make_unique<GaugeHold>();
    auto lists = co_await http::get_folder_media(target_id, target_type, item.photo_folder_id,
                                                 item.video_folder_id);
    hold.reset();  // before the permit goes back, so the gauge never counts one item twice
    permit.release();
    SyncFetchOutcome out{item, std::move(lists.first), std::move(lists.second)};
    co_return out;
}

rt::Task<std::uint64_t> sync_remote_media(const std::string& target_id,
                                          const std::string& target_type,
                                          const std::vector<SyncWorkItem>& items,
                                          const std::shared_ptr<AppHandle>& app) {
    auto semaphore = std::make_shared<rt::AsyncSemaphore>(kSyncFetchPermits);
    auto [tx, rx] = rt::Mailbox<Finished>::make();
    auto ex = co_await boost::asio::this_coro::executor;
    for (const auto& item : items) {
        // Turns each way a fetch can end into exactly one message; without one, the receiving loop
        // would wait for an item that never comes. After an exception the `outcome` argument holds
        // nothing useful, so the item is captured by copy.
        auto on_done = [tx, item](std::exception_ptr e, SyncFetchOutcome outcome) {
            Finished f{item, std::nullopt, {}};
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    f.failure = x.what();
                } catch (...) {
                    f.failure = "unknown";
                }
            } else {
                f.outcome = std::move(outcome);
            }
            tx.send(std::move(f));
        };
        boost::asio::co_spawn(ex, acquire_sync_permit(item, semaphore, target_id, target_type),
                              std::move(on_done));
    }
    const std::uint64_t total = items.size();
    std::uint64_t synced = 0, midias = 0;
    // Ends by counting to `total`, not by the mailbox closing, since the local `tx` stays alive
    // throughout the loop.
    for (std::uint64_t n = 0; n < total; ++n) {
        auto finished = co_await rx.receive();
        if (!finished) break;
        midias += take_finished(target_id, *finished);
        if (synced < UINT64_MAX) ++synced;
        // Sent per item in order of completion, not in the order of `items`. Failed items advance
        // it too: 3 items with one failure still go 1/3, 2/3, 3/3, and only the media count stays
        // behind.
        sync_progress_message(app, target_id, synced, total, midias);
    }
    co_return midias;
}

}  // namespace orvane::actors
