// Calls one command through the dispatcher, as the shell does, and waits for its answer.
// Tests that include this link orvane_interface.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "interface/dispatcher.hpp"
#include "support/eventually.hpp"

namespace orvane::testing {

// The answer, or nullopt when the name is no command (the dispatcher released it) or no answer
// came within the wait.
inline std::optional<ipc::Answer> invoke(std::string name, std::string body = "{}",
                                         std::chrono::milliseconds wait = kHangLimit) {
    ipc::install_commands();
    auto promise = std::make_shared<std::promise<ipc::Answer>>();
    auto future = promise->get_future();
    if (!ipc::dispatch_command(ipc::Request(std::move(name), std::move(body),
                                            [promise](ipc::Answer a) { promise->set_value(std::move(a)); })))
        return std::nullopt;
    if (future.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return future.get();
}

}  // namespace orvane::testing
