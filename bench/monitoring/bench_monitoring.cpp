// Folder monitoring, measured beside its reference commands in the same run:
//  - the scanner's listing (per-file processing stubbed) against `find <root> -type f | wc -l`;
//  - the streamed SHA-1 of one large file against `sha1sum`;
//  - watch set-up for a tree of folders against `inotifywait -m -r` on the same tree, and the
//    cost of a burst of events in one folder (routed as the watcher task does).
// Sizes: ORVANE_BENCH_FILES (100000), ORVANE_BENCH_FOLDERS (5000), ORVANE_BENCH_SHA_MB (1024),
// ORVANE_BENCH_WATCH_FOLDERS (10000), ORVANE_BENCH_BURST (10000).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "actors/monitoring/checksum.hpp"
#include "actors/monitoring/scanner.hpp"
#include "actors/monitoring/watch_events.hpp"
#include "platform/watcher/watcher.hpp"

namespace {
namespace fs = std::filesystem;
using namespace orvane;

// Runs four benchmarks on folders and files generated under one temporary directory, three of them
// set beside find, sha1sum or inotifywait. The test data is built on first use by functions
// holding a static path, so a filtered run creates only what it needs. Reference commands are
// timed before the benchmark loop, the project's own code inside it, and the results leave as
// counters. Sizes come from environment variables read here: an unset or empty one gives the
// fallback, and text that is not a number reads as 0. main deletes the directory after the last
// benchmark.
long env_or(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

fs::path work_dir() {
    // The static initialiser runs once, so all callers share one directory. The process id in the
    // name keeps parallel runs apart.
    static const fs::path dir = [] {
        auto d = fs::temp_directory_path() / fmt::format("orvane-bench-monitoring-{}", ::getpid());
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

const fs::path& tree() {
    static const fs::path root = [] {
        auto r = work_dir() / "tree";
        const long files = env_or("ORVANE_BENCH_FILES", 100000);
        // At least one folder is needed, because the file loop takes i % folders.
        const long folders = std::max(1L, env_or("ORVANE_BENCH_FOLDERS", 5000));
        for (long d = 0; d < folders; ++d)
            fs::create_directories(r / fmt::format("g{:03}", d % 100) / fmt::format("d{}", d));
        for (long i = 0; i < files; ++i) {
            // Files are dealt out to the folders in turn. With 5,000 folders, file 12345 goes to d
            // = 2345 and so to g045/d2345/IMG_12345.jpg.
            long d = i % folders;
            std::ofstream(r / fmt::format("g{:03}", d % 100) / fmt::format("d{}", d) /
                          fmt::format("IMG_{}.jpg", i))
                << 'x';
        }
        return r;
    }();
    return root;
}

const fs::path& big_file() {
    static const fs::path p = [] {
        auto f = work_dir() / "big.mp4";
        const long mb = env_or("ORVANE_BENCH_SHA_MB", 1024);
        std::ofstream out(f, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (long i = 0; i < mb; ++i) {
            // Changes one byte in 64 for each 1 MiB block, so neighbouring blocks differ without
            // the cost of refilling the whole buffer.
            for (std::size_t k = 0; k < block.size(); k += 64) block[k] = static_cast<char>(i + k);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        return f;
    }();
    return p;
}

// Wall time of a shell command, in seconds; its first output line goes to `out`.
double time_command(const std::string& cmd, std::string* out = nullptr) {
    auto t0 = std::chrono::steady_clock::now();
    FILE* f = ::popen(cmd.c_str(), "r");
    char buf[256] = {};
    // Keeps the first line only, up to 255 characters. If the command cannot be started or prints
    // nothing, the line is empty.
    std::string line = f && std::fgets(buf, sizeof buf, f) ? buf : "";
    // pclose waits for the command to exit, so the measured time covers its whole run and not just
    // its first output.
    if (f) ::pclose(f);
    if (out) *out = line;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ScanListing(benchmark::State& state) {
    const auto& root = tree();
    time_command(fmt::format("find '{}' -type f | wc -l", root.string()));  // warm the cache
    std::string found;
    double ref = 0;
    const int kRef = 3;
    for (int i = 0; i < kRef; ++i)
        ref += time_command(fmt::format("find '{}' -type f | wc -l", root.string()), &found);
    ref /= kRef;

    rt::Runtime runtime(2, 4);
    monitoring::ScanHooks hooks;
    // Both hooks return at once without touching the file or a database, which leaves the walk
    // through the folders as the main cost.
    hooks.process_file =
        [](std::string) -> rt::Task<std::expected<monitoring::FileOutcome, std::string>> {
        co_return monitoring::FileOutcome::Processed;
    };
    hooks.record_folders =
        [](std::vector<std::string> f) -> rt::Task<std::expected<std::uint64_t, std::string>> {
        co_return f.size();
    };
    std::uint32_t files = 0;
    double ours = 0;
    for (auto _ : state) {
        // The time is also taken by hand, because the ratio to the reference is worked out inside
        // this function.
        auto t0 = std::chrono::steady_clock::now();
        auto report = rt::block_on(runtime.executor(),
                                   monitoring::scan_directory("bench", root, root, true, hooks));
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // A failed scan reports 0 files, which stands out beside the find_files counter.
        files = report ? report->files_found : 0;
    }
    ours /= static_cast<double>(state.iterations());
    state.counters["files"] = files;
    // Parses the number that wc -l printed; strtod stops at the newline.
    state.counters["find_files"] = std::strtod(found.c_str(), nullptr);
    state.counters["ours_ms"] = ours * 1000;
    state.counters["find_ms"] = ref * 1000;
    state.counters["ratio_vs_find"] = ours / ref;  // goal: <= 2
}

void BM_Sha1LargeFile(benchmark::State& state) {
    const auto& f = big_file();
    time_command(fmt::format("cat '{}' > /dev/null", f.string()));  // warm the cache
    std::string ref_line;
    double ref = time_command(fmt::format("sha1sum '{}'", f.string()), &ref_line);
    rt::Runtime runtime(1, 2);
    std::string ours_sum;
    double ours = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto sum = rt::block_on(runtime.executor(), monitoring::compute_file_checksum(f.string()));
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The result has two layers, the call's success and then a value that may be absent. If
        // either is missing, the digest becomes an empty string.
        ours_sum = sum && *sum ? (*sum)->checksum : "";
    }
    ours /= static_cast<double>(state.iterations());
    const double mib = static_cast<double>(fs::file_size(f)) / (1 << 20);
    // sha1sum prints 40 hex digits followed by the file name, so only the first 40 characters are
    // compared.
    state.counters["same_digest"] = ref_line.substr(0, 40) == ours_sum ? 1 : 0;
    state.counters["ours_MiB_s"] = mib / ours;
    state.counters["sha1sum_MiB_s"] = mib / ref;
    // Times are inverted to give a speed: 2.0 s for sha1sum against 1.6 s here gives 1.25, so
    // higher is better.
    state.counters["speed_vs_sha1sum"] = ref / ours;  // goal: >= 0.95
}

// Real time is used because the work runs on the runtime's threads, which the CPU time of the
// benchmark thread would not show.
BENCHMARK(BM_ScanListing)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha1LargeFile)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

const fs::path& folder_tree() {
    static const fs::path root = [] {
        auto r = work_dir() / "folders";
        const long folders = env_or("ORVANE_BENCH_WATCH_FOLDERS", 10000);
        for (long d = 0; d < folders; ++d)
            fs::create_directories(r / fmt::format("a{:02}", d % 50) / fmt::format("f{}", d));
        return r;
    }();
    return root;
}

long rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    // Finds the resident memory line in Linux's /proc status and skips the six characters of
    // "VmRSS:"; strtol passes over the blanks after it. The value is in kB, or 0 if the line is
    // absent.
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Seconds until `inotifywait -m -r` reports its watches established; negative when it cannot run.
double inotifywait_setup(const fs::path& root) {
    // The pipe carries the child's stderr, where inotifywait prints its progress messages.
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    auto t0 = std::chrono::steady_clock::now();
    // The child replaces itself with inotifywait, and if that fails it exits with 127. The parent
    // closes its own write end, so the child's exit shows up as end of file and the result stays
    // -1.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execlp("inotifywait", "inotifywait", "-m", "-r", root.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string seen;
    char buf[512];
    double secs = -1;
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        // Text is collected across reads because the message can arrive split in two. Once it is
        // found the child is killed, since -m would keep it running.
        seen.append(buf, static_cast<std::size_t>(n));
        if (seen.find("Watches established.") != std::string::npos) {
            secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            break;
        }
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);
    return secs;
}

void BM_WatchSetup(benchmark::State& state) {
    const auto& root = folder_tree();
    double ref = inotifywait_setup(root);
    double ours = 0;
    std::size_t watched = 0;
    long rss_delta = 0;
    for (auto _ : state) {
        const long before = rss_kb();
        auto t0 = std::chrono::steady_clock::now();
        // Each iteration creates its own watcher, which goes out of scope at the end of the pass,
        // so the next set-up starts without its watches.
        auto w = platform::create_watcher([](platform::WatchItem) {});
        if (!w || !(*w)->watch(root, {})) {
            state.SkipWithError("watch failed");
            return;
        }
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        watched = (*w)->watched_folders();
        // Read while the watcher is still alive, so its watches are included. The counter keeps
        // the value of the last iteration.
        rss_delta = rss_kb() - before;
    }
    ours /= static_cast<double>(state.iterations());
    state.counters["folders"] = static_cast<double>(watched);
    state.counters["ours_ms"] = ours * 1000;
    state.counters["inotifywait_ms"] = ref * 1000;
    // A negative reference means inotifywait could not run; the ratio is then reported as 0.
    state.counters["ratio_vs_inotifywait"] = ref > 0 ? ours / ref : 0;
    state.counters["rss_delta_kB"] = static_cast<double>(rss_delta);
}

// Sums user and system time over all threads of the process, not just the calling one.
double cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_WatchBurst(benchmark::State& state) {
    const long files = env_or("ORVANE_BENCH_BURST", 10000);
    int round = 0;
    for (auto _ : state) {
        // A new folder for each round keeps events of earlier files out of the count.
        auto dir = work_dir() / fmt::format("burst{}", round++);
        fs::create_directories(dir);
        // Kept across callbacks, so the router can take earlier paths into account. Like the
        // counters below, it is declared before the watcher and captured by reference, so it
        // outlives it.
        monitoring::PendingWatchPaths pending;
        std::mutex mutex;
        std::condition_variable cv;
        long closed = 0, tasks = 0, reconciles = 0;
        double routing_cpu = 0;
        auto w = platform::create_watcher([&](platform::WatchItem item) {
            // The reading covers the whole process, so work done by other threads during the
            // routing call is counted as well.
            const double c0 = cpu_seconds();
            auto routed = monitoring::route_watch_item("bench", item, dir.string(), pending);
            std::lock_guard lock(mutex);
            for (auto& [p, r] : routed.paths) {
                // Both additions turn a bool into 0 or 1, counting the path tasks started and the
                // folders to reconcile.
                tasks += r.start_path_task;
                reconciles += r.reconcile_dir.has_value();
            }
            // get_if returns null when the item holds something other than a WatchEvent, so such
            // items are routed but not counted as closed.
            if (auto* e = std::get_if<platform::WatchEvent>(&item);
                e && e->kind == platform::WatchEventKind::CloseWrite)
                ++closed;
            routing_cpu += cpu_seconds() - c0;
            cv.notify_all();
        });
        if (!w || !(*w)->watch(dir, {})) {
            state.SkipWithError("watch failed");
            return;
        }
        const double cpu0 = cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        // The temporary stream closes at the end of the statement, so each file produces the close
        // event that the wait below counts.
        for (long i = 0; i < files; ++i) std::ofstream(dir / fmt::format("IMG_{}.jpg", i)) << 'x';
        {
            std::unique_lock lock(mutex);
            // Waits until as many close events as files have arrived, or 60 seconds have passed.
            // If events are missing the bench still ends, and events_closed shows the shortfall.
            cv.wait_for(lock, std::chrono::seconds(60), [&] { return closed >= files; });
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["events_closed"] = static_cast<double>(closed);
        state.counters["path_tasks"] = static_cast<double>(tasks);
        state.counters["reconciles"] = static_cast<double>(reconciles);  // goal: 1
        // Includes the cost of creating the files, since it spans the whole round from before the
        // first write.
        state.counters["process_cpu_ms"] = (cpu_seconds() - cpu0) * 1000;
        state.counters["routing_cpu_ms"] = routing_cpu * 1000;
        state.counters["wall_ms"] = wall * 1000;
    }
}

BENCHMARK(BM_WatchSetup)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WatchBurst)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Written out instead of using the library's ready-made main, so the generated files can be
// deleted after the last benchmark.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(work_dir());
    return 0;
}
