// The monitoring commands through the dispatcher, against a real user database in the test's
// sandbox and a scripted DiscoveryActor mailbox in the actor registry.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "actors/registry.hpp"
#include "database/connection.hpp"
#include "database/schema.hpp"
#include "interface/dispatcher.hpp"
#include "shared/async/runtime.hpp"
#include "support/db_rows.hpp"
#include "support/ipc_call.hpp"
#include "support/test_env.hpp"
#include "support/eventually.hpp"

namespace orvane::monitoring_cmd_test {

// What the scripted DiscoveryActor saw and answers.
struct DiscoveryScript {
    // Guards both fields below, since the actor uses them on a runtime thread while the test reads
    // or sets them on its own.
    std::mutex mutex;
    std::vector<std::string> stopped;  // target ids of StopWatching, in arrival order
    actors::MonitoredRoots watched;    // the answer to GetActiveMonitors

    // Returns a copy made under the lock, so the caller can look through it while more stops
    // arrive.
    std::vector<std::string> stops() {
        std::lock_guard lock(mutex);
        return stopped;
    }
};

// Events the back end sent to the page: (name, payload JSON).
class RecordingApp final : public AppHandle {
  public:
    // There is no window in these tests; what the back end reports is seen through the recorded
    // events.
    std::shared_ptr<Window> get_window(std::string_view) const override { return nullptr; }
    // Copies the event name, because a view may not outlive the call. The lock allows events from
    // runtime threads.
    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), std::move(payload_json));
    }
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

