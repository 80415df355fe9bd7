// The shell core behind both transports: the file-system plug-in under its scopes (paths made
// canonical first), the opener, and refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <future>
#include <optional>
#include <thread>

#include "context/app_context.hpp"
#include "http/token.hpp"
#include "platform/opener/opener.hpp"
#include "shared/paths.hpp"
#include "shell/core.hpp"
#include "support/test_env.hpp"
#include "policy_sources.hpp"
#include "support/eventually.hpp"

namespace orvane::shell {
namespace {
namespace fs = std::filesystem;

// Drives the shell core as a page would: call passes a command name, its arguments as JSON text
// and the caller's origin to Core::handle, then blocks until the answer arrives. The fixture gives
// each test a new Core and the two app folders, and the file tests compare the answers with what
// is really on disk afterwards. The opener tests put a recording script in place of the real
// program. The policy and configuration tests change environment variables and build further Cores
// to see the effect. The event tests attach a RecordingSink as the page and read what reached it.
// Program, token and environment outlive a test, so the tests put them back.
ipc::Answer call(Core& core, std::string name, const nlohmann::json& args, CallOrigin origin = {"main", true}) {
    // The callback shares ownership, so the promise stays alive until set_value has returned, even
    // if the answer comes on another thread and get has already woken this one. A second answer to
    // the same call would throw from set_value.
    auto promise = std::make_shared<std::promise<ipc::Answer>>();
    auto future = promise->get_future();
    core.handle(std::move(name), args.dump(), origin, [promise](ipc::Answer a) { promise->set_value(std::move(a)); });
    // There is no time limit here: a command that never answers hangs the test.
    return future.get();
}

std::string read(const fs::path& p) {
    // A file that cannot be opened reads as an empty string, not as an error. The polling for the
    // opener's log relies on this while the file does not exist yet.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class ShellCore : public ::testing::Test {
  protected:
    void SetUp() override {
        local_ = *get_app_data_dir();
        roaming_ = *get_app_config_dir();
        fs::create_directories(local_);
        fs::create_directories(roaming_);
        // The path is only named here, not created. Tests that need the folder write a file under
        // "home/" first, and the others can check that nothing appeared in it.
        home_ = orvane::testing::sandbox() / "home";
        core_ = std::make_unique<Core>(context::build_app_context());
    }
    // The first two are the app's own data and configuration folders, where writing is granted.
    // home_ stands for the rest of the user's files, where it is not.
    fs::path local_, roaming_, home_;
    std::unique_ptr<Core> core_;
};

TEST_F(ShellCore, WritingFileCommandsStayInsideTheAppFolders) {
    auto inside = local_ / "notes.txt";
    auto outside = home_ / "notes.txt";
    struct Case {
        std::string cmd;
        nlohmann::json args;
        bool ok;
        std::string answer;  // exact when not empty
    };
    // The rows run in order on the same folders. The bytes 104 and 105 are "hi", and data may be
    // an array of bytes or a string. Success without a value is the JSON text "null", and a
    // failure is a JSON string, quotes included. write_text_file is refused by the permission set
    // before its path matters, hence the different message. The rename starts from a permitted
    // path and fails for its destination.
    const Case cases[] = {
        {"plugin:fs|write_file", {{"path", inside.string()}, {"data", {104, 105}}}, true, "null"},
        {"plugin:fs|write_file", {{"path", (roaming_ / "a.txt").string()}, {"data", "x"}}, true, "null"},
        {"plugin:fs|write_file", {{"path", outside.string()}, {"data", {104}}}, false,
         "\"forbidden path: " + outside.string() + "\""},
        // ".." is resolved before the check.
        {"plugin:fs|write_file", {{"path", (local_ / ".." / ".." / "evil.txt").string()}, {"data", "x"}}, false, ""},
        {"plugin:fs|write_file", {{"path", "relative.txt"}, {"data", "x"}}, false, "\"path must be absolute: relative.txt\""},
        {"plugin:fs|write_text_file", {{"path", inside.string()}, {"data", "x"}}, false,
         "\"Command plugin:fs|write_text_file not allowed by ACL\""},
        {"plugin:fs|mkdir", {{"path", (local_ / "a" / "b").string()}, {"options", {{"recursive", true}}}}, true, "null"},
        {"plugin:fs|mkdir", {{"path", (home_ / "x").string()}}, false, ""},
        {"plugin:fs|remove", {{"path", outside.string()}}, false, ""},
        {"plugin:fs|rename", {{"oldPath", inside.string()}, {"newPath", (home_ / "moved.txt").string()}}, false, ""},
    };
    for (const auto& c : cases) {
        auto a = call(*core_, c.cmd, c.args);
        EXPECT_EQ(a.ok, c.ok) << c.cmd << " " << c.args.dump() << " → " << a.json;
        if (!c.answer.empty()) {
            EXPECT_EQ(a.json, c.answer) << c.cmd;
        }
    }
    // Still the bytes of the first row: neither the refused write_text_file with "x" nor the
    // refused rename touched the file.
    EXPECT_EQ(read(inside), "hi");
    EXPECT_TRUE(fs::is_directory(local_ / "a" / "b"));
    // A refusal must also leave no trace on disk, so the targets are looked up and not only the
    // answers.
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(home_ / "x"));
    EXPECT_FALSE(fs::exists(home_ / "moved.txt"));
    EXPECT_TRUE(fs::exists(inside));
}

TEST_F(ShellCore, CopyFileChecksItsDestinationAgainstTheWriteScope) {
    // The source lies outside the app folders, where reading is permitted but writing is not. The
    // three copies below share it, so only their destination can make the difference.
    auto source = orvane::testing::write_file("home/photo.jpg", "jpeg bytes");
    auto into_app = local_ / "copy.jpg";
    auto into_home = home_ / "copy.jpg";

    auto refused = call(*core_, "plugin:fs|copy_file", {{"fromPath", source.string()}, {"toPath", into_home.string()}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, "\"forbidden path: " + into_home.string() + "\"");
    EXPECT_FALSE(fs::exists(into_home));

    // A link inside the app folder that leads out is followed before the check.
    fs::create_directory_symlink(home_, local_ / "escape");
    auto via_link = call(*core_, "plugin:fs|copy_file",
                         {{"fromPath", source.string()}, {"toPath", (local_ / "escape" / "copy.jpg").string()}});
    EXPECT_FALSE(via_link.ok) << via_link.json;
    // The link leads to home_, so "escape/copy.jpg" would have landed as copy.jpg there, the very
    // path of the first refusal.
    EXPECT_FALSE(fs::exists(into_home));

    auto copied = call(*core_, "plugin:fs|copy_file", {{"fromPath", source.string()}, {"toPath", into_app.string()}});
    EXPECT_TRUE(copied.ok) << copied.json;
    EXPECT_EQ(read(into_app), "jpeg bytes");
}

TEST_F(ShellCore, ReadingCommandsFollowTheirScopes) {
    auto file = orvane::testing::write_file("home/data.txt", "AB");
    auto read_file = call(*core_, "plugin:fs|read_file", {{"path", file.string()}});
    EXPECT_TRUE(read_file.ok);
    // The content travels as an array of byte values: "AB" is 65 and 66.
    EXPECT_EQ(read_file.json, "[65,66]");
    EXPECT_EQ(call(*core_, "plugin:fs|exists", {{"path", file.string()}}).json, "true");
    // A missing file is a normal answer for exists, whereas read_file further down reports it as a
    // failure.
    EXPECT_EQ(call(*core_, "plugin:fs|exists", {{"path", (home_ / "none").string()}}).json, "false");
    auto stat = nlohmann::json::parse(call(*core_, "plugin:fs|stat", {{"path", file.string()}}).json);
    EXPECT_EQ(stat["isFile"], true);
    EXPECT_EQ(stat["size"], 2);
    auto dir = nlohmann::json::parse(call(*core_, "plugin:fs|read_dir", {{"path", home_.string()}}).json);
    // Asserted before the first element is read; the file written above is the only entry.
    ASSERT_EQ(dir.size(), 1u);
    EXPECT_EQ(dir[0]["name"], "data.txt");
    // Granted as a command, but no scope of its own: no path is reachable.
    auto text = call(*core_, "plugin:fs|read_text_file", {{"path", file.string()}});
    EXPECT_FALSE(text.ok);
    EXPECT_EQ(text.json, "\"forbidden path: " + file.string() + "\"");
    auto missing = call(*core_, "plugin:fs|read_file", {{"path", (home_ / "none").string()}});
    EXPECT_FALSE(missing.ok);
    // The path is in scope, so this failure comes from the file system and not from the permission
    // check. The text carries the system's error number, 2 for a missing file.
    EXPECT_EQ(missing.json, "\"No such file or directory (os error 2)\"");
}

TEST_F(ShellCore, OpenerRunsItsProgramOnlyForAddressesAndPathsInScope) {
    auto log = orvane::testing::sandbox() / "opened.txt";
    // The script appends its first argument and a line break to the log. The quotes around $1 keep
    // an argument with spaces in one piece, and a split argument would leave only its first part
    // in the log.
    auto recorder = orvane::testing::write_file("bin/recorder", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
    fs::permissions(recorder, fs::perms::owner_all);
    // This setting belongs to the process and not to core_, so it has to be put back at the end of
    // the test.
    platform::opener::set_program(recorder.string());

    struct Case {
        std::string cmd;
        nlohmann::json args;
        std::string answer;
    };
    auto photo = orvane::testing::write_file("home/a b.jpg", "x");
    // The first five rows must fail before any program starts. "--help" has no permitted scheme;
    // handed on, it could be read as an option. The last two contain a space, a semicolon and
    // "$(id)", or a space in the file name, to show that nothing interprets them.
    const Case cases[] = {
        {"plugin:opener|open_url", {{"url", "javascript:alert(1)"}}, "\"Not allowed to open url javascript:alert(1)\""},
        {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, "\"Not allowed to open url file:///etc/passwd\""},
        {"plugin:opener|open_url", {{"url", "--help"}}, "\"Not allowed to open url --help\""},
        {"plugin:opener|open_path", {{"path", "relative"}}, "\"path must be absolute: relative\""},
        {"plugin:opener|reveal_item_in_dir", {{"path", (home_ / "none").string()}},
         "\"path does not exist: " + (home_ / "none").string() + "\""},
        {"plugin:opener|open_url", {{"url", "https://orvane.com/a b;$(id)"}}, "null"},
        {"plugin:opener|open_path", {{"path", photo.string()}}, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(*core_, c.cmd, c.args).json, c.answer) << c.args.dump();

    // Each address and path reached the program as one argument, untouched by any shell.
    std::string expected = "https://orvane.com/a b;$(id)\n" + photo.string() + "\n";
    // The command answers without waiting for the program to finish, so the log is polled until it
    // is as long as both lines together.
    orvane::testing::eventually([&] { return read(log).size() >= expected.size(); });
    auto lines = read(log);
    // Two separate processes write the lines and may finish in either order. Each line is
    // therefore searched for instead of comparing the whole text.
    EXPECT_NE(lines.find("https://orvane.com/a b;$(id)\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find(photo.string() + "\n"), std::string::npos) << lines;
    platform::opener::set_program("xdg-open");

    // Slashes stay, other special characters are escaped byte by byte in UTF-8: the space becomes
    // %20 and "ç" its two bytes, %C3%A7. Left bare, "#" and "?" would start a fragment or a query
    // and cut the path short.
    EXPECT_EQ(platform::opener::file_uri("/a b/ç#?.jpg"), "file:///a%20b/%C3%A7%23%3F.jpg");
}

// A page in a browser opens the dashboard in a tab of its own: it gets the address the desktop's
// opener would get, with the same failures, and nothing is started here.
TEST_F(ShellCore, TheDashboardsAddressIsHandedToThePageThatOpensIt) {
    auto log = orvane::testing::sandbox() / "dashboard-opened.txt";
    auto recorder = orvane::testing::write_file("bin/dash-recorder", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
    fs::permissions(recorder, fs::perms::owner_all);
    // The recorder is installed although it must not run: if the command started the opener, the
    // log would show it.
    platform::opener::set_program(recorder.string());
    ::setenv("VITE_DASHBOARD_URL", "https://painel.exemplo/dashboard", 1);
    struct Case {
        nlohmann::json args;
        ipc::Answer answer;
    };
    // The token store outlives the test, so it is cleared first; the next check needs a valid path
    // with no token behind it.
    ASSERT_TRUE(http::delete_token());
    EXPECT_EQ(call(*core_, "plugin:opener|dashboard_address", {{"path", "/checkin"}}).json,
              "\"Token não encontrado. Faça login novamente.\"");
    // The spaces must be trimmed and the plus sign escaped: " tok+1 " ends up as tok%2B1. A bare
    // plus in a query is commonly read as a space.
    ASSERT_TRUE(http::store_token(" tok+1 "));
    // A path with ".." is called invalid, while a well-formed one that is not on the list is
    // called not permitted. "/checkin" passes and "/checkin/" does not, so the match is exact to
    // the final slash.
    const Case cases[] = {
        {{{"path", "/checkin"}}, ipc::Answer::text("https://painel.exemplo/dashboard/checkin?token=tok%2B1")},
        {{{"path", "/albums/abc_1"}}, ipc::Answer::text("https://painel.exemplo/dashboard/albums/abc_1?token=tok%2B1")},
        {{{"path", "/albums/../x"}}, ipc::Answer::failure("Path do dashboard inválido")},
        {{{"path", "/checkin/"}}, ipc::Answer::failure("Path do dashboard não permitido")},
        {nlohmann::json::object(), ipc::Answer::failure("missing or invalid `path`")},
    };
    for (const auto& c : cases) {
        auto a = call(*core_, "plugin:opener|dashboard_address", c.args);
        // Flag and text are compared as a pair, since a failure and a success may both carry a
        // JSON string.
        EXPECT_EQ(std::pair(a.ok, a.json), std::pair(c.answer.ok, c.answer.json)) << c.args.dump();
    }
    ::unsetenv("VITE_DASHBOARD_URL");
    ASSERT_TRUE(http::delete_token());
    platform::opener::set_program("xdg-open");
    EXPECT_FALSE(fs::exists(log)) << read(log);
}

TEST_F(ShellCore, RefusesRequestsThatAreNotFromTheProgramsOwnPage) {
    // The window label is right, but the flag says that the request does not come from the
    // program's own page. The next call has the opposite mix: the flag is true and the label is
    // not "main".
    auto a = call(*core_, "plugin:dialog|ask", {{"message", "x"}}, {"main", false});
    EXPECT_FALSE(a.ok);
    auto other = call(*core_, "plugin:dialog|ask", {{"message", "x"}}, {"settings", true});
    EXPECT_EQ(other.json, "\"Command plugin:dialog|ask not allowed by ACL\"");
    // This command is granted, so the call gets past the permission check and fails in the command
    // itself, as this test has no window. The version below needs none and is answered.
    auto window = call(*core_, "plugin:window|title", nlohmann::json::object());
    EXPECT_EQ(window.json, "\"window not found\"");
    auto app = call(*core_, "plugin:app|version", nlohmann::json::object());
    EXPECT_EQ(app.json, "\"2.6.2\"");
}

using orvane::testing::sources_of;

bool loopback(const std::string& source) {
    return source.starts_with("http://127.") || source.starts_with("http://localhost") ||
           source.starts_with("http://[::1]") || source.starts_with("ws://");
}

// The page may reach the run's own web service and nothing else on this machine: not any port of
// the loopback address, where other programs listen.
TEST_F(ShellCore, PolicyAdmitsOnlyTheRunsOwnServiceOnLoopback) {
    // An address built into the program could add a source of its own and blur the two comparisons
    // below, so the test stops on such a build.
    ASSERT_TRUE(context::build_app_context().files->build_api_url().empty()) << "a build with VITE_API_URL";
    const char* before = std::getenv("API_URL");
    // The value is copied because the pointer from getenv may become invalid once the variable is
    // changed. Afterwards "before" serves only to tell whether the variable was set at all.
    std::string saved = before ? before : "";
    ::unsetenv("API_URL");
    std::vector<std::string> without;
    // A new Core is built for each setting, as the fixture's was made before the variable changed.
    // The loop runs over strings that sources_of returns by value, so the temporary Core need not
    // outlive that call.
    for (const auto& s : sources_of(Core(context::build_app_context()).policy_header("/index.html"), "connect-src"))
        if (loopback(s)) without.push_back(s);
    EXPECT_EQ(without, std::vector<std::string>{});

    ::setenv("API_URL", "http://127.0.0.1:4321/api", 1);
    auto header = Core(context::build_app_context()).policy_header("/index.html");
    std::vector<std::string> with;
    for (const auto& s : sources_of(header, "connect-src"))
        if (loopback(s)) with.push_back(s);
    // Exactly one source, with the path /api removed and the port kept as 4321, not widened to a
    // wildcard.
    EXPECT_EQ(with, std::vector<std::string>{"http://127.0.0.1:4321"});
    if (before)
        ::setenv("API_URL", saved.c_str(), 1);
    else
        ::unsetenv("API_URL");
}

// The public site's address reaches the page in config.json only when SITE_URL names an http(s)
// address (a demo's reference service); otherwise the page keeps its production site.
TEST_F(ShellCore, ConfigCarriesTheSiteAddressOnlyWhenOneIsSet) {
    const char* before = std::getenv("API_URL");
    const std::string saved = before ? before : "";
    ::setenv("API_URL", "http://127.0.0.1:4321", 1);
    struct Case {
        // No value means that the variable is removed, which is a different case from setting it
        // to an empty text.
        std::optional<std::string> env;
        std::optional<std::string> site;  // config.json's siteUrl; none: no such member
    };
    // Only http and https addresses with a host are taken, and trailing slashes are dropped:
    // "base//" becomes "base". A space or a byte outside ASCII, as in the last two rows, rejects
    // the whole address.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"http://127.0.0.1:4321", "http://127.0.0.1:4321"},
        {"https://site.exemplo/base//", "https://site.exemplo/base"},
        {"javascript:alert(1)", std::nullopt},
        {"ftp://site.exemplo", std::nullopt},
        {"http://", std::nullopt},
        {"http://site.exemplo/a b", std::nullopt},
        {"http://sit\xc3\xa9.exemplo", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.env)
            ::setenv("SITE_URL", c.env->c_str(), 1);
        else
            ::unsetenv("SITE_URL");
        const auto config = nlohmann::json::parse(Core(context::build_app_context()).config_json());
        const std::string label = c.env.value_or("(unset)");
        EXPECT_EQ(config["apiUrl"], "http://127.0.0.1:4321") << label;
        // value and contains cope with a missing member. The config is const, and indexing a const
        // object with a key it lacks is undefined in this JSON library.
        if (c.site)
            EXPECT_EQ(config.value("siteUrl", ""), *c.site) << label;
        else
            EXPECT_FALSE(config.contains("siteUrl")) << label << ": " << config.dump();
    }
    // Unset, config.json is exactly what it was before the site had a setting.
    ::unsetenv("SITE_URL");
    // Compared as text, so member order and spacing are fixed as well, and a new member in the
    // default configuration fails here.
    EXPECT_EQ(Core(context::build_app_context()).config_json(), R"({"apiUrl":"http://127.0.0.1:4321","transport":"window"})");
    if (before)
        ::setenv("API_URL", saved.c_str(), 1);
    else
        ::unsetenv("API_URL");
}

}  // namespace
}  // namespace orvane::shell

namespace orvane::shell {
namespace {

// Stands in for a page and keeps a copy of every message in order of arrival. The lock lets
// deliver and got run on different threads. The tests read got right after emit without waiting,
// so delivery has to be complete when emit returns.
class RecordingSink final : public EventSink {
  public:
    void deliver(std::shared_ptr<const std::string> message) override {
        std::lock_guard lock(mutex_);
        got_.push_back(*message);
    }
    std::vector<std::string> got() const {
        std::lock_guard lock(mutex_);
        return got_;
    }

  private:
    // Mutable so that got can lock it although it is const.
    mutable std::mutex mutex_;
    std::vector<std::string> got_;
};

// A link the program was started with arrives before its page: it waits for the page's
// subscription instead of going to nobody.
TEST_F(ShellCore, HeldEventsWaitForAPageThatListens) {
    // The payload is JSON text, not a plain string, so the link carries quotes of its own inside
    // the raw literal. No page is attached yet.
    core_->emit_when_listened("deep-link-received", R"("orvane://upload?files=/a.jpg")");
    auto page = std::make_shared<RecordingSink>();
    core_->attach(page);
    // Attaching alone releases nothing: a page is there, but it has not subscribed, so this link
    // is held behind the first one. The plain emit below reaches the page at once, without any
    // subscription.
    core_->emit_when_listened("deep-link-received", R"("orvane://upload?files=/b.jpg")");
    core_->emit("other", "1");
    EXPECT_EQ(page->got(), std::vector<std::string>{R"({"event":"other","payload":1})"});

    auto other = call(*core_, "plugin:event|listen", {{"event", "other"}, {"handler", 0}});
    ASSERT_TRUE(other.ok);
    EXPECT_EQ(page->got().size(), 1u) << "a subscription to another event releases nothing";

    // Subscribing to the event's own name delivers what was held, in the order it was emitted and
    // behind the message already received.
    auto listened = call(*core_, "plugin:event|listen", {{"event", "deep-link-received"}, {"handler", 0}});
    ASSERT_TRUE(listened.ok);
    const std::vector<std::string> links{
        R"({"event":"other","payload":1})",
        R"({"event":"deep-link-received","payload":"orvane://upload?files=/a.jpg"})",
        R"({"event":"deep-link-received","payload":"orvane://upload?files=/b.jpg"})"};
    EXPECT_EQ(page->got(), links) << "both held links, in order";

    // Once listened for, the event goes out at once; after the last page has gone it is held again.
    core_->emit_when_listened("deep-link-received", R"("orvane://upload?files=/c.jpg")");
    // Four messages: "other", the two held links and this one, which went straight out.
    EXPECT_EQ(page->got().size(), 4u);
    // Detaching the last page ends its subscription too. The link emitted next is held again, and
    // the new page has to subscribe before it gets anything.
    core_->detach(page.get());
    core_->emit_when_listened("deep-link-received", R"("orvane://upload?files=/d.jpg")");
    auto next = std::make_shared<RecordingSink>();
    core_->attach(next);
    EXPECT_TRUE(next->got().empty());
    ASSERT_TRUE(call(*core_, "plugin:event|listen", {{"event", "deep-link-received"}}).ok);
    // Only the link that was held comes out. The three delivered earlier were released for good
    // and are not repeated to a new page.
    EXPECT_EQ(next->got(),
              std::vector<std::string>{R"({"event":"deep-link-received","payload":"orvane://upload?files=/d.jpg"})"});
    core_->detach(next.get());
}

TEST(EventMessage, NamesTheEventAndCarriesThePayloadCompactWithSortedKeys) {
    struct Case {
        std::string event, payload, expected;
    };
    // The payload is parsed and written again, which drops the spaces and sorts the keys at every
    // level: "a" comes before "z" inside "nested" too. Text that does not parse becomes null, so
    // the message stays valid JSON. A byte that is not UTF-8, here 0xff in the name, is replaced
    // by U+FFFD, the three bytes ef bf bd.
    const std::vector<Case> cases{
        {"tray:stats-updated", R"({"pending": 3, "failed": 1, "nested": {"z": [1, 2.5], "a": null}})",
         R"({"event":"tray:stats-updated","payload":{"failed":1,"nested":{"a":null,"z":[1,2.5]},"pending":3}})"},
        {"navigate-to-queue", "", R"({"event":"navigate-to-queue","payload":null})"},
        {"x", "{not json", R"({"event":"x","payload":null})"},
        {"quote\"d", R"("a\u0001b")", R"({"event":"quote\"d","payload":"a\u0001b"})"},
        {std::string("bad\xff") + "name", "true", "{\"event\":\"bad\xef\xbf\xbdname\",\"payload\":true}"},
    };
    for (const auto& c : cases) EXPECT_EQ(event_message(c.event, c.payload), c.expected) << c.payload;
}

TEST_F(ShellCore, AnEventWithNoPageAttachedReachesNobodyLater) {
    // emit holds nothing back, unlike emit_when_listened: with no page attached the message is
    // dropped, and the page that attaches afterwards sees only the second one.
    core_->emit("other", "1");
    auto page = std::make_shared<RecordingSink>();
    core_->attach(page);
    core_->emit("other", "2");
    EXPECT_EQ(page->got(), std::vector<std::string>{R"({"event":"other","payload":2})"});
    core_->detach(page.get());
}

}  // namespace
}  // namespace orvane::shell
