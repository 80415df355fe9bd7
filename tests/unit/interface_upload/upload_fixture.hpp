// The queue database of the store tests plus a run time for the dispatcher, so each command is
// called as the page calls it and its answer compared as JSON text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shared/async/runtime.hpp"
#include "support/ipc_call.hpp"
#include "unit/uploads/queue_fixture.hpp"

namespace orvane::testing {

class UploadCommands : public QueueDb {
  protected:
    static void SetUpTestSuite() {
        runtime_ = new rt::Runtime(2, 4);
        ipc::set_command_executor(runtime_->executor());
    }
    static void TearDownTestSuite() {
        ipc::set_command_executor({});
        runtime_->stop();
        delete runtime_;
        runtime_ = nullptr;
    }

    // "ok <json>" or "err <json>", so one comparison checks both the side and the value.
    static std::string call(const std::string& name, const std::string& body = "{}") {
        auto a = invoke(name, body);
        if (!a) return "<no answer>";
        return (a->ok ? "ok " : "err ") + a->json;
    }

    // Closes the program's pool, as before sign-in.
    void sign_out() {
        pool_.reset();
        db::clear_db_pool();
    }

    inline static rt::Runtime* runtime_ = nullptr;
};

}  // namespace orvane::testing
