// Registers the handlers of this group in the command table.
#include "interface/core/groups.hpp"
#include "interface/upload/handlers.hpp"

namespace orvane::ipc {

void register_upload_commands(Registry& r) {
    upload::register_queue_entry(r);
    upload::register_queue_maintenance(r);
    upload::register_queue_listing(r);
    upload::register_queue_counters(r);
    upload::register_queue_clearing(r);
    upload::register_recovery(r);
    upload::register_manual_enqueue(r);
    upload::register_upload_pages(r);
    upload::register_bulk_operations(r);
    upload::register_upload_sessions(r);
    upload::register_activity_sessions(r);
}

}  // namespace orvane::ipc
