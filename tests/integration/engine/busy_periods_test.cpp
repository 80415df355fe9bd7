// The real engine against the reference service through busy periods and a full disk: every busy
// period is one upload session closed with its per-target rows while other writers keep the
// write lock busy, and uploads that finish while the data folder is full still end "done", each
// photo registered once.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "actors/registry.hpp"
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
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "support/time_zone.hpp"

// A namespace of its own: the test files of this executable are compiled together.
namespace orvane::busy_periods {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::row_text;
using transport::testing::ServiceProcess;

std::int64_t count_of(const std::string& sql) { return std::stoll(row_text(sql)); }

// A finished upload whose row could not be written: it is written again once space returns.
constexpr std::string_view kOutcomeNotWritten = "[Worker] Resultado do upload não gravado, gravando de novo: ";

struct Service {
    ServiceProcess process{testing::make_dir("service").string()};
    std::string album;

    bool start() {
        if (process.api_url.empty()) return false;
        const std::string token = process.sign_in();
        if (token.empty()) return false;
        http::clear_token_cache();
        if (!http::store_token(token)) return false;
        ::setenv("VITE_API_URL", process.api_url.c_str(), 1);
        album = process.create_album(token);
        return !album.empty();
    }

    // Live media per original file name in the album, as the service stored them.
    std::map<std::string, int> registrations() const { return process.media_per_name(album); }

    int registration_requests() const {
        int n = 0;
        for (const auto& r : process.requests())
            if (r.value("method", "") == "POST" && r.value("path", "").ends_with("/up/salvar-foto")) ++n;
        return n;
    }
};

void open_database(const std::string& album) {
    db::clear_db_pool();
    auto opened = db::bootstrap_user_database("u1", std::nullopt, std::nullopt);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(store::ensure_target_exists(album, "album", "Álbum", std::nullopt));
}

// `n` small photos written and queued at once, in one transaction, as a scan of a copy would.
void queue_photos(const std::string& album, int first, int n) {
    auto conn = db::get_db_pool().value().get().value();
    ASSERT_TRUE(db::exec(conn, "BEGIN IMMEDIATE"));
    for (int i = first; i < first + n; ++i) {
        const std::string name = fmt::format("IMG_{:04}.jpg", i);
        testing::queue_pending_photo(conn, album, name, i);
    }
    ASSERT_TRUE(db::exec(conn, "COMMIT"));
}

bool stop_engine(rt::Runtime& runtime) {
    auto stopped = std::async(std::launch::async, [&runtime] { runtime.stop(); });
    return stopped.wait_for(testing::kHangLimit) == std::future_status::ready;
}

// Another writer of the same database: short transactions one after another, so the write lock
// is taken most of the time.
class BusyWriter {
  public:
    explicit BusyWriter(const fs::path& db_path) {
        thread_ = std::thread([this, path = db_path.string()] {
            sqlite3* db = nullptr;
            if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return;
            sqlite3_busy_timeout(db, 10000);
            sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS other_writer (id INTEGER PRIMARY KEY, at TEXT)", nullptr,
                         nullptr, nullptr);
            while (!stop_) {
                if (sqlite3_exec(db,
                                 "BEGIN IMMEDIATE; INSERT INTO other_writer (at) VALUES (datetime('now'));"
                                 "INSERT INTO other_writer (at) SELECT at FROM other_writer ORDER BY id DESC LIMIT 50;"
                                 "COMMIT",
                                 nullptr, nullptr, nullptr) == SQLITE_OK)
                    ++commits_;
                else
                    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                std::this_thread::sleep_for(1ms);
            }
            sqlite3_close(db);
        });
    }
    ~BusyWriter() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::int64_t commits() const { return commits_; }

  private:
    std::atomic<bool> stop_ = false;
    std::atomic<std::int64_t> commits_ = 0;
    std::thread thread_;
};

class BusyPeriods : public ::testing::Test {
  protected:
    void TearDown() override {
        uploads_paused_flag().store(false);
        db::set_db_ready(false);
        db::clear_db_pool();
        ::unsetenv("VITE_API_URL");
    }
};

