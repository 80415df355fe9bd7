// The `get_tray_stats` command.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "actors/registry.hpp"
#include "shared/app_flags.hpp"
#include "support/ipc_call.hpp"
#include "support/log_capture.hpp"

namespace orvane::tray {
namespace {

// With the registry set to nullopt the command has no actor to ask, yet it must still give a full
// answer. Both flag values are tried so that is_paused is shown to follow the flag and not a fixed
// default.
TEST(TrayStatsCommand, AnswersBeforeSignInAndBeforeTheActorSystem) {
    rt::Runtime runtime(2, 2);
    actors::testing::replace_registry(std::nullopt);
    for (bool paused : {false, true}) {
        uploads_paused_flag().store(paused);
        testing::LogCapture logs;
        auto answer = testing::invoke("get_tray_stats");
        ASSERT_TRUE(answer && answer->ok) << (answer ? answer->json : "no answer");
        auto j = nlohmann::json::parse(answer->json);
        std::vector<std::string> keys;
        for (auto& [k, v] : j.items()) keys.push_back(k);
        // nlohmann::json keeps object keys sorted, so this compares only the set of names. The
        // order in the raw text needs its own check: position 1 is right behind the opening brace.
        EXPECT_EQ(keys, (std::vector<std::string>{"active_now", "cpu_usage", "files_per_min", "is_paused",
                                                  "max_workers_by_throughput", "pending_count", "ram_usage",
                                                  "throttle_factor", "throughput_mbps", "total_bytes", "total_in_queue",
                                                  "total_sent", "workers"}));
        // The members in this order in the answer's own text too.
        EXPECT_EQ(answer->json.find("\"active_now\""), 1u);
        EXPECT_EQ(j["total_in_queue"], 0);
        EXPECT_EQ(j["pending_count"], 0);
        EXPECT_EQ(j["workers"], 2);
        EXPECT_EQ(j["max_workers_by_throughput"], 100);
        EXPECT_EQ(j["throttle_factor"], 1.0);
        EXPECT_EQ(j["is_paused"], paused);
        EXPECT_TRUE(logs.events().empty());
    }
    // The loop leaves the flag at true, so it is put back before other tests in the process read
    // it.
    uploads_paused_flag().store(false);
    runtime.stop();
}

}  // namespace
}  // namespace orvane::tray
