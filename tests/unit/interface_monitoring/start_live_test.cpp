// A start for a target the web service no longer has, against the reference service.
#include <stdlib.h>

#include "fixture.hpp"
#include "http/token.hpp"
#include "live_service.hpp"

namespace orvane::monitoring_cmd_test {
namespace {

using nlohmann::json;

// The tests run against a service started for each of them. The client finds it through the
// API_URL variable and signs in with a stored token, so both are process state that must be undone
// afterwards.
class StartLiveTest : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        service_ = std::make_unique<folders_sync_test::LiveService>();
        ASSERT_TRUE(service_->ready()) << "service did not start";
        ::unsetenv("VITE_API_URL");
        ::setenv("API_URL", service_->api_url.c_str(), 1);
        // A token cached by an earlier test would belong to another service instance, so the cache
        // is emptied before this one's token is stored.
        http::clear_token_cache();
        ASSERT_TRUE(http::store_token(service_->token));
    }
    void TearDown() override {
        ::unsetenv("API_URL");
        http::clear_token_cache();
        // The service is stopped only after the address and token are gone.
        service_.reset();
        CommandTest::TearDown();
    }
    std::unique_ptr<folders_sync_test::LiveService> service_;
};

TEST_F(StartLiveTest, ATargetGoneOnTheServiceIsCleanedUp) {
    const auto dir = orvane::testing::make_dir("Pasta");
    // The row has no collection id, so the start has to ask the service about the target and
    // learns there that it does not exist.
    exec("INSERT INTO targets (id, type, name) VALUES ('sumiu-404', 'album', 'Antigo')");
    exec("INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) VALUES "
         "('u1', 'sumiu-404', 'a.jpg', '/a.jpg', 1, 'pending')");
    auto script = install_discovery();
    const std::string body = json{{"targetId", "sumiu-404"},
                                  {"targetType", "album"},
                                  {"targetName", "Antigo"},
                                  {"folderPath", dir.string()},
                                  {"includeSubdirs", false}}
                                 .dump();
    // The start fails, but the checks below show what it cleaned up on the way: the target is
    // softly deleted, its pending upload is cancelled, no monitoring is written and a watcher stop
    // is sent.
    EXPECT_EQ(err("start_monitor", body), "{\"Internal\":\"Target removido\"}");
    EXPECT_EQ(one("SELECT deleted_at IS NOT NULL FROM targets WHERE id = 'sumiu-404'"), "1");
    EXPECT_EQ(one("SELECT status FROM uploads WHERE id = 'u1'"), "cancelled");
    EXPECT_EQ(one("SELECT COUNT(*) FROM monitorings"), "0");
    EXPECT_EQ(wait_for_stops(*script, 1), std::vector<std::string>{"sumiu-404"});
}

}  // namespace
}  // namespace orvane::monitoring_cmd_test
