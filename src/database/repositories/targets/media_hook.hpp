// What the media writers tell the in-memory remote-name cache: a target's media rows changed
// and its cached names must be read again. The owner of the cache installs the hook.
#pragma once

#include <functional>
#include <string>

namespace orvane::store {

using TargetMediaChangedHook = std::function<void(const std::string& target_id)>;

// Replaces the hook (an empty function removes it). Safe from any thread.
void set_on_target_media_changed(TargetMediaChangedHook hook);

// Calls the hook, when one is installed, after a committed change of `target_id`'s media.
void notify_target_media_changed(const std::string& target_id);

}  // namespace orvane::store
