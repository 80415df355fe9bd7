// Every queued photo is registered exactly once by the real engine against the reference
// service: through swapped files, injected faults with lost answers, and kill -9 with restarts.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "actors/registry.hpp"
#include "database/bootstrap.hpp"
#include "database/connection.hpp"
#include "database/repositories/targets/targets_repository.hpp"
#include "database/repositories/uploads/upload_queue.hpp"
#include "database/sqlite.hpp"
#include "http/token.hpp"
#include "main/wiring.hpp"
#include "service_process.hpp"
#include "support/test_env.hpp"
#include "support/db_rows.hpp"
#include "support/eventually.hpp"

extern char** environ;

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using transport::testing::ServiceProcess;

constexpr const char* kChildVar = "ORVANE_ENGINE_CHILD_SANDBOX";
constexpr const char* kTokenVar = "ORVANE_ENGINE_CHILD_TOKEN";

using testing::row_text;

std::int64_t row_count(const std::string& sql) { return std::stoll(row_text(sql)); }

std::string photo_name(int i) { return fmt::format("IMG_{:04}.jpg", i); }

// The reference service with the demo account signed in and one album; the program pointed at it.
struct World {
    ServiceProcess service{testing::make_dir("service").string()};
    std::string token;
    std::string album;
    std::string api_prefix;  // the path part of the api address

    bool start() {
        if (service.api_url.empty()) return false;
        token = service.sign_in();
        if (token.empty()) return false;
        http::clear_token_cache();
        if (!http::store_token(token)) return false;
        ::setenv("VITE_API_URL", service.api_url.c_str(), 1);
        album = service.create_album(token);
        const auto slash = service.api_url.find('/', service.api_url.find("://") + 3);
        if (slash != std::string::npos) api_prefix = service.api_url.substr(slash);
        return !album.empty();
    }

    // Live registrations per original name in the album, as the service stored them.
    std::map<std::string, int> registrations() const { return service.media_per_name(album); }
};

// The program's own database bootstrap, then `n` small photos queued for the album's root.
std::vector<fs::path> open_and_queue(const std::string& album, int n) {
    db::clear_db_pool();
    auto opened = db::bootstrap_user_database("u1", std::nullopt, std::nullopt);
    EXPECT_TRUE(opened) << opened.error();
    EXPECT_TRUE(store::ensure_target_exists(album, "album", "Álbum", std::nullopt));
    std::vector<fs::path> photos;
    auto conn = db::get_db_pool().value().get().value();
    EXPECT_TRUE(db::exec(conn, "BEGIN"));
    for (int i = 0; i < n; ++i) {
        const std::string name = photo_name(i);
        photos.push_back(testing::queue_pending_photo(conn, album, name, i));
    }
    EXPECT_TRUE(db::exec(conn, "COMMIT"));
    return photos;
}

std::int64_t finished() { return row_count("SELECT COUNT(*) FROM uploads WHERE status IN ('done', 'failed')"); }

std::int64_t done() { return row_count("SELECT COUNT(*) FROM uploads WHERE status = 'done'"); }

