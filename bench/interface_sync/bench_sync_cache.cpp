// The media cache behind the sync commands, through the dispatcher, against the bare SQLite
// statement of the same work in the same run:
//   file_exists_in_target at 1,000,000 cached media rows (p99),
//   sync_target_photos of 10,000 records (total, longest transaction),
//   get_cached_photos_page on 100,000 cached rows of one folder (p95).
// Prints numbers and ratios; not a test.
#include <sqlite3.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <vector>

#include "database/connection.hpp"
#include "database/repositories/targets/media_hook.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "interface/dispatcher.hpp"
#include "shared/async/runtime.hpp"
#include "support/ipc_call.hpp"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Works on a copy, as it sorts. 2000 samples give index 1979 for p99, and 200 samples give index
// 189 for p95. An empty vector isn't allowed: size() - 1 would wrap.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Runs setup SQL on a pooled connection and ends the process on an error, since the measurements
// need the target row it adds.
void exec(const std::string& sql) {
    auto pool = db::get_db_pool();
    auto conn = pool->get();
    if (auto r = db::exec(conn->get(), sql); !r) {
        fmt::print(stderr, "{}\n", r.error());
        std::exit(1);
    }
}

// One transaction of generated rows: `count` photos spread over `folders` folders.
void seed_media(int count, int folders, const std::string& target) {
    auto pool = db::get_db_pool();
    auto conn = pool->get();
    auto tx = db::Transaction::begin(conn->get());
    // Prepared once and reused for all rows. ?5 stands twice in the list, so one bind fills both
    // the created and the updated time.
    auto st = db::Statement::prepare(
        conn->get(),
        "INSERT INTO target_midias (target_id, file_name, folder_id, remote_id, media_type, mini_url, "
        "med_url, remote_created_at, remote_updated_at) VALUES (?1, ?2, ?3, ?4, 'photo', 'm', 'd', ?5, ?5)");
    for (int i = 0; i < count; ++i) {
        // SQLite refuses new values on a statement that has been stepped and not reset, so this
        // comes before the binds.
        st->reset();
        // Row 1234 with 200 folders becomes IMG_0001234.JPG in folder 34 with remote id 1234.
        // file_exists repeats this folder rule to find its rows.
        st->bind(1, target).bind(2, fmt::format("IMG_{:07}.JPG", i)).bind(3, i % folders).bind(4, i);
        // Minutes and seconds come from the row number: row 3725 gets 00:02:05. The times repeat
        // after 3,600 rows, so large fills contain many equal ones.
        st->bind(5, fmt::format("2024-01-01T00:{:02}:{:02}Z", (i / 60) % 60, i % 60));
        (void)st->run();
    }
    (void)tx->commit();
}

// A connection outside the pool for the reference statements. The timeout lets it wait up to 15
// seconds for a lock instead of failing at once. The caller closes it.
sqlite3* reference_connection(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(raw, 15000);
    return raw;
}

