// The watcher on Linux inotify: one inotify instance and one thread per watched root. Recursion
// is ours: every folder gets its own watch, and a folder that appears later is walked, watched
// and its entries reported as created (they may predate its watch).
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/watcher/watcher.hpp"
#include "shared/os_error.hpp"

namespace orvane::platform {
namespace fs = std::filesystem;

std::string_view watch_event_kind_name(WatchEventKind kind) {
    switch (kind) {
        case WatchEventKind::Created:
            return "Created";
        case WatchEventKind::Modified:
            return "Modified";
        case WatchEventKind::Attributes:
            return "Attributes";
        case WatchEventKind::CloseWrite:
            return "CloseWrite";
        case WatchEventKind::RenamedFrom:
            return "RenamedFrom";
        case WatchEventKind::RenamedTo:
            return "RenamedTo";
        case WatchEventKind::Removed:
            return "Removed";
        case WatchEventKind::Overflow:
            return "Overflow";
    }
    return "Unknown";
}

std::string describe(const WatchEvent& event) {
    return fmt::format("{}{} {}", watch_event_kind_name(event.kind), event.is_dir ? "(dir)" : "",
                       event.path.string());
}

namespace {

// IN_ONLYDIR makes adding a watch fail with ENOTDIR if the path has meanwhile become something
// other than a folder, which the callers treat as gone. IN_EXCL_UNLINK stops events for files
// already unlinked but still open. The SELF bits matter only for the root.
constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_EXCL_UNLINK;

// A root given as "/a/b/" or "a/./b" is the same root as "/a/b".
fs::path canonical_root(const fs::path& root) {
    // A trailing slash survives normalising as an empty file name, so "/a/b/" needs the
    // parent_path step to become "/a/b". "/" also has no file name but is kept, being its own root
    // path.
    fs::path p = fs::absolute(root).lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p;
}

// The separator check keeps siblings apart: "/a/bc" begins with "/a/b", but its next character is
// "c", so it is not under it. A dir of "/" already ends in the separator and needs no further one.
bool is_under(const std::string& path, const std::string& dir) {
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           (dir.back() == '/' || path[dir.size()] == '/'));
}

// watch() sets up the root and its subfolders on the caller's thread, then starts run(), which
// reads events, has handle() turn them into items and passes these to deliver(). mutex_ guards the
// path table and root state, shared with callers of watched_folders(). The callback runs without
// the lock. Each object watches at most one root, and once started it cannot switch to another.
class InotifyWatcher final : public Watcher {
  public:
    InotifyWatcher(int ifd, int efd, WatchCallback callback)
        : ifd_(ifd), efd_(efd), callback_(std::move(callback)) {}

    ~InotifyWatcher() override {
        if (thread_.joinable()) {
            // Writing to the eventfd wakes the poll in run(), which has no timeout. The
            // descriptors are closed only after the join, as the thread uses both until then. The
            // watcher must not be destroyed from inside its callback, because a thread cannot join
            // itself.
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(efd_, &one, sizeof one);
            thread_.join();
        }
        ::close(ifd_);  // drops every watch of the instance
        ::close(efd_);
    }

    InotifyWatcher(const InotifyWatcher&) = delete;
    InotifyWatcher& operator=(const InotifyWatcher&) = delete;

    std::expected<void, std::string> watch(const fs::path& root_in,
                                           const WatchOptions& options) override {
        const fs::path root = canonical_root(root_in);
        // Held to the end of the set-up, so a second caller sees either nothing started or
        // everything in place.
        std::unique_lock lock(mutex_);
        if (started_) {
            // Compared in canonical form, so another spelling of the same root counts as a repeat.
            // The options of the repeated call are ignored.
            if (root == root_) return {};
            return std::unexpected(fmt::format("O watcher já observa {}; não pode observar {}",
                                               root_.string(), root.string()));
        }
        struct stat st {};
        if (::stat(root.c_str(), &st) != 0) {
            return std::unexpected(fmt::format("Não foi possível observar {}: {}", root.string(),
                                               os_error_text(errno)));
        }
        if (!S_ISDIR(st.st_mode)) {
            return std::unexpected(fmt::format("Não foi possível observar {}: {}", root.string(),
                                               os_error_text(ENOTDIR)));
        }
        // The root may itself be a link the user chose; folders below it are never followed.
        int wd = ::inotify_add_watch(ifd_, root.c_str(), kMask);
        if (wd < 0) {
            int e = errno;
            if (e == ENOSPC) {
                return std::unexpected(
                    fmt::format("Limite de watches do inotify atingido ao observar {}: {}",
                                root.string(), os_error_text(e)));
            }
            return std::unexpected(
                fmt::format("Não foi possível observar {}: {}", root.string(), os_error_text(e)));
        }
        root_ = root;
        root_wd_ = wd;
        options_ = options;
        wd_paths_[wd] = root.string();
        // Existing entries are not reported at start, hence the discarded list; folders that could
        // not be watched go to pending_ and do not make watch() fail.
        if (options_.recursive) {
            std::vector<WatchItem> ignored;
            walk_children(root, false, ignored, pending_);
        }
        started_ = true;
        // Started last, when the root, options and table are complete. The new thread first takes
        // mutex_, so it waits until this call returns.
        thread_ = std::thread([this] { run(); });
        return {};
    }

