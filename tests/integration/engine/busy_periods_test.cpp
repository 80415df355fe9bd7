// The real engine against the reference service through busy periods and a full disk: every busy
// period is one upload session closed with its per-target rows while other writers keep the
// write lock busy, and uploads that finish while the data folder is full still end "done", each
// photo stored and registered once, once space returns.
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
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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
#include "support/small_volume.hpp"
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

std::int64_t count_of(const std::string& sql) {
    return std::stoll(row_text(sql));
}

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
            if (r.value("method", "") == "POST" && r.value("path", "").ends_with("/up/salvar-foto"))
                ++n;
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
            sqlite3_exec(
                db, "CREATE TABLE IF NOT EXISTS other_writer (id INTEGER PRIMARY KEY, at TEXT)",
                nullptr, nullptr, nullptr);
            while (!stop_) {
                if (sqlite3_exec(
                        db,
                        "BEGIN IMMEDIATE; INSERT INTO other_writer (at) VALUES (datetime('now'));"
                        "INSERT INTO other_writer (at) SELECT at FROM other_writer ORDER BY id "
                        "DESC LIMIT 50;"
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
        ASSERT_TRUE(eventually([] {
            return count_of("SELECT COUNT(*) FROM upload_sessions WHERE ended_at IS NULL") == 1;
        })) << "no session opened; "
            << row_text("SELECT COUNT(*) FROM upload_sessions");
        uploads_paused_flag().store(false);
        const std::int64_t want = (period + 1) * kPhotos;
        ASSERT_TRUE(eventually([&] {
            return count_of("SELECT COUNT(*) FROM uploads WHERE status = 'done'") == want;
        })) << row_text("SELECT COUNT(*) FROM uploads WHERE status = 'done'")
            << " done of " << want;
        ASSERT_TRUE(eventually([&] {
            return count_of("SELECT COUNT(*) FROM upload_sessions WHERE ended_at IS NOT NULL") ==
                   period + 1;
        })) << "the session was not closed";
    }
    writer.stop();
    EXPECT_GT(writer.commits(), 100);

    EXPECT_EQ(count_of("SELECT COUNT(*) FROM upload_sessions"), kPeriods);
    EXPECT_EQ(
        count_of(
            "SELECT COUNT(*) FROM upload_sessions WHERE ended_at IS NULL OR duration_ms IS NULL "
            "OR avg_workers IS NULL"),
        0);
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM upload_sessions WHERE total_files_uploaded = " +
                       std::to_string(kPhotos)),
              kPeriods)
        << row_text("SELECT group_concat(total_files_uploaded) FROM upload_sessions");
    // One per-target row per session, for the album, agreeing with the session's totals.
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM upload_sessions s JOIN upload_session_targets t ON "
                       "t.session_id = s.id "
                       "WHERE t.target_id = '" +
                       service.album +
                       "' AND t.files_uploaded = s.total_files_uploaded AND t.bytes_uploaded = "
                       "s.total_bytes_uploaded "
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
    void SetUp() override {
        options_ = db::default_pool_options();
        // The quiet pool cuts its log back sooner than the program's 10 s, so a test can wait for
        // it.
        db::PoolOptions quick = options_;
        quick.quiet_after = 1s;
        quick.housekeeping_interval = 200ms;
        db::set_default_pool_options(quick);
        set_disk_full_notifier([this](bool active) -> std::expected<void, std::string> {
            std::lock_guard lock(alerts_mutex_);
            alerts_.push_back(active);
            return {};
        });
    }
    void TearDown() override {
        db::set_db_ready(false);
        db::clear_db_pool();
        set_disk_full_notifier(nullptr);
        db::set_default_pool_options(options_);
        disk_full_flag().store(false);
        ::unsetenv("VITE_API_URL");
        volume_.unmount();
    }
    // Empty when mounted; otherwise why not.
    std::string mount_small_tmpfs(const fs::path& dir, int size_mb = 24) { return volume_.mount(dir, size_mb); }
    // The alert's changes, as the page hears them.
    std::vector<bool> alerts() {
        std::lock_guard lock(alerts_mutex_);
        return alerts_;
    }

    orvane::testing::SmallVolume volume_;
    db::PoolOptions options_;
    std::mutex alerts_mutex_;
    std::vector<bool> alerts_;
};

