#include "actors/monitoring/checksum_store.hpp"

#include "database/connection.hpp"
#include "database/repositories/uploads/checksums.hpp"
#include "shared/log.hpp"

namespace orvane::monitoring {

ChecksumStore database_checksum_store() {
    ChecksumStore store;
    store.save_dedupe = &db::save_checksum_dedupe;
    store.save_checksum = &db::save_file_checksum;
    return store;
}

rt::Task<void> run_checksum_actor(rt::Mailbox<ChecksumMessage>::Receiver receiver, ChecksumStore store) {
    log::debug("app::actors::monitoring::checksum_actor", "[Checksum] Aguardando banco de dados ser inicializado...",
               {{"target", "monitoring.checksum"}});
    co_await db::wait_for_db_pool();
    // Each checksum in the database of the user's work that asked for it; an ended user's
    // requests are dropped (the file is found again at that user's next scan).
    auto serving = rt::serve_for_senders<ChecksumMessage>(
        receiver, [&store](ChecksumMessage m) { return handle_checksum_request(std::move(m), store); });
    co_await std::move(serving);
}

}  // namespace orvane::monitoring