// Base of the command tests: one runtime for each suite, and a newly opened pool and an empty
// actor registry for each test. The helpers send a command by name with a JSON body and hand back
// the answer as text or parsed JSON.
class CommandTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The executor is handed over before the commands are installed. Each derived suite runs
        // this again, and they all use the same static pointer, one suite after another.
        runtime_ = new rt::Runtime(2, 2);
        ipc::set_command_executor(runtime_->executor());
        ipc::install_commands();
    }
    static void TearDownTestSuite() {
        // The registry lets go of its actors while the runtime still exists. The runtime is
        // stopped before it is deleted.
        actors::testing::replace_registry(std::nullopt);
        runtime_->stop();
        delete runtime_;
        runtime_ = nullptr;
    }

    void SetUp() override {
        // Drops what an earlier test may have left behind. The pool options must be set before
        // open_database, which opens the pool without options of its own.
        actors::testing::replace_registry(std::nullopt);
        db::clear_db_pool();
        db::PoolOptions o;
        o.connection_timeout = std::chrono::milliseconds(3000);
        o.probe_timeout = std::chrono::milliseconds(1000);
        db::set_default_pool_options(o);
        open_database();
    }
    void TearDown() override {
        actors::testing::replace_registry(std::nullopt);
        db::clear_db_pool();
        db::set_default_pool_options(db::PoolOptions{});
    }

    static void open_database() {
        auto pool = db::init_db_pool(orvane::testing::sandbox() / "orvane.db");
        // A failed ASSERT leaves only this function. SetUp calls it last, so nothing more runs
        // there, and GoogleTest then skips the test body.
        ASSERT_TRUE(pool.has_value()) << pool.error();
        auto conn = pool->get();
        ASSERT_TRUE(conn.has_value()) << conn.error();
        auto schema = db::create_schema(conn->get());
        ASSERT_TRUE(schema.has_value()) << schema.error();
    }

    // Installs a registry whose DiscoveryActor is the script (other slots empty).
    std::shared_ptr<DiscoveryScript> install_discovery(
        std::optional<std::shared_ptr<actors::MonitoringCoordinator>> coordinator = std::nullopt) {
        auto script = std::make_shared<DiscoveryScript>();
        // The sending end goes into the registry, where the commands find it, and the receiving
        // end moves into the actor.
        auto [tx, rx] = rt::Mailbox<actors::DiscoveryMessage>::make();
        actors::ActorRegistry reg;
        reg.discovery_sender = tx;
        if (coordinator) reg.coordinator = *coordinator;
        actors::testing::replace_registry(std::move(reg));
        rt::spawn(runtime_->executor(), discovery_actor(std::move(rx), script), "fake-discovery");
        return script;
    }

    static rt::Task<void> discovery_actor(rt::Mailbox<actors::DiscoveryMessage>::Receiver rx,
                                          std::shared_ptr<DiscoveryScript> script) {
        // Both parameters are taken by value, so they live in the coroutine as long as it runs.
        // The loop ends when receive yields nothing; other kinds of message are dropped without an
        // answer.
        while (auto m = co_await rx.receive()) {
            if (auto* stop = std::get_if<actors::StopWatching>(&*m)) {
                std::lock_guard lock(script->mutex);
                script->stopped.push_back(stop->target_id);
            } else if (auto* ask = std::get_if<actors::GetActiveMonitors>(&*m)) {
                // The roots are copied under the lock and sent after it is released, so that no
                // reply goes out with the mutex held.
                actors::MonitoredRoots roots;
                {
                    std::lock_guard lock(script->mutex);
                    roots = script->watched;
                }
                ask->reply.send(std::move(roots));
            }
        }
    }

    // Waits until `n` stops arrived.
    static std::vector<std::string> wait_for_stops(DiscoveryScript& s, std::size_t n) {
        // The result of the wait is not checked: after a timeout the caller gets the stops so far,
        // and its own comparison fails. More than n may come back.
        orvane::testing::eventually([&] { return s.stops().size() >= n; });
        return s.stops();
    }

  public:
    static ipc::Answer call(const std::string& name, const std::string& body = "{}") {
        auto a = orvane::testing::invoke(name, body);
        // A missing answer is recorded as a failure, and a failed one takes its place so that the
        // test can go on.
        EXPECT_TRUE(a.has_value()) << name << " gave no answer";
        return a.value_or(ipc::Answer{false, "\"no answer\""});
    }
    // The answer's JSON when it succeeded; a marked failure text otherwise.
    static std::string ok(const std::string& name, const std::string& body = "{}") {
        auto a = call(name, body);
        // The prefix keeps an error from passing for a result: it cannot equal an expected JSON
        // text, and ok_json cannot parse it. The err helper does the same for an unexpected
        // success.
        return a.ok ? a.json : "FAILED: " + a.json;
    }
    static std::string err(const std::string& name, const std::string& body = "{}") {
        auto a = call(name, body);
        return a.ok ? "SUCCEEDED: " + a.json : a.json;
    }
    static nlohmann::json ok_json(const std::string& name, const std::string& body = "{}") {
        auto text = ok(name, body);
        // Parses without exceptions; text that is not JSON fails the test and is shown in the
        // message.
        auto j = nlohmann::json::parse(text, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << text;
        return j;
    }

    // {"<Kind>":"<text>"}
    static std::string app_err(const std::string& kind, const std::string& text) {
        return nlohmann::json{{kind, text}}.dump();
    }
    static void exec(const std::string& sql) { orvane::testing::exec_sql(sql); }
    static std::vector<std::string> rows(const std::string& sql) {
        return orvane::testing::query_rows(sql);
    }
    static std::string one(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() ? std::string("NO ROW") : r.front();
    }
    static void add_target(const std::string& id, const std::string& type = "album",
                           const std::string& name = "Alvo") {
        // The values are pasted into the SQL as they are, so they must not contain a single quote.
        exec("INSERT INTO targets (id, type, name) VALUES ('" + id + "', '" + type + "', '" + name +
             "')");
    }

    static rt::Runtime* runtime_;
};

// Inline, so that several test files can include this header without defining the variable twice.
inline rt::Runtime* CommandTest::runtime_ = nullptr;

}  // namespace orvane::monitoring_cmd_test
