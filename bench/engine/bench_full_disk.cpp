// How soon uploads that finished while the data folder was full end "done" once space returns.
// 300 small photos go up through the program's own actors to the reference service; a tmpfs of
// 24 MiB holds the data folder and is filled while they upload, and freed 2 s after a finished
// upload has met the full disk. Prints the seconds from the space returning to the last "done", beside
// the 30 s the program promises, and the seconds the first 20 photos took on the same run as a
// measure of the machine. Needs root (the tmpfs); says so and ends 0 otherwise.
// Sizes: ORVANE_BENCH_PHOTOS (300); ORVANE_BENCH_TIMEOUT_S (600) ends a run that hangs.
#include <sys/mount.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
#include "shared/log.hpp"

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kPromisedSeconds = 30.0;
constexpr std::string_view kOutcomeNotWritten = "[Worker] Resultado do upload não gravado, gravando de novo: ";

long env_or(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Counts the finished uploads whose row could not be written.
struct NotWritten final : log::Subscriber {
    std::atomic<int> seen = 0;
    bool enabled(log::Level, std::string_view) const override { return true; }
    void on_event(const log::Event& e) override {
        if (e.message.starts_with(kOutcomeNotWritten)) ++seen;
    }
};

std::int64_t count_done() {
    auto conn = db::get_db_pool().value().get();
    if (!conn) return -1;
    auto st = db::Statement::prepare(*conn, "SELECT COUNT(*) FROM uploads WHERE status = 'done'");
    return st && st->step().value_or(false) ? st->column_int(0) : -1;
}

bool queue_photos(const std::string& album, const fs::path& dir, long n) {
    fs::create_directories(dir);
    auto conn = db::get_db_pool().value().get();
    if (!conn || !db::exec(*conn, "BEGIN IMMEDIATE")) return false;
    auto f = db::Statement::prepare(*conn, "INSERT INTO files (directory_path, file_name, full_path, file_size, "
                                           "file_extension, media_type) VALUES (?1, ?2, ?3, ?4, 'jpg', 'photo')");
    auto u = db::Statement::prepare(*conn, "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, "
                                           "file_size, file_extension, media_type, status) VALUES (?1, ?2, ?3, ?4, "
                                           "?5, ?6, 'jpg', 'photo', 'pending')");
    if (!f || !u) return false;
    for (long i = 0; i < n; ++i) {
        const std::string name = fmt::format("IMG_{:04}.jpg", i);
        const fs::path path = dir / name;
        const std::string body = fmt::format("photo {} ", i) + std::string(2048, 'x');
        std::ofstream(path, std::ios::binary) << body;
        const auto size = static_cast<std::int64_t>(body.size());
        f->reset();
        f->bind(1, dir.string()).bind(2, name).bind(3, path.string()).bind(4, size);
        if (!f->run()) return false;
        u->reset();
        u->bind(1, fmt::format("up-{}", i))
            .bind(2, album)
            .bind(3, db::last_insert_rowid(*conn))
            .bind(4, name)
            .bind(5, path.string())
            .bind(6, size);
        if (!u->run()) return false;
    }
    return db::exec(*conn, "COMMIT").has_value();
}

bool wait_until(const std::function<bool()>& reached, Clock::time_point give_up) {
    while (!reached()) {
        if (Clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

int main() {
    const long photos = env_or("ORVANE_BENCH_PHOTOS", 300);
    const auto give_up = Clock::now() + std::chrono::seconds(env_or("ORVANE_BENCH_TIMEOUT_S", 600));
    const fs::path root = fs::temp_directory_path() / fmt::format("orvane-bench-full-disk-{}", ::getpid());
    fs::create_directories(root / "home");
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        ::setenv(var, (root / "home").c_str(), 1);
    const fs::path data_dir = db::get_user_db_path("u1").value().parent_path();
    fs::create_directories(data_dir);
    if (::geteuid() != 0 || ::mount("tmpfs", data_dir.c_str(), "tmpfs", 0, "size=24m,mode=0700") != 0) {
        std::printf("full_disk: skipped (a small tmpfs for the data folder needs root: %s)\n",
                    ::geteuid() != 0 ? "not root" : std::strerror(errno));
        fs::remove_all(root);
        return 0;
    }

    int status = 1;
    {
        transport::testing::ServiceProcess service((root / "service").string(), false);
        const std::string token = service.api_url.empty() ? "" : service.sign_in();
        if (token.empty() || !http::store_token(token)) {
            std::fprintf(stderr, "orvane-service did not start or sign in\n");
        } else {
            ::setenv("VITE_API_URL", service.api_url.c_str(), 1);
            const std::string album = service.create_album(token);
            app::wire_services();
            auto opened = db::bootstrap_user_database("u1", std::nullopt, std::nullopt);
            if (!opened || !store::ensure_target_exists(album, "album", "Álbum", std::nullopt) ||
                !queue_photos(album, root / "fotos", photos)) {
                std::fprintf(stderr, "database set-up failed\n");
            } else {
                auto watch = std::make_shared<NotWritten>();
                log::set_subscriber(watch);
                rt::Runtime runtime(2, 4);
                const auto t0 = Clock::now();
                auto registry = actors::init_actor_system(nullptr, runtime.executor());
                const bool started = wait_until([] { return count_done() >= 20; }, give_up);
                const double first_20_s = seconds_since(t0);

                const fs::path filler = data_dir / "filler.bin";
                {
                    std::ofstream out(filler, std::ios::binary);
                    const std::string chunk(1 << 16, '\0');
                    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && out.flush()) {
                    }
                }
                const bool met =
                    started && wait_until([&] { return disk_full_flag().load() && watch->seen.load() > 0; }, give_up);
                // As in the test: full a while longer, so those outcomes meet it more than once.
                std::this_thread::sleep_for(std::chrono::seconds(2));
                const auto done_while_full = count_done();
                fs::remove(filler);
                const auto freed = Clock::now();
                const bool all = met && wait_until([&] { return count_done() == photos; }, give_up);
                const double recovery_s = seconds_since(freed);

                std::printf("photos=%ld\nfirst_20_done_s=%.3f\ndone_while_full=%lld\n", photos, first_20_s,
                            static_cast<long long>(done_while_full));
                if (all)
                    std::printf("full_disk_all_done_after_space_s=%.3f promised_s=%.0f (%s)\n", recovery_s,
                                kPromisedSeconds, recovery_s <= kPromisedSeconds ? "kept" : "missed");
                else
                    std::printf("full_disk: %s; %lld of %ld done\n", met ? "not all done" : "no upload met the full disk",
                                static_cast<long long>(count_done()), photos);
                std::fflush(stdout);
                status = all ? 0 : 1;
                runtime.stop();
                log::set_subscriber(nullptr);
            }
            db::set_db_ready(false);
            db::clear_db_pool();
        }
    }
    ::umount2(data_dir.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
