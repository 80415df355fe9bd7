// The pass over "preparing" uploads and the folder actor, against a real database and the
// reference service on loopback.
#include <gtest/gtest.h>

#include "actors/monitoring/folder/folder_actor.hpp"
#include "actors/monitoring/folder/folder_pass.hpp"
#include "database/connection.hpp"
#include "database/repositories/preparing_uploads/preparing_uploads.hpp"
#include "database/repositories/targets/target_folders.hpp"
#include "live_service.hpp"
#include "shared/async/clock.hpp"
#include "shared/classifiers.hpp"
#include "support/log_capture.hpp"

namespace orvane::folders_sync_test {
namespace {

using store::FolderGroup;

// Gives "?" for an unknown id, so a mistyped id fails the comparison visibly.
std::string status_of(const std::string& id) {
    return query_text("SELECT status FROM uploads WHERE id = '" + id + "'").value_or("?");
}
// Empty when the folder is NULL and also when the row is missing, so check status_of first where
// the two must be told apart.
std::optional<std::string> folder_of(const std::string& id) {
    return query_text("SELECT folder_id FROM uploads WHERE id = '" + id + "'");
}

class FolderPassTest : public LiveTest {
  protected:
    void SetUp() override {
        LiveTest::SetUp();
        // A fatal failure in the base SetUp just returns from that function. Without this check
        // the code would go on and use a service that may not have started.
        if (HasFatalFailure()) return;
        albums_ = service_->own_album_ids();
        ASSERT_GE(albums_.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i)
            insert_target(albums_[i], "album", "Album " + albums_[i]);
    }
    // Runs one pass to its end. Success means that the pass itself worked: a folder group that
    // failed inside it is logged and counted on its uploads, and the result is still a success.
    std::expected<void, std::string> pass() { return run(folders::process_preparing_uploads()); }

