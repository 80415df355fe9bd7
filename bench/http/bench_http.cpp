// get_auth_token on a cache hit, and request round trips on one reused loopback connection:
// our client against curl fetching the same URLs (one connection, --parallel-max 1), same run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/resource.h>

#include "http/client.hpp"
#include "http/targets.hpp"
#include "http/token.hpp"
#include "platform/credentials/credentials.hpp"
#include "script_server.hpp"

namespace {
namespace fs = std::filesystem;
using namespace orvane;

// Shared by the store, which adds one per open_entry call, and the benchmark, which reports the
// difference between two readings.
std::atomic<long> g_store_calls{0};

// Refuses each request for an entry, so a token can't be served from here. A lookup that reaches
// this store shows up in the store_calls counter.
struct CountingStore final : platform::CredentialStore {
    std::expected<std::unique_ptr<platform::CredentialEntry>, std::string> open_entry(
        std::string_view, std::string_view) override {
        ++g_store_calls;
        return std::unexpected(std::string("none"));
    }
};

void BM_GetAuthTokenCacheHit(benchmark::State& state) {
    http::set_credential_store(std::make_shared<CountingStore>());
    if (!http::store_token("Bearer bench-token-0123456789abcdef")) {
        state.SkipWithError("store_token failed");
        return;
    }
    // With the file gone, any read that is not a cache hit would fail.
    fs::remove(*http::token_file_path());
    // Read after store_token, so opens made while storing the token are left out of store_calls.
    long calls_before = g_store_calls.load();
    long failures = 0;
    for (auto _ : state) {
        auto token = http::get_auth_token();
        // Adds 1 when no token came back and 0 otherwise. As the store refuses and the file is
        // gone, a failures count of 0 means each lookup was answered from memory.
        failures += !token;
        benchmark::DoNotOptimize(token);
    }
    state.counters["store_calls"] = static_cast<double>(g_store_calls.load() - calls_before);
    state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_GetAuthTokenCacheHit);

// Takes the vector by value because it sorts it. The rank is cut down to a whole index: for 2000
// samples p50 is index 999 (999.5) and p99 is index 1979 (1979.01). The vector must not be empty,
// since size() - 1 would wrap around.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void round_trips(int n) {
    orvane::testing::ScriptServer server([](const auto&) {
        return orvane::testing::Reply{
            200, "OK", {{"Content-Type", "application/json"}}, "{\"status\":\"ok\"}"};
    });
    rt::Runtime runtime(2, 2);
    auto client = *http::HttpClient::create(http::ClientSettings{});
    std::vector<double> ours;
    // The lambda is a coroutine that reads its captures through the closure object, so it needs a
    // name that lives until block_on returns. Calling a temporary lambda here would leave the
    // captures dangling.
    auto loop = [&]() -> rt::Task<void> {
        // The first 20 rounds are warm-up and take in the cost of connecting. With n = 2000, 2020
        // requests are sent and 2000 are kept as samples.
        for (int i = 0; i < n + 20; ++i) {
            http::Request r;
            r.url = server.url("/ping");
            auto t0 = std::chrono::steady_clock::now();
            // Awaited before the next round starts, so there is one request in flight at a time,
            // which is what --parallel-max 1 gives curl.
            auto answer = co_await client->send(std::move(r));
            auto t1 = std::chrono::steady_clock::now();
            if (!answer) std::fprintf(stderr, "request failed: %s\n", answer.error().c_str());
            if (i >= 20) ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
    };
    rt::block_on(runtime.executor(), loop());
    // Must be read before curl starts. The server counts both clients together, and curl's share
    // is found later by subtracting this value.
    size_t conns_ours = server.connections();

    fs::path config = fs::temp_directory_path() / fmt::format("bench-http-{}.curl", ::getpid());
    {
        // The stream lives in its own block so that the file is flushed and closed before curl
        // reads it.
        std::ofstream out(config);
        // Each url is paired with its own output line. Without it the bodies would go to stdout,
        // where the timings are read from.
        for (int i = 0; i < n; ++i)
            out << "url = \"" << server.url("/ping") << "\"\noutput = \"/dev/null\"\n";
    }
    // The doubled braces come out of fmt as %{time_total}, and curl itself turns the \n into a
    // line break. The result is one line of seconds per transfer, scaled by 1e6 below: 0.00012
    // becomes 120 us.
    std::string cmd = fmt::format(
        "curl --silent --parallel --parallel-max 1 --config {} --write-out '%{{time_total}}\\n' "
        "2>/dev/null",
        config.string());
    std::vector<double> theirs;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char line[128];
        while (std::fgets(line, sizeof line, p)) theirs.push_back(std::atof(line) * 1e6);
        ::pclose(p);
    }
    fs::remove(config);
    size_t conns_curl = server.connections() - conns_ours;