    std::size_t watched_folders() const override {
        std::lock_guard lock(mutex_);
        return wd_paths_.size();
    }

  private:
    // Watches `dir` and everything below it. With `report`, every entry found is reported as
    // created: it may have been made before the watch existed.
    void walk_children(const fs::path& top, bool report, std::vector<WatchItem>& out,
                       std::vector<WatchItem>& errors) {
        // An explicit stack instead of recursion, so deep trees cannot exhaust the call stack. A
        // folder gets its watch before it is listed: an entry made in between is caught by one or
        // the other. With reporting on it can be caught by both, so consumers may see Created
        // twice for one path.
        std::vector<fs::path> stack{top};
        bool limit_reported = false;
        while (!stack.empty()) {
            fs::path dir = std::move(stack.back());
            stack.pop_back();
            DIR* d = ::opendir(dir.c_str());
            if (!d) continue;  // vanished or unreadable: its own watch (if any) says the rest
            while (dirent* ent = ::readdir(d)) {
                std::string_view name = ent->d_name;
                if (name == "." || name == "..") continue;
                fs::path child = dir / std::string(name);
                bool is_dir = false;
                bool is_link = false;
                // Some file systems do not give the entry type in the listing; lstat supplies it
                // without following links. An entry that vanishes before that is skipped.
                if (ent->d_type == DT_UNKNOWN) {
                    struct stat st {};
                    if (::lstat(child.c_str(), &st) != 0) continue;
                    is_dir = S_ISDIR(st.st_mode);
                    is_link = S_ISLNK(st.st_mode);
                } else {
                    is_dir = ent->d_type == DT_DIR;
                    is_link = ent->d_type == DT_LNK;
                }
                if (report)
                    out.push_back(WatchEvent{WatchEventKind::Created, child, is_dir && !is_link});
                if (!is_dir || is_link) continue;
                // Asked after the entry was reported, so a skipped folder is still announced but
                // nothing below it is. skip_dir runs with mutex_ held and must not call back into
                // this watcher.
                if (options_.skip_dir && options_.skip_dir(name)) continue;
                int wd = ::inotify_add_watch(ifd_, child.c_str(), kMask | IN_DONT_FOLLOW);
                if (wd < 0) {
                    int e = errno;
                    if (e == ENOENT || e == ENOTDIR)
                        continue;  // gone while we looked: not a failure
                    if (e == ENOSPC) {
                        // Once the limit is hit, every further folder would fail the same way; one
                        // message per walk is enough. The loop goes on, so the remaining entries
                        // are still reported.
                        if (!limit_reported) {
                            errors.push_back(WatcherError{
                                fmt::format("Limite de watches do inotify atingido; {} e as pastas "
                                            "abaixo ficam sem eventos: {}",
                                            child.string(), os_error_text(e))});
                            limit_reported = true;
                        }
                        continue;
                    }
                    errors.push_back(WatcherError{fmt::format("Não foi possível observar {}: {}",
                                                              child.string(), os_error_text(e))});
                    continue;
                }
                // inotify returns the same descriptor for a folder that is already watched, so
                // repeating a walk refreshes the stored path and adds no second entry.
                wd_paths_[wd] = child.string();
                stack.push_back(std::move(child));
            }
            ::closedir(d);
        }
    }

