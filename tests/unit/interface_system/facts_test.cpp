/*
 * Drives the machine-facts and language commands by name with a JSON body and compares the answer,
 * mostly as raw text, with what the operating system or the test itself supplies. Environment
 * variables are the input for the locale tests, and the sandbox folder receives the saved
 * language. Setting a language passes through a tray hook when one is installed and otherwise
 * moves process-wide tray state, so the two routes are tested apart. The disk-full flag is also
 * process-wide, and its test leaves it false.
 */
#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "interface/system/facts.hpp"
#include "modules/tray/texts.hpp"
#include "platform/sysinfo/sysinfo.hpp"
#include "shared/app_flags.hpp"
#include "system_fixture.hpp"

namespace orvane::system_test {
namespace {

using FactsTest = SystemTest;

TEST_F(FactsTest, SystemInfoNamesThisMachine) {
    auto r = call("get_system_info", json::object());
    ASSERT_TRUE(r.ok) << r.json;
    auto info = json::parse(r.json);
    std::vector<std::string> keys;
    for (auto& [k, v] : info.items()) keys.push_back(k);
    // Order is checked on the raw text, because the position of each key can be compared there:
    // os, os_version, arch, hostname.
    EXPECT_EQ(r.json.substr(0, 7), R"({"os":")");
    EXPECT_EQ(info["os"], "linux");
    // uname is asked directly, so the expected architecture follows the machine that runs the test
    // instead of being fixed.
    struct utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    EXPECT_EQ(info["arch"], u.machine);
    EXPECT_FALSE(info["os_version"].get<std::string>().empty());
    EXPECT_FALSE(info["hostname"].get<std::string>().empty());
    EXPECT_LT(r.json.find("\"os_version\""), r.json.find("\"arch\""));
    EXPECT_LT(r.json.find("\"arch\""), r.json.find("\"hostname\""));
}

// Calls the parser on literal text, so the result does not depend on the host's own release file.
// A missing VERSION_ID gives an empty string, not an error.
TEST(OsRelease, VersionIdWithOrWithoutQuotes) {
    EXPECT_EQ(platform::os_release_version("NAME=\"Debian\"\nVERSION_ID=\"12\"\nID=debian\n"), "12");
    EXPECT_EQ(platform::os_release_version("VERSION_ID=24.04\n"), "24.04");
    EXPECT_EQ(platform::os_release_version("ID=arch\n"), "");
}

// Only the first entry of LANGUAGE counts: "de-DE:en-US" gives "pt", the fallback, although the
// second entry is supported. Case and the separator do not matter ("EN_GB" gives "en"), and an
// unset or empty LANGUAGE passes the choice on to LANG.
TEST_F(FactsTest, LocaleFromTheFirstPreferredLanguage) {
    struct Case {
        const char* language;
        const char* lang;
        std::string code;
    } cases[] = {
        {"fr-CA:en-US", nullptr, "fr"}, {"de-DE:en-US", nullptr, "pt"}, {"EN_GB", nullptr, "en"},
        {"pt", nullptr, "pt"},          {nullptr, nullptr, "pt"},       {nullptr, "es_ES.UTF-8", "es"},
        {"", "it_IT", "it"},            {nullptr, "C.UTF-8", "pt"},
    };
    for (const auto& c : cases) {
        // LC_ALL and LC_MESSAGES are cleared so that settings of the host cannot decide a case.
        ScopedEnv env{{"LANGUAGE", c.language}, {"LC_ALL", nullptr}, {"LC_MESSAGES", nullptr}, {"LANG", c.lang}};
        EXPECT_EQ(call("get_system_locale", json::object()), (Result{true, json(c.code).dump()}))
            << (c.language ? c.language : "-") << " " << (c.lang ? c.lang : "-");
    }
}

TEST_F(FactsTest, SetLocaleWritesTheFileOnlyWhenTheLanguageChanges) {
    std::vector<std::string> changes;
    std::string current = "pt";
    // The hook's return value decides whether the file is written. It refers to locals of this
    // test, so it must not be called once the test has ended.
    ipc::system::set_tray_language_hook([&](const std::string& code) {
        changes.push_back(code);
        const bool changed = code != current;
        current = code;
        return changed;
    });
    const auto file = orvane::testing::sandbox() / "config" / "com.orvane.desktop-uploader" / "locale.txt";
    ScopedEnv env{{"XDG_CONFIG_HOME", (orvane::testing::sandbox() / "config").c_str()}};
    // A missing file reads as "", the same as an empty one, so absence is checked separately with
    // exists.
    auto read = [&] {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };

    EXPECT_EQ(call("set_app_locale", {{"locale", "en"}}), (Result{true, "null"}));
    EXPECT_EQ(read(), "en");
    // Removing the file makes a write visible: the second "en" reaches the hook, which answers
    // false, and the file stays away.
    std::filesystem::remove(file);
    EXPECT_EQ(call("set_app_locale", {{"locale", "en"}}), (Result{true, "null"}));
    EXPECT_FALSE(std::filesystem::exists(file)) << "unchanged language: no write";
    // Codes must match exactly, so "EN" and "en-US" become "pt" like an unknown or empty one. Only
    // the first of the four changes the language from "en" and writes the file.
    for (std::string other : {"EN", "en-US", "", "de"}) {
        EXPECT_EQ(call("set_app_locale", {{"locale", other}}), (Result{true, "null"}));
        EXPECT_EQ(current, "pt") << other;
    }
    EXPECT_EQ(read(), "pt");
    std::filesystem::remove_all(file.parent_path());
    EXPECT_EQ(call("set_app_locale", {{"locale", "it"}}), (Result{true, "null"}));
    EXPECT_EQ(read(), "it") << "the folder is made again";
    // Seven calls, seven entries: the hook also hears of repeats, and receives the code after the
    // fallback to "pt".
    EXPECT_EQ(changes, (std::vector<std::string>{"en", "en", "pt", "pt", "pt", "pt", "it"}));
    EXPECT_EQ(call("set_app_locale", json::object()),
              failure("invalid args `locale` for command `set_app_locale`: command set_app_locale missing required key locale"));
}

TEST_F(FactsTest, WithoutAHookTheTrayLanguageAndItsCounterMove) {
    ScopedEnv env{{"XDG_CONFIG_HOME", (orvane::testing::sandbox() / "config").c_str()}};
    // The counter belongs to the whole process, so only differences from this starting value are
    // meaningful.
    const auto before = tray::tray_language_changes().load();
    EXPECT_EQ(call("set_app_locale", {{"locale", "es"}}), (Result{true, "null"}));
    EXPECT_EQ(tray::tray_language(), "es");
    EXPECT_EQ(tray::tray_language_changes().load(), before + 1);
    EXPECT_EQ(call("set_app_locale", {{"locale", "es"}}), (Result{true, "null"}));
    EXPECT_EQ(tray::tray_language_changes().load(), before + 1);
    // An unknown code falls back to "pt". Coming from "es" that is a real change, so the counter
    // rises a second time.
    EXPECT_EQ(call("set_app_locale", {{"locale", "xx"}}), (Result{true, "null"}));
    EXPECT_EQ(tray::tray_language(), "pt");
    EXPECT_EQ(tray::tray_language_changes().load(), before + 2);
}

TEST_F(FactsTest, FlagAndTestCommands) {
    disk_full_flag().store(true);
    EXPECT_EQ(call("get_disk_full_state", json::object()), (Result{true, "true"}));
    disk_full_flag().store(false);
    EXPECT_EQ(call("get_disk_full_state", json::object()), (Result{true, "false"}));
    EXPECT_EQ(call("test_sentry_error", json::object()), (Result{true, "null"}));
    EXPECT_EQ(call("test_sentry_tracing", json::object()), (Result{true, "null"}));
}

}  // namespace
}  // namespace orvane::system_test
