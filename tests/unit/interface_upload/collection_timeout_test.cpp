// The manual enqueue against the reference service: a collection start that hangs costs the
// command its time-out and a warning, never the files.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "http/token.hpp"
#include "support/log_capture.hpp"
#include "unit/folders_sync/live_service.hpp"
#include "unit/interface_upload/upload_fixture.hpp"

namespace orvane::testing {
namespace {

using nlohmann::json;

class CollectionTimeout : public UploadCommands {
  protected:
    void SetUp() override {
        UploadCommands::SetUp();
        // The time-out is a real timer; waits of the store still use the manual clock.
        service_ = std::make_unique<folders_sync_test::LiveService>();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // service that is not up.
        ASSERT_TRUE(service_->ready()) << "service did not start";
        ::unsetenv("VITE_API_URL");
        ::setenv("API_URL", service_->api_url.c_str(), 1);
        // Clears any token still cached in the process, so that the one stored next is the one
        // used.
        http::clear_token_cache();
        ASSERT_TRUE(http::store_token(service_->token));
        auto albums = service_->own_album_ids();
        ASSERT_FALSE(albums.empty());
        album_ = albums[0];
        // The album exists on the service, and adding it as a local target lets the command find
        // the same id in the database.
        add_target(album_);
    }
    void TearDown() override {
        ::unsetenv("API_URL");
        http::clear_token_cache();
        UploadCommands::TearDown();
        // Released last, so the service is still there while the base fixture tears down.
        service_.reset();
    }

    std::unique_ptr<folders_sync_test::LiveService> service_;
    std::string album_;
};

TEST_F(CollectionTimeout, AHangingCollectionStartIsAbandonedAndTheFilesStillQueue) {
    // The answer is held back for 10 s, longer than the 8 s limit that the warning reports, so the
    // command gives up first. The test therefore takes about 8 real seconds.
    service_->add_fault(
        json{{"server", "api"}, {"path", "/up/init*"}, {"times", 0}, {"delay_ms", 10000}});
    const auto photo = write_file("pick/IMG_1.jpg", "jpeg").string();
    LogCapture logs;
    EXPECT_EQ(call("add_manual_upload_items_batch",
                   json{{"paths", {photo}}, {"targetId", album_}}.dump()),
              "ok 1");
    auto warned = logs.with_message("Timeout ao garantir collection_id, continuando mesmo assim");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(log::value_text(warned[0].field("timeout_secs")->value), "8");
    EXPECT_EQ(log::value_text(warned[0].field("target_type")->value), "album");
    // Shows that the start request really reached the service, so the warning stems from waiting
    // for its answer.
    EXPECT_GE(service_->count_requests("/up/init"), 1u);
}

TEST_F(CollectionTimeout, AStartedCollectionIsStored) {
    const auto photo = write_file("pick/IMG_2.jpg", "jpeg").string();
    LogCapture logs;
    EXPECT_EQ(call("add_manual_upload_items_batch",
                   json{{"paths", {photo}}, {"targetId", album_}}.dump()),
              "ok 1");
    // Neither the time-out nor the error warning may appear. The command carries on after both, so
    // "ok 1" alone would not tell them from a real start.
    EXPECT_TRUE(
        logs.with_message("Timeout ao garantir collection_id, continuando mesmo assim").empty());
    EXPECT_TRUE(
        logs.with_message("Erro ao garantir collection_id, continuando mesmo assim").empty());
    // ifnull turns a missing id into the text NULL, so the comparison fails when no collection was
    // stored.
    EXPECT_NE(scalar("SELECT ifnull(collection_id, 'NULL') FROM targets WHERE id = ?1", album_),
              "NULL");
}

}  // namespace
}  // namespace orvane::testing
