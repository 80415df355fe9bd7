// The target sync and the sync actor against a real database and the reference service.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "actors/monitoring/sync/sync_actor.hpp"
#include "actors/monitoring/sync/target_sync.hpp"
#include "database/connection.hpp"
#include "database/repositories/targets/target_folders.hpp"
#include "live_service.hpp"
#include "shared/records/remote_folders.hpp"
#include "support/log_capture.hpp"

namespace orvane::folders_sync_test {
namespace {

using actors::SyncFolderRow;
using records::FolderPath;

// Compares whole vectors, so row order counts as well as content. In "both trees" the photo folder
// (id 1, parent 10) and the video folder (id 2, parent 20) share path "a" and become one row
// carrying both pairs of ids and the photo name "A".
TEST(SyncMerge, RowsAreKeyedByPathWithPhotoNamesFirst) {
    struct Case {
        std::string what;
        std::vector<FolderPath> photos, videos;
        std::vector<SyncFolderRow> rows;  // ordered by local path
    };
    // A folder is written as id, name, path, parent. A row is written as path, name, photo id,
    // photo parent, video id, video parent.
    const Case cases[] = {
        {"both trees", {{1, "A", "a", 10}}, {{2, "a-video", "a", 20}}, {{"a", "A", 1, 10, 2, 20}}},
        {"video only",
         {},
         {{2, "V", "v", std::nullopt}},
         {{"v", "V", std::nullopt, std::nullopt, 2, std::nullopt}}},
        {"empty path keyed by name",
         {{3, "Raiz", "", std::nullopt}},
         {},
         {{"Raiz", "Raiz", 3, std::nullopt, std::nullopt, std::nullopt}}},
        {"later photo replaces",
         {{1, "X", "x", std::nullopt}, {5, "X2", "x", 4}},
         {},
         {{"x", "X2", 5, 4, std::nullopt, std::nullopt}}},
        {"nothing", {}, {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(actors::merge_folder_lists(c.photos, c.videos), c.rows) << c.what;
}

// Both "album" and "albun" count, in any case, but only as the whole word: "albums" doesn't match.
TEST(SyncAlbumType, AlbumsInAnyCase) {
    for (auto [type, album] : std::vector<std::pair<std::string, bool>>{{"album", true},
                                                                        {"ALBUN", true},
                                                                        {"Album", true},
                                                                        {"evento", false},
                                                                        {"albums", false},
                                                                        {"", false}})
        EXPECT_EQ(actors::is_album_type(type), album) << type;
}

// Needs only the database, so these tests run without starting the service.
class SyncStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { open_test_database(); }
    void TearDown() override { db::clear_db_pool(); }
};

TEST_F(SyncStoreTest, SavedRowsMergeWithExistingOnesAndCommitInChunks) {
    // Puts a row at path "a" with photo id 11 and no video id, for the save below to meet.
    ASSERT_TRUE(
        store::save_folder_to_cache("t", "a", "Nome antigo", 11, std::nullopt, 1, std::nullopt));
    std::vector<SyncFolderRow> rows{{"a", "Novo", std::nullopt, std::nullopt, 22, 2}};
    // Adds p000 to p248, which with "a" makes 250 rows to save, more than one chunk.
    for (int i = 0; i < 249; ++i)
        rows.push_back(
            {fmt::format("p{:03}", i), "p", i + 100, std::nullopt, std::nullopt, std::nullopt});
    auto saved = actors::save_folders_from_api("t", rows);
    ASSERT_TRUE(saved) << saved.error();
    // The count covers updated rows as well as new ones: 249 inserts plus the existing "a" give
    // 250, and the table holds 250 too, because "a" was merged and not added twice.
    EXPECT_EQ(*saved, 250u);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM target_folders WHERE target_id = 't'"), 250);
    // The existing row keeps its name and photo ids, and gains the video ids.
    EXPECT_EQ(query_text("SELECT nome FROM target_folders WHERE local_path = 'a'"), "Nome antigo");
    EXPECT_EQ(query_int("SELECT remote_id_foto FROM target_folders WHERE local_path = 'a'"), 11);
    EXPECT_EQ(query_int("SELECT remote_id_video FROM target_folders WHERE local_path = 'a'"), 22);
    EXPECT_EQ(query_int("SELECT id_pai_video FROM target_folders WHERE local_path = 'a'"), 2);
}

TEST_F(SyncStoreTest, AFailingChunkKeepsTheEarlierOnesAndFailsTheSave) {
    // A trigger refuses the 150th row: the first chunk stays, the second is rolled back.
    exec_sql(
        "CREATE TRIGGER refuse BEFORE INSERT ON target_folders WHEN NEW.local_path = 'p149' "
        "BEGIN SELECT RAISE(ABORT, 'recusado'); END");
    std::vector<SyncFolderRow> rows;
    // p149 falls in the second hundred. p000 to p099 are already committed, p100 to p148 are
    // undone along with the failing row, and p200 to p249 aren't stored either, which leaves 100.
    for (int i = 0; i < 250; ++i)
        rows.push_back(
            {fmt::format("p{:03}", i), "p", i + 1, std::nullopt, std::nullopt, std::nullopt});
    auto saved = actors::save_folders_from_api("t", rows);
    ASSERT_FALSE(saved);
    // The error names the folder that failed and carries the database's own message, here the
    // trigger's text.
    EXPECT_EQ(saved.error(), "Erro ao inserir pasta 'p149': recusado");
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM target_folders"), 100);
}

class TargetSyncTest : public LiveTest {
  protected:
    void SetUp() override {
        LiveTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function. Without this check
        // the next line would use a service that isn't ready.
        if (HasFatalFailure()) return;
        album_ = service_->own_album_ids().at(0);
        insert_target(album_, "album", "Album");
    }
    // Blocks the test thread until the sync task finishes on the runtime, so events and rows can
    // be checked straight after it.
    std::expected<actors::SyncCounts, std::string> sync(bool verify = true,
                                                        std::string type = "album") {
        return run(actors::sync_target(album_, type, verify, app_));
    }
    std::vector<std::string> progress_messages() const {
        std::vector<std::string> out;
        for (const auto& p : app_->payloads("monitoring-progress")) out.push_back(p["message"]);
        return out;
    }
    std::string album_;
    // Shared with the sync task. A test may put a new recorder here to start with an empty event
    // list.
    std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
};

// The root is listed along with the 20 folders, so the sync works through 21 items, each with a
// photo and a video listing.
TEST_F(TargetSyncTest, TwentyFoldersWithSlowListingsStayWithinEightItemsAndReportEveryStep) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 20; ++i)
        ids.push_back(service_->create_remote_folder(album_, "fotos", fmt::format("f{:02}", i)));
    service_->add_remote_photo(album_, "raiz.jpg", "");
    service_->add_remote_photo(album_, "dentro.jpg", std::to_string(ids[1]));
    // The delay keeps listings in flight long enough to overlap; with instant answers the peak
    // checked below would say little about the limit.
    service_->add_fault(json::array({
        json{{"server", "api"},
             {"path", "/albuns/" + album_ + "/fotos/listar*"},
             {"times", 0},
             {"delay_ms", 150}},
        json{{"server", "api"},
             {"path", "/albuns/" + album_ + "/videos/listar*"},
             {"times", 0},
             {"delay_ms", 150}},
    }));
    // Clears the log after the set-up calls, so the counts below cover the sync alone.
    service_->clear_requests();
    // The gauge is reached through free functions and outlives a single sync, so its peak has to
    // be reset before measuring.
    actors::reset_sync_fetch_gauge();

    auto counts = sync();
    ASSERT_TRUE(counts) << counts.error();
    // The root counts as a listed item but not as a folder: 20 folders here, 21 in the progress
    // messages.
    EXPECT_EQ(counts->folders, 20u);
    EXPECT_EQ(counts->midias, 2u);
    // An upper bound and not an exact value, since the peak reached depends on timing. in_flight
    // must be back at 0, or a permit was not returned.
    EXPECT_LE(actors::sync_fetch_gauge().peak, actors::kSyncFetchPermits);
    EXPECT_EQ(actors::sync_fetch_gauge().in_flight, 0u);
    EXPECT_EQ(service_->count_requests("/albuns/" + album_ + "/fotos/listar", "GET"), 21u);
    EXPECT_EQ(service_->count_requests("/albuns/" + album_ + "/videos/listar", "GET"), 21u);

    auto messages = progress_messages();
    // One message at 0/21 and one for each finished item make 22. The photo and video listings of
    // a folder share one step, so 42 requests don't give 42 messages.
    ASSERT_EQ(messages.size(), 22u);
    EXPECT_EQ(messages.front(), "Sincronizando mídias remotas (0/21 pastas)");
    // Exactly one message may report the full count, even though items finish concurrently.
    EXPECT_EQ(
        std::count(messages.begin(), messages.end(), "Sincronizando mídias remotas (21/21 pastas)"),
        1);
    EXPECT_EQ(messages.back(), "Sincronizando mídias remotas (21/21 pastas)");
    auto last = app_->payloads("monitoring-progress").back();
    EXPECT_EQ(last, (json{{"target_id", album_},
                          {"phase", "syncing"},
                          {"message", messages.back()},
                          {"folders_total", 21},
                          {"folders_synced", 21},
                          {"midias_synced", 2}}));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM target_midias WHERE target_id = '" + album_ + "'"),
              2);
    EXPECT_EQ(query_int("SELECT folder_id FROM target_midias WHERE file_name = 'dentro.jpg'"),
              ids[1]);
    // Root photos are stored with folder_id 0. A missing row or a NULL would read as -1, so this
    // also proves that the row exists.
    EXPECT_EQ(query_int("SELECT folder_id FROM target_midias WHERE file_name = 'raiz.jpg'"), 0);
}

TEST_F(TargetSyncTest, LargeAlbumRuleAndSwitchedOffVerification) {
    service_->create_remote_folder(album_, "fotos", "unica");
    struct Case {
        std::string type;
        std::int64_t total;
        bool verify;
        bool lists;
        std::string message;
    };
    // The limit itself still lists: 1000 photos are synced and 1001 are skipped. The "2" in the
    // messages is the one folder plus the root.
    const Case cases[] = {
        {"album", 1000, true, true, "Sincronizando mídias remotas (0/2 pastas)"},
        {"album", 1001, true, false, "Album com 1001 fotos; pulando sync remoto de midias"},
        {"evento", 5000, true, true, "Sincronizando mídias remotas (0/2 pastas)"},
        {"album", 0, false, false, "Verificação de mídias remotas pulada"},
    };
    for (const auto& c : cases) {
        // Replaces the total left by the previous case, since all the cases use the same album.
        exec_sql(fmt::format(
            "INSERT OR REPLACE INTO target_metrics (target_id, total_fotos) VALUES ('{}', {})",
            album_, c.total));
        service_->clear_requests();
        // A new recorder for each case, so that front() is this case's first message and not one
        // from an earlier case.
        auto app = std::make_shared<RecordingApp>();
        app_ = app;
        // The event case asks the skip rule directly and moves on before any sync runs.
        if (c.type == "evento") {
            // An event never skips, whatever its total.
            EXPECT_FALSE(actors::should_skip_remote_media_sync(album_, "evento").skip);
            continue;
        }
        // Must exist before the sync starts, or the log lines checked below would be missed.
        testing::LogCapture logs;
        auto counts = sync(c.verify, c.type);
        ASSERT_TRUE(counts) << counts.error();
        // The folder is counted in each synced case, because skipping the media listings doesn't
        // skip the folder sync.
        EXPECT_EQ(counts->folders, 1u);
        EXPECT_EQ(service_->count_requests("/albuns/" + album_ + "/fotos/listar") > 0, c.lists)
            << c.total;
        auto messages = progress_messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.front(), c.message);
        // When the listings are skipped, the notice is the only progress event.
        if (!c.lists) {
            EXPECT_EQ(messages.size(), 1u);
        }
        if (c.verify && c.lists) {
            EXPECT_EQ(logs.with_message(
                              "[SyncActor] - album abaixo do limite; mantendo deduplicacao remota")
                          .size(),
                      1u);
        }
        if (c.verify && !c.lists) {
            EXPECT_EQ(logs.with_message("[SyncActor] - album grande; sync remoto de midias pulado, "
                                        "cache local preservado")
                          .size(),
                      1u);
        }
    }
}

