// The first uploads of a user's database against the reference service, with the pool's passes
// run by the test: uploads that are over before the pool's next pass (a short busy period right
// after a sign-in) each have their metric row, in a session of their own user's database, which
// the next pass closes with their totals.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "actors/upload/pool_actor.hpp"
#include "actors/upload/queue_actor.hpp"
#include "database/bootstrap.hpp"
#include "database/connection.hpp"
#include "database/repositories/targets/targets_repository.hpp"
#include "database/sqlite.hpp"
#include "http/token.hpp"
#include "main/wiring.hpp"
#include "service_process.hpp"
#include "shared/app_flags.hpp"
#include "support/db_rows.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"
#include "support/time_zone.hpp"

// A namespace of its own: the test files of this executable are compiled together.
namespace orvane::first_uploads {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;
using testing::row_text;
using transport::testing::ServiceProcess;

// The first column of the first row of `sql` in `database`, whichever is open.
std::string text_in(const db::DbPool& database, const std::string& sql) {
    const db::PinnedPool own(database);
    return row_text(sql);
}

// A user's sign-in as the page makes it: that user's database opened, the session open.
db::DbPool sign_in(const std::string& user, const std::string& album) {
    auto opened = db::bootstrap_user_database(user, std::nullopt, std::nullopt);
    EXPECT_TRUE(opened) << opened.error();
    EXPECT_TRUE(store::ensure_target_exists(album, "album", "Álbum de " + user, std::nullopt));
    http::open_session();
    return db::get_db_pool().value();
}

class FirstUploads : public ::testing::Test {
  protected:
    void TearDown() override {
        db::set_db_ready(false);
        db::clear_db_pool();
        ::unsetenv("VITE_API_URL");
    }
};

TEST_F(FirstUploads, DoneBeforeThePoolsNextPassAreCountedInASessionOfTheirOwnDatabase) {
    struct Case {
        const char* name;
        bool previous_user_busy;  // another user's session open when this user signs in
    };
    const Case cases[] = {{"first sign-in of the run", false}, {"right after another user's busy period", true}};
    constexpr int kPhotos = 5;
    testing::ScopedTimeZone zone(testing::kUsersZone);
    ServiceProcess service(testing::make_dir("service").string());
    ASSERT_FALSE(service.api_url.empty()) << "orvane-service did not start";
    const std::string token = service.sign_in();
    ASSERT_FALSE(token.empty());
    http::clear_token_cache();
    ASSERT_TRUE(http::store_token(token));
    ::setenv("VITE_API_URL", service.api_url.c_str(), 1);
    app::wire_services();

    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        const std::string album = service.create_album(token);
        ASSERT_FALSE(album.empty());
        db::set_db_ready(false);
        db::clear_db_pool();  // nobody signed in yet

        auto [queue_tx, queue_rx] = actors::QueueMailbox::make();
        auto [metrics_tx, metrics_rx] = actors::MetricsMailbox::make();
        auto [pool_tx, pool_rx] = actors::PoolMailbox::make();
        std::unique_ptr<actors::PoolActor> pool;
        rt::Runtime runtime(2, 4);  // ends before the pool whose workers it runs
        // Its passes are the test's own: no ticker runs.
        pool = std::make_unique<actors::PoolActor>(runtime.executor(), std::move(pool_rx), pool_tx, queue_tx, metrics_tx);
        std::optional<db::DbPool> previous;
        if (c.previous_user_busy) {
            previous = sign_in(fmt::format("a{}", n), album);
            pool->pool_tick(1, 0);  // a pass that sees the previous user's queue busy
            ASSERT_TRUE(pool->current_session_id());
        } else {
            pool->scale_workers(actors::PoolActor::kMinWorkers);
        }

        const db::DbPool own = sign_in(fmt::format("b{}", n), album);
        {
            auto conn = own.get().value();
            ASSERT_TRUE(db::exec(conn, "BEGIN IMMEDIATE"));
            for (int i = 0; i < kPhotos; ++i)
                testing::queue_pending_photo(conn, album, fmt::format("B{}_{}.jpg", n, i), i);
            ASSERT_TRUE(db::exec(conn, "COMMIT"));
        }
        auto queue = std::make_shared<actors::QueueActor>(std::move(queue_rx));
        asio::co_spawn(runtime.executor(), [queue]() { return queue->run(); }, asio::detached);

        // Every upload done and every outcome written, with no pass of the pool in between.
        ASSERT_TRUE(eventually(
            [&] {
                return text_in(own, "SELECT COUNT(*) FROM uploads WHERE status = 'done'") == std::to_string(kPhotos) &&
                       pool->sessions()->outcomes_in_progress(own.generation()) == 0;
            }))
            << text_in(own, "SELECT group_concat(status || ' ' || COALESCE(error, ''), ' / ') FROM uploads");
        EXPECT_EQ(text_in(own, "SELECT COUNT(*) FROM upload_metrics m JOIN upload_sessions s ON s.id = m.session_id "
                               "WHERE m.status = 'success'"),
                  std::to_string(kPhotos))
            << "metric rows: " << text_in(own, "SELECT COUNT(*) FROM upload_metrics");
        EXPECT_EQ(text_in(own, "SELECT COUNT(DISTINCT session_id) FROM upload_metrics"), "1");
        const std::string session = text_in(own, "SELECT session_id FROM upload_metrics LIMIT 1");
        EXPECT_EQ(text_in(own, "SELECT COUNT(*) FROM upload_sessions WHERE ended_at IS NULL"), "1");

        // The next pass sees the queue drained: the session closes with its totals.
        rt::block_on(runtime.executor(), pool->tick());
        EXPECT_FALSE(pool->current_session_id());
        EXPECT_EQ(text_in(own, "SELECT (ended_at IS NOT NULL) || '|' || typeof(duration_ms) || '|' || total_files_uploaded "
                               "|| '|' || total_files_failed || '|' || total_bytes_uploaded || '|' || avg_workers FROM "
                               "upload_sessions WHERE id = '" + session + "'"),
                  fmt::format("1|integer|{}|0|{}|2.0", kPhotos,
                              text_in(own, "SELECT SUM(file_size) FROM uploads")));
        EXPECT_EQ(text_in(own, "SELECT target_id || '|' || files_uploaded FROM upload_session_targets WHERE session_id = '" +
                                   session + "'"),
                  fmt::format("{}|{}", album, kPhotos));
        if (previous) {
            EXPECT_EQ(text_in(*previous, "SELECT COUNT(*) || '|' || COUNT(ended_at) FROM upload_sessions"), "1|1")
                << "the previous user's session closed in its own database";
            EXPECT_EQ(text_in(*previous, "SELECT COUNT(*) FROM upload_metrics"), "0");
            EXPECT_EQ(text_in(*previous, "SELECT COUNT(*) FROM upload_sessions WHERE id = '" + session + "'"), "0");
        }
        // Nothing more to do: the pass after it opens nothing.
        rt::block_on(runtime.executor(), pool->tick());
        EXPECT_EQ(text_in(own, "SELECT COUNT(*) || '|' || COUNT(ended_at) FROM upload_sessions"), "1|1");

        auto stopped = std::async(std::launch::async, [&runtime] { runtime.stop(); });
        ASSERT_EQ(stopped.wait_for(testing::kHangLimit), std::future_status::ready) << "a worker did not stop";
    }
}

}  // namespace
}  // namespace orvane::first_uploads