// Each period's photos are held back until the pool has seen them, so every period is a busy
// period of its own; the queue drains between periods.
TEST_F(BusyPeriods, EachBusyPeriodIsOneSessionClosedWithItsTargetRows) {
    constexpr int kPeriods = 20;
    constexpr int kPhotos = 60;
    testing::ScopedTimeZone zone(testing::kUsersZone);
    Service service;
    ASSERT_TRUE(service.start()) << "orvane-service did not start";
    app::wire_services();
    open_database(service.album);
    BusyWriter writer(db::get_user_db_path("u1").value());
    const std::int64_t before = testing::db_now_seconds();
    rt::Runtime runtime(2, 4);
    auto registry = actors::init_actor_system(nullptr, runtime.executor());

    for (int period = 0; period < kPeriods; ++period) {
        SCOPED_TRACE(period);
        uploads_paused_flag().store(true);
        queue_photos(service.album, period * kPhotos, kPhotos);
        ASSERT_TRUE(eventually([] { return count_of("SELECT COUNT(*) FROM upload_sessions WHERE ended_at IS NULL") == 1; }))
            << "no session opened; " << row_text("SELECT COUNT(*) FROM upload_sessions");
        uploads_paused_flag().store(false);
        const std::int64_t want = (period + 1) * kPhotos;
        ASSERT_TRUE(eventually([&] { return count_of("SELECT COUNT(*) FROM uploads WHERE status = 'done'") == want; }))
            << row_text("SELECT COUNT(*) FROM uploads WHERE status = 'done'") << " done of " << want;
        ASSERT_TRUE(eventually(
            [&] { return count_of("SELECT COUNT(*) FROM upload_sessions WHERE ended_at IS NOT NULL") == period + 1; }))
            << "the session was not closed";
    }
    writer.stop();
    EXPECT_GT(writer.commits(), 100);

    EXPECT_EQ(count_of("SELECT COUNT(*) FROM upload_sessions"), kPeriods);
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM upload_sessions WHERE ended_at IS NULL OR duration_ms IS NULL "
                       "OR avg_workers IS NULL"),
              0);
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM upload_sessions WHERE total_files_uploaded = " + std::to_string(kPhotos)),
              kPeriods)
        << row_text("SELECT group_concat(total_files_uploaded) FROM upload_sessions");
    // One per-target row per session, for the album, agreeing with the session's totals.
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM upload_sessions s JOIN upload_session_targets t ON t.session_id = s.id "
                       "WHERE t.target_id = '" + service.album +
                       "' AND t.files_uploaded = s.total_files_uploaded AND t.bytes_uploaded = s.total_bytes_uploaded "
                       "AND t.target_name = 'Álbum'"),
              kPeriods);
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM upload_session_targets"), kPeriods);
    // Their times are the database's UTC clock, in the users' zone too.
    const std::int64_t after = testing::db_now_seconds();
    for (const auto& [table, column] : testing::kUploadTimes)
        EXPECT_EQ(testing::times_outside(table, column, before, after), std::vector<std::string>{})
            << table << "." << column << " read as UTC is not within " << before << ".." << after;
    EXPECT_TRUE(stop_engine(runtime));
}

// A tmpfs of a few MiB for the data folder, filled while the photos upload, then freed.
class FullDisk : public ::testing::Test {
  protected:
    void TearDown() override {
        db::set_db_ready(false);
        db::clear_db_pool();
        disk_full_flag().store(false);
        ::unsetenv("VITE_API_URL");
        if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    }
    // Empty when mounted; otherwise why not.
    std::string mount_small_tmpfs(const fs::path& dir) {
        fs::create_directories(dir);
        if (::geteuid() != 0) return "not running as root";
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=24m,mode=0700") != 0)
            return std::string("mount refused: ") + std::strerror(errno);
        mounted_ = dir.string();
        return {};
    }
    std::string mounted_;
};

// Writes until the file system has no room left.
void fill(const fs::path& file) {
    std::ofstream out(file, std::ios::binary);
    const std::string chunk(1 << 16, '\0');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && out.flush()) {
    }
}

TEST_F(FullDisk, UploadsFinishedWhileTheDiskWasFullEndDoneOnceSpaceReturns) {
    constexpr int kPhotos = 300;
    const fs::path data_dir = db::get_user_db_path("u1").value().parent_path();
    if (auto why = mount_small_tmpfs(data_dir); !why.empty())
        GTEST_SKIP() << "a small tmpfs for the data folder is needed (" << why << ")";
    Service service;
    ASSERT_TRUE(service.start()) << "orvane-service did not start";
    app::wire_services();
    open_database(service.album);
    queue_photos(service.album, 0, kPhotos);
    testing::LogCapture logs;

    rt::Runtime runtime(2, 4);
    auto registry = actors::init_actor_system(nullptr, runtime.executor());
    auto done = [] { return count_of("SELECT COUNT(*) FROM uploads WHERE status = 'done'"); };
    ASSERT_TRUE(eventually([&] { return done() >= 20; })) << done() << " done";

    const fs::path filler = data_dir / "filler.bin";
    fill(filler);
    // Photos are still being sent and registered; their rows cannot be written for now. Space
    // returns once one of them has met the full disk, however long a busy machine took for it.
    const bool met = eventually([&] {
        return disk_full_flag().load() && !logs.with_prefix(kOutcomeNotWritten).empty();
    });
    // Full a while longer, so those outcomes are written again and meet it more than once (the
    // pauses between writes, 250 ms doubling, fill this on any machine).
    std::this_thread::sleep_for(2s);
    const auto done_while_full = done();
    fs::remove(filler);
    ASSERT_TRUE(met) << "no finished upload met the full disk; " << done() << " done";

    // How soon they end "done" is bench_full_disk's figure; this limit only stops a hang.
    ASSERT_TRUE(eventually([&] { return done() == kPhotos; }))
        << done() << " of " << kPhotos << " done after space returned (" << done_while_full << " before); others: "
        << row_text("SELECT group_concat(status || ' ' || COALESCE(error, ''), ' / ') FROM uploads WHERE status <> "
                    "'done'");
    EXPECT_LT(done_while_full, kPhotos) << "the disk filled too late to meet any upload";

    const auto regs = service.registrations();
    int total = 0;
    for (const auto& [name, n] : regs) {
        total += n;
        EXPECT_EQ(n, 1) << name;
    }
    EXPECT_EQ(total, kPhotos);
    EXPECT_EQ(service.registration_requests(), kPhotos) << "a finished photo was registered again";
    EXPECT_TRUE(stop_engine(runtime));
    EXPECT_EQ(row_text("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace orvane::busy_periods
