/*
 * Checks how tray menu choices and icon clicks turn into window calls, app events, log lines and a
 * new interaction time. The handlers are called directly with a FakeApp, which records what
 * reached its window and its event list. The interaction time and the pause switch are
 * process-wide, so the fixture resets them, and a manual clock makes the expected second exact.
 */
#include "modules/tray/events.hpp"

#include <gtest/gtest.h>

#include "modules/tray/pause.hpp"
#include "modules/tray/polling.hpp"
#include "shared/app_flags.hpp"
#include "shared/async/clock.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"

namespace orvane::tray {
namespace {

using platform::ButtonState;
using platform::IconEvent;
using platform::IconEventKind;
using platform::MouseButton;

class TrayEventsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        last_tray_interaction_secs().store(0);
        uploads_paused_flag().store(false);
    }
    // The pause entry leaves a save running behind it; waiting here keeps that save from reaching
    // into the next test.
    void TearDown() override {
        wait_for_pause_saves();
        uploads_paused_flag().store(false);
    }
    // Must stay above `scoped`, which refers to it and has to be destroyed first.
    rt::ManualClock clock;
    rt::ScopedClock scoped{clock};
    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
};

TEST_F(TrayEventsTest, MenuEntriesActOnTheMainWindow) {
    struct Case {
        std::string id;
        std::vector<std::string> calls;
        std::vector<std::string> events;
        std::string logged;
    };
    const Case cases[] = {
        {"show", {"show", "set_focus"}, {}, "[Tray] - mostrando janela..."},
        {"hide", {"hide"}, {}, "[Tray] - escondendo janela..."},
        {"queue", {"show", "set_focus"}, {"navigate-to-queue:null"}, "[Tray] - navegando para fila..."},
        {"info_workers", {}, {}, "[Tray] - menu item desconhecido: info_workers"},
    };
    for (const auto& c : cases) {
        // A new app per row, so calls and events of earlier rows are not counted again.
        auto a = std::make_shared<testing::FakeApp>();
        testing::LogCapture logs;
        // Moves time on, so the stamp left by the previous row can't pass for this row's. The
        // unknown id has to stamp too.
        clock.advance(std::chrono::seconds(3));
        handle_tray_menu_event(a, c.id);
        EXPECT_EQ(a->window->calls(), c.calls) << c.id;
        std::vector<std::string> events;
        for (auto& [name, payload] : a->events()) events.push_back(name + ":" + payload);
        EXPECT_EQ(events, c.events) << c.id;
        EXPECT_EQ(logs.with_message(c.logged).size(), 1u) << c.id;
        EXPECT_EQ(last_tray_interaction_secs().load(), now_unix_secs()) << c.id;
    }
}

TEST_F(TrayEventsTest, WithoutAMainWindowOnlyQueueLogs) {
    // Show and hide do nothing without a window, not even log, while queue still logs but sends no
    // navigation event.
    app->window = nullptr;
    testing::LogCapture logs;
    handle_tray_menu_event(app, "show");
    handle_tray_menu_event(app, "hide");
    handle_tray_menu_event(app, "queue");
    EXPECT_TRUE(app->events().empty());
    EXPECT_TRUE(logs.with_message("[Tray] - mostrando janela...").empty());
    EXPECT_EQ(logs.with_message("[Tray] - navegando para fila...").size(), 1u);
}

TEST_F(TrayEventsTest, PauseEntryTogglesTheSwitch) {
    handle_tray_menu_event(app, "pause");
    EXPECT_TRUE(uploads_paused_flag().load());
    handle_tray_menu_event(app, "pause");
    EXPECT_FALSE(uploads_paused_flag().load());
}

TEST_F(TrayEventsTest, OnlyALeftClickReleaseShowsTheWindowButEveryEventCounts) {
    // Each later row differs from the first in a single field: button state, button or kind. None
    // of them may touch the window, yet all must renew the interaction time.
    const std::pair<IconEvent, bool> cases[] = {
        {{IconEventKind::Click, MouseButton::Left, ButtonState::Up}, true},
        {{IconEventKind::Click, MouseButton::Left, ButtonState::Down}, false},
        {{IconEventKind::Click, MouseButton::Right, ButtonState::Up}, false},
        {{IconEventKind::DoubleClick, MouseButton::Left, ButtonState::Up}, false},
        {{IconEventKind::Move, MouseButton::Left, ButtonState::Up}, false},
    };
    for (const auto& [event, shows] : cases) {
        auto a = std::make_shared<testing::FakeApp>();
        clock.advance(std::chrono::seconds(2));
        handle_tray_icon_event(a, event);
        EXPECT_EQ(!a->window->calls().empty(), shows);
        EXPECT_EQ(last_tray_interaction_secs().load(), now_unix_secs());
    }
}

}  // namespace
}  // namespace orvane::tray
