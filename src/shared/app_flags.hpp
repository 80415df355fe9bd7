// Program-wide switches read by the upload engine: uploads paused, disk full. Changed by atomic
// swap so that the front end is told only when the state really changes.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <string>

namespace orvane {

std::atomic<bool>& uploads_paused_flag();
std::atomic<bool>& disk_full_flag();

// Tells the front end ("system:disk_full"); installed by the setup step. Without it nothing is
// sent. The failure is the shell's text.
using DiskFullNotifier = std::function<std::expected<void, std::string>(bool active)>;
void set_disk_full_notifier(DiskFullNotifier notifier);
void set_disk_full_state(bool active);

// Raise/lower the flag; the notifier runs only when this call changed it.
void mark_disk_full();
void clear_disk_full();

// Set while the database holds its writes for a full disk (database/full_disk.hpp): a write that
// succeeds meanwhile began before the hold and says nothing of the disk, so `clear_disk_full`
// leaves the flag as it is; the hold's end lowers it, once.
std::atomic<bool>& disk_full_held();

}  // namespace orvane
