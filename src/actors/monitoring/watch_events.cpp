/*
 * Turns notifications of the platform watcher into work: route_watch_item sorts one item,
 * route_watch_path decides for its path which tasks to start, and the two coroutines at the end
 * are the bodies of those tasks. What links the halves is the shared PendingWatchPaths. Routing
 * inserts a key for each task it asks for, and that task's PendingKeyGuard removes it when the
 * task ends, so a caller must start each task the routing names or later events for that key are
 * dropped. A path task polls through observe_path and ReadinessTracker before it acts, while a
 * reconcile task only waits and then asks for a listing.
 */
#include "actors/monitoring/watch_events.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "actors/monitoring/scanner.hpp"
#include "shared/async/clock.hpp"
#include "shared/log.hpp"

namespace orvane::monitoring {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWatchEventsLog = "app::actors::monitoring::discovery::watcher";

// Drops the empty last component that a trailing slash yields, so "/m/pics/" and "/m/pics" both
// give "/", "m", "pics". Nothing is normalised: "." and ".." stay as components, and the disk is
// not touched.
std::vector<std::string> named_components(std::string_view p) {
    std::vector<std::string> out;
    for (const auto& c : fs::path(std::string(p))) {
        std::string s = c.string();
        if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

// Overflow gives false here although it needs a rescan, so route_watch_item has to test for it
// before it calls this.
bool is_handled_event(platform::WatchEventKind kind) {
    using K = platform::WatchEventKind;
    switch (kind) {
        case K::Created:
        case K::Modified:
        case K::Attributes:
        case K::CloseWrite:
        case K::RenamedTo:
            return true;
        case K::RenamedFrom:
        case K::Removed:
        case K::Overflow:
            return false;
    }
    return false;
}

// Path keys and reconcile keys share one set. The prefix of the other kind keeps them apart: for
// target t1 and folder /m/a they are "t1:/m/a" and "reconcile:t1:/m/a", so a folder can have both
// tasks at once.
std::string path_key(std::string_view target_id, std::string_view path) {
    return fmt::format("{}:{}", target_id, path);
}

std::string reconcile_key(std::string_view target_id, std::string_view dir) {
    return fmt::format("reconcile:{}:{}", target_id, dir);
}

bool PendingWatchPaths::try_insert(const std::string& key) {
    std::lock_guard lock(mutex_);
    // Test and insert happen under one lock, so of two watchers that race for a key exactly one
    // gets true and starts the task.
    return keys_.insert(key).second;
}

void PendingWatchPaths::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    // Erasing a key that is not there does nothing.
    keys_.erase(key);
}

// The answer may be out of date once the lock is gone; a decision to start a task must rest on
// try_insert.
bool PendingWatchPaths::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return keys_.count(key) != 0;
}

std::size_t PendingWatchPaths::size() const {
    std::lock_guard lock(mutex_);
    return keys_.size();
}

bool is_under_root(std::string_view path, std::string_view root) {
    const auto pc = named_components(path);
    const auto rc = named_components(root);
    // Comparing whole components keeps /m/pics2 out of /m/pics, which a plain prefix test would
    // let in. An empty root has no components, so every path counts as below it.
    if (rc.size() > pc.size()) return false;
    for (std::size_t i = 0; i < rc.size(); ++i)
        if (pc[i] != rc[i]) return false;
    return true;
}

bool has_ignored_component(std::string_view path, std::string_view root) {
    fs::path below = fs::path(std::string(path));
    // For root /tmp/pics and path /tmp/pics/a/b.jpg only "a" and "b.jpg" are left to test. A path
    // outside the root is tested in full.
    if (!root.empty() && is_under_root(path, root)) below = below.lexically_relative(fs::path(std::string(root)));
    for (const auto& c : below) {
        std::string name = c.string();
        // The root directory, the "." that stands for the root itself, and dot-dot steps are no
        // folder names to judge.
        if (name.empty() || name == "/" || name == "." || name == "..") continue;
        if (!is_valid_utf8(name)) continue;
        if (is_ignored_dir(name)) return true;
    }
    return false;
}

WatchRouting route_watch_path(std::string_view target_id, std::string_view path,
                              std::string_view root, PendingWatchPaths& pending) {
    WatchRouting routing;
    // The early returns down to the root check come before any try_insert, so a refused path
    // leaves no key behind.
    if (!is_valid_utf8(path)) return routing;
    if (!is_under_root(path, root)) {
        log::debug(kWatchEventsLog, "[DiscoveryActor] Evento fora da raiz monitorada ignorado",
                   {{"path", std::string(path)}, {"monitoring_root", std::string(root)}});
        return routing;
    }
    // The root itself is no changed path: its own change would mean listing the root again
    // at best, or the folder above it at worst.
    if (named_components(path).size() == named_components(root).size()) return routing;

    const std::string dir = fs::path(std::string(path)).parent_path().string();
    // For a file directly in the root the parent is the root itself, which passes this test.
    if (!dir.empty() && is_valid_utf8(dir) && is_under_root(dir, root)) {
        // The two inserts are independent: a second new file in a folder whose reconcile is
        // already waiting gets its own path task but no second listing.
        if (pending.try_insert(reconcile_key(target_id, dir))) routing.reconcile_dir = dir;
    }
    if (pending.try_insert(path_key(target_id, path))) {
        routing.start_path_task = true;
    } else {
        log::debug(kWatchEventsLog, "[DiscoveryActor] Path já aguardando/processando, ignorando",
                   {{"file", std::string(path)}, {"target_id", std::string(target_id)}});
    }
    return routing;
}

WatchItemRouting route_watch_item(std::string_view target_id, const platform::WatchItem& item,
                                  std::string_view root, PendingWatchPaths& pending) {
    WatchItemRouting out;
    // A watcher error is only logged; it asks for neither a path task nor a rescan.
    if (auto* err = std::get_if<platform::WatcherError>(&item)) {
        log::error(kWatchEventsLog, fmt::format("[Discovery] - erro no watcher: {}", err->message));
        return out;
    }
    const auto& event = std::get<platform::WatchEvent>(item);
    if (event.kind == platform::WatchEventKind::Overflow) {
        log::warn(kWatchEventsLog,
                  "[DiscoveryActor] Eventos perdidos pelo watcher; a raiz será escaneada de novo",
                  {{"target_id", std::string(target_id)}, {"monitoring_root", std::string(root)}});
        out.rescan_root = true;
        return out;
    }
    if (!is_handled_event(event.kind)) {
        log::debug(kWatchEventsLog, "[DiscoveryActor] Evento ignorado",
                   {{"notify_event", platform::describe(event)}});
        return out;
    }
    log::info(kWatchEventsLog, "[DiscoveryActor] Notify event details",
              {{"notify_event", platform::describe(event)}});
    const std::string p = event.path.string();
    // The path is listed even when its routing asks for nothing, so the caller has to look at both
    // fields of the routing.
    out.paths.emplace_back(p, route_watch_path(target_id, p, root, pending));
    return out;
}

PathObservation observe_path(const std::string& path) {
    struct stat st {};
    // The entry itself: a link is never followed to what it points at.
    if (::lstat(path.c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) return {PathObservation::Kind::Directory, 0};
    if (S_ISREG(st.st_mode))
        return {PathObservation::Kind::RegularFile, static_cast<std::uint64_t>(st.st_size)};
    return {PathObservation::Kind::Other, 0};
}

ReadinessTracker::Verdict ReadinessTracker::observe(const PathObservation& o) {
    using K = PathObservation::Kind;
    switch (o.kind) {
        case K::Directory:
            return Verdict::Directory;
        case K::Missing:
        case K::Other:
            // A gap breaks the run: a file that vanishes and comes back with its old size starts
            // counting afresh.
            previous_.reset();
            repeats_ = 0;
            return Verdict::NotYet;
        case K::RegularFile:
            break;
    }
    if (o.size != 0 && previous_ && *previous_ == o.size) {
        // Traced for a file that stays at 700 bytes: check 1 stores the size, checks 2 to 4 raise
        // repeats_ to 3, and check 5 finds 3 and answers File. A new size at any check sets
        // repeats_ to 0 and counts as the first sighting of that size.
        const bool ready = repeats_ >= 3;
        ++repeats_;
        if (ready) return Verdict::File;
    } else {
        repeats_ = 0;
    }
    if (o.size != 0) {
        previous_ = o.size;
    } else {
        // An empty file never becomes ready, since size 0 also forgets the previous size.
        previous_.reset();
    }
    return Verdict::NotYet;
}

rt::Task<ReadinessTracker::Verdict> wait_until_ready(std::string path) {
    ReadinessTracker tracker;
    for (int check = 0; check < kReadinessChecks; ++check) {
        // The lambda may refer to path because the coroutine holds its own copy, which lives
        // across the wait.
        auto seen = co_await rt::run_blocking([&path] { return observe_path(path); });
        auto verdict = tracker.observe(seen);
        if (verdict != ReadinessTracker::Verdict::NotYet) co_return verdict;
        // There is no sleep after the last check, so a path that never gets ready costs 599 sleeps
        // of 500 ms, just under five minutes.
        if (check + 1 < kReadinessChecks) co_await rt::app_clock().sleep_for(kReadinessInterval);
    }
    co_return ReadinessTracker::Verdict::NotYet;
}

rt::Task<void> process_watch_event(std::string target_id, std::string path,
                                   std::shared_ptr<PendingWatchPaths> pending,
                                   WatchTaskHooks hooks) {
    // Takes over the key that route_watch_path inserted, and therefore must build it from the same
    // target and path. Until the task ends, further events for this path start no second one.
    PendingKeyGuard guard(pending, path_key(target_id, path));
    const auto verdict = co_await wait_until_ready(path);
    switch (verdict) {
        case ReadinessTracker::Verdict::NotYet:
            log::warn(kWatchEventsLog,
                      "[DiscoveryActor] Evento ignorado porque o path não ficou pronto",
                      {{"target_id", target_id}, {"path", path}});
            break;
        case ReadinessTracker::Verdict::Directory: {
            const std::string name = fs::path(path).filename().string();
            // The file name is empty when the path ends in a slash.
            if (name.empty() || !is_valid_utf8(name)) break;
            if (is_ignored_dir(name)) {
                log::debug(kWatchEventsLog, "[DiscoveryActor] Diretório ignorado",
                           {{"directory", path}});
                break;
            }
            log::info(kWatchEventsLog, "[DiscoveryActor] Detectado novo diretório",
                      {{"directory", path}});
            if (!hooks.include_subdirs) {
                log::debug(kWatchEventsLog,
                           "[DiscoveryActor] Monitoramento sem subpastas: conteúdo do diretório "
                           "não será escaneado",
                           {{"directory", path}});
                break;
            }
            if (hooks.send_process_directory) hooks.send_process_directory(target_id, path);
            break;
        }
        case ReadinessTracker::Verdict::File: {
            if (has_ignored_component(path, hooks.root)) {
                log::debug(kWatchEventsLog, "[Discovery] - arquivo em pasta ignorada",
                           {{"file", path}});
                break;
            }
            // Unlike the two send hooks, process_file is called without a test, so it must be set;
            // an empty std::function throws. The key stays held while the file is processed.
            auto outcome = co_await hooks.process_file(path);
            if (!outcome)
                log::warn(kWatchEventsLog,
                          fmt::format("[Discovery] - erro ao processar arquivo {}: {}", path,
                                      outcome.error()));
            break;
        }
    }
}

rt::Task<void> schedule_reconcile(std::string target_id, std::string dir,
                                  std::shared_ptr<PendingWatchPaths> pending,
                                  WatchTaskHooks hooks) {
    // Held through the delay and the send, the key folds a burst into one listing: ten files
    // arriving in a folder within a second lead to one request, three seconds after the first. An
    // event after the task has ended can start a new reconcile.
    PendingKeyGuard guard(pending, reconcile_key(target_id, dir));
    co_await rt::app_clock().sleep_for(kReconcileDelay);
    if (hooks.send_reconcile_directory) hooks.send_reconcile_directory(target_id, dir);
}

}  // namespace orvane::monitoring
