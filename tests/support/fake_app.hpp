// A stand-in for the shell's application handle: records every event sent to the page and
// offers one "main" window whose focus and visibility tests set. For tests that run no shell.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/window.hpp"
#include "support/eventually.hpp"

namespace orvane::testing {

class FakeWindow final : public Window {
  public:
    std::string label() const override { return "main"; }
    void show() override { record("show"), visible_ = true; }
    void hide() override { record("hide"), visible_ = false; }
    void unminimize() override { record("unminimize"); }
    void set_focus() override { record("set_focus"); }
    bool is_visible() const override { return visible_; }
    bool is_focused() const override { return focused_; }

    void set_focused(bool f) { focused_ = f; }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    void record(const char* call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::atomic<bool> visible_{true};
    std::atomic<bool> focused_{false};
};

class FakeApp final : public AppHandle {
  public:
    using Event = std::pair<std::string, std::string>;

    std::shared_ptr<Window> get_window(std::string_view label) const override {
        return label == "main" ? window : nullptr;
    }
    void emit(std::string_view event, std::string payload_json) override {
        {
            std::lock_guard lock(mutex_);
            events_.emplace_back(std::string(event), std::move(payload_json));
        }
        changed_.notify_all();
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> payloads(std::string_view event) const {
        std::vector<std::string> out;
        for (auto& [name, payload] : events())
            if (name == event) out.push_back(payload);
        return out;
    }
    // Waits until `count` events of that name have come (or the limit that stops a hang passed).
    bool wait_for(std::string_view event, std::size_t count, std::chrono::milliseconds limit = kHangLimit) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            std::size_t n = 0;
            for (auto& e : events_) n += e.first == event;
            return n >= count;
        });
    }

    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();  // null: no main window

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
};

}  // namespace orvane::testing