    void unwatch_tree(const std::string& dir) {
        for (auto it = wd_paths_.begin(); it != wd_paths_.end();) {
            // The root is spared, as its watch must last as long as the object. erase returns the
            // next iterator, so the loop steps forward itself only when it keeps an entry.
            if (it->first != root_wd_ && is_under(it->second, dir)) {
                ::inotify_rm_watch(ifd_, it->first);
                it = wd_paths_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Turns one kernel event into zero or more items, with mutex_ held by run(). One mask may
    // match several branches, and items are added in branch order. Watch failures are collected
    // apart and added last, after the changes they belong to.
    void handle(const inotify_event& ev, std::vector<WatchItem>& out) {
        // Must come before the table lookup: an overflow event has the descriptor -1 and would be
        // discarded as unknown.
        if (ev.mask & IN_Q_OVERFLOW) {
            // Lost events may include new folders: watch whatever is unwatched now (adding a
            // watch that exists is harmless), then ask for the root to be listed again.
            if (options_.recursive && root_wd_ >= 0) {
                std::vector<WatchItem> none, errors;
                walk_children(root_, false, none, errors);
                for (auto& e : errors) out.push_back(std::move(e));
            }
            out.push_back(WatchEvent{WatchEventKind::Overflow, root_, true});
            return;
        }
        auto it = wd_paths_.find(ev.wd);
        if (it == wd_paths_.end()) return;  // a watch we already dropped
        // The kernel has removed this watch, for instance because the folder was deleted. The
        // entry goes, so watched_folders() stays right. With root_wd_ at -1, a later overflow no
        // longer walks a root that is not watched.
        if (ev.mask & IN_IGNORED) {
            if (ev.wd == root_wd_) root_wd_ = -1;
            wd_paths_.erase(it);
            return;
        }
        // No name means the event is about the watched folder and not about something in it.
        if (ev.len == 0 || ev.name[0] == '\0') {
            // The watched folder itself. Its parent's watch reports it as an entry, except for
            // the root, whose change is never a changed path below the root.
            if (ev.wd == root_wd_ && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))) {
                out.push_back(WatcherError{
                    fmt::format("A pasta monitorada foi removida ou movida: {}", root_.string())});
            }
            return;
        }
        const fs::path dir = it->second;
        const std::string name = ev.name;
        const fs::path path = dir / name;
        const bool is_dir = ev.mask & IN_ISDIR;
        // Decides whether a new or moved-in folder gets watches, by the same skip rule
        // walk_children uses for folders found in a listing.
        const bool descend =
            is_dir && options_.recursive && !(options_.skip_dir && options_.skip_dir(name));
        std::vector<WatchItem> errors;
        if (ev.mask & IN_CREATE) {
            // The folder is reported before add_subtree reports what is in it, so consumers learn
            // of a parent before its children.
            out.push_back(WatchEvent{WatchEventKind::Created, path, is_dir});
            if (descend) add_subtree(path, out, errors);
        }
        if (ev.mask & IN_MODIFY) out.push_back(WatchEvent{WatchEventKind::Modified, path, is_dir});
        if (ev.mask & IN_ATTRIB)
            out.push_back(WatchEvent{WatchEventKind::Attributes, path, is_dir});
        if (ev.mask & IN_CLOSE_WRITE)
            out.push_back(WatchEvent{WatchEventKind::CloseWrite, path, is_dir});
        // Renaming the folder /r/a to /r/b arrives as two events. This one drops the watches
        // stored under /r/a, whose paths are now stale. The IN_MOVED_TO branch then watches /r/b
        // anew and reports its contents as Created under the new path.
        if (ev.mask & IN_MOVED_FROM) {
            out.push_back(WatchEvent{WatchEventKind::RenamedFrom, path, is_dir});
            // Its watches now point elsewhere (or outside the root); a move back in re-adds them.
            if (is_dir) unwatch_tree(path.string());
        }
        if (ev.mask & IN_MOVED_TO) {
            out.push_back(WatchEvent{WatchEventKind::RenamedTo, path, is_dir});
            if (descend) add_subtree(path, out, errors);
        }
        if (ev.mask & IN_DELETE) out.push_back(WatchEvent{WatchEventKind::Removed, path, is_dir});
        for (auto& e : errors) out.push_back(std::move(e));
    }

    // Watches the folder first and lists it afterwards, so files written right after a mkdir are
    // not missed. If the folder itself cannot be watched, its contents are not walked, and one
    // error stands for the whole subtree. A folder already gone yields no error.
    void add_subtree(const fs::path& dir, std::vector<WatchItem>& out,
                     std::vector<WatchItem>& errors) {
        int wd = ::inotify_add_watch(ifd_, dir.c_str(), kMask | IN_DONT_FOLLOW);
        if (wd < 0) {
            int e = errno;
            if (e == ENOENT || e == ENOTDIR) return;  // already gone again
            if (e == ENOSPC) {
                errors.push_back(
                    WatcherError{fmt::format("Limite de watches do inotify atingido; {} e as "
                                             "pastas abaixo ficam sem eventos: {}",
                                             dir.string(), os_error_text(e))});
            } else {
                errors.push_back(WatcherError{fmt::format("Não foi possível observar {}: {}",
                                                          dir.string(), os_error_text(e))});
            }
            return;
        }
        wd_paths_[wd] = dir.string();
        walk_children(dir, true, out, errors);
    }

    // Called without mutex_, so the callback may ask for watched_folders(). The vector is emptied
    // at the end and reused for the next batch; an item whose callback threw is not offered again.
    void deliver(std::vector<WatchItem>& items) {
        for (auto& item : items) {
            try {
                callback_(std::move(item));
            } catch (...) {
                // A failing consumer must not end the watch.
            }
        }
        items.clear();
    }

    // The thread's body. Errors from the set-up go out first, so consumers hear of unwatched
    // folders before any event. It ends when the eventfd is signalled or when poll fails, which is
    // reported as a last item.
    void run() {
        std::vector<WatchItem> items;
        {
            std::lock_guard lock(mutex_);
            items.swap(pending_);
        }
        deliver(items);
        alignas(inotify_event) char buf[64 * 1024];
        pollfd fds[2] = {{ifd_, POLLIN, 0}, {efd_, POLLIN, 0}};
        for (;;) {
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                items.push_back(WatcherError{
                    fmt::format("Falha ao aguardar eventos do inotify: {}", os_error_text(errno))});
                deliver(items);
                return;
            }
            // Checked before reading, so events still queued at the stop are not delivered.
            if (fds[1].revents) return;
            // Reads until the queue is empty. This relies on the descriptor being non-blocking;
            // otherwise the last read would hang and the stop signal would go unnoticed.
            for (;;) {
                ssize_t len = ::read(ifd_, buf, sizeof buf);
                if (len < 0) {
                    if (errno == EINTR) continue;
                    break;  // EAGAIN: drained
                }
                if (len == 0) break;
                {
                    // Locked for translating one buffer only; delivery happens after the lock is
                    // released.
                    std::lock_guard lock(mutex_);
                    for (char* p = buf; p < buf + len;) {
                        auto* ev = reinterpret_cast<inotify_event*>(p);
                        handle(*ev, items);
                        // Events vary in size: len counts the name with its padding. A 16-byte
                        // header with a len of 16 moves p by 32 bytes; an event without a name
                        // moves it by the header alone.
                        p += sizeof(inotify_event) + ev->len;
                    }
                }
                deliver(items);
            }
        }
    }