void file_exists(const std::filesystem::path& path) {
    exec("INSERT INTO targets (id, type, name) VALUES ('big', 'album', 'Grande')");
    const auto t = Clock::now();
    seed_media(1'000'000, 200, "big");
    fmt::print("seeded 1,000,000 rows in {:.0f} ms\n", ms_since(t));

    // The fixed seed gives the same series of names on each run, so results can be compared
    // between runs.
    std::mt19937 rng(7);
    std::vector<double> ours, ref;
    sqlite3* raw = reference_connection(path);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw,
                       "SELECT 1 FROM target_midias WHERE target_id = ?1 AND folder_id = ?2 AND file_name "
                       "IN (?3, ?4) LIMIT 1",
                       -1, &st, nullptr);
    for (int n = 0; n < 2000; ++n) {
        const int i = static_cast<int>(rng() % 1'200'000);  // a sixth are misses
        const std::string name = fmt::format("IMG_{:07}.JPG", i);
        // Must match the folder rule of seed_media with its 200 folders; otherwise names that
        // exist would be looked up in the wrong folder and count as misses.
        const int folder = i % 200;
        auto a = Clock::now();
        auto answer = testing::invoke("file_exists_in_target",
                                      json{{"targetId", "big"}, {"fileName", name}, {"folderId", folder}}.dump());
        ours.push_back(ms_since(a));
        if (!answer || !answer->ok) std::abort();
        a = Clock::now();
        // The bare statement: the same indexed look-up, no second name, no dispatch.
        sqlite3_reset(st);
        sqlite3_bind_text(st, 1, "big", -1, SQLITE_STATIC);
        sqlite3_bind_int64(st, 2, folder);
        sqlite3_bind_text(st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
        // Cuts the four characters of .JPG. SQLITE_TRANSIENT makes SQLite copy the text, which is
        // needed because the substr result is gone before the step; the literal "big" can stay
        // static.
        sqlite3_bind_text(st, 4, name.substr(0, name.size() - 4).c_str(), -1, SQLITE_TRANSIENT);
        // One step is enough because of LIMIT 1. A row means a hit and done means a miss, and both
        // are timed.
        sqlite3_step(st);
        ref.push_back(ms_since(a));
    }
    // Statements are finalized first, since sqlite3_close refuses to close a connection that still
    // has some.
    sqlite3_finalize(st);
    sqlite3_close(raw);
    const double p99 = percentile(ours, 0.99), rp99 = percentile(ref, 0.99);
    fmt::print("file_exists_in_target @1M rows: p50 {:.3f} ms, p99 {:.3f} ms; bare statement p99 {:.3f} ms; "
               "ratio {:.1f}x\n",
               percentile(ours, 0.5), p99, rp99, p99 / std::max(rp99, 1e-6));
}

