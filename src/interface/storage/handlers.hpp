// The storage group's handler files, each registering its own commands.
#pragma once

#include "interface/core/command.hpp"

namespace orvane::ipc::storage {

void register_database_commands(Registry& r);

}  // namespace orvane::ipc::storage
