/*
 * Pins the exact texts the tray derives from a TrayStats value and the pause switch: the menu, the
 * tooltip, byte sizes and the JSON payload. The builders are called directly, without a runtime or
 * a database, so the stats and the chosen language decide the result. Helpers flatten a menu into
 * strings, so that a failed comparison shows readable entries. Most expectations are in
 * Portuguese, which the fixture puts back after each test.
 */
#include "modules/tray/menu.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "modules/tray/texts.hpp"

namespace orvane::tray {
namespace {

class MenuTest : public ::testing::Test {
  protected:
    // The language is process-wide; a test that leaves it on "en" would break the Portuguese texts
    // expected by the next one.
    void TearDown() override { set_tray_language("pt"); }
};

// One string per entry in menu order: "id|text", with "|off" added when it is disabled, and "---"
// for a separator, whose id and text are ignored.
std::vector<std::string> texts(const platform::MenuModel& m) {
    std::vector<std::string> out;
    for (const auto& e : m) out.push_back(e.separator ? "---" : e.id + "|" + e.text + (e.enabled ? "" : "|off"));
    return out;
}

// Returns the text of the first entry with this id. The marker for an absent entry makes a
// shortened menu fail with a clear message instead of an empty string.
std::string entry(const platform::MenuModel& m, std::string_view id) {
    for (const auto& e : m)
        if (e.id == id) return e.text;
    return "<missing>";
}

TrayStats zeros() { return TrayStats{}; }

TEST_F(MenuTest, IdleMenuHasSevenEntriesInTheChosenLanguage) {
    EXPECT_EQ(texts(build_tray_menu(zeros(), false)),
              (std::vector<std::string>{"show|🔼 Mostrar Janela", "hide|🔽 Esconder Janela", "---",
                                        "queue|📁 Ver Fila (vazia)", "pause|⏸️ Pausar Uploads", "---", "quit|❌ Sair"}));
    set_tray_language("en");
    EXPECT_EQ(texts(build_tray_menu(zeros(), false)),
              (std::vector<std::string>{"show|🔼 Show Window", "hide|🔽 Hide Window", "---", "queue|📁 View Queue (empty)",
                                        "pause|⏸️ Pause Uploads", "---", "quit|❌ Quit"}));
}

// The full menu adds five disabled info lines and a separator to the idle seven, giving 13.
// Percentages are rounded, so 12.6 becomes 13% and 40.4 becomes 40%. Speed and rate are still zero
// here and read as "calculando...".
TEST_F(MenuTest, FullMenuWhenPausedOrBusy) {
    TrayStats s;
    s.workers = 4;
    s.max_workers_by_throughput = 100;
    s.throttle_factor = 1.0;
    s.cpu_usage = 12.6;
    s.ram_usage = 40.4;
    s.total_sent = 7;
    s.total_bytes = 1048576;
    auto paused = build_tray_menu(s, true);
    EXPECT_EQ(texts(paused),
              (std::vector<std::string>{"show|🔼 Mostrar Janela", "hide|🔽 Esconder Janela", "---",
                                        "queue|📁 Ver Fila (vazia)", "pause|▶️ Continuar Uploads", "---",
                                        "info_workers|⚙️ Workers: PAUSADO (4 disponíveis)|off",
                                        "info_speed|🚀 Velocidade: calculando...|off",
                                        "info_rate|📈 Taxa: calculando...|off",
                                        "info_progress|✅ Sessão: 7 arquivos (1.0 MB)|off",
                                        "info_system|💻 Sistema: CPU 13% | RAM 40%|off", "---", "quit|❌ Sair"}));
    // Without a pause, either a queued file or an active worker is enough for the full menu. The
    // queue goes back to 0 before active_now is set, so that each condition is tested alone.
    s.total_in_queue = 5;
    EXPECT_EQ(build_tray_menu(s, false).size(), 13u);
    s.total_in_queue = 0;
    s.active_now = 1;
    EXPECT_EQ(build_tray_menu(s, false).size(), 13u);
}

TEST_F(MenuTest, QueueWorkersSpeedAndRateLines) {
    struct Case {
        std::string name;
        TrayStats s;
        std::string_view id;
        std::string expected;
    };
    // The base row has one queued file, which brings in the info lines, and 3 workers below the
    // speed limit of 4 with no throttling, so a row changes only what it is about.
    auto make = [](auto f) {
        TrayStats s;
        s.total_in_queue = 1;
        s.workers = 3;
        s.max_workers_by_throughput = 4;
        s.throttle_factor = 1.0;
        f(s);
        return s;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Limits are checked in order: with factor 0.5 and 4 workers both apply, and the throttle text
    // is shown. The speed cap appears once workers reach the maximum, 4 of 4, but not at 3. Speed
    // must exceed 0.01 and rate 0.1 to be shown, so 0.03 prints as 0.0 MB/s. NaN fails such
    // comparisons and gets the plain or "calculando..." text.
    const Case cases[] = {
        {"three-number queue", make([](TrayStats& s) { s.total_in_queue = 5, s.active_now = 2, s.pending_count = 3; }),
         "queue", "📁 5 na fila (2 em andamento, 3 aguardando)"},
        {"two-number queue", make([](TrayStats& s) { s.total_in_queue = 5, s.pending_count = 5; }), "queue",
         "📁 5 na fila (5 aguardando)"},
        {"throttled wins", make([](TrayStats& s) { s.throttle_factor = 0.5, s.workers = 4; }), "info_workers",
         "⚙️ Workers: 0/4 em uso (limitado: CPU/RAM alto)"},
        {"speed cap", make([](TrayStats& s) { s.workers = 4; }), "info_workers",
         "⚙️ Workers: 0/4 em uso (max por velocidade: 4)"},
        {"plain workers", make([](TrayStats&) {}), "info_workers", "⚙️ Workers: 0/3 em uso"},
        {"throttle not a number", make([=](TrayStats& s) { s.throttle_factor = nan; }), "info_workers",
         "⚙️ Workers: 0/3 em uso"},
        {"speed at 0.01", make([](TrayStats& s) { s.throughput_mbps = 0.01; }), "info_speed", "🚀 Velocidade: calculando..."},
        {"speed 0.03", make([](TrayStats& s) { s.throughput_mbps = 0.03; }), "info_speed", "🚀 Velocidade: 0.0 MB/s"},
        {"speed 2.44", make([](TrayStats& s) { s.throughput_mbps = 2.44; }), "info_speed", "🚀 Velocidade: 2.4 MB/s"},
        {"speed nan", make([=](TrayStats& s) { s.throughput_mbps = nan; }), "info_speed", "🚀 Velocidade: calculando..."},
        {"rate at 0.1", make([](TrayStats& s) { s.files_per_min = 0.1; }), "info_rate", "📈 Taxa: calculando..."},
        {"rate 0.4", make([](TrayStats& s) { s.files_per_min = 0.4; }), "info_rate", "📈 Taxa: 0 arquivos/min"},
        {"rate 12.7", make([](TrayStats& s) { s.files_per_min = 12.7; }), "info_rate", "📈 Taxa: 13 arquivos/min"},
    };
    for (const auto& c : cases) EXPECT_EQ(entry(build_tray_menu(c.s, false), c.id), c.expected) << c.name;
}

TEST_F(MenuTest, SizeTextThresholds) {
    // The unit is chosen from the byte count before rounding. 1048575 is one byte short of a
    // megabyte, so it stays in KB and its 1023.999 rounds up to "1024 KB"; 1073741823 gives
    // "1024.0 MB" the same way. KB has no decimals, MB and GB have one.
    const std::pair<std::uint64_t, std::string_view> cases[] = {
        {0, "0 B"},         {1023, "1023 B"},         {1024, "1 KB"},       {1048575, "1024 KB"},
        {1048576, "1.0 MB"}, {1073741823, "1024.0 MB"}, {1073741824, "1.0 GB"}, {5368709120, "5.0 GB"},
    };
    for (auto [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST_F(MenuTest, TooltipTexts) {
    TrayStats s;
    s.workers = 5;
    s.active_now = 3;
    s.throughput_mbps = 2.44;
    s.total_in_queue = 9;
    // The states rank paused, active, waiting, idle. Here 3 workers are active and 9 files queued:
    // paused shows just the queue, active just workers and speed, and the queue returns once
    // active_now is 0.
    EXPECT_EQ(tooltip_text(s, true), "Orvane Uploader - ⏸️ PAUSADO\n9 na fila");
    EXPECT_EQ(tooltip_text(s, false), "Orvane Uploader\n📤 3/5 workers ativos\n🚀 2.4 MB/s");
    s.active_now = 0;
    EXPECT_EQ(tooltip_text(s, false), "Orvane Uploader\n9 aguardando na fila");
    s.total_in_queue = 0;
    EXPECT_EQ(tooltip_text(s, false), "Orvane Uploader");
    set_tray_language("en");  // the tooltip is never translated
    EXPECT_EQ(tooltip_text(s, true), "Orvane Uploader - ⏸️ PAUSADO\n0 na fila");
}

TEST_F(MenuTest, PayloadHasThirteenSortedMembersAndNullForNonFinite) {
    TrayStats s;
    s.total_in_queue = -1;
    s.pending_count = 2;
    s.workers = 3;
    s.active_now = 1;
    s.throughput_mbps = std::numeric_limits<double>::infinity();
    s.files_per_min = std::numeric_limits<double>::quiet_NaN();
    s.total_sent = 4;
    s.total_bytes = 5;
    s.cpu_usage = 1.5;
    s.ram_usage = 2.25;
    s.max_workers_by_throughput = 100;
    s.throttle_factor = 1.0;
    // Infinity and NaN have no JSON form and become null, while a negative count passes unchanged.
    // The comparison is on the whole string, so member order and the ".0" of whole doubles count
    // as well.
    EXPECT_EQ(stats_payload(s, true),
              R"({"active_now":1,"cpu_usage":1.5,"files_per_min":null,"is_paused":true,)"
              R"("max_workers_by_throughput":100,"pending_count":2,"ram_usage":2.25,"throttle_factor":1.0,)"
              R"("throughput_mbps":null,"total_bytes":5,"total_in_queue":-1,"total_sent":4,"workers":3})");
}

}  // namespace
}  // namespace orvane::tray
