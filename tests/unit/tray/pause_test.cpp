/*
 * Follows the pause switch from the IPC commands and direct toggles to its three effects: the
 * process-wide flag, the stored preference and the tray's menu and tooltip. The flag changes at
 * once, while the save finishes later, so a test has to wait for pending saves before it reads the
 * preference. Without an open database the flag still changes and only the save fails.
 */
#include "modules/tray/pause.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "database/preferences.hpp"
#include "modules/tray/polling.hpp"
#include "shared/app_flags.hpp"
#include "support/fake_app.hpp"
#include "support/ipc_call.hpp"
#include "support/log_capture.hpp"
#include "support/user_db.hpp"
#include "support/eventually.hpp"

namespace orvane::tray {
namespace {

using namespace std::chrono_literals;

class PauseTest : public ::testing::Test {
  protected:
    void SetUp() override { uploads_paused_flag().store(false); }
    // Saves are waited for first, since one still pending would otherwise meet a cleared pool or
    // the next test's database.
    void TearDown() override {
        wait_for_pause_saves();
        set_tray_app_handle(nullptr);
        set_tray_icon(nullptr);
        uploads_paused_flag().store(false);
        db::clear_db_pool();
    }
    // Folds the outcome into one string: the JSON answer, the same with "ERR " in front when the
    // command failed, or a marker when nothing answered.
    static std::string call(const std::string& name) {
        auto a = testing::invoke(name);
        if (!a) return "<no answer>";
        return (a->ok ? "" : "ERR ") + a->json;
    }
    static std::string stored() {
        wait_for_pause_saves();
        auto v = db::get_preference_value(db::kPrefUploadsPaused);
        if (!v) return "ERR " + v.error();
        return v->value_or("<none>");
    }
};

TEST_F(PauseTest, CommandsAnswerAndStoreTheSwitch) {
    testing::open_user_database();
    EXPECT_EQ(call("is_paused_command"), "false");
    EXPECT_EQ(call("pause_uploads_command"), "true");
    EXPECT_EQ(stored(), "true");
    EXPECT_EQ(call("is_paused_command"), "true");
    EXPECT_EQ(call("pause_uploads_command"), "true");  // again: still paused, stored again
    EXPECT_EQ(stored(), "true");
    EXPECT_EQ(call("resume_uploads_command"), "true");
    EXPECT_EQ(call("resume_uploads_command"), "true");  // not paused: the answer is true, not the flag
    EXPECT_FALSE(uploads_paused_flag().load());
    EXPECT_EQ(stored(), "false");
    // Unlike pause and resume, toggle answers with the new state of the flag, so two calls give
    // true and then false.
    EXPECT_EQ(call("toggle_pause_command"), "true");
    EXPECT_EQ(call("toggle_pause_command"), "false");
    EXPECT_EQ(stored(), "false");
}

TEST_F(PauseTest, RapidTogglesLeaveTheStoredValueEqualToTheFlag) {
    testing::open_user_database();
    // The extra toggle after the join flips the flag, so rounds start from false, true and false,
    // and both values are checked as the last one stored. Saves finishing out of order would leave
    // the preference unlike the flag.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([] {
                for (int i = 0; i < 101; ++i) toggle_uploads_paused();
            });
        for (auto& t : threads) t.join();
        // 202 toggles cancel out: the flag is where it started, and so is the preference.
        EXPECT_EQ(stored(), uploads_paused_flag().load() ? "true" : "false") << round;
        toggle_uploads_paused();
        EXPECT_EQ(stored(), uploads_paused_flag().load() ? "true" : "false") << round;
    }
}

TEST_F(PauseTest, PausingBeforeSignInKeepsTheFlagAndLogsTheFailedSave) {
    // No database is opened in this test, so the command answers true although its save fails, and
    // the failure is logged once.
    testing::LogCapture logs;
    EXPECT_EQ(call("pause_uploads_command"), "true");
    wait_for_pause_saves();
    EXPECT_TRUE(uploads_paused_flag().load());
    EXPECT_EQ(logs.with_message("[Tray] - erro ao salvar estado de pause: Database não inicializado. Faça login primeiro.")
                  .size(),
              1u);
    EXPECT_EQ(logs.with_message("[Tray] - ⏸️ uploads pausados").size(), 1u);
}

TEST_F(PauseTest, TrayShowsTheNewStateRightAfterAChange) {
    rt::Runtime runtime(2, 2);
    auto app = std::make_shared<testing::FakeApp>();
    set_tray_app_handle(app);
    // The later checks compare against this idle menu of 7 entries; the paused one has 13 even
    // with an empty queue.
    rt::block_on(runtime.executor(), refresh_tray());  // a known start: not paused, idle
    ASSERT_EQ(current_menu().size(), 7u);
    EXPECT_EQ(call("pause_uploads_command"), "true");
    auto pause_entry = [] {
        for (const auto& e : current_menu())
            if (e.id == "pause") return e.text;
        return std::string();
    };
    // The command answers before the tray is necessarily redrawn, so the menu is polled. The
    // EXPECT after it reports the text actually found if the wait runs out.
    orvane::testing::eventually([&] { return pause_entry() == "▶️ Continuar Uploads"; });
    EXPECT_EQ(pause_entry(), "▶️ Continuar Uploads");
    EXPECT_EQ(current_tooltip(), "Orvane Uploader - ⏸️ PAUSADO\n0 na fila");
    EXPECT_EQ(current_menu().size(), 13u);
    EXPECT_EQ(call("resume_uploads_command"), "true");
    orvane::testing::eventually([&] { return pause_entry() == "⏸️ Pausar Uploads"; });
    EXPECT_EQ(pause_entry(), "⏸️ Pausar Uploads");
    EXPECT_EQ(current_menu().size(), 7u);
    set_tray_app_handle(nullptr);
    runtime.stop();
}

}  // namespace
}  // namespace orvane::tray
