// Refused files in a watched folder, from the file system to the user's notification: the real
// watcher, discovery actor and notification manager, the batch window held by the test.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <mutex>

#include "actor_harness.hpp"
#include "discovery_fixture.hpp"
#include "modules/notifications/notification_manager.hpp"
#include "shared/async/clock.hpp"
#include "shared/async/oneshot.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"

namespace orvane::monitoring::test {
namespace {

// The watcher's short waits (readiness checks, the folder's re-listing) run twenty times faster;
// a long one (the notification batch's 30 s window) lasts until the test opens the gate.
class WindowGateClock final : public rt::Clock {
  public:
    std::chrono::steady_clock::time_point now() override { return rt::real_clock().now(); }
    std::chrono::system_clock::time_point system_now() override {
        return rt::real_clock().system_now();
    }
    boost::asio::awaitable<void> sleep_for(Duration d) override {
        if (d < std::chrono::seconds(10)) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d / 20);
            co_await timer.async_wait(boost::asio::use_awaitable);
            co_return;
        }
        auto [tx, rx] = rt::OneShot<bool>::make();
        {
            std::lock_guard lock(mutex_);
            ++windows_;
            gates_.push_back(std::move(tx));
        }
        (void)co_await rx.wait();
    }
    void sleep_blocking(Duration d) override { std::this_thread::sleep_for(d / 20); }

    std::size_t windows() {
        std::lock_guard lock(mutex_);
        return windows_;
    }
    // Ends every window now open.
    void open() {
        std::lock_guard lock(mutex_);
        for (auto& g : gates_) g.send(true);
        gates_.clear();
    }

  private:
    std::mutex mutex_;
    std::size_t windows_ = 0;
    std::vector<rt::OneShot<bool>::Sender> gates_;
};

class RefusedNoticeTest : public DiscoveryDbTest {
  protected:
    void SetUp() override {
        DiscoveryDbTest::SetUp();
        // As the program wires it.
        DiscoveryServices services;
        services.report_invalid_file = [](const InvalidFileReport& r) {
            notifications::notify_invalid_file(r.file_path, r.file_name, r.file_size, r.target_id,
                                               r.reason);
        };
        set_discovery_services(std::move(services));
        manager = std::make_shared<notifications::NotificationManager>(app, nullptr, false);
        notifications::set_notification_manager(manager);
        source = orvane::testing::sandbox() / "cartao";
        write_file(source / "notas.txt", 120);
        write_file(source / "logo.png", 340);
        write_file(source / "foto.jpg", 560);
    }
    void TearDown() override {
        notifications::set_notification_manager(nullptr);
        set_discovery_services({});
        DiscoveryDbTest::TearDown();
    }

    // Copied in, as `cp` does: created, then written.
    void copy_in(const std::string& name) { fs::copy_file(source / name, root / name); }

    std::size_t reconciled(const orvane::testing::LogCapture& logs) {
        std::size_t n = 0;
        for (const auto& e : logs.events())
            n += e.message == "[Discovery] Reconciliação recuperou arquivos do diretório" ||
                 e.message == "[Discovery] Diretório reconciliado";
        return n;
    }
    static std::string status_of(const std::string& name) {
        auto r = rows(
            "SELECT group_concat(m.status) FROM monitoring_files m JOIN files f "
            "ON f.id = m.file_id WHERE f.file_name = '" +
            name + "'");
        return r.empty() ? "" : r[0];
    }
    std::vector<nlohmann::json> batches_of(const std::string& kind) {
        std::vector<nlohmann::json> out;
        for (const auto& p : app->payloads("notification:batch")) {
            auto j = nlohmann::json::parse(p);
            if (j["type"] == kind) out.push_back(j["data"]);
        }
        return out;
    }

    WindowGateClock clock;
    rt::ScopedClock scoped{clock};
    std::shared_ptr<orvane::testing::FakeApp> app = std::make_shared<orvane::testing::FakeApp>();
    std::shared_ptr<notifications::NotificationManager> manager;
    fs::path source;
};

TEST_F(RefusedNoticeTest, TwoRefusedFilesAreOneNoticeNamingEachOnceAndNeverAgain) {
    orvane::testing::LogCapture logs;
    ActorHarness h;
    const auto user = std::make_shared<const db::DatabaseOwner>(db::get_db_pool().value());
    {
        const rt::ContextScope as_user(user);
        h.tx.send(actors::StartWatching{"t1", root.string(), true});
    }
    ASSERT_EQ(h.monitors(), (actors::MonitoredRoots{{"t1", root.string()}}));

    // One after the other, each past its own event and its folder's re-listing.
    std::size_t listings = 0;
    for (const char* name : {"notas.txt", "logo.png"}) {
        copy_in(name);
        ASSERT_TRUE(eventually([&] {
            return status_of(name) == "invalid_extension" && reconciled(logs) > listings;
        })) << name;
        listings = reconciled(logs);
    }
    ASSERT_TRUE(eventually([&] { return clock.windows() >= 1; }));
    clock.open();
    ASSERT_TRUE(app->wait_for("notification:batch", 1));
    auto invalid = batches_of("invalid");
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(invalid[0]["count"], 2);
    EXPECT_EQ(invalid[0]["title"], "2 arquivos inválidos para Alvo");
    EXPECT_EQ(invalid[0]["message"], "notas.txt, logo.png");
    EXPECT_EQ(invalid[0]["preview"], nlohmann::json({"notas.txt", "logo.png"}));
    ASSERT_EQ(invalid[0]["files"].size(), 2u);
    EXPECT_EQ(invalid[0]["files"][0]["path"], (root / "notas.txt").string());
    EXPECT_EQ(invalid[0]["files"][1]["size"], 340);

    // A valid photo re-lists the folder; a rescan, as at a restart, goes over it all again.
    copy_in("foto.jpg");
    ASSERT_TRUE(eventually(
        [&] { return status_of("foto.jpg") == "valid" && reconciled(logs) > listings; }));
    {
        const rt::ContextScope as_user(user);
        auto [reply_tx, reply_rx] = rt::OneShot<actors::ScanResult>::make();
        h.tx.send(actors::StartScan{"t1", root.string(), std::move(reply_tx), true});
        auto scanned = rt::block_on(h.runtime.executor(), reply_rx.wait());
        ASSERT_TRUE(scanned && scanned->success);
    }
    // A notice made after all that joins its batch after every report made before it: once it
    // is out, so is any report of the refused files again.
    {
        const rt::ContextScope as_user(user);
        notifications::enqueue_notification("completed", "/x/marca.jpg", "marca.jpg", 1, "t1",
                                            std::nullopt);
    }
    ASSERT_TRUE(eventually([&] {
        clock.open();
        return !batches_of("completed").empty();
    }));
    EXPECT_EQ(batches_of("invalid").size(), 1u);
    EXPECT_EQ(rows("SELECT f.file_name, m.status FROM monitoring_files m JOIN files f "
                   "ON f.id = m.file_id ORDER BY f.file_name"),
              (std::vector<std::string>{"foto.jpg|valid", "logo.png|invalid_extension",
                                        "notas.txt|invalid_extension"}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM notifications WHERE type = 'invalid'"),
              std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace orvane::monitoring::test
