// How soon uploads in hand when the data folder filled end "done" once space returns, and how
// many writes the program tried while the disk had no room. 300 small photos go up through the
// program's own actors to the reference service; a tmpfs (80 MiB by default) holds the data
// folder and is filled to its last byte while they upload (the object store keeps its answers
// until then, so the fill comes while uploads are in flight), and freed 2 s after a write has
// met the full disk. Prints the seconds from the space returning to the last "done", beside the
// 30 s the program promises, the writes that met the full disk (or were turned away for it)
// while full and after, and the seconds the first 20 photos took on the same run as a measure of
// the machine. With ORVANE_BENCH_REFERENCE naming another build of this benchmark (e.g. one of
// an earlier commit), runs it on the same scenario afterwards and prints its figures and the
// ratios. Needs root (the tmpfs); says so and ends 0 otherwise.
// Sizes: ORVANE_BENCH_PHOTOS (300); ORVANE_BENCH_VOLUME_MB (80); ORVANE_BENCH_TIMEOUT_S (600)
// ends a run that hangs.
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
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
#if __has_include("database/full_disk.hpp")
#include "database/full_disk.hpp"
#define ORVANE_BENCH_HAS_FULL_DISK_GUARD 1
#endif

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kPromisedSeconds = 30.0;

long env_or(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Every write SQLite's file layer makes is counted when the disk has no room for it; the same
// count in any build of the program.
std::atomic<std::uint64_t> g_full_writes{0};
sqlite3_syscall_ptr g_pwrite = nullptr;
sqlite3_syscall_ptr g_pwrite64 = nullptr;
sqlite3_syscall_ptr g_write = nullptr;

ssize_t counted(ssize_t n) {
    if (n < 0 && errno == ENOSPC) g_full_writes.fetch_add(1);
    return n;
}
ssize_t counting_pwrite(int fd, const void* buf, size_t n, off_t at) {
    return counted(
        reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(g_pwrite)(fd, buf, n, at));
}
ssize_t counting_pwrite64(int fd, const void* buf, size_t n, off64_t at) {
    return counted(reinterpret_cast<ssize_t (*)(int, const void*, size_t, off64_t)>(g_pwrite64)(
        fd, buf, n, at));
}
ssize_t counting_write(int fd, const void* buf, size_t n) {
    return counted(reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(g_write)(fd, buf, n));
}

void count_full_writes() {
    sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
    if (!unix_vfs || unix_vfs->iVersion < 3) return;
    g_pwrite = unix_vfs->xGetSystemCall(unix_vfs, "pwrite");
    g_pwrite64 = unix_vfs->xGetSystemCall(unix_vfs, "pwrite64");
    g_write = unix_vfs->xGetSystemCall(unix_vfs, "write");
    if (g_pwrite)
        unix_vfs->xSetSystemCall(unix_vfs, "pwrite",
                                 reinterpret_cast<sqlite3_syscall_ptr>(counting_pwrite));
    if (g_pwrite64)
        unix_vfs->xSetSystemCall(unix_vfs, "pwrite64",
                                 reinterpret_cast<sqlite3_syscall_ptr>(counting_pwrite64));
    if (g_write)
        unix_vfs->xSetSystemCall(unix_vfs, "write",
                                 reinterpret_cast<sqlite3_syscall_ptr>(counting_write));
}

// Writes that met the full disk, and (where the program holds them) those turned away for it.
std::uint64_t write_attempts_meeting_full_disk() {
    std::uint64_t n = g_full_writes.load();
#ifdef ORVANE_BENCH_HAS_FULL_DISK_GUARD
    n += db::full_disk_stats().refused_writes;
#endif
    return n;
}

// The figures of one run, as printed.
struct Figures {
    double recovery_s = -1;
    double attempts_while_full = -1;
    double attempts_after_space = -1;
};

// Reads "key=value" lines of another run's output.
Figures parse(const std::string& out) {
    Figures f;
    auto value = [&](const std::string& key) -> double {
        const auto at = out.find(key + "=");
        return at == std::string::npos ? -1
                                       : std::strtod(out.c_str() + at + key.size() + 1, nullptr);
    };
    f.recovery_s = value("full_disk_all_done_after_space_s");
    f.attempts_while_full = value("write_attempts_while_full");
    f.attempts_after_space = value("write_attempts_after_space");
    return f;
}

std::string run_reference(const char* binary) {
    std::string out;
    const std::string command =
        fmt::format("env -u ORVANE_BENCH_REFERENCE '{}' 2>/dev/null", binary);
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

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
    auto f = db::Statement::prepare(
        *conn,
        "INSERT INTO files (directory_path, file_name, full_path, file_size, "
        "file_extension, media_type) VALUES (?1, ?2, ?3, ?4, 'jpg', 'photo')");
    auto u = db::Statement::prepare(
        *conn,
        "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, "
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
    const long volume_mb = env_or("ORVANE_BENCH_VOLUME_MB", 80);
    const auto give_up = Clock::now() + std::chrono::seconds(env_or("ORVANE_BENCH_TIMEOUT_S", 600));
    const fs::path root =
        fs::temp_directory_path() / fmt::format("orvane-bench-full-disk-{}", ::getpid());
    fs::create_directories(root / "home");
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        ::setenv(var, (root / "home").c_str(), 1);
    const fs::path data_dir = db::get_user_db_path("u1").value().parent_path();
    fs::create_directories(data_dir);
    const std::string mount_options = fmt::format("size={}m,mode=0700", volume_mb);
    if (::geteuid() != 0 ||
        ::mount("tmpfs", data_dir.c_str(), "tmpfs", 0, mount_options.c_str()) != 0) {
        std::printf("full_disk: skipped (a small tmpfs for the data folder needs root: %s)\n",
                    ::geteuid() != 0 ? "not root" : std::strerror(errno));
        fs::remove_all(root);
        return 0;
    }
    count_full_writes();

    int status = 1;
    Figures ours;
    {
        transport::testing::ServiceProcess service((root / "service").string());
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
                rt::Runtime runtime(2, 4);
                const auto t0 = Clock::now();
                auto registry = actors::init_actor_system(nullptr, runtime.executor());
                const bool started = wait_until([] { return count_done() >= 20; }, give_up);
                const double first_20_s = seconds_since(t0);

                // The object store keeps its answers until the disk is full: the fill comes while
                // uploads are in flight, however fast the machine.
                service.add_faults(nlohmann::json{{"server", "storage"},
                                                  {"method", "PUT"},
                                                  {"path", "*"},
                                                  {"times", 0},
                                                  {"hold", "disk-full"}});
                const fs::path filler = data_dir / "filler.bin";
                const std::uint64_t attempts_before = write_attempts_meeting_full_disk();
                {
                    std::ofstream out(filler, std::ios::binary);
                    const std::string chunk(1 << 16, '\0');
                    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) &&
                           out.flush()) {
                    }
                    out.clear();
                    while (out.put('\0') && out.flush()) {
                    }
                }
                service.release("disk-full");
                const bool met =
                    started && wait_until([] { return disk_full_flag().load(); }, give_up);
                // As in the test: full a while longer, so the uploads in hand meet it.
                std::this_thread::sleep_for(std::chrono::seconds(2));
                const auto done_while_full = count_done();
                const std::uint64_t attempts_full = write_attempts_meeting_full_disk();
                fs::remove(filler);
                const auto freed = Clock::now();
                const bool all = met && wait_until([&] { return count_done() == photos; }, give_up);
                const double recovery_s = seconds_since(freed);
                const std::uint64_t attempts_end = write_attempts_meeting_full_disk();

                std::printf(
                    "photos=%ld\nvolume_mb=%ld\nfirst_20_done_s=%.3f\ndone_while_full=%lld\n",
                    photos, volume_mb, first_20_s, static_cast<long long>(done_while_full));
                ours.attempts_while_full = static_cast<double>(attempts_full - attempts_before);
                ours.attempts_after_space = static_cast<double>(attempts_end - attempts_full);
                std::printf("write_attempts_while_full=%.0f\nwrite_attempts_after_space=%.0f\n",
                            ours.attempts_while_full, ours.attempts_after_space);
                if (all) {
                    ours.recovery_s = recovery_s;
                    std::printf("full_disk_all_done_after_space_s=%.3f promised_s=%.0f (%s)\n",
                                recovery_s, kPromisedSeconds,
                                recovery_s <= kPromisedSeconds ? "kept" : "missed");
                } else {
                    std::printf("full_disk: %s; %lld of %ld done\n",
                                met ? "not all done" : "no write met the full disk",
                                static_cast<long long>(count_done()), photos);
                }
                std::fflush(stdout);
                status = all ? 0 : 1;
                runtime.stop();
            }
            db::set_db_ready(false);
            db::clear_db_pool();
        }
    }
    ::umount2(data_dir.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(root, ec);

    if (const char* reference = std::getenv("ORVANE_BENCH_REFERENCE"); reference && *reference) {
        const Figures ref = parse(run_reference(reference));
        std::printf(
            "reference=%s\nreference_full_disk_all_done_after_space_s=%.3f\n"
            "reference_write_attempts_while_full=%.0f\nreference_write_attempts_after_space=%.0f\n",
            reference, ref.recovery_s, ref.attempts_while_full, ref.attempts_after_space);
        if (ref.recovery_s > 0 && ours.recovery_s > 0)
            std::printf("recovery_time_ratio=%.3f (ours / reference)\n",
                        ours.recovery_s / ref.recovery_s);
        if (ref.attempts_while_full >= 0 && ours.attempts_while_full >= 0)
            std::printf("write_attempts_ratio=%.3f (ours / reference, while full and after)\n",
                        (ours.attempts_while_full + ours.attempts_after_space) /
                            std::max(1.0, ref.attempts_while_full + ref.attempts_after_space));
    }
    return status;
}
