// Upload transport throughput against `curl -T` on the same loopback service in the same run:
// a 90 MiB direct PUT (MB/s, RSS growth), a 300 MiB multipart upload (wall time against the sum
// of curl PUTs of the same 15 parts, peak RSS growth) and a 1 GiB video in parts against one
// `curl -T` of the whole file to a presigned PUT (median of alternated rounds). ORVANE_BENCH_SCALE
// divides every size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "database/connection.hpp"
#include "database/repositories/targets/targets_repository.hpp"
#include "database/schema.hpp"
#include "http/token.hpp"
#include "http/upload/upload.hpp"
#include "service_process.hpp"

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

namespace {

// Returns the number on the first line that starts with field, which is given without its colon.
// The substr skips the name and the colon, and stol passes over the blanks and stops at the unit,
// so "VmRSS:   40960 kB" gives 40960. The result is -1 when no line matches.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
    return -1;
}

// Writing 5 to clear_refs sets the kernel's peak mark (VmHWM) back to the current resident size.
// Without this, a higher peak from an earlier step would be charged to the next upload.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Both sides of a comparison start from the same disk state: the file is in the page cache and
// no write-back of earlier steps is pending.
void settle(const std::string& path) {
    // syncfs writes back the whole file system that holds the file, so the descriptor only has to
    // name it and read-only access is enough. Nothing is read here: the file is in the page cache
    // because write_file has just produced it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::syncfs(fd);
    ::close(fd);
}

// Writes exactly size bytes from a repeated 1 MiB pattern, with the last write cut to what is
// left. For 13,481,691 bytes that is twelve full chunks and one of 898,779 bytes.
void write_file(const std::string& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 17);
    for (std::uint64_t done = 0; done < size; done += chunk.size())
        out.write(chunk.data(),
                  static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), size - done)));
}

// Seconds that `curl -T file url` takes, or a negative value on failure.
double curl_put(const std::string& file, const std::string& url, const std::string& type) {
    // The pieces are put between single quotes for the shell, so the & signs in a signed address
    // reach curl as plain text. With -f an HTTP error status also makes curl exit non-zero, which
    // turns into the negative result.
    const std::string cmd =
        fmt::format("curl -sf -o /dev/null -T '{}' -H 'Content-Type: {}' '{}'", file, type, url);
    const auto t0 = Clock::now();
    const int rc = std::system(cmd.c_str());
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return rc == 0 ? secs : -1.0;
}

// Blocks the calling thread until the task has finished on the runtime, so main can time an upload
// with two clock readings around one call. It may only be used before rt.stop().
template <class T>
T run(rt::Runtime& rt, rt::Task<T> task) {
    return rt::block_on(rt.executor(), std::move(task));
}

}  // namespace

