/*
 * Checks that reports of database write results become alerts only when the disk-full state
 * changes. An error raises a process-wide flag and a success clears it; each change is logged and
 * published through the application handle, or only logged as lost while no handle is set. The
 * handle stays set once given, so the test without it has to run before the one that sets it. The
 * last test covers two monitoring events that take their application as an argument.
 */
#include "modules/system/disk_alert.hpp"

#include <gtest/gtest.h>

#include "shared/app_flags.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"

namespace orvane::system {
namespace {

// The alert's handle is set once per process, so the tests share one application stand-in.
std::shared_ptr<testing::FakeApp> shared_app() {
    static auto app = std::make_shared<testing::FakeApp>();
    return app;
}

class DiskAlertTest : public ::testing::Test {
  protected:
    void SetUp() override { disk_full_flag().store(false); }
    void TearDown() override { disk_full_flag().store(false); }
};

TEST_F(DiskAlertTest, BeforeSetupTheChangeIsOnlyLogged) {
    testing::LogCapture logs;
    report_disk_write_error("disk full");
    EXPECT_TRUE(disk_full_flag().load());
    EXPECT_EQ(logs.with_message("[DiskAlert] app handle não inicializado, evento system:disk_full perdido").size(), 1u);
}

TEST_F(DiskAlertTest, EachChangeIsPublishedOnce) {
    auto app = shared_app();
    set_disk_alert_app_handle(app);
    // The shared application keeps payloads from earlier tests, so only those after this mark are
    // compared.
    const auto before = app->payloads("system:disk_full").size();
    testing::LogCapture logs;
    report_disk_write_success();  // clear already: nothing
    report_disk_write_error("database is locked");
    report_disk_write_error("disk full");
    report_disk_write_error("database or disk is full");
    report_disk_write_success();
    report_disk_write_success();
    auto payloads = app->payloads("system:disk_full");
    // Six reports but two changes: the first error raises the flag, the next two find it raised,
    // and of the last two successes only the first clears it.
    EXPECT_EQ(std::vector<std::string>(payloads.begin() + before, payloads.end()),
              (std::vector<std::string>{R"({"active":true})", R"({"active":false})"}));
    EXPECT_EQ(logs.with_message("[DiskAlert] estado atualizado: active=true").size(), 1u);
    EXPECT_EQ(logs.with_message("[DiskAlert] estado atualizado: active=false").size(), 1u);
}

TEST_F(DiskAlertTest, MonitoringEventPayloads) {
    auto app = std::make_shared<testing::FakeApp>();
    emit_sync_progress(app, "Iniciando monitoramento...");
    emit_sync_error(app, "t1", "Erro: falhou");
    EXPECT_EQ(app->events(), (std::vector<testing::FakeApp::Event>{
                                 {"sync-progress", R"("Iniciando monitoramento...")"},
                                 {"sync-error", R"({"target_id":"t1","message":"Erro: falhou"})"}}));
}

}  // namespace
}  // namespace orvane::system
