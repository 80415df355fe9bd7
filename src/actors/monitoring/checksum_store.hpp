// The checksum actor on the registry's mailbox, recording into the user's database.
#pragma once

#include "actors/messages.hpp"
#include "actors/monitoring/checksum.hpp"

namespace orvane::monitoring {

// files_dedupe, files.checksum and the matching uploads rows in the open user database.
ChecksumStore database_checksum_store();

// The actor's task: waits for the database, then handles one request at a time until the
// mailbox closes.
rt::Task<void> run_checksum_actor(rt::Mailbox<ChecksumMessage>::Receiver receiver, ChecksumStore store);

}  // namespace orvane::monitoring
