// The folder actor: once the user's database is open it runs the pass over "preparing" uploads
// every 15 seconds, one pass at a time, for the life of the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "actors/monitoring/folder/folder_message.hpp"
#include "shared/async/mailbox.hpp"
#include "shared/async/runtime.hpp"

namespace orvane::actors {

inline constexpr std::chrono::seconds kFolderPassInterval{15};

class FolderActor {
  public:
    explicit FolderActor(rt::Mailbox<FolderMessage>::Receiver receiver)
        : receiver_(std::move(receiver)) {}

    rt::Task<void> run() { return run_ticks(std::nullopt); }
    // The same loop, ending after `ticks` passes (tests).
    rt::Task<void> run_ticks(std::optional<std::size_t> ticks);

  private:
    rt::Mailbox<FolderMessage>::Receiver receiver_;  // kept open: nothing is ever sent here
};

// One tick: the pass and the logging of its outcome.
rt::Task<void> run_folder_tick();

}  // namespace orvane::actors
