// The sync actor: refreshes one target's remote folders and media names per request, one
// request after another, and answers each with its counts or failure.
#pragma once

#include <memory>

#include "actors/monitoring/sync/sync_messages.hpp"
#include "shared/async/mailbox.hpp"
#include "shared/async/runtime.hpp"
#include "shared/window.hpp"

namespace orvane::actors {

class SyncActor {
  public:
    SyncActor(std::shared_ptr<AppHandle> app, rt::Mailbox<SyncMessage>::Receiver receiver)
        : app_(std::move(app)), receiver_(std::move(receiver)) {}

    // Returns when the mailbox is closed and empty.
    rt::Task<void> run();

  private:
    rt::Task<void> handle(StartSync request);

    std::shared_ptr<AppHandle> app_;
    rt::Mailbox<SyncMessage>::Receiver receiver_;
};

}  // namespace orvane::actors
