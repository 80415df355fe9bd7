// What the watcher task does with a change notification: which kinds matter, which paths of a
// target are in hand (`pending_watch_paths`), the readiness wait of a changed path, and the
// delayed re-listing of its folder. The discovery actor wires the senders in.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "actors/monitoring/classify.hpp"
#include "platform/watcher/watcher.hpp"
#include "shared/async/runtime.hpp"

namespace orvane::monitoring {

inline constexpr std::chrono::milliseconds kReadinessInterval{500};
inline constexpr int kReadinessChecks = 600;
inline constexpr std::chrono::seconds kReconcileDelay{3};

// Added, changed, attribute-changed, closed-after-write and renamed-to paths are handled;
// removed and renamed-from paths are not.
bool is_handled_event(platform::WatchEventKind kind);

std::string path_key(std::string_view target_id, std::string_view path);      // "{}:{}"
std::string reconcile_key(std::string_view target_id, std::string_view dir);  // "reconcile:{}:{}"

// The keys of every path and folder a watcher task has in hand, shared by all watchers.
class PendingWatchPaths {
  public:
    // One locked check-and-insert: false when the key was already there.
    bool try_insert(const std::string& key);
    void remove(const std::string& key);
    bool contains(const std::string& key) const;
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::set<std::string> keys_;
};

// Removes its key on every way out of a task.
class PendingKeyGuard {
  public:
    PendingKeyGuard(std::shared_ptr<PendingWatchPaths> set, std::string key)
        : set_(std::move(set)), key_(std::move(key)) {}
    ~PendingKeyGuard() {
        if (set_) set_->remove(key_);
    }
    PendingKeyGuard(const PendingKeyGuard&) = delete;
    PendingKeyGuard& operator=(const PendingKeyGuard&) = delete;

  private:
    std::shared_ptr<PendingWatchPaths> set_;
    std::string key_;
};

// Component-wise: `path` is `root` or lies below it.
bool is_under_root(std::string_view path, std::string_view root);

// Any named component of `path` (the file's own name included) that `is_ignored_dir` refuses;
// with `root` given and `path` below it, only the components below the root count. Components
// that are not UTF-8 are passed over.
bool has_ignored_component(std::string_view path, std::string_view root = {});

// What the watcher task starts for one path of a handled notification.
struct WatchRouting {
    std::optional<std::string> reconcile_dir;  // a reconcile task to start (its key is held)
    bool start_path_task = false;              // a per-path task to start (its key is held)
};

// The path filter of one path. The reconcile folder is the path's parent only when that
// parent is the root or lies below it: a change of the root itself never re-lists the
// folder above the root.
WatchRouting route_watch_path(std::string_view target_id, std::string_view path,
                              std::string_view root, PendingWatchPaths& pending);

// What the watcher task does with one item from the platform watcher.
struct WatchItemRouting {
    std::vector<std::pair<std::string, WatchRouting>> paths;
    bool rescan_root = false;  // events were lost: the whole root must be listed again
};
WatchItemRouting route_watch_item(std::string_view target_id, const platform::WatchItem& item,
                                  std::string_view root, PendingWatchPaths& pending);

// One readiness observation of a path (its own attributes: links are not followed).
struct PathObservation {
    enum class Kind {
        Missing,
        Directory,
        RegularFile,
        Other
    } kind = Kind::Missing;  // Other: link, FIFO, ...
    std::uint64_t size = 0;
};
PathObservation observe_path(const std::string& path);

// The readiness rule: a directory is ready at once; a regular file when the same non-zero size
// is seen at five checks in a row; links, FIFOs, sockets and devices never.
class ReadinessTracker {
  public:
    enum class Verdict { NotYet, File, Directory };
    Verdict observe(const PathObservation& o);

  private:
    std::optional<std::uint64_t> previous_;
    std::uint8_t repeats_ = 0;
};

// Checks every 500 ms, at most 600 times (the first at once); NotYet when it never got ready.
rt::Task<ReadinessTracker::Verdict> wait_until_ready(std::string path);

struct WatchTaskHooks {
    // Each answers false when the discovery actor's mailbox is closed.
    std::function<bool(std::string target_id, std::string path)> send_process_directory;
    std::function<bool(std::string target_id, std::string path)> send_reconcile_directory;
    std::function<rt::Task<std::expected<FileOutcome, std::string>>(std::string path)> process_file;
    // The monitoring's own setting: without subfolders a new folder's content is not scanned
    // (the reconcile of its parent still records the folder itself).
    bool include_subdirs = true;
    // The monitored root: ignored folder names count only below it (the user chose the root,
    // which may itself lie under /tmp or a hidden folder).
    std::string root;
};

// The per-path task: waits until `path` is ready, then reports a new folder or processes the
// file; removes the path key at the end, whatever happened.
rt::Task<void> process_watch_event(std::string target_id, std::string path,
                                   std::shared_ptr<PendingWatchPaths> pending,
                                   WatchTaskHooks hooks);

// The reconcile task: after the delay asks for a re-listing of `dir`, then drops its key.
rt::Task<void> schedule_reconcile(std::string target_id, std::string dir,
                                  std::shared_ptr<PendingWatchPaths> pending, WatchTaskHooks hooks);

}  // namespace orvane::monitoring