    const int ifd_;
    const int efd_;
    WatchCallback callback_;
    mutable std::mutex mutex_;
    bool started_ = false;
    fs::path root_;
    // -1 before the start and after the kernel has dropped the root's watch.
    int root_wd_ = -1;
    WatchOptions options_;
    // Watch descriptor to the folder's full path. Events carry only the descriptor and the entry's
    // name, so this table is what makes paths absolute.
    std::unordered_map<int, std::string> wd_paths_;
    std::vector<WatchItem> pending_;  // found while setting up, delivered by the thread first
    std::thread thread_;
};

}  // namespace

// Opens both descriptors and hands them to the watcher, which closes them in its destructor. No
// thread runs until watch() succeeds, so an unused watcher is simply closed.
std::expected<std::unique_ptr<Watcher>, std::string> create_watcher(WatchCallback callback) {
    int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ifd < 0)
        return std::unexpected(fmt::format("Falha ao criar inotify: {}", os_error_text(errno)));
    int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) {
        // Saved first, as close may overwrite errno before the message is built.
        int e = errno;
        ::close(ifd);
        return std::unexpected(fmt::format("Falha ao criar eventfd: {}", os_error_text(e)));
    }
    return std::make_unique<InotifyWatcher>(ifd, efd, std::move(callback));
}

}  // namespace orvane::platform