int main() {
    // The scale defaults to 1 when the variable is unset. A scale of 10 gives a 9 MiB direct
    // upload, a 30 MiB multipart upload and a video of about 102 MiB.
    const std::uint64_t scale = std::getenv("ORVANE_BENCH_SCALE")
                                    ? std::strtoull(std::getenv("ORVANE_BENCH_SCALE"), nullptr, 10)
                                    : 1;
    const fs::path root =
        fs::temp_directory_path() / fmt::format("orvane-bench-transport-{}", ::getpid());
    fs::create_directories(root / "home");
    // Token file and caches stay in the scratch folder.
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        ::setenv(var, (root / "home").c_str(), 1);

    // The result stays 1 until the end of the inner block. That block also bounds the lifetime of
    // the service, the pool handle and the runtime, so all three are destroyed before the scratch
    // folder is removed.
    int status = 1;
    {
        transport::testing::ServiceProcess service((root / "service").string(), false);
        if (service.api_url.empty()) {
            std::fprintf(stderr, "orvane-service did not start\n");
            return 1;
        }
        // The token is stored for the library and also kept in this variable, because the
        // sign-part requests further down are built by hand and set their own Authorization
        // header.
        const std::string token = service.sign_in();
        (void)http::store_token(token);
        ::setenv("VITE_API_URL", service.api_url.c_str(), 1);
        auto pool = db::init_db_pool(root / "orvane.db");
        if (!pool || !db::create_schema(pool->get()->get())) return 1;
        const std::string album = service.create_album(token);
        (void)store::ensure_target_exists(album, "album", "Bench", std::nullopt);
        rt::Runtime rt(2, 2);

        // Direct: 90 MiB.
        const std::uint64_t direct_size = 90ull * 1'048'576 / scale;
        const std::string direct_file = (root / "direct.jpg").string();
        write_file(direct_file, direct_size);
        // Each side gets its own signed address and file name. Both are fetched before the clock
        // starts, so signing counts for neither side of the direct comparison.
        auto url1 =
            run(rt, transport::get_presigned_url(http::SignIn::now(), album, "album", "bench1.jpg", "image/jpeg"));
        auto url2 =
            run(rt, transport::get_presigned_url(http::SignIn::now(), album, "album", "bench2.jpg", "image/jpeg"));
        if (!url1 || !url2) return 1;
        // Growth is the later VmHWM minus this VmRSS, so the reading, the reset and the upload
        // must stay in this order. For example, 40960 KiB before and a peak of 49152 KiB print as
        // 8.0 MiB.
        const long rss_before = status_kib("VmRSS");
        reset_peak();
        auto t0 = Clock::now();
        auto sent = run(rt, transport::upload_direct(*url1, direct_file, "image/jpeg", {}));
        const double ours = std::chrono::duration<double>(Clock::now() - t0).count();
        const long peak = status_kib("VmHWM");
        const double theirs = curl_put(direct_file, *url2, "image/jpeg");
        const double mb = static_cast<double>(direct_size) / 1'048'576.0;
        // Both sides send the same bytes, so the throughput ratio is curl's time over ours. With
        // 90 MiB in 0.50 s against 0.45 s, the rates are 180 and 200 MB/s and the ratio is 0.90.
        std::printf(
            "direct %.0f MiB: ours %.1f MB/s (%s), curl -T %.1f MB/s, ratio %.2f (goal >= 0.90), "
            "RSS growth %.1f MiB (goal < 16)\n",
            mb, mb / ours, sent ? "ok" : sent.error().c_str(), mb / theirs, theirs / ours,
            static_cast<double>(peak - rss_before) / 1024.0);

        // Multipart: 300 MiB in 15 parts of 20 MiB.
        const std::uint64_t multi_size = 300ull * 1'048'576 / scale;
        const std::string multi_file = (root / "multi.mp4").string();
        write_file(multi_file, multi_size);
        fs::remove(direct_file);
        const auto plan = transport::plan_parts(multi_size);
        transport::UploadProgressReporter reporter("bench", [](std::string, std::uint32_t) {});
        const long rss_multi = status_kib("VmRSS");
        reset_peak();
        t0 = Clock::now();
        auto key = run(rt, transport::upload_multipart(http::SignIn::now(), reporter, album, "album", multi_file,
                                                       "video/mp4", "bench3.mp4", "multi.mp4"));
        const double ours_multi = std::chrono::duration<double>(Clock::now() - t0).count();
        const long peak_multi = status_kib("VmHWM");

        // The same parts by curl to addresses the service signs for a multipart upload of its own.
        auto init = run(rt, transport::multipart_init(http::SignIn::now(), album, "album", "curl.mp4", "video/mp4"));
        if (!init) return 1;
        double curl_sum = 0;
        std::ifstream in(multi_file, std::ios::binary);
        std::string part(plan.part_size, '\0');
        const std::string part_file = (root / "part.bin").string();
        for (std::int32_t n = 1; n <= plan.parts; ++n) {
            in.read(part.data(), static_cast<std::streamsize>(part.size()));
            // gcount is the number of bytes the read really delivered, so a short last part is
            // written at its true length. The temporary stream truncates the previous part and is
            // closed at the end of the statement, before curl opens the file.
            std::ofstream(part_file, std::ios::binary).write(part.data(), in.gcount());
            nlohmann::json body = {
                {"uploadId", init->upload_id}, {"key", init->key}, {"partNumber", n}};
            auto signed_part = transport::testing::call(
                "POST", service.api_url + "/uploads/sign-part", body.dump(),
                {"Content-Type: application/json", "Authorization: Bearer " + token});
            auto j = signed_part.json();
            // The address is accepted either inside a "data" object or at the top level of the
            // reply.
            const std::string url =
                j.contains("data") ? j["data"].value("url", "") : j.value("url", "");
            // Only the curl call adds to the sum; reading the part, writing its file and signing
            // its address stay outside.
            curl_sum += curl_put(part_file, url, "application/octet-stream");
        }
        (void)run(rt, transport::multipart_abort(http::SignIn::now(), init->upload_id, init->key));
        // The memory goal is one part plus 8 MiB, so 20 MiB parts allow 28 MiB.
        const double allowed_peak = static_cast<double>(plan.part_size) / 1'048'576.0 + 8.0;
        // Here the ratio is our time over curl's, the reverse of the direct case, so lower is
        // better: 3.30 s against 3.00 s gives 1.10.
        std::printf(
            "multipart %.0f MiB (%d parts): ours %.2f s (%s), curl -T parts %.2f s, ratio %.2f "
            "(goal <= 1.20), peak RSS growth %.1f MiB (goal <= %.0f)\n",
            static_cast<double>(multi_size) / 1'048'576.0, plan.parts, ours_multi,
            key ? "ok" : key.error().c_str(), curl_sum, ours_multi / curl_sum,
            static_cast<double>(peak_multi - rss_multi) / 1024.0, allowed_peak);
        fs::remove(part_file);
        fs::remove(multi_file);

        // A 1 GiB video: ours in parts, against one streamed PUT of the same file by curl.
        const std::uint64_t video_size = 1024ull * 1'048'576 / scale;
        const std::string video_file = (root / "video.mp4").string();
        write_file(video_file, video_size);
        // Rounds alternate ours and curl, and each side keeps its median: a machine shared with
        // other work slows single transfers at random.
        constexpr int kRounds = 3;
        std::vector<double> ours_runs, curl_runs;
        // Starts as a success holding an empty string so that the first round runs. A failed
        // upload ends the loop after its own round, with both times already recorded, so neither
        // list is empty when the medians are taken.
        std::expected<std::string, std::string> video_key = std::string();
        for (int round = 0; round < kRounds && video_key; ++round) {
            auto url3 = run(rt, transport::get_presigned_url(
                                    http::SignIn::now(), album, "album", fmt::format("bench4-{}.mp4", round), "video/mp4"));
            if (!url3) return 1;
            settle(video_file);
            t0 = Clock::now();
            video_key = run(rt, transport::upload_multipart(http::SignIn::now(), reporter, album, "album", video_file,
                                                            "video/mp4",
                                                            fmt::format("bench5-{}.mp4", round),
                                                            "video.mp4"));
            ours_runs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            settle(video_file);
            curl_runs.push_back(curl_put(video_file, *url3, "video/mp4"));
        }
        // Sorts its own copy and takes the element at size / 2. Times of 2.1, 2.6 and 2.2 s give
        // 2.2; if only two rounds ran, it is the larger one.
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        const double ours_video = median(ours_runs);
        const double curl_video = median(curl_runs);
        const double video_mib = static_cast<double>(video_size) / 1'048'576.0;
        std::printf(
            "video %.0f MiB in parts: ours %.1f MiB/s (%s), curl -T one PUT %.1f MiB/s, ratio %.2f "
            "(goal >= 0.95)\n",
            video_mib, video_mib / ours_video, video_key ? "ok" : video_key.error().c_str(),
            video_mib / curl_video, curl_video / ours_video);
        fs::remove(video_file);
        // The exit status tells whether our three uploads succeeded. The goals are only printed,
        // so a missed ratio does not change it.
        status = (sent && key && video_key) ? 0 : 1;
        db::clear_db_pool();
        rt.stop();
    }
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing, so the status is still
    // returned.
    fs::remove_all(root, ec);
    return status;
}
