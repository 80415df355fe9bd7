// Directory-change notifications for one watched folder: a thread of its own that calls back
// with every change below the folder (absolute paths) and every failure of the watch itself.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace orvane::platform {

enum class WatchEventKind {
    Created,      // an entry was added
    Modified,     // content written
    Attributes,   // permissions, times or other metadata changed
    CloseWrite,   // a file opened for writing was closed
    RenamedFrom,  // the old name of a rename (or a move out of the tree)
    RenamedTo,    // the new name of a rename (or a move into the tree)
    Removed,      // an entry was deleted
    Overflow,     // events were lost; `path` is the watched root, which must be re-listed
};

std::string_view watch_event_kind_name(WatchEventKind kind);

struct WatchEvent {
    WatchEventKind kind;
    std::filesystem::path path;  // the watched root joined with the entry's relative name
    bool is_dir = false;
};

// "Created(dir) /a/b" - the debug form of an event.
std::string describe(const WatchEvent& event);

// A failure of the watch that does not end it (e.g. the watch limit was hit for a new folder).
struct WatcherError {
    std::string message;
};

using WatchItem = std::variant<WatchEvent, WatcherError>;

// Invoked on the watcher's own thread, one item at a time, in the order the system reported
// them. It must return quickly (hand the item on to a channel).
using WatchCallback = std::function<void(WatchItem)>;

struct WatchOptions {
    bool recursive = true;
    // Folders (by name) not to descend into while watching recursively; their own entry is
    // still reported by their parent's watch.
    std::function<bool(std::string_view name)> skip_dir;
};

class Watcher {
  public:
    virtual ~Watcher() = default;  // stops the watch and joins its thread

    // Starts watching `root` (a directory). Watching the same root again keeps the one watch.
    // Events about `root` itself are never reported as a changed path.
    [[nodiscard]] virtual std::expected<void, std::string> watch(const std::filesystem::path& root,
                                                                 const WatchOptions& options) = 0;

    // Number of folders currently watched.
    virtual std::size_t watched_folders() const = 0;
};

[[nodiscard]] std::expected<std::unique_ptr<Watcher>, std::string> create_watcher(
    WatchCallback callback);

}  // namespace orvane::platform
