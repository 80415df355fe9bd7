// Waiting in a test for a state that other threads reach.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace orvane::testing {

// Looks at `reached` every `step` until it holds or `limit` has passed; says whether it held.
inline bool eventually(const std::function<bool()>& reached,
                       std::chrono::milliseconds limit = std::chrono::seconds(20),
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!reached()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace orvane::testing
