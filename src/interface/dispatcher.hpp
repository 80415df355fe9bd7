// The single entry point of every request from the page: matches the name against the command
// table (exact bytes) and runs the handler in its mode. Holds no state of its own but the table.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "interface/core/command.hpp"

namespace orvane::ipc {

struct CommandEntry {
    std::string_view name;
    Mode mode;
};

// The 134 commands of the program, with their modes.
std::span<const CommandEntry> command_table();

// Index of `name` in the table, or -1. Allocates nothing: a length test, then the names of that
// length only.
int find_command(std::string_view name);

// Fills the handlers from every command group (once; later calls do nothing). Names without a
// handler yet answer an Internal "not implemented yet".
void install_commands();

// Where asynchronous commands run; unset: the current run time.
void set_command_executor(boost::asio::any_io_executor ex);

// What `exit_app` does: flush and end the process with status 0. Never returns.
void set_exit_handler(std::function<void()> on_exit);

// True when the name is a command (whatever the handler then does); false after releasing the
// request unanswered: the shell then answers "Command {} not found".
bool dispatch_command(Request req);

// "Command {} not found"
std::string not_found_text(std::string_view name);

// For tests: runs on the dispatching thread once a request has taken its owner and before its
// handler runs (or is spawned), so a test can hold a command there. Set it while no request runs.
void set_dispatch_hook(std::function<void(std::string_view name)> hook);

// For tests: whether the command has a real handler (not the placeholder).
bool has_handler(std::string_view name);

// Registers one handler under a table name; a name outside the table or of another mode is a
// programming error reported on stderr and ignored. Used by install_commands and tests.
Registry& registry();

}  // namespace orvane::ipc