void sync_photos(const std::filesystem::path& path) {
    exec("INSERT INTO targets (id, type, name) VALUES ('sync', 'album', 'Sync')");
    json photos = json::array();
    // The fields are told apart by their position in the array, so their order matters. i % 10
    // puts 1,000 photos in each of ten folders.
    for (int i = 0; i < 10'000; ++i)
        photos.push_back(json::array({i, fmt::format("P_{:05}.JPG", i), "m", "d", nullptr, 100, false,
                                      i % 10, "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"}));
    const std::string body = json{{"targetId", "sync"}, {"photos", photos}}.dump();
    std::mutex mutex;
    std::vector<double> commits;
    Clock::time_point last = Clock::now();
    // Each call stores the time since the previous one, and the number of calls is reported as the
    // number of transactions. The mutex guards both variables because the hook may run on a thread
    // of the runtime.
    store::set_on_target_media_changed([&](const std::string&) {
        std::lock_guard lock(mutex);
        commits.push_back(ms_since(last));
        last = Clock::now();
    });
    const auto t = Clock::now();
    // Starts the first interval at the moment the command is sent. It therefore also holds the
    // reading of the 10,000 records.
    last = t;
    auto answer = testing::invoke("sync_target_photos", body);
    const double total = ms_since(t);
    // The hook refers to local variables of this function, so it has to be gone before they are.
    store::set_on_target_media_changed(nullptr);
    // The command answers with the number of stored records as plain JSON, so anything but 10000
    // means that the timing is of no use.
    if (!answer || answer->json != "10000") std::abort();

    // Reference: the same 10,000 rows in one transaction on a bare connection.
    sqlite3* raw = reference_connection(path);
    const auto r = Clock::now();
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw,
                       "INSERT OR REPLACE INTO target_midias (target_id, file_name, folder_id, remote_id, "
                       "media_type, mini_url, med_url, synced_at) VALUES ('sync', ?1, ?2, ?3, 'photo', 'm', 'd', "
                       "datetime('now'))",
                       -1, &st, nullptr);
    for (int i = 0; i < 10'000; ++i) {
        // The R_ prefix keeps these names apart from the P_ names that the command has just stored
        // for the same target.
        const std::string name = fmt::format("R_{:05}.JPG", i);
        sqlite3_reset(st);
        sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 2, i % 10);
        sqlite3_bind_int(st, 3, i);
        sqlite3_step(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    // Taken after COMMIT, so the reference includes writing the transaction out.
    const double ref = ms_since(r);
    sqlite3_close(raw);
    // The maximum starts at the second interval, because the first is mixed with reading the
    // records. This needs at least two hook calls.
    fmt::print("sync_target_photos 10,000: total {:.1f} ms ({} transactions, longest {:.2f} ms after the first, "
               "whose interval also holds the records' reading); one bare transaction {:.1f} ms; ratio {:.1f}x\n",
               total, commits.size(), *std::max_element(commits.begin() + 1, commits.end()), ref, total / ref);
}

void cached_page(const std::filesystem::path& path) {
    exec("INSERT INTO targets (id, type, name) VALUES ('page', 'album', 'Page')");
    seed_media(100'000, 1, "page");  // all in folder 0: the root
    std::vector<double> ours, ref;
    sqlite3* raw = reference_connection(path);
    sqlite3_stmt* st = nullptr;
    // COALESCE takes the first time that isn't NULL, here remote_created_at, which seed_media
    // fills. Only the offset is bound, so the statement is reused for all pages.
    sqlite3_prepare_v2(raw,
                       "SELECT remote_id, file_name, mini_url, med_url, arquivo_url, price_cents, capa_album, "
                       "folder_id, remote_created_at, remote_updated_at FROM target_midias WHERE target_id = "
                       "'page' AND media_type = 'photo' AND folder_id = 0 ORDER BY COALESCE(remote_created_at, "
                       "remote_updated_at, synced_at) DESC LIMIT 50 OFFSET ?1",
                       -1, &st, nullptr);
    for (int n = 0; n < 200; ++n) {
        // Goes through pages 1 to 20 ten times in 200 rounds. Page 20 gives the reference an
        // offset of 950.
        const int page = 1 + n % 20;
        auto a = Clock::now();
        auto answer = testing::invoke("get_cached_photos_page",
                                      json{{"targetId", "page"}, {"targetType", "album"}, {"page", page},
                                           {"perPage", 50}}
                                          .dump());
        ours.push_back(ms_since(a));
        if (!answer || !answer->ok) {
            fmt::print(stderr, "{}\n", answer ? answer->json : "no answer");
            std::abort();
        }
        a = Clock::now();
        sqlite3_reset(st);
        sqlite3_bind_int(st, 1, (page - 1) * 50);
        // Fetches all rows of the page without reading their columns, so the reference leaves out
        // the cost of building JSON.
        while (sqlite3_step(st) == SQLITE_ROW) {
        }
        ref.push_back(ms_since(a));
    }
    sqlite3_finalize(st);
    sqlite3_close(raw);
    const double p95 = percentile(ours, 0.95), rp95 = percentile(ref, 0.95);
    fmt::print("get_cached_photos_page @100k rows: p50 {:.2f} ms, p95 {:.2f} ms; bare page query p95 {:.2f} ms; "
               "ratio {:.1f}x\n",
               percentile(ours, 0.5), p95, rp95, p95 / std::max(rp95, 1e-6));
}

}  // namespace

int main() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-bench-sync-XXXXXX").string();
    // dir points into the buffer of tmpl, where mkdtemp wrote the final name, so tmpl has to stay
    // unchanged until the clean-up.
    const char* dir = mkdtemp(tmpl.data());
    if (!dir) return 1;
    const auto path = std::filesystem::path(dir) / "orvane.db";
    {
        auto pool = db::init_db_pool(path);
        if (!pool) return 1;
        auto conn = pool->get();
        if (!conn || !db::create_schema(conn->get())) return 1;
        // Set once the schema exists and before the first command is dispatched.
        db::set_db_ready(true);
    }
    rt::Runtime runtime(2, 4);
    ipc::set_command_executor(runtime.executor());
    // The three parts share one database and add to it in turn, each under its own target (big,
    // sync, page). The later ones therefore run on a table that already holds the million rows of
    // the first.
    file_exists(path);
    sync_photos(path);
    cached_page(path);
    // The runtime stops first, so no command is still using a pooled connection when the pool is
    // cleared. After that the files can be deleted.
    runtime.stop();
    db::clear_db_pool();
    std::filesystem::remove_all(dir);
    return 0;
}
