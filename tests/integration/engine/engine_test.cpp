// The upload engine end to end: a pending row in a real user database is claimed by the queue
// actor, uploaded by a worker of the pool through the transport into the reference service, and
// marked done — with the program's own start-up wiring.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "actors/registry.hpp"
#include "database/connection.hpp"
#include "database/repositories/targets/targets_repository.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "http/token.hpp"
#include "main/wiring.hpp"
#include "service_process.hpp"
#include "support/test_env.hpp"
#include "support/db_rows.hpp"
#include "support/eventually.hpp"
#include "support/time_zone.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using transport::testing::ServiceProcess;

using testing::row_text;

// In the users' zone, where a local time written as UTC would be three hours off.
TEST(Engine, PendingPhotoIsUploadedAndMarkedDone) {
    testing::ScopedTimeZone zone(testing::kUsersZone);
    ServiceProcess service(testing::make_dir("service").string());
    ASSERT_FALSE(service.api_url.empty()) << "orvane-service did not start";
    const std::string token = service.sign_in();
    ASSERT_FALSE(token.empty());
    http::clear_token_cache();
    ASSERT_TRUE(http::store_token(token));
    ::setenv("VITE_API_URL", service.api_url.c_str(), 1);
    const std::string album = service.create_album(token);
    ASSERT_FALSE(album.empty());

    app::wire_services();
    db::clear_db_pool();
    auto pool = db::init_db_pool(db::get_user_db_path("u1").value());
    ASSERT_TRUE(pool) << pool.error();
    {
        auto conn = pool->get().value();
        ASSERT_TRUE(db::create_schema(conn));
    }
    ASSERT_TRUE(store::ensure_target_exists(album, "album", "Álbum", std::nullopt));
    const auto photo = testing::write_file("fotos/praia.jpg", std::string(300 * 1024, 'p'));
    {
        auto conn = pool->get().value();
        auto f = db::Statement::prepare(conn, "INSERT INTO files (directory_path, file_name, full_path, file_size, "
                                              "file_extension, media_type) VALUES (?1, 'praia.jpg', ?2, ?3, 'jpg', 'photo')")
                     .value();
        f.bind(1, photo.parent_path().string()).bind(2, photo.string()).bind(3, std::int64_t{300 * 1024});
        ASSERT_TRUE(f.run());
        auto u = db::Statement::prepare(conn, "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, "
                                              "file_size, file_extension, media_type, status) VALUES ('up-e2e', ?1, ?2, "
                                              "'praia.jpg', ?3, ?4, 'jpg', 'photo', 'pending')")
                     .value();
        u.bind(1, album).bind(2, db::last_insert_rowid(conn)).bind(3, photo.string()).bind(4, std::int64_t{300 * 1024});
        ASSERT_TRUE(u.run());
    }
    db::set_db_ready(true);
    const std::int64_t before = testing::db_now_seconds();

    rt::Runtime runtime(2, 4);
    auto registry = actors::init_actor_system(nullptr, runtime.executor());
    // Poll the row; the engine works on its own.
    std::string status;
    testing::eventually([&] {
        status = row_text("SELECT status FROM uploads WHERE id = 'up-e2e'");
        return status == "done" || status == "failed";
    });
    EXPECT_EQ(status, "done") << row_text("SELECT COALESCE(error, '') FROM uploads WHERE id = 'up-e2e'");
    EXPECT_EQ(row_text("SELECT progress FROM uploads WHERE id = 'up-e2e'"), "100");
    EXPECT_EQ(row_text("SELECT COUNT(*) FROM target_midias WHERE target_id = '" + album + "' AND file_name = 'praia.jpg'"),
              "1");
    // The service registered one photo for the album.
    int registrations = 0;
    for (const auto& r : service.requests())
        if (r.value("path", "").find("salvar-foto") != std::string::npos) ++registrations;
    EXPECT_EQ(registrations, 1);

    // The upload session (and a metric row, when the worker had the session) carry the database's
    // UTC time of their moments.
    testing::eventually([] { return row_text("SELECT COUNT(*) FROM upload_sessions WHERE ended_at IS NOT NULL") != "0"; });
    const std::int64_t after = testing::db_now_seconds();
    EXPECT_EQ(row_text("SELECT COUNT(*) FROM upload_sessions"), "1");
    for (const auto& [table, column] : testing::kUploadTimes)
        EXPECT_EQ(testing::times_outside(table, column, before, after), std::vector<std::string>{})
            << table << "." << column << " read as UTC is not within " << before << ".." << after;

    runtime.stop();
    db::set_db_ready(false);
    db::clear_db_pool();
    ::unsetenv("VITE_API_URL");
}

}  // namespace
}  // namespace orvane