void fill(const fs::path& file) { orvane::testing::fill_to_last_byte(file); }

std::int64_t size_of(const fs::path& file) {
    std::error_code ec;
    const auto n = fs::file_size(file, ec);
    return ec ? 0 : static_cast<std::int64_t>(n);
}

// The object store keeps its answers until the disk is full, so the fill always comes while
// uploads are in flight, however fast the machine.
void hold_object_answers(const Service& service) {
    service.process.add_faults(nlohmann::json{{"server", "storage"},
                                              {"method", "PUT"},
                                              {"path", "*"},
                                              {"times", 0},
                                              {"hold", "disk-full"}});
}

int object_puts(const Service& service) {
    int n = 0;
    for (const auto& r : service.process.requests())
        if (r.value("server", "") == "storage" && r.value("method", "") == "PUT") ++n;
    return n;
}

auto count_done() {
    return count_of("SELECT COUNT(*) FROM uploads WHERE status = 'done'");
}

std::string not_done_rows() {
    return row_text(
        "SELECT COALESCE(group_concat(status || ' ' || COALESCE(error, ''), ' / '), '') FROM "
        "uploads "
        "WHERE status <> 'done'");
}

// Each photo stored once and registered once, as the service sees it.
void expect_each_photo_once(const Service& service, int photos) {
    const auto regs = service.registrations();
    int total = 0;
    for (const auto& [name, n] : regs) {
        total += n;
        EXPECT_EQ(n, 1) << name;
    }
    EXPECT_EQ(total, photos);
    EXPECT_EQ(service.registration_requests(), photos) << "a finished photo was registered again";
    EXPECT_EQ(object_puts(service), photos) << "a photo was stored again";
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

    rt::Runtime runtime(2, 4);
    auto registry = actors::init_actor_system(nullptr, runtime.executor());
    ASSERT_TRUE(eventually([&] { return count_done() >= 20; })) << count_done() << " done";

    hold_object_answers(service);
    const fs::path filler = data_dir / "filler.bin";
    fill(filler);
    service.process.release("disk-full");
    // The photos in flight are stored now; their rows cannot be written for now. Space returns
    // once a write has met the full disk, however long a busy machine took for it.
    const bool met = eventually([&] { return disk_full_flag().load(); });
    // Full a while longer, so the uploads in hand wait for the disk.
    std::this_thread::sleep_for(2s);
    const auto done_while_full = count_done();
    fs::remove(filler);
    ASSERT_TRUE(met) << "no write met the full disk; " << count_done() << " done";

    // How soon they end "done" is bench_full_disk's figure; this limit only stops a hang.
    ASSERT_TRUE(eventually([&] { return count_done() == kPhotos; }))
        << count_done() << " of " << kPhotos << " done after space returned (" << done_while_full
        << " before); others: " << not_done_rows();
    EXPECT_LT(done_while_full, kPhotos) << "the disk filled too late to meet any upload";
    expect_each_photo_once(service, kPhotos);
    EXPECT_TRUE(stop_engine(runtime));
    EXPECT_EQ(row_text("PRAGMA integrity_check"), "ok");
}

// The volumes the photographers' laptops show: small, and the log of the database long when the
// disk fills (a reader that overlaps every write keeps it from starting over).
struct Volume {
    std::string name;
    int size_mb;
    bool reader_until_full;
    int done_before_fill;
};

void PrintTo(const Volume& v, std::ostream* os) {
    *os << v.name;
}

class FullDiskVolumes : public FullDisk, public ::testing::WithParamInterface<Volume> {};

