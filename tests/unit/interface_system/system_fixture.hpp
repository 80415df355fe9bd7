// System commands called through the dispatcher, with the opener and the tray language behind
// recording hooks.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "interface/dispatcher.hpp"
#include "interface/system/hooks.hpp"
#include "shared/async/runtime.hpp"
#include "support/ipc_call.hpp"
#include "support/test_env.hpp"

namespace orvane::system_test {

using json = nlohmann::ordered_json;

// A command's outcome with its payload as raw JSON text. Equality compares both members, so key
// order and spacing in the text count.
struct Result {
    bool ok = false;
    std::string json;
    bool operator==(const Result&) const = default;
};

// Lets GoogleTest print a Result in failed expectations; it must stay in the namespace of Result
// to be found.
inline std::ostream& operator<<(std::ostream& os, const Result& r) {
    return os << (r.ok ? "ok " : "failed ") << r.json;
}

// A missing answer becomes the bare text NO ANSWER. It has no JSON quotes, so it cannot equal
// anything that failure() builds.
inline Result call(const std::string& name, const json& body) {
    auto a = orvane::testing::invoke(name, body.dump());
    if (!a) return {false, "NO ANSWER"};
    return {a->ok, a->json};
}

// Errors arrive as a JSON string, so the text is quoted and escaped: x becomes "x" with its
// quotes.
inline Result failure(const std::string& text) { return {false, json(text).dump()}; }

class SystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ipc::set_command_executor(runtime_.executor());
        ipc::system::OpenerHooks hooks;
        // The hooks capture `this`, which is why TearDown replaces them before the fixture is
        // destroyed.
        hooks.open = [this](const std::string& target) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex_);
            // Recorded before the failure check, so a target whose opening is refused is still
            // listed.
            opened_.push_back(target);
            if (!open_failure_.empty()) return std::unexpected(open_failure_);
            return {};
        };
        hooks.reveal = [this](const std::string& path) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex_);
            revealed_.push_back(path);
            return {};
        };
        ipc::system::set_opener_hooks(std::move(hooks));
    }
    void TearDown() override {
        ipc::system::set_opener_hooks({});
        ipc::system::set_desktop_opener(true);
        ipc::system::set_tray_language_hook(nullptr);
    }
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    std::vector<std::string> revealed() {
        std::lock_guard lock(mutex_);
        return revealed_;
    }

    rt::Runtime runtime_{2, 2};
    std::mutex mutex_;
    std::vector<std::string> opened_, revealed_;
    // Empty means that opening succeeds; other text is returned as the opener's error.
    std::string open_failure_;
};

// Sets or clears environment variables for one scope.
class ScopedEnv {
  public:
    // A null value unsets the variable. List each name once, because the old values are put back
    // in the same order as they were saved.
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (auto [name, value] : vars) {
            const char* old = std::getenv(name);
            // The old value is copied before the change, since setenv may invalidate the pointer
            // from getenv. An empty optional marks a variable that was unset, as opposed to one
            // set to "".
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            if (value) ::setenv(name, value, 1);
            else ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace orvane::system_test
