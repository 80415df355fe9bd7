// The folder actor's mailbox carries nothing: its work is driven by its own timer.
#pragma once

namespace orvane::actors {

struct FolderMessage {};

}  // namespace orvane::actors