// Talks to the actor through its mailbox, first for an album the service has and then for one that
// exists only in the local targets table.
TEST_F(TargetSyncTest, ActorAnswersCountsAndHandsTargetGoneToTheCleanUp) {
    insert_target("424242", "album", "Sumiu");
    auto [tx, rx] = rt::Mailbox<actors::SyncMessage>::make();
    actors::SyncActor actor(app_, std::move(rx));
    // The running coroutine belongs to the local actor object, so the runtime must stop before
    // this function returns.
    rt::spawn(runtime_.executor(), actor.run(), "sync-actor");

    // Sends one request with its own one-shot reply channel and blocks until the answer comes, so
    // the second request starts only after the first is finished.
    auto ask = [&](std::string target) {
        auto [reply_tx, reply_rx] = rt::OneShot<actors::SyncResult>::make();
        actors::StartSync request{target, "album", false, std::move(reply_tx), std::nullopt};
        EXPECT_TRUE(tx.send(actors::SyncMessage(std::move(request))));
        return run(reply_rx.wait());
    };
    service_->create_remote_folder(album_, "videos", "clipes");
    auto ok = ask(album_);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->success);
    EXPECT_EQ(ok->folders, 1u);
    EXPECT_EQ(ok->error, std::nullopt);

    auto gone = ask("424242");
    // Two levels are checked: that a reply arrived at all, then that it reports a failure with an
    // error text.
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->success);
    ASSERT_TRUE(gone->error);
    EXPECT_NE(gone->error->find("TargetNotFound"), std::string::npos) << *gone->error;
    // The row is still there but marked as deleted. It is read right after the reply, so the actor
    // has to set the mark before it answers.
    EXPECT_TRUE(query_text("SELECT deleted_at FROM targets WHERE id = '424242'").has_value());
    runtime_.stop();  // before the actor goes out of scope
}

}  // namespace
}  // namespace orvane::folders_sync_test
