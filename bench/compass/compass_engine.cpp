// Many small photos through the upload engine, beside two plain clients into the same store in
// the same run: 2,000 pending photos of 200 KB in a real user database are claimed, uploaded and
// marked "done" by the program's own actors (presign, PUT, registration each), then the same files
// go up by `curl -T` under `xargs -P` (to addresses presigned beforehand, untimed) and by
// `rclone copy --transfers N` (S3 with SigV4). Prints key=value lines for bench/compass/compass.
// Sizes: ORVANE_BENCH_PHOTOS (2000), ORVANE_BENCH_PHOTO_KB (200), ORVANE_BENCH_PARALLEL (60);
// ORVANE_BENCH_CURL=0 leaves the curl reference out (one process per file is slow on few cores).
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "actors/registry.hpp"
#include "database/connection.hpp"
#include "database/repositories/targets/targets_repository.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "http/token.hpp"
#include "http/upload/upload.hpp"
#include "main/wiring.hpp"
#include "service_process.hpp"

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

namespace {

long env_or(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Photos of their own content each, so no store or client can tell two apart.
std::vector<fs::path> write_photos(const fs::path& dir, long count, long bytes) {
    fs::create_directories(dir);
    std::mt19937_64 gen(42);
    std::string body(static_cast<std::size_t>(bytes), '\0');
    std::vector<fs::path> out;
    for (long i = 0; i < count; ++i) {
        for (std::size_t k = 0; k + 8 <= body.size(); k += 8) {
            const auto v = gen();
            std::memcpy(body.data() + k, &v, 8);
        }
        body[0] = '\xff', body[1] = '\xd8', body[2] = '\xff', body[3] = '\xe0';
        auto p = dir / fmt::format("IMG_{:05}.jpg", i);
        std::ofstream(p, std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));
        out.push_back(std::move(p));
    }
    return out;
}

std::int64_t count_status(const char* status) {
    auto conn = db::get_db_pool().value().get();
    if (!conn) return -1;
    auto st = db::Statement::prepare(*conn, "SELECT COUNT(*) FROM uploads WHERE status = ?1");
    if (!st) return -1;
    st->bind(1, status);
    return st->step().value_or(false) ? st->column_int(0) : -1;
}

bool seed_pending(const std::string& album, const std::vector<fs::path>& photos, long bytes) {
    auto conn = db::get_db_pool().value().get();
    if (!conn || !db::exec(*conn, "BEGIN IMMEDIATE")) return false;
    auto f = db::Statement::prepare(
        *conn,
        "INSERT INTO files (directory_path, file_name, full_path, file_size, file_mime, "
        "file_extension, media_type) VALUES (?1, ?2, ?3, ?4, 'image/jpeg', 'jpg', 'photo')");
    auto u = db::Statement::prepare(
        *conn,
        "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, file_mime, "
        "file_extension, media_type, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'image/jpeg', 'jpg', "
        "'photo', 'pending')");
    if (!f || !u) return false;
    long n = 0;
    for (const auto& p : photos) {
        const std::string name = p.filename().string();
        f->reset();
        f->bind(1, p.parent_path().string()).bind(2, name).bind(3, p.string()).bind(4, std::int64_t{bytes});
        if (!f->run()) return false;
        u->reset();
        u->bind(1, fmt::format("compass-{:05}", n++))
            .bind(2, album)
            .bind(3, db::last_insert_rowid(*conn))
            .bind(4, name)
            .bind(5, p.string())
            .bind(6, std::int64_t{bytes});
        if (!u->run()) return false;
    }
    return db::exec(*conn, "COMMIT").has_value();
}

// CPU seconds (user + system) of a process, from /proc, or a negative value.
double process_cpu_s(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1.0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double rusage_cpu_s(int who) {
    struct rusage u {};
    ::getrusage(who, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// Wall seconds of a shell command, or a negative value when it fails.
double time_command(const std::string& cmd) {
    const auto t0 = Clock::now();
    const int rc = std::system(cmd.c_str());
    const double s = seconds_since(t0);
    return rc == 0 ? s : -1.0;
}

}  // namespace

int main() {
    const long photos = env_or("ORVANE_BENCH_PHOTOS", 2000);
    const long bytes = env_or("ORVANE_BENCH_PHOTO_KB", 200) * 1000;
    const long parallel = env_or("ORVANE_BENCH_PARALLEL", 60);
    const fs::path root = fs::temp_directory_path() / fmt::format("orvane-compass-engine-{}", ::getpid());
    fs::create_directories(root / "home");
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        ::setenv(var, (root / "home").c_str(), 1);

    int status = 1;
    {
        transport::testing::ServiceProcess service((root / "service").string(), false);
        if (service.api_url.empty()) {
            std::fprintf(stderr, "orvane-service did not start\n");
            return 1;
        }
        const std::string token = service.sign_in();
        if (token.empty() || !http::store_token(token)) {
            std::fprintf(stderr, "sign-in failed\n");
            return 1;
        }
        ::setenv("VITE_API_URL", service.api_url.c_str(), 1);
        const std::string album = service.create_album(token);
        const auto files = write_photos(root / "fotos", photos, bytes);

        app::wire_services();
        auto pool = db::init_db_pool(db::get_user_db_path("compass").value());
        if (!pool || !db::create_schema(pool->get().value()) ||
            !store::ensure_target_exists(album, "album", "Compass", std::nullopt) ||
            !seed_pending(album, files, bytes)) {
            std::fprintf(stderr, "database set-up failed\n");
            return 1;
        }
        db::set_db_ready(true);
        // The photos just written (and a previous row's files) are still being written back:
        // each side starts on a quiet disk.
        ::sync();

        rt::Runtime runtime(2, 4);
        const double engine_cpu0 = rusage_cpu_s(RUSAGE_SELF), service_cpu0 = process_cpu_s(service.pid);
        const auto t0 = Clock::now();
        auto registry = actors::init_actor_system(nullptr, runtime.executor());
        std::int64_t done = 0, failed = 0;
        double first_done = 0;
        const double limit = static_cast<double>(env_or("ORVANE_BENCH_TIMEOUT_S", 900));
        while (done + failed < photos && seconds_since(t0) < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            done = count_status("done");
            failed = count_status("failed");
            if (done > 0 && first_done == 0) first_done = seconds_since(t0);
        }
        const double ours = seconds_since(t0);
        // How long the engine took to start and send its first photo.
        std::printf("engine_first_done_s=%.3f\n", first_done);
        std::printf("photos=%ld\nphoto_bytes=%ld\nengine_done=%lld\nengine_failed=%lld\nengine_s=%.3f\n",
                    photos, bytes, static_cast<long long>(done), static_cast<long long>(failed), ours);
        // Where the cores went: the engine's own process and the service it talked to.
        std::printf("engine_cpu_s=%.3f\nengine_service_cpu_s=%.3f\n", rusage_cpu_s(RUSAGE_SELF) - engine_cpu0,
                    process_cpu_s(service.pid) - service_cpu0);
        std::fflush(stdout);

        // curl: one PUT per photo to an address presigned before the clock starts.
        const bool with_curl = env_or("ORVANE_BENCH_CURL", 1) != 0;
        const fs::path list = root / "curl-list.txt";
        if (with_curl) {
            std::ofstream out(list);
            for (std::size_t i = 0; i < files.size(); ++i) {
                auto url = rt::block_on(runtime.executor(),
                                        transport::get_presigned_url(http::SignIn::now(), album, "album", fmt::format("curl-{:05}.jpg", i),
                                                                     "image/jpeg"));
                if (!url) {
                    std::fprintf(stderr, "presign failed: %s\n", url.error().c_str());
                    break;
                }
                out << files[i].string() << ' ' << *url << '\n';
            }
        }
        const double curl_s = !with_curl ? 0.0 : time_command(fmt::format(
            "xargs -P {} -n 2 sh -c 'exec curl -sf -o /dev/null -H \"Content-Type: image/jpeg\" -T \"$0\" \"$1\"' "
            "< '{}'",
            parallel, list.string()));
        std::printf("curl_parallel=%ld\ncurl_s=%.3f\n", parallel, curl_s);
        std::fflush(stdout);

        // rclone against the store's own S3 endpoint and keys.
        const fs::path config = root / "rclone.conf";
        std::ofstream(config) << "[compass]\ntype = s3\nprovider = Other\naccess_key_id = "
                              << service.printed["storage_access_key"]
                              << "\nsecret_access_key = " << service.printed["storage_secret_key"]
                              << "\nendpoint = " << service.printed["storage_url"]
                              << "\nregion = " << service.printed["region"] << "\n";
        ::sync();
        const double rclone_cpu0 = rusage_cpu_s(RUSAGE_CHILDREN), rclone_service_cpu0 = process_cpu_s(service.pid);
        const double rclone_s = time_command(fmt::format(
            "env -u AWS_CA_BUNDLE rclone --config '{}' copy '{}' compass:{}/rclone --transfers {} > '{}.out' 2>&1",
            config.string(), (root / "fotos").string(), service.printed["bucket"], parallel, config.string()));
        std::printf("rclone_transfers=%ld\nrclone_s=%.3f\nrclone_cpu_s=%.3f\nrclone_service_cpu_s=%.3f\n", parallel,
                    rclone_s, rusage_cpu_s(RUSAGE_CHILDREN) - rclone_cpu0,
                    process_cpu_s(service.pid) - rclone_service_cpu0);
        if (rclone_s < 0) std::system(fmt::format("tail -n 20 '{}.out' >&2", config.string()).c_str());

        status = done == photos && curl_s >= 0 && rclone_s >= 0 ? 0 : 1;
        runtime.stop();
        db::set_db_ready(false);
        db::clear_db_pool();
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
