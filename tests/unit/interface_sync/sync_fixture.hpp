// Commands of the sync group called through the dispatcher against a real user database (and,
// for the live tests, the reference service).
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "database/connection.hpp"
#include "interface/dispatcher.hpp"
#include "live_service.hpp"
#include "shared/async/runtime.hpp"
#include "support/db_rows.hpp"
#include "support/ipc_call.hpp"

namespace orvane::sync_test {

using nlohmann::json;
using folders_sync_test::exec_sql;
using folders_sync_test::insert_target;
using folders_sync_test::query_text;
using orvane::testing::query_rows;

struct Result {
    bool ok = false;
    std::string json;
};

inline Result call(const std::string& name, const json& body) {
    auto a = orvane::testing::invoke(name, body.dump());
    if (!a) return {false, "NO ANSWER"};
    return {a->ok, a->json};
}

inline std::string db_error(const std::string& text) { return json{{"Database", text}}.dump(); }

class CommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ipc::set_command_executor(runtime_.executor());
        folders_sync_test::open_test_database();
    }
    void TearDown() override {
        db::clear_db_pool();
        db::set_db_ready(false);
    }
    rt::Runtime runtime_{2, 4};
};

// The same with the reference service started and the program signed in to it.
class LiveCommandTest : public folders_sync_test::LiveTest {
  protected:
    void SetUp() override {
        folders_sync_test::LiveTest::SetUp();
        ipc::set_command_executor(runtime_.executor());
    }
    json api_requests(const std::string& prefix) const {
        json out = json::array();
        auto all = service_->requests();
        const json& list = all.is_array() ? all : all.value("requests", json::array());
        for (const auto& r : list)
            if (r.value("server", "api") == "api" && r.value("path", "").rfind(prefix, 0) == 0)
                out.push_back(r);
        return out;
    }
};

}  // namespace orvane::sync_test
