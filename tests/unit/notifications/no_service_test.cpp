// A desktop whose session bus has no notification service: the batches still become rows and
// events, and the missing toasts are said once per run at WARN, never as an ERROR per batch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "database/connection.hpp"
#include "modules/notifications/notification_manager.hpp"
#include "notify_daemon.hpp"
#include "support/db_rows.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/user_db.hpp"
#include "support/eventually.hpp"

namespace orvane::notifications {
namespace {

// A private session bus with nothing on it, for the whole test process (libnotify keeps the
// process's first connection).
class EmptyBus : public ::testing::Environment {
  public:
    void SetUp() override {
        pid_ = testing::start_session_bus();
        ASSERT_GT(pid_, 0) << "dbus-daemon gave no address";
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

  private:
    pid_t pid_ = -1;
};
[[maybe_unused]] auto* g_bus = ::testing::AddGlobalTestEnvironment(new EmptyBus);

TEST(NotificationsWithoutAService, ToastsAreLoggedOnceAtWarn) {
    testing::open_user_database();
    testing::exec_sql("INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Formatura');");
    rt::Runtime runtime{2, 2};
    auto app = std::make_shared<testing::FakeApp>();
    auto manager = std::make_shared<NotificationManager>(
        app, platform::create_libnotify_notifier("orvane-uploader"));
    manager->set_batch_window_secs(0);
    testing::LogCapture logs;
    for (int i = 0; i < 3; ++i) {
        NotificationRequest r{"completed", {}, "t1", "Formatura", std::nullopt, std::nullopt};
        r.files.push_back({fmt::format("{}.jpg", i), fmt::format("/p/{}.jpg", i), 10});
        manager->add_notification(std::move(r));
        ASSERT_TRUE(app->wait_for("notification:batch", static_cast<std::size_t>(i + 1)));
    }
    // The last toast's attempt ends after its event.
    orvane::testing::eventually([&] {
        return !logs.with_message("[Notification] - nenhum serviço de notificações do sistema; avisos só no app")
                    .empty();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto once = logs.with_message(
        "[Notification] - nenhum serviço de notificações do sistema; avisos só no app");
    ASSERT_EQ(once.size(), 1u);
    EXPECT_EQ(once[0].level, log::Level::Warn);
    EXPECT_TRUE(
        logs.with_message("[Notification] - deu erro ao exibir notificação do sistema").empty());
    EXPECT_TRUE(logs.with_message("[Notification] - erro ao enviar notificação nativa").empty());
    EXPECT_EQ(testing::query_rows("SELECT count(*) FROM notifications"),
              std::vector<std::string>{"3"});
    runtime.stop();
    db::clear_db_pool();
}

}  // namespace
}  // namespace orvane::notifications