    rt::ManualClock clock_;  // the web client's retry waits return at once
    rt::ScopedClock scoped_{clock_};
    std::vector<std::string> albums_;
};

// The uploads form four groups: the root (r1 and r2, as NULL and an empty path count as the same
// folder), photos in "a", videos in "a", and photos in "a/b".
TEST_F(FolderPassTest, ResolvesShallowFirstPhotosBeforeVideosAndMovesEveryGroupToPending) {
    const auto& a = albums_[0];
    insert_upload("r1", a, std::nullopt, "photo");
    insert_upload("r2", a, std::string(""), "photo");
    for (auto id : {"p1", "p2", "p3"}) insert_upload(id, a, std::string("a"), "photo");
    insert_upload("v1", a, std::string("a"), "video");
    insert_upload("d1", a, std::string("a/b"), "photo");
    insert_upload("o1", a, std::string("a"), "other");

    testing::LogCapture logs;
    ASSERT_TRUE(pass());

    auto photos = service_->remote_folders(a, "fotos");
    auto videos = service_->remote_folders(a, "videos");
    // Checked before the maps are indexed below, because operator[] would add a missing folder
    // with id 0 and hide the real failure.
    ASSERT_TRUE(photos.count("a") && photos.count("a/b") && videos.count("a"));
    // Files in the root need no remote folder: they move on with folder_id still NULL.
    for (auto id : {"r1", "r2"}) {
        EXPECT_EQ(status_of(id), "pending") << id;
        EXPECT_EQ(folder_of(id), std::nullopt) << id;
    }
    for (auto id : {"p1", "p2", "p3"}) EXPECT_EQ(folder_of(id), std::to_string(photos["a"])) << id;
    EXPECT_EQ(folder_of("d1"), std::to_string(photos["a/b"]));
    EXPECT_EQ(folder_of("v1"), std::to_string(videos["a"]));
    EXPECT_EQ(status_of("o1"), "preparing");  // other media types are left alone

    // The cache row of "a" holds both kinds; "a/b" knows its photo parent.
    EXPECT_EQ(query_int("SELECT remote_id_foto FROM target_folders WHERE local_path = 'a'"),
              photos["a"]);
    EXPECT_EQ(query_int("SELECT remote_id_video FROM target_folders WHERE local_path = 'a'"),
              videos["a"]);
    EXPECT_EQ(query_int("SELECT id_pai_foto FROM target_folders WHERE local_path = 'a/b'"),
              photos["a"]);

    // Order of work: depth 0 photos, depth 0 videos, then depth 1.
    std::vector<std::string> order;
    // Depth is the number of parents: "a" is 0 and "a/b" is 1. A parent has to come first because
    // its remote id is needed to create the child. The root group creates nothing, so four groups
    // give three lines.
    for (const auto& e : logs.with_message("[Folder] Criando pastas em lote"))
        order.push_back(log::value_text(e.field("depth")->value) + ":" +
                        log::value_text(e.field("media_type")->value));
    EXPECT_EQ(order, (std::vector<std::string>{"0:photo", "0:video", "1:photo"}));
    auto end = logs.with_message("[Folder] Transicionou uploads processados para pending");
    ASSERT_EQ(end.size(), 1u);
    // Two in the root, three photos and one video in "a" and one photo in "a/b" make 7; o1 is not
    // counted.
    EXPECT_EQ(log::value_text(end[0].field("total_updated")->value), "7");
    EXPECT_EQ(log::value_text(end[0].field("groups_processed")->value), "4");
    ASSERT_EQ(logs.with_message("[Notifications] - 7 arquivos enfileirados em batch").size(), 1u);

    // Later uploads into the same folders cost no web-service call.
    service_->clear_requests();
    insert_upload("p4", a, std::string("a/b"), "photo");
    ASSERT_TRUE(pass());
    EXPECT_EQ(folder_of("p4"), std::to_string(photos["a/b"]));
    EXPECT_EQ(service_->count_requests("/albuns/" + a), 0u);
}

TEST_F(FolderPassTest, FailingGroupCountsAttemptsAndFailsItsUploadsOnTheFifth) {
    const auto& a = albums_[0];
    for (auto id : {"f1", "f2", "f3"}) insert_upload(id, a, std::string("a"), "photo");
    // The fault has to outlast all five passes, including the web client's own retries within each
    // of them.
    service_->add_fault(json{{"server", "api"},
                             {"path", "/albuns/" + a + "/fotos/pastas*"},
                             {"times", 0},
                             {"status", 500},
                             {"body", "{\"message\":\"falhou\"}"}});
    testing::LogCapture logs;
    // Each pass counts as one attempt for the whole group, however often the web client retried
    // inside it. On attempts 1 to 4 the uploads stay "preparing", so the next pass picks them up
    // again.
    for (int attempt = 1; attempt <= 4; ++attempt) {
        logs.clear();
        ASSERT_TRUE(pass());
        auto warn = logs.with_message("folder_group_processing_retry");
        ASSERT_EQ(warn.size(), 1u) << attempt;
        EXPECT_EQ(log::value_text(warn[0].field("attempt")->value), std::to_string(attempt));
        EXPECT_EQ(log::value_text(warn[0].field("max_attempts")->value), "5");
        EXPECT_EQ(log::value_text(warn[0].field("target")->value), "monitoring.folder");
        EXPECT_EQ(query_int("SELECT retries FROM uploads WHERE id = 'f1'"), attempt);
        EXPECT_EQ(status_of("f1"), "preparing");
    }
    logs.clear();
    // The fifth attempt reaches max_attempts: instead of another retry line the three uploads are
    // failed together and keep the error text.
    ASSERT_TRUE(pass());
    auto failed = logs.with_message("folder_group_processing_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(log::value_text(failed[0].field("failed_count")->value), "3");
    const auto error = query_text("SELECT error FROM uploads WHERE id = 'f2'").value_or("");
    // rfind with position 0 can match at the very start alone, so this is a "starts with" check.
    EXPECT_EQ(error.rfind("Erro ao criar pasta: ", 0), 0u) << error;
    for (auto id : {"f1", "f2", "f3"}) {
        EXPECT_EQ(status_of(id), "failed");
        EXPECT_EQ(query_int(std::string("SELECT retries FROM uploads WHERE id = '") + id + "'"), 5);
        // The flag must be the opposite of what the classifier says about the stored text, so the
        // expected value is computed from that text.
        EXPECT_EQ(
            query_int(std::string("SELECT retryable_error FROM uploads WHERE id = '") + id + "'"),
            is_non_retryable_error(error) ? 0 : 1);
    }
}

// A pass works on one target, the one whose uploads have waited longest. x1 has the oldest date
// but is neither photo nor video, so its target must not be chosen, or each pass would be spent on
// it.
TEST_F(FolderPassTest, ChoosesTheLongestWaitingTargetSoAStuckOneDoesNotStarveTheOthers) {
    const auto& stuck = albums_[0];
    const auto& other = albums_[1];
    insert_target("only-other", "album", "Outros");
    insert_upload("x1", "only-other", std::string("z"), "other", "2019-01-01 00:00:00");
    insert_upload("s1", stuck, std::string("a"), "photo", "2020-01-01 00:00:00");
    insert_upload("o1", other, std::string("b"), "photo", "2021-01-01 00:00:00");
    service_->add_fault(json{{"server", "api"},
                             {"path", "/albuns/" + stuck + "/fotos/pastas*"},
                             {"times", 0},
                             {"status", 500}});

    ASSERT_TRUE(pass());  // the stuck target waited longest
    EXPECT_EQ(query_int("SELECT retries FROM uploads WHERE id = 's1'"), 1);
    EXPECT_EQ(status_of("o1"), "preparing");

    ASSERT_TRUE(pass());  // its failed attempt sent it to the back
    EXPECT_EQ(status_of("o1"), "pending");
    // Still 1: the second pass did not touch the stuck target at all.
    EXPECT_EQ(query_int("SELECT retries FROM uploads WHERE id = 's1'"), 1);
    EXPECT_EQ(status_of("x1"), "preparing");
}

TEST_F(FolderPassTest, LargeGroupMovesInChunksOfAHundred) {
    const auto& a = albums_[0];
    // Puts the folder in the cache with remote id 77 beforehand, so the pass can resolve the group
    // without the service.
    ASSERT_TRUE(store::save_folder_to_cache(a, "grande", "grande", 77, std::nullopt, std::nullopt,
                                            std::nullopt));
    // 250 files need three chunks, 100 + 100 + 50, so both full chunks and a partial last one are
    // covered.
    for (int i = 0; i < 250; ++i)
        insert_upload("g" + std::to_string(i), a, std::string("grande"), "photo");
    service_->clear_requests();
    ASSERT_TRUE(pass());
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM uploads WHERE status = 'pending' AND folder_id = 77"),
              250);
    EXPECT_EQ(service_->count_requests("/albuns/"), 0u);  // cached: no web call

    // One more than a chunk may hold. The update must refuse the list with an error, so callers
    // have to split it themselves.
    std::vector<std::string> too_many(101, "x");
    auto refused = store::update_uploads_by_ids(too_many, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(store::id_placeholders(3), "?,?,?");
}

// The target exists in the local database but not on the service. The root group resolves without
// a call, and then "x" reveals that the target is gone. Uploads move after all groups are
// resolved, so t1 is cancelled with t2 instead of going on to "pending".
TEST_F(FolderPassTest, TargetGoneOnTheServiceIsCleanedUpAndNothingMoves) {
    insert_target("999999", "album", "Apagado");
    insert_upload("t1", "999999", std::string(""), "photo", "2019-01-01 00:00:00");
    insert_upload("t2", "999999", std::string("x"), "photo", "2019-01-01 00:00:00");
    testing::LogCapture logs;
    ASSERT_TRUE(pass());
    ASSERT_EQ(logs.with_message("folder_group_target_removed").size(), 1u);
    EXPECT_TRUE(query_text("SELECT deleted_at FROM targets WHERE id = '999999'").has_value());
    EXPECT_EQ(status_of("t1"), "cancelled");  // the root group resolved but was not moved
    EXPECT_EQ(status_of("t2"), "cancelled");
    // The clean-up puts its own beginning, "Album/Evento não encontrado na API: ", in front of the
    // reason given by the pass.
    EXPECT_EQ(
        query_text("SELECT error FROM uploads WHERE id = 't2'"),
        "Album/Evento não encontrado na API: Target 999999 removido durante criação de pasta");
    EXPECT_TRUE(
        logs.with_message("[Folder] Transicionou uploads processados para pending").empty());
}

TEST_F(FolderPassTest, NoPreparingUploadIsAQuietPass) {
    testing::LogCapture logs;
    ASSERT_TRUE(pass());
    // npos means that the message does not start with "[Folder]". A pass with nothing to do must
    // add no such line, since passes repeat on a timer.
    for (const auto& e : logs.events())
        EXPECT_EQ(e.message.rfind("[Folder]", 0), std::string::npos) << e.message;
}

// A tick before sign-in is an expected state: it ends normally with one message, and nothing is
// logged at error level.
TEST(FolderActorTick, ClosedDatabaseIsInfoNotError) {
    db::clear_db_pool();
    testing::LogCapture logs;
    rt::Runtime runtime{1, 1};
    rt::block_on(runtime.executor(), actors::run_folder_tick());
    ASSERT_EQ(logs.with_message("[Folder] Banco não inicializado ao processar uploads em preparing")
                  .size(),
              1u);
    for (const auto& e : logs.events()) EXPECT_NE(e.level, log::Level::Error) << e.message;
}

// Opens the database once the clock has advanced past `open_after`, as a late sign-in would.
class LateOpeningClock final : public rt::Clock {
  public:
    explicit LateOpeningClock(Duration open_after) : open_after_(open_after) {}
    std::chrono::steady_clock::time_point now() override { return start_ + elapsed_; }
    std::chrono::system_clock::time_point system_now() override {
        return std::chrono::system_clock::now();
    }
    // Finishes without suspending, so two minutes of waiting for the database take no real time.
    boost::asio::awaitable<void> sleep_for(Duration d) override {
        advance(d);
        co_return;
    }
    void sleep_blocking(Duration d) override { advance(d); }
    std::vector<Duration> sleeps_after_open() {
        std::lock_guard lock(mutex_);
        return after_open_;
    }

  private:
    // The order matters. The sleep during which the database opens is not recorded, because
    // opened_ is still false when it is checked; recording starts with the next one.
    void advance(Duration d) {
        std::lock_guard lock(mutex_);
        if (opened_) after_open_.push_back(d);
        elapsed_ += d;
        if (!opened_ && elapsed_ >= open_after_) {
            opened_ = true;
            open_test_database();
        }
    }
    // Recursive because the database is opened while the lock is held: if that led to a sleep on
    // this clock from the same thread, a plain mutex would deadlock.
    std::recursive_mutex mutex_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    Duration elapsed_{};
    Duration open_after_;
    bool opened_ = false;
    std::vector<Duration> after_open_;
};

TEST(FolderActorTimer, MissedTicksRunBackToBackAfterALateDatabase) {
    db::clear_db_pool();
    // Pool and ready flag are global and may be left over from earlier tests; the actor must begin
    // by waiting.
    db::set_db_ready(false);
    LateOpeningClock clock(std::chrono::minutes(2));
    rt::ScopedClock scoped(clock);
    rt::Runtime runtime{1, 1};
    auto [tx, rx] = rt::Mailbox<actors::FolderMessage>::make();
    actors::FolderActor actor(std::move(rx));
    testing::LogCapture logs;
    // Ticks due at 0, 15, ..., 120 s have all passed when the database opens; the tenth waits.
    rt::block_on(runtime.executor(), actor.run_ticks(10));
    auto sleeps = clock.sleeps_after_open();
    // At 120 s the ticks due at 0 to 120 s make 120 / 15 + 1 = 9, which run without a pause. The
    // tenth is due at 135 s, so one sleep of 15 s remains. A timer that started counting at the
    // opening would have slept before each later tick.
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(sleeps[0], std::chrono::seconds(15));
    EXPECT_EQ(logs.with_message("[Folder] Banco inicializado, iniciando processamento").size(), 1u);
    // The clock opened the database during the test, so it is closed again here for the tests that
    // follow.
    db::clear_db_pool();
    db::set_db_ready(false);
}

}  // namespace
}  // namespace orvane::folders_sync_test
