// The upload group's handlers, one file per family of commands; commands.cpp registers them all.
#pragma once

#include <expected>
#include <string>

#include "database/connection.hpp"
#include "interface/core/command.hpp"

namespace orvane::ipc::upload {

void register_queue_entry(Registry& r);
void register_queue_maintenance(Registry& r);
void register_queue_listing(Registry& r);
void register_queue_counters(Registry& r);
void register_queue_clearing(Registry& r);
void register_recovery(Registry& r);
void register_manual_enqueue(Registry& r);
void register_upload_pages(Registry& r);
void register_bulk_operations(Registry& r);
void register_upload_sessions(Registry& r);
void register_activity_sessions(Registry& r);

}  // namespace orvane::ipc::upload