// A connection of the user's own database in a read transaction from now until `end`.
class HeldReader {
  public:
    explicit HeldReader(const fs::path& db_path) {
        if (sqlite3_open_v2(db_path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            return;
        held_ = sqlite3_exec(db_, "BEGIN; SELECT COUNT(*) FROM uploads;", nullptr, nullptr,
                             nullptr) == SQLITE_OK;
    }
    ~HeldReader() { end(); }
    bool held() const { return held_; }
    void end() {
        if (!db_) return;
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

  private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

// Filled to its last byte while 300 photos upload, then freed: every photo ends "done", once, the
// database whole and its log short again, and the alert goes up and down once.
TEST_P(FullDiskVolumes, EveryPhotoEndsDoneOnceWhenSpaceReturns) {
    constexpr int kPhotos = 300;
    const Volume& volume = GetParam();
    const fs::path db_path = db::get_user_db_path("u1").value();
    const fs::path data_dir = db_path.parent_path();
    const fs::path log_path = db_path.string() + "-wal";
    if (auto why = mount_small_tmpfs(data_dir, volume.size_mb); !why.empty())
        GTEST_SKIP() << "a small tmpfs for the data folder is needed (" << why << ")";
    Service service;
    ASSERT_TRUE(service.start()) << "orvane-service did not start";
    app::wire_services();
    open_database(service.album);
    queue_photos(service.album, 0, kPhotos);
    testing::LogCapture logs;

    std::optional<HeldReader> reader;
    if (volume.reader_until_full) {
        reader.emplace(db_path);
        ASSERT_TRUE(reader->held());
    }
    rt::Runtime runtime(2, 4);
    auto registry = actors::init_actor_system(nullptr, runtime.executor());
    ASSERT_TRUE(eventually([&] { return count_done() >= volume.done_before_fill; }))
        << count_done() << " done";

    hold_object_answers(service);
    const fs::path filler = data_dir / "filler.bin";
    fill(filler);
    service.process.release("disk-full");
    const bool met = eventually([&] { return disk_full_flag().load(); });
    const std::int64_t log_when_full = size_of(log_path);
    if (reader) reader->end();
    // Full a while longer: the uploads in hand finish their transfer and wait for their rows.
    std::this_thread::sleep_for(2s);
    const std::int64_t log_before_space = size_of(log_path);
    const auto done_while_full = count_done();
    const auto alerts_while_full = alerts();
    fs::remove(filler);
    ASSERT_TRUE(met) << "no write met the full disk; " << count_done() << " done";
    EXPECT_LT(done_while_full, kPhotos) << "the disk filled too late to meet any upload";
    EXPECT_LE(log_before_space, log_when_full) << "the log grew while the disk was full";
    EXPECT_EQ(alerts_while_full, std::vector<bool>{true});

    ASSERT_TRUE(eventually([&] { return count_done() == kPhotos; }))
        << count_done() << " of " << kPhotos << " done after space returned (" << done_while_full
        << " before); others: " << not_done_rows() << "; log " << size_of(log_path) << " bytes";
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM uploads WHERE status = 'failed'"), 0);
    expect_each_photo_once(service, kPhotos);
    // The alert goes down on the probe's thread just after it lets the writes go.
    EXPECT_TRUE(eventually([&] { return alerts().size() >= 2; }));
    EXPECT_EQ(alerts(), (std::vector<bool>{true, false}));
    // An outcome that met the full disk is written once more when space returns, not again and
    // again.
    for (const auto& e : logs.with_prefix("[Worker] Resultado do upload gravado na tentativa "))
        EXPECT_LE(std::stoi(e.message.substr(e.message.rfind(' ') + 1)), 3) << e.message;
    EXPECT_TRUE(stop_engine(runtime));

    // Quiet now: the pool cuts the log back.
    EXPECT_TRUE(eventually([&] { return size_of(log_path) <= (std::int64_t{1} << 20); }))
        << "log " << size_of(log_path) << " bytes";
    EXPECT_EQ(row_text("PRAGMA integrity_check"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Volumes, FullDiskVolumes,
                         ::testing::Values(Volume{"Of20MB", 20, false, 20},
                                           Volume{"Of20MBReadUntilFull", 20, true, 100},
                                           Volume{"Of12MB", 12, false, 20}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvane::busy_periods
