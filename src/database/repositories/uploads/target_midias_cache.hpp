// The in-memory sets of remote file names per (target, remote folder), loaded from
// target_midias on first use so that a folder of thousands of files costs one query. Every
// writer of a target's remote media calls invalidate() for that target after its commit.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace orvane::db {

struct RemoteNameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};
// Looked up by string_view without a copy of the name.
using RemoteNameSet = std::unordered_set<std::string, RemoteNameHash, std::equal_to<>>;

// True when `set` holds `file_name`, or (for a name with an extension) the name's last path
// component without its extension. Exact, byte-for-byte comparisons.
bool remote_names_match(const RemoteNameSet& set, std::string_view file_name);

class TargetMidiasCache {
  public:
    // The process-wide cache.
    static TargetMidiasCache& global();

    TargetMidiasCache() = default;
    TargetMidiasCache(const TargetMidiasCache&) = delete;
    TargetMidiasCache& operator=(const TargetMidiasCache&) = delete;

    // Blocks: a folder not yet cached is read from the database (a missing folder id is the
    // root, 0). A failure is an error text, never a false answer.
    [[nodiscard]] std::expected<bool, std::string> contains_file(
        std::string_view target_id, std::optional<std::int64_t> folder_id,
        std::string_view file_name);

    // Drops every folder of the target, the root included.
    void invalidate(std::string_view target_id);

    // Marks the lock broken for good (a holder of the write lock failed while changing the map).
    void mark_broken(std::string reason);

  private:
    struct Key {
        std::string target_id;
        std::int64_t folder_id;
        bool operator==(const Key&) const = default;
    };
    struct KeyView {
        std::string_view target_id;
        std::int64_t folder_id;
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(const KeyView& k) const noexcept;
        std::size_t operator()(const Key& k) const noexcept {
            return (*this)(KeyView{k.target_id, k.folder_id});
        }
    };
    struct KeyEq {
        using is_transparent = void;
        static KeyView view(const Key& k) { return {k.target_id, k.folder_id}; }
        static KeyView view(const KeyView& k) { return k; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept {
            const KeyView x = view(a), y = view(b);
            return x.folder_id == y.folder_id && x.target_id == y.target_id;
        }
    };

    static std::expected<std::shared_ptr<const RemoteNameSet>, std::string> load(
        std::string_view target_id, std::int64_t folder_id);

    mutable std::shared_mutex mutex_;
    std::unordered_map<Key, std::shared_ptr<const RemoteNameSet>, KeyHash, KeyEq> entries_;
    bool broken_ = false;  // guarded by mutex_
    std::string broken_reason_;
};

}  // namespace orvane::db
