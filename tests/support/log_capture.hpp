// Captures every log event while alive (all levels and targets).
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "shared/log.hpp"

namespace orvane::testing {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<log::Event> events() const;
    // Events whose message is exactly `message`.
    std::vector<log::Event> with_message(std::string_view message) const;
    // Events whose message starts with `prefix` (messages that end in a cause).
    std::vector<log::Event> with_prefix(std::string_view prefix) const;
    void clear();

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<log::Subscriber> previous_;
};

}  // namespace orvane::testing