    std::printf("\nround trip on one reused loopback connection, %d requests\n", n);
    std::printf("  orvane_http : p50 %8.1f us  p99 %8.1f us  (connections %zu)\n",
                percentile(ours, 0.5), percentile(ours, 0.99), conns_ours);
    // Too few timings means that curl is absent or failed. The check also keeps an empty vector
    // away from percentile.
    if (theirs.size() >= 2) {
        std::printf("  curl        : p50 %8.1f us  p99 %8.1f us  (connections %zu)\n",
                    percentile(theirs, 0.5), percentile(theirs, 0.99), conns_curl);
        std::printf("  ratio p50 ours/curl: %.2f\n",
                    percentile(ours, 0.5) / percentile(theirs, 0.5));
    } else {
        std::printf("  curl        : not measured (curl did not run)\n");
    }
}

// Reads the process's highest resident size so far, in kB, or 0 if the line can't be found. The
// value doesn't fall when memory is freed, so the difference of two readings shows growth beyond
// the earlier peak, not what the work in between allocated.
long peak_rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// One listing page of 200 items as the service writes them.
std::string listing_page(int page, int pages) {
    std::string items;
    for (int i = 0; i < 200; ++i) {
        if (i) items += ',';
        // With i below 200, ids of different pages can't meet: page 2 holds 2000 to 2199. Doubled
        // braces are fmt's way of writing literal JSON braces.
        items += fmt::format(
            R"({{"id":{},"nome":"IMG_{:06}.jpg","mini_url":"https://cdn/m/{}.jpg","med_url":"https://cdn/d/{}.jpg",)"
            R"("arquivo_url":"https://cdn/o/{}.jpg","preco":{{"default":19.9}},"capa_album":false,"id_pasta":9,)"
            R"("created_at":"2026-01-01 10:00:00","updated_at":"2026-01-01 10:00:00"}})",
            page * 1000 + i, page * 1000 + i, i, i, i);
    }
    return fmt::format(R"({{"data":[{}],"meta":{{"last_page":{},"total":{}}}}})", items, pages,
                       pages * 200);
}

void folder_listing(int pages) {
    std::vector<std::string> bodies;
    // All pages are formatted ahead, so the server's replies during the timed part cost a copy and
    // not the building of JSON.
    for (int p = 1; p <= pages; ++p) bodies.push_back(listing_page(p, pages));
    orvane::testing::ScriptServer server([&](const orvane::testing::RecordedRequest& r) {
        // The search is case-sensitive, so it finds page= and not perPage=. atoi stops at the next
        // &, and page 1 is served from index 0.
        int page = std::atoi(r.target.c_str() + r.target.find("page=") + 5);
        return orvane::testing::Reply{200, "OK", {}, bodies.at(static_cast<size_t>(page - 1))};
    });
    ::setenv("VITE_API_URL", server.url("/api").c_str(), 1);
    (void)http::store_token("bench-token");
    rt::Runtime runtime(2, 2);
    // Taken after the bodies are built, so their memory is already part of the baseline.
    long rss_before = peak_rss_kb();
    auto t0 = std::chrono::steady_clock::now();
    auto names = rt::block_on(runtime.executor(), http::get_photos_from_folder("55", "album", 9));
    double ours_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    long rss_after = peak_rss_kb();

    fs::path config =
        fs::temp_directory_path() / fmt::format("bench-http-list-{}.curl", ::getpid());
    {
        std::ofstream out(config);
        for (int p = 1; p <= pages; ++p)
            out << "url = \""
                << server.url(fmt::format("/api/albuns/55/fotos/listar/9?page={}&perPage=200", p))
                << "\"\noutput = \"/dev/null\"\n";
    }
    std::string cmd = fmt::format(
        "curl --silent --parallel --parallel-max 1 -H 'Authorization: Bearer bench-token' "
        "-H 'Accept: application/json' --config {} 2>/dev/null",
        config.string());
    auto c0 = std::chrono::steady_clock::now();
    // Blocks until curl has ended, so the time also holds the start of the shell and of curl. Any
    // status other than 0 drops the comparison below.
    int rc = std::system(cmd.c_str());
    double curl_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c0).count();
    fs::remove(config);
    ::unsetenv("VITE_API_URL");

    std::printf("\nwhole-folder listing, %d pages x 200 items (%zu names)\n", pages,
                names ? names->size() : 0);
    std::printf("  orvane_http : %8.1f ms  peak RSS growth %ld KiB (a new connection per page)\n",
                ours_ms, rss_after - rss_before);
    if (rc == 0)
        std::printf("  curl        : %8.1f ms  (one connection, sequential)\n  ratio: %.2f\n",
                    curl_ms, ours_ms / curl_ms);
    else
        std::printf("  curl        : not measured (exit %d)\n", rc);
}

}  // namespace

// The environment has to be set before the first token is stored, as the benchmarks and both
// comparisons run in this process and use the same folders. The two comparisons follow the
// registered benchmarks and print their own figures.
int main(int argc, char** argv) {
    // Keep the token file and its folder out of the user's real data.
    fs::path home = fs::temp_directory_path() / fmt::format("bench-http-home-{}", ::getpid());
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    round_trips(2000);
    folder_listing(50);
    fs::remove_all(home);
    return 0;
}
