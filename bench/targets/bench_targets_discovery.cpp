// Discovery throughput (files/s through upsert -> monitoring_files -> upload row, 4 threads)
// against plain inserts of the same rows in one transaction; and the global monitoring
// statistics over 100,000 uploads. Prints numbers; not a test.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "database/connection.hpp"
#include "database/repositories/targets/discovered_files.hpp"
#include "database/repositories/targets/monitor_stats.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

class NullSender final : public store::ChecksumSender {
  public:
    std::expected<void, ChecksumMessage> send(ChecksumMessage) override { return {}; }
};

std::vector<std::filesystem::path> made_dirs;

std::filesystem::path fresh_db(const std::string& name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
    const char* dir = mkdtemp(tmpl.data());
    if (!dir) std::abort();
    made_dirs.emplace_back(dir);
    return std::filesystem::path(dir) / name;
}

bool open_db(const std::filesystem::path& path) {
    db::clear_db_pool();
    auto pool = db::init_db_pool(path);
    if (!pool) {
        fmt::print(stderr, "open failed: {}\n", pool.error());
        return false;
    }
    auto conn = pool->get();
    if (!conn || !db::create_schema(conn->get())) return false;
    return db::exec(conn->get(),
                    "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Bench');"
                    "INSERT INTO monitorings (id, target_id, root_path, status) VALUES (1, 't1', "
                    "'/m', 'active');")
        .has_value();
}

store::FileRecord record(int i) {
    store::FileRecord f;
    f.directory_path = fmt::format("/m/d{}", i % 50);
    f.file_name = fmt::format("IMG_{:06}.jpg", i);
    f.full_path = f.directory_path + "/" + f.file_name;
    f.media_type = "photo";
    f.file_extension = "jpg";
    f.file_size = 1000 + i;
    return f;
}

double discovery_files_per_second(int files, int threads) {
    if (!open_db(fresh_db("discovery.db"))) return 0;
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            NullSender sender;
            for (int i = next++; i < files; i = next++) {
                const auto f = record(i);
                auto p = db::get_db_pool();
                std::int64_t id = 0;
                {
                    auto conn = p->get();
                    auto r = store::upsert_file(conn->get(), f);
                    if (!r) {
                        ++failures;
                        continue;
                    }
                    id = *r;
                }
                const std::string sub = fmt::format("d{}", i % 50);
                if (!store::insert_monitoring_file_complete(id, "t1", 1, "/m", sub, std::nullopt) ||
                    !store::insert_upload_preparing(id, "t1", 1, f, sub, "/m", sender))
                    ++failures;
            }
        });
    }
    for (auto& t : pool) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (failures) fmt::print("  ({} failures)\n", failures.load());
    return files / secs;
}

double reference_files_per_second(int files) {
    if (!open_db(fresh_db("reference.db"))) return 0;
    auto p = db::get_db_pool();
    auto conn = p->get();
    sqlite3* c = conn->get();
    const auto start = Clock::now();
    auto tx = db::Transaction::begin_immediate(c);
    auto fs = db::Statement::prepare(c,
                                     "INSERT INTO files (directory_path, file_name, full_path, "
                                     "file_size) VALUES (?1, ?2, ?3, ?4)");
    auto ms = db::Statement::prepare(c,
                                     "INSERT INTO monitoring_files (file_id, target_id, "
                                     "monitoring_id, root_path) VALUES (?1, 't1', 1, '/m')");
    auto us =
        db::Statement::prepare(c,
                               "INSERT INTO uploads (id, file_id, target_id, file_name, file_path, "
                               "file_size, status) VALUES (?1, ?2, 't1', ?3, ?4, ?5, 'preparing')");
    for (int i = 0; i < files; ++i) {
        const auto f = record(i);
        fs->reset();
        fs->bind(1, f.directory_path)
            .bind(2, f.file_name)
            .bind(3, f.full_path)
            .bind(4, f.file_size);
        (void)fs->run();
        const auto id = db::last_insert_rowid(c);
        ms->reset();
        ms->bind(1, id);
        (void)ms->run();
        us->reset();
        us->bind(1, fmt::format("u{}", i))
            .bind(2, id)
            .bind(3, f.file_name)
            .bind(4, f.full_path)
            .bind(5, f.file_size);
        (void)us->run();
    }
    (void)tx->commit();
    return files / std::chrono::duration<double>(Clock::now() - start).count();
}

void stats_at(int uploads) {
    if (!open_db(fresh_db("stats.db"))) return;
    {
        auto p = db::get_db_pool();
        auto conn = p->get();
        sqlite3* c = conn->get();
        auto tx = db::Transaction::begin_immediate(c);
        auto fs = db::Statement::prepare(c,
                                         "INSERT INTO files (directory_path, file_name, full_path, "
                                         "file_size) VALUES ('/m', ?1, ?1, ?2)");
        auto ms = db::Statement::prepare(
            c,
            "INSERT INTO monitoring_files (file_id, target_id, monitoring_id, root_path, status) "
            "VALUES (?1, 't1', 1, '/m', ?2)");
        auto us = db::Statement::prepare(
            c,
            "INSERT INTO uploads (id, file_id, target_id, monitoring_id, file_name, file_path, "
            "file_size, status) VALUES (?1, ?2, 't1', 1, 'n', 'p', ?3, ?4)");
        const char* statuses[] = {"pending",   "uploading", "done",     "failed",
                                  "preparing", "retrying",  "cancelled"};
        for (int i = 0; i < uploads; ++i) {
            fs->reset();
            fs->bind(1, fmt::format("f{}", i)).bind(2, i);
            (void)fs->run();
            const auto id = db::last_insert_rowid(c);
            ms->reset();
            ms->bind(1, id).bind(2, i % 10 == 0 ? "in_server" : "valid");
            (void)ms->run();
            us->reset();
            us->bind(1, fmt::format("u{}", i)).bind(2, id).bind(3, i).bind(4, statuses[i % 7]);
            (void)us->run();
        }
        (void)tx->commit();
    }
    const int runs = 10;
    const auto start = Clock::now();
    for (int i = 0; i < runs; ++i) benchmark::DoNotOptimize(store::get_all_monitor_stats());
    const double ms =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
    const auto t0 = Clock::now();
    for (int i = 0; i < runs; ++i) benchmark::DoNotOptimize(store::get_monitor_stats("t1"));
    const double per_target =
        std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / runs;
    fmt::print("get_all_monitor_stats at {} uploads: {:.2f} ms (get_monitor_stats: {:.2f} ms)\n",
               uploads, ms, per_target);
}

}  // namespace

int main() {
    const int files = 5000;
    const double ours = discovery_files_per_second(files, 4);
    const double ref = reference_files_per_second(files);
    fmt::print(
        "discovery, 4 threads: {:.0f} files/s; reference (plain inserts, one transaction): {:.0f} "
        "files/s; "
        "ratio {:.3f}\n",
        ours, ref, ref > 0 ? ours / ref : 0.0);
    stats_at(100000);
    db::clear_db_pool();
    std::error_code ec;
    for (const auto& d : made_dirs) std::filesystem::remove_all(d, ec);
    return 0;
}
