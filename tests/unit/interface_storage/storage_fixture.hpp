// Storage commands through the dispatcher: a run time, a clean pool slot, and helpers that sign a
// user in and read the answers.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "database/bootstrap.hpp"
#include "database/connection.hpp"
#include "interface/dispatcher.hpp"
#include "shared/async/runtime.hpp"
#include "support/db_rows.hpp"
#include "support/ipc_call.hpp"

namespace orvane::storage_test {

class StorageCommands : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        runtime_ = new rt::Runtime(2, 3);
        ipc::set_command_executor(runtime_->executor());
    }
    static void TearDownTestSuite() {
        ipc::set_command_executor({});
        delete runtime_;
        runtime_ = nullptr;
    }
    void SetUp() override {
        db::clear_db_pool();
        db::set_db_ready(false);
        db::PoolOptions o;
        o.connection_timeout = std::chrono::milliseconds(3000);
        o.probe_timeout = std::chrono::milliseconds(1000);
        db::set_default_pool_options(o);
    }
    void TearDown() override {
        db::set_bootstrap_hooks({});
        db::clear_db_pool();
        db::set_db_ready(false);
        db::set_default_pool_options(db::PoolOptions{});
    }

    // The answer as "ok <json>" or "err <json>", so one comparison shows both.
    static std::string call(const std::string& name, const std::string& body = "{}") {
        auto a = testing::invoke(name, body);
        if (!a) return "no answer";
        return (a->ok ? "ok " : "err ") + a->json;
    }

    static void sign_in(const std::string& user = "42") {
        auto a = testing::invoke("init_user_database", R"({"userId":")" + user + R"("})");
        ASSERT_TRUE(a.has_value());
        ASSERT_TRUE(a->ok) << a->json;
    }

    static inline rt::Runtime* runtime_ = nullptr;
};

}  // namespace orvane::storage_test
