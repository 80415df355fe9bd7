// Target sync of 500 remote folders × 200 names from the loopback service, and the folder pass
// over 5,000 "preparing" uploads in 50 cached groups; each beside a reference from the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "actors/monitoring/folder/folder_pass.hpp"
#include "actors/monitoring/sync/target_sync.hpp"
#include "client.hpp"
#include "database/connection.hpp"
#include "database/repositories/targets/target_folders.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "http/token.hpp"
#include "process.hpp"

namespace {

using namespace orvane;
using nlohmann::json;
using service::testing::Call;
using service::testing::send;

// Measures the target sync and the folder pass against a service started as a child process on an
// empty temporary home. main publishes one World through g_world, set_up signs in, fills the
// service and opens the local database, and only then do the benchmarks run. They share that
// database, so each clears or reseeds the rows it works on, except the listings reference, which
// reads the folders the sync left behind.
constexpr int kFolders = 500;
constexpr int kNamesPerFolder = 200;

std::filesystem::path make_temp_home() {
    // mkdtemp writes the chosen name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/bench-folders-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(tmpl);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    return dir;
}

// Port 0 lets the system pick a free port; set_up reads the resulting address from what the child
// prints. The data folder given here is the one where set_up later opens service.db.
service::testing::Child start_service(const std::filesystem::path& dir) {
    return service::testing::start_executable({"--port", "0", "--data", (dir / "service").string(),
                                               "--demo", "--password-iterations", "1000"});
}

// Member order matters: dir must exist before child, whose initializer uses it. Destruction runs
// in reverse, so the runtime goes before the child it talks to.
struct World {
    World() : dir(make_temp_home()), child(start_service(dir)) {}
    std::filesystem::path dir;
    service::testing::Child child;
    std::string api, token, album;
    rt::Runtime runtime{2, 4};
};
// Set in main before set_up, because api_call takes the address and token from here.
World* g_world = nullptr;

// A reply that isn't JSON gives a discarded value instead of an exception, as parsing runs with
// exceptions off. A null body sends none.
json api_call(const std::string& method, const std::string& path, const json& body = nullptr) {
    Call c;
    c.method = method;
    c.url = g_world->api + path;
    c.headers = {"Authorization: Bearer " + g_world->token, "Content-Type: application/json"};
    if (!body.is_null()) c.body = body.dump();
    return json::parse(send(c).body, nullptr, false);
}

void local_exec(const std::string& sql) {
    auto pool = db::get_db_pool();
    auto conn = pool->get();
    (void)db::exec(conn->get(), sql);
}

void BM_TargetSync(benchmark::State& state) {
    std::uint64_t rows = 0;
    for (auto _ : state) {
        // Emptying both tables makes every iteration a full first sync. The deletes are part of
        // the measured time.
        local_exec("DELETE FROM target_midias; DELETE FROM target_folders;");
        auto r = rt::block_on(g_world->runtime.executor(),
                              actors::sync_target(g_world->album, "album", true, nullptr));
        if (!r)
            state.SkipWithError(r.error().c_str());
        else
            rows = r->folders + r->midias;
    }
    state.counters["rows"] = static_cast<double>(rows);
    // rows holds the last sync's count, multiplied by the iterations and divided by elapsed time.
    // With all seeded data counted, that is 500 + 500 × 200 = 100,500 rows per sync.
    state.counters["rows_per_s"] = benchmark::Counter(
        static_cast<double>(rows) * state.iterations(), benchmark::Counter::kIsRate);
}

// Reference: the same listings, one after another, with no database work.
void BM_ListingsOnly(benchmark::State& state) {
    // The folder list comes from the rows BM_TargetSync stored, so that benchmark has to run
    // first.
    auto folders = store::list_target_folders(g_world->album);
    for (auto _ : state) {
        for (const auto& f : *folders) {
            // Blocking on each folder in turn keeps the requests from overlapping.
            auto lists = rt::block_on(g_world->runtime.executor(),
                                      http::get_folder_media(g_world->album, "album",
                                                             f.remote_id_foto, f.remote_id_video));
            benchmark::DoNotOptimize(lists);
        }
    }
}

void seed_preparing() {
    local_exec("DELETE FROM uploads;");
    auto pool = db::get_db_pool();
    auto conn = pool->get();
    (void)db::exec(conn->get(), "BEGIN");
    auto st =
        db::Statement::prepare(conn->get(),
                               "INSERT INTO uploads (id, target_id, file_name, file_path, "
                               "file_size, media_type, subfolder, "
                               "status) VALUES (?1, ?2, ?3, ?3, 1, 'photo', ?4, 'preparing')");
    // i % 50 spreads the rows evenly, 100 to a group: upload u57 lands in g07.
    for (int i = 0; i < 5000; ++i) {
        st->reset();
        st->bind(1, fmt::format("u{}", i))
            .bind(2, g_world->album)
            .bind(3, fmt::format("/x/{}.jpg", i))
            .bind(4, fmt::format("g{:02}", i % 50));
        (void)st->run();
    }
    (void)db::exec(conn->get(), "COMMIT");
}

void BM_FolderPassCached(benchmark::State& state) {
    // These names must match the subfolders seed_preparing writes, g00 to g49, or the pass would
    // find no cached folder for them.
    for (int g = 0; g < 50; ++g)
        (void)store::save_folder_to_cache(g_world->album, fmt::format("g{:02}", g), "g", 1000 + g,
                                          std::nullopt, std::nullopt, std::nullopt);
    for (auto _ : state) {
        state.PauseTiming();
        seed_preparing();
        state.ResumeTiming();
        auto r = rt::block_on(g_world->runtime.executor(), folders::process_preparing_uploads());
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.counters["uploads_per_s"] =
        benchmark::Counter(5000.0 * state.iterations(), benchmark::Counter::kIsRate);
}

// Reference: one UPDATE of the same 5,000 rows.
void BM_SingleUpdateReference(benchmark::State& state) {
    for (auto _ : state) {
        // The update moves every row out of 'preparing', so without reseeding a second iteration
        // would match nothing. Seeding stays off the clock.
        state.PauseTiming();
        seed_preparing();
        state.ResumeTiming();
        local_exec(
            "UPDATE uploads SET status = 'pending', folder_id = 1 WHERE status = 'preparing'");
    }
}

// Wall time is used because the work happens on runtime threads and in the service process, which
// the calling thread's CPU time would not show. Registration order is also run order.
BENCHMARK(BM_TargetSync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ListingsOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FolderPassCached)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SingleUpdateReference)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

bool set_up(World& w) {
    if (w.child.pid <= 0) return false;
    w.api = w.child.printed["api_url"];
    Call login;
    login.method = "POST";
    login.url = w.api + "/login";
    login.headers = {"Content-Type: application/json"};
    login.body = json{{"email", w.child.printed["demo_email"]},
                      {"password", w.child.printed["demo_password"]}}
                     .dump();
    // The token has to be in place before the first api_call, which sends it in its header.
    w.token = json::parse(send(login).body)["data"]["token"];
    ::setenv("API_URL", w.api.c_str(), 1);
    if (!http::store_token(w.token)) return false;
    const json albums = api_call("GET", "/albuns");
    w.album = albums["data"][0]["id"];

    // 500 remote photo folders; their names go straight into the service's file.
    std::vector<std::int64_t> ids;
    for (int i = 0; i < kFolders; ++i)
        ids.push_back(api_call("POST", "/albuns/" + w.album + "/fotos/pastas",
                               json{{"nome", fmt::format("p{:03}", i)}})["data"]["id"]);
    sqlite3* sdb = nullptr;
    sqlite3_open((w.dir / "service" / "service.db").c_str(), &sdb);
    // The service is running and has the same file in use, so wait up to 10 s for a lock instead
    // of failing at once.
    sqlite3_busy_timeout(sdb, 10000);
    sqlite3_exec(sdb, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        sdb,
        "INSERT INTO media (target_id, kind, nome, storage_key, folder_id, created_at, "
        "updated_at) VALUES (?1, 'photo', ?2, ?2, ?3, '2026-01-01', '2026-01-01')",
        -1, &st, nullptr);
    for (auto id : ids)
        for (int n = 0; n < kNamesPerFolder; ++n) {
            // The folder id in the name keeps all 100,000 names distinct; folder 7 gets f7_0.jpg
            // to f7_199.jpg. The name also serves as storage key.
            auto name = fmt::format("f{}_{}.jpg", id, n);
            sqlite3_reset(st);
            sqlite3_bind_text(st, 1, w.album.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(st, 3, id);
            sqlite3_step(st);
        }
    // SQLite refuses to close a connection that still has an unfinalized statement.
    sqlite3_finalize(st);
    sqlite3_exec(sdb, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(sdb);

    auto path = db::get_user_db_path("bench");
    auto pool = db::init_db_pool(*path);
    if (!pool) return false;
    auto conn = pool->get();
    if (!conn || !db::create_schema(conn->get())) return false;
    db::set_db_ready(true);
    local_exec("INSERT INTO targets (id, type, name) VALUES ('" + w.album + "', 'album', 'Bench')");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path dir;
    int rc = 0;
    {
        World world;
        g_world = &world;
        // Copied out because the folder is removed after world is gone.
        dir = world.dir;
        if (!set_up(world)) {
            fmt::print(stderr, "set-up failed\n");
            rc = 1;
        } else {
            benchmark::Initialize(&argc, argv);
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
        }
        // Runs after a failed set-up too, so the pool is released before the database's folder is
        // deleted.
        db::clear_db_pool();
        world.runtime.stop();
    }  // the service stops here
    std::filesystem::remove_all(dir);
    return rc;
}
