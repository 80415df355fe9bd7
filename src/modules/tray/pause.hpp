// The uploads-paused switch: the process-wide flag (upload workers take no new upload while it
// is set), its preference and the tray's quick refresh after each change.
#pragma once

namespace orvane::tray {

// Flips the flag in one atomic step; saves, logs and refreshes the tray.
void toggle_uploads_paused();
// Sets the flag to `paused` whatever it was; saves, logs and refreshes the tray.
void set_uploads_paused(bool paused);

// Writes the preference "uploads_paused". Saves are serialised: one writer at a time, and each
// write stores the flag's value as it is when the write starts, so after a burst of changes the
// stored value ends equal to the flag. Returns at once.
void save_uploads_paused(bool paused);

// Blocks until no save is waiting or running (tests and the orderly exit).
void wait_for_pause_saves();

// Starts a task that waits 10 ms, then refreshes the tray with the basic figures.
void schedule_tray_refresh();

}  // namespace orvane::tray