// Polls until `count()` reaches n; false when `limit` passes first (a hang, not a speed check).
bool wait_for(std::int64_t (*count)(), std::int64_t n, std::chrono::minutes limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (count() < n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

void expect_database_sound() {
    EXPECT_EQ(row_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(row_count("SELECT COUNT(*) FROM uploads WHERE status = 'uploading'"), 0);
}

void expect_each_once(const World& world, int n) {
    const auto regs = world.registrations();
    int total = 0;
    for (const auto& [name, count] : regs) total += count;
    EXPECT_EQ(total, n);
    for (int i = 0; i < n; ++i) {
        auto it = regs.find(photo_name(i));
        EXPECT_TRUE(it != regs.end() && it->second == 1)
            << photo_name(i) << ": " << (it == regs.end() ? 0 : it->second) << " registrations";
    }
}

// Stops the engine on a thread of its own, so a worker stuck for ever fails the test instead of
// hanging it.
bool stop_engine(rt::Runtime& runtime) {
    auto stopped = std::async(std::launch::async, [&runtime] { runtime.stop(); });
    return stopped.wait_for(testing::kHangLimit) == std::future_status::ready;
}

class ExactlyOnce : public ::testing::Test {
  protected:
    void TearDown() override {
        db::set_db_ready(false);
        db::clear_db_pool();
        ::unsetenv("VITE_API_URL");
    }
};

TEST_F(ExactlyOnce, FilesSwappedForAPipeOrALinkFailAndTheRestUpload) {
    World world;
    ASSERT_TRUE(world.start()) << "orvane-service did not start";
    app::wire_services();
    const auto photos = open_and_queue(world.album, 20);
    // Swapped after the scan queued them: a FIFO without a writer, and a link leading outside.
    ASSERT_TRUE(fs::remove(photos[4]));
    ASSERT_EQ(::mkfifo(photos[4].c_str(), 0600), 0);
    const auto outside = testing::write_file("fora/segredo.jpg", "not for the album");
    ASSERT_TRUE(fs::remove(photos[11]));
    fs::create_symlink(outside, photos[11]);

    rt::Runtime runtime(2, 4);
    auto registry = actors::init_actor_system(nullptr, runtime.executor());
    ASSERT_TRUE(wait_for(finished, 20, testing::kHangLimit)) << finished() << " of 20 finished";

    EXPECT_EQ(row_count("SELECT COUNT(*) FROM uploads WHERE status = 'done'"), 18);
    for (int i : {4, 11}) {
        const std::string id = fmt::format("up-{}", i);
        EXPECT_EQ(row_text("SELECT status || '|' || retryable_error || '|' || error FROM uploads WHERE id = '" + id + "'"),
                  "failed|0|Erro ao abrir arquivo para streaming direto pro S3: " + photos[i].string() +
                      " não é um arquivo regular");
    }
    // Each upload's entries in the order they happened, the started entry first also where the
    // outcome is written outside the shared batches.
    for (int i : {0, 4, 11}) {
        const std::string id = fmt::format("up-{}", i);
        EXPECT_EQ(row_text("SELECT group_concat(event_type) FROM (SELECT event_type FROM logs WHERE upload_id = '" +
                           id + "' ORDER BY rowid)"),
                  i == 0 ? "upload.started,upload.completed" : "upload.started,upload.failed")
            << id;
    }
    const auto regs = world.registrations();
    EXPECT_EQ(regs.size(), 18u);
    EXPECT_FALSE(regs.contains(photo_name(4)));
    EXPECT_FALSE(regs.contains(photo_name(11)));
    // Nothing of the file outside the folder reached the storage.
    for (const auto& r : world.service.requests()) {
        if (r.value("server", "") == "storage" && r.value("method", "") == "PUT") {
            EXPECT_NE(r.value("body_size", 0), static_cast<int>(fs::file_size(outside)));
        }
    }

    EXPECT_TRUE(stop_engine(runtime)) << "a worker is still blocked";
    expect_database_sound();
}

// About one request in ten fails: registrations whose answer is dropped after the service stored
// them, 5xx answers, reset connections and expired addresses on the api and the storage.
TEST_F(ExactlyOnce, InjectedFaultsAndLostAnswersStillRegisterEachPhotoOnce) {
    constexpr int kPhotos = 500;
    World world;
    ASSERT_TRUE(world.start()) << "orvane-service did not start";
    app::wire_services();
    open_and_queue(world.album, kPhotos);

    const std::string api = world.api_prefix;
    const std::vector<json> kinds = {
        {{"server", "api"}, {"method", "POST"}, {"path", api + "/up/salvar-foto"}, {"times", 1}, {"close", true}},
        {{"server", "api"}, {"method", "POST"}, {"path", api + "/up/salvar-foto"}, {"times", 1}, {"status", 503}},
        {{"server", "api"}, {"path", api + "/uploads/url-pre-assinada"}, {"times", 1}, {"status", 502}},
        {{"server", "storage"}, {"method", "PUT"}, {"path", "/*"}, {"times", 1}, {"status", 500}},
        {{"server", "storage"}, {"method", "PUT"}, {"path", "/*"}, {"times", 1}, {"status", 500}, {"close", true}},
        {{"server", "storage"},
         {"method", "PUT"},
         {"path", "/*"},
         {"times", 1},
         {"status", 403},
         {"body",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>AccessDenied</Code><Message>Request has "
          "expired</Message></Error>"}},
    };
    std::atomic<bool> done_injecting = false;
    std::atomic<int> injected = 0;
    // Three requests per photo: three faults for every ten photos finished, always one lost
    // registration answer, never two of a kind (one upload's retries must not meet them all).
    std::thread injector([&] {
        std::mt19937 rng(24);
        std::int64_t seen = 0;
        while (!done_injecting) {
            const std::int64_t now = finished();
            for (bool first = injected == 0; first || now >= seen + 10; first = false) {
                if (!first) seen += 10;
                std::vector<std::size_t> others;
                for (std::size_t k = 1; k < kinds.size(); ++k) others.push_back(k);
                std::shuffle(others.begin(), others.end(), rng);
                json batch = json::array({kinds[0], kinds[others[0]], kinds[others[1]]});
                world.service.add_faults(batch);
                injected += 3;
            }
            std::this_thread::sleep_for(50ms);
        }
    });

    rt::Runtime runtime(2, 4);
    auto registry = actors::init_actor_system(nullptr, runtime.executor());
    // A photo whose every attempt met a fault fails for now. The engine queues failed uploads again
    // when its queue drains, but one that fails after that moment waits for the next activity:
    // the test then asks for the same retry the program makes.
    bool all = false;
    for (const auto end = std::chrono::steady_clock::now() + 2 * testing::kHangLimit; std::chrono::steady_clock::now() < end;) {
        if (done() == kPhotos) {
            all = true;
            break;
        }
        if (finished() == kPhotos) {
            ASSERT_TRUE(db::requeue_failed_uploads_by_target(std::nullopt, 5));
        }
        std::this_thread::sleep_for(200ms);
    }
    done_injecting = true;
    injector.join();
    ASSERT_TRUE(all) << done() << " of " << kPhotos << " done; not done: "
                     << row_text("SELECT group_concat(status || ' ' || retries || ' ' || COALESCE(error, ''), ' / ') "
                                 "FROM uploads WHERE status <> 'done'");
    EXPECT_GE(injected.load(), kPhotos * 3 / 10);
    // Registrations were sent again (lost answers, 5xx) and still made no second media.
    int sent = 0;
    for (const auto& r : world.service.requests())
        if (r.value("path", "").ends_with("/up/salvar-foto")) ++sent;
    EXPECT_GT(sent, kPhotos + kPhotos / 20);
    EXPECT_EQ(row_count("SELECT COUNT(*) FROM uploads WHERE status = 'done'"), kPhotos)
        << row_text("SELECT group_concat(error, ' / ') FROM uploads WHERE status = 'failed'");
    expect_each_once(world, kPhotos);
    EXPECT_TRUE(stop_engine(runtime));
    expect_database_sound();
}

// The uploading process as a child of this test: the program's start-up (bootstrap with its
// recovery, the engine) on the parent's sandbox, run until killed.
TEST(EngineChild, DISABLED_RunsUntilKilled) {
    const char* sandbox = std::getenv(kChildVar);
    const char* token = std::getenv(kTokenVar);
    if (!sandbox || !token) GTEST_SKIP() << "run by the kill test only";
    // This process is killed, never ends its test: its own sandbox folder goes now (the parent's is used).
    std::error_code ec;
    fs::remove_all(testing::sandbox().parent_path(), ec);
    const fs::path dir(sandbox);
    for (auto [name, sub] : {std::pair{"HOME", "home"}, std::pair{"XDG_DATA_HOME", "xdg/data"},
                             std::pair{"XDG_CONFIG_HOME", "xdg/config"}, std::pair{"XDG_CACHE_HOME", "xdg/cache"},
                             std::pair{"XDG_RUNTIME_DIR", "xdg/runtime"}, std::pair{"TMPDIR", "tmp"}})
        ::setenv(name, (dir / sub).c_str(), 1);
    http::clear_token_cache();
    ASSERT_TRUE(http::store_token(token));
    app::wire_services();
    auto opened = db::bootstrap_user_database("u1", std::nullopt, std::nullopt);
    ASSERT_TRUE(opened) << opened.error();
    rt::Runtime runtime(2, 4);
    auto registry = actors::init_actor_system(nullptr, runtime.executor());
    for (;;) std::this_thread::sleep_for(1s);
}

pid_t start_child(const std::string& token) {
    ::setenv(kChildVar, testing::sandbox().c_str(), 1);
    ::setenv(kTokenVar, token.c_str(), 1);
    const std::string log = (testing::sandbox() / "child.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=EngineChild.DISABLED_RunsUntilKilled";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::unsetenv(kChildVar);
    ::unsetenv(kTokenVar);
    return pid;
}

void kill_child(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// The kills land at random moments of the transfer, the registration and the bookkeeping alike.
TEST_F(ExactlyOnce, KilledAtRandomMomentsAndRestartedRegistersEachPhotoOnce) {
    constexpr int kPhotos = 1000;
    constexpr int kKills = 6;
    World world;
    ASSERT_TRUE(world.start()) << "orvane-service did not start";
    open_and_queue(world.album, kPhotos);

    std::mt19937 rng(std::random_device{}());
    int kills = 0;
    std::int64_t caught = 0;
    for (; kills < kKills && finished() < kPhotos; ++kills) {
        const pid_t pid = start_child(world.token);
        ASSERT_GT(pid, 0);
        // Wait for the engine to get going, then kill at a random moment.
        const std::int64_t before = finished();
        const auto end = std::chrono::steady_clock::now() + testing::kHangLimit;
        while (finished() == before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 250));
        kill_child(pid);
        // Rows caught between their registration and "done": the case that used to register twice.
        caught += row_count("SELECT COUNT(*) FROM uploads WHERE status = 'uploading' AND registration_sent = 1");
    }
    EXPECT_GE(kills, 5) << "the photos were all done before the kills";
    RecordProperty("caught_after_registration", static_cast<int>(caught));

    const pid_t last = start_child(world.token);
    ASSERT_GT(last, 0);
    const bool all = wait_for(done, kPhotos, 2 * testing::kHangLimit);
    kill_child(last);
    ASSERT_TRUE(all) << done() << " of " << kPhotos << " done; the others: "
                     << row_text("SELECT group_concat(id || ' ' || status || ' ' || progress || ' ' || "
                                 "registration_sent || ' ' || ifnull(error, '-'), ' / ') FROM uploads "
                                 "WHERE status <> 'done'");
    EXPECT_EQ(row_count("SELECT COUNT(*) FROM uploads WHERE status = 'done'"), kPhotos)
        << row_text("SELECT group_concat(error, ' / ') FROM uploads WHERE status = 'failed'");
    expect_each_once(world, kPhotos);
    expect_database_sound();
}

}  // namespace
}  // namespace orvane
