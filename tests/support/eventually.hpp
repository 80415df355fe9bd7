// Waiting in a test for a state that other threads reach.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace orvane::testing {

// How long a test waits for a state before it calls the wait a hang. A slower or busier machine
// only makes the state come later, so this is many times what 2 busy cores need, never a measure
// of speed (benchmarks under bench/ measure that). CTest's TIMEOUT for these tests stays above it.
inline constexpr std::chrono::minutes kHangLimit{5};

// Looks at `reached` every `step` until it holds or `limit` has passed; says whether it held.
inline bool eventually(const std::function<bool()>& reached, std::chrono::milliseconds limit = kHangLimit,
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!reached()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace orvane::testing
