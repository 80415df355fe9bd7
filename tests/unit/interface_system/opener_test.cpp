// The address and location commands through the real opener: a stand-in `xdg-open` on PATH
// records what it was given and answers with the exit status the test chose.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "http/token.hpp"
#include "platform/opener/opener.hpp"
#include "system_fixture.hpp"

namespace orvane::system_test {
namespace {

namespace fs = std::filesystem;

class RealOpener : public SystemTest {
  protected:
    void SetUp() override {
        SystemTest::SetUp();
        ipc::system::set_opener_hooks({});
        platform::opener::set_program("xdg-open");
        bin_ = orvane::testing::sandbox() / "bin";
        fs::create_directories(bin_);
        record_ = orvane::testing::sandbox() / "opened.txt";
        const char* path = std::getenv("PATH");
        path_ = bin_.string() + ":" + (path ? path : "/usr/bin:/bin");
        ::setenv("PATH", path_.c_str(), 1);
        old_path_ = path ? std::optional<std::string>(path) : std::nullopt;
        // No session bus: revealing a file falls back to opening its folder.
        bus_.emplace(std::initializer_list<std::pair<const char*, const char*>>{
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvane-bus"}});
    }
    void TearDown() override {
        bus_.reset();
        if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
        else ::unsetenv("PATH");
        SystemTest::TearDown();
    }

    // The stand-in: each argument on its own line, then `body` (an exit, a sleep).
    void stand_in(const std::string& body) {
        auto file = bin_ / "xdg-open";
        std::ofstream(file) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record_.string()
                            << "'; done\n" << body << "\n";
        fs::permissions(file, fs::perms::owner_all);
    }
    std::vector<std::string> received() {
        std::vector<std::string> out;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    void forget() { fs::remove(record_); }

    fs::path bin_, record_;
    std::string path_;
    std::optional<std::string> old_path_;
    std::optional<ScopedEnv> bus_;
};

TEST_F(RealOpener, ARefusingHandlerIsReportedWithTheCommandsText) {
    stand_in("exit 4");
    ASSERT_TRUE(http::store_token("segredo"));

    EXPECT_EQ(call("open_url", {{"url", "nada://x"}}), failure("Erro ao abrir URL: IO error"));
    EXPECT_EQ(received(), (std::vector<std::string>{"nada://x"}));  // no path: asked once

    forget();
    EXPECT_EQ(call("open_dashboard_checkin", {{"path", "/checkin"}}), failure("Erro ao abrir dashboard: IO error"));
    ASSERT_EQ(received().size(), 1u);
    EXPECT_TRUE(received()[0].ends_with("/checkin?token=segredo")) << received()[0];

    // A refused text naming an existing file is offered once more, made absolute.
    auto photo = orvane::testing::write_file("fotos/a b;$(id).jpg", "x");
    auto relative = fs::relative(photo, fs::current_path()).string();
    ASSERT_FALSE(relative.starts_with("/"));
    forget();
    EXPECT_EQ(call("open_url", {{"url", relative}}), failure("Erro ao abrir URL: IO error"));
    EXPECT_EQ(received(), (std::vector<std::string>{relative, fs::absolute(relative).string()}));

    // Without a file manager on the bus, the folder is opened: its refusal is the command's.
    forget();
    EXPECT_EQ(call("open_file_location", {{"path", photo.string()}}),
              (Result{false, R"({"Internal":"Erro ao abrir Explorer: IO error"})"}));
    EXPECT_EQ(received(), (std::vector<std::string>{photo.parent_path().string()}));
    ASSERT_TRUE(http::delete_token());
}

TEST_F(RealOpener, AnAcceptingOrLingeringHandlerIsSuccess) {
    stand_in("exit 0");
    EXPECT_EQ(call("open_url", {{"url", "https://exemplo.com/a b"}}), (Result{true, "null"}));
    EXPECT_EQ(received(), (std::vector<std::string>{"https://exemplo.com/a b"}));
    // One that stays with the browser it started has taken the address.
    forget();
    stand_in("sleep 30");
    EXPECT_EQ(call("open_url", {{"url", "https://exemplo.com/b"}}), (Result{true, "null"}));
    EXPECT_EQ(received(), (std::vector<std::string>{"https://exemplo.com/b"}));
}

TEST_F(RealOpener, AMissingOpenerIsAnIoError) {
    ::setenv("PATH", bin_.c_str(), 1);  // nothing named xdg-open there
    EXPECT_EQ(call("open_url", {{"url", "https://exemplo.com"}}), failure("Erro ao abrir URL: IO error"));
}

}  // namespace
}  // namespace orvane::system_test
