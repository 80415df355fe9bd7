// Throughput of a streamed 1 GiB PUT to a presigned store address, against `curl -T` of the same
// file to the same server's file-sink endpoint (spooled to disk, no digests, nothing kept) and to
// a bare loopback socket that drops every byte (what loopback carries), measured in the same run.
// ORVANE_BENCH_BYTES changes the size; ORVANE_BENCH_DIR the scratch folder (default: the temp
// folder).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "api.hpp"
#include "service.hpp"

namespace {

using orvane::service::Service;
namespace fs = std::filesystem;

// State shared by all three benchmarks and main. The token stays empty until the store benchmark
// logs in, and the default size is 1 << 30 = 1,073,741,824 bytes.
struct Setup {
    std::unique_ptr<Service> service;
    std::string dir, file, token, album;
    std::uint64_t bytes = 1ull << 30;
};

// Starts the service and writes the payload on the first call; later calls return the same object.
// Failure to start the service or to write the payload ends the process.
Setup& setup() {
    static Setup s = [] {
        Setup s;
        if (const char* b = std::getenv("ORVANE_BENCH_BYTES"))
            s.bytes = std::strtoull(b, nullptr, 10);
        const char* base = std::getenv("ORVANE_BENCH_DIR");
        // The process id keeps runs that share a scratch folder apart and lets main delete the
        // whole folder at the end.
        s.dir = ((base ? fs::path(base) : fs::temp_directory_path()) /
                 ("orvane-bench-" + std::to_string(::getpid())))
                    .string();
        fs::create_directories(s.dir);
        orvane::service::ServiceConfig config;
        config.data_dir = s.dir + "/data";
        config.test_control = true;
        config.password_iterations = 1000;
        auto started = Service::start(config);
        if (!started) {
            std::fprintf(stderr, "service: %s\n", started.error().c_str());
            std::exit(1);
        }
        s.service = std::move(*started);
        // login_token() signs in with this same address and password, and the store benchmark
        // uploads into the album created here.
        auto user = s.service->api().create_user("bench@example.com", "bench", "Bench");
        orvane::service::TargetSeed seed;
        seed.title = "Bench";
        s.album = s.service->api().create_target(user, seed);
        s.file = s.dir + "/payload.bin";
        // Random content, written once: both runs read the same page-cached bytes.
        int fd = ::open(s.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string block(1 << 20, '\0');
        // A xorshift generator fills the block with the low byte of each state. The seed must not
        // be zero, because zero would stay zero and fill the file with equal bytes.
        std::uint64_t x = 88172645463325252ull;
        for (auto& c : block) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            c = static_cast<char>(x);
        }
        // Writes the same 1 MiB block again and again, the last time only in part: 2.5 MiB takes
        // two full blocks and one of 524,288 bytes.
        for (std::uint64_t left = s.bytes; left > 0;) {
            auto n = std::min<std::uint64_t>(left, block.size());
            if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::exit(1);
            left -= n;
        }
        ::close(fd);
        return s;
    }();
    return s;
}

// Returns what the command printed and ignores its exit status. A command that could not start
// gives an empty string, so callers judge success by the text: a status code that must match, or
// JSON that must parse.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    char buf[4096];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    return out;
}

std::string login_token(Setup& s) {
    auto body =
        run("curl -s -X POST -H 'Content-Type: application/json' -d "
            "'{\"email\":\"bench@example.com\",\"password\":\"bench\"}' " +
            s.service->api_url() + "/login");
    return nlohmann::json::parse(body)["data"]["token"].get<std::string>();
}

// Measures the whole curl process, including its start and the connection. The three benchmarks
// share this cost because they all upload through here. curl prints nothing but the status code,
// and anything except 200 ends the run.
double put_seconds(const std::string& url, const std::string& file) {
    auto start = std::chrono::steady_clock::now();
    auto code = run("curl -s -o /dev/null -w '%{http_code}' -T '" + file + "' '" + url + "'");
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (code != "200") {
        std::fprintf(stderr, "PUT answered %s\n", code.c_str());
        std::exit(1);
    }
    return secs;
}

// Carry each benchmark's rate to main. Zero means that benchmark did not run, for example because
// a filter left it out.
double g_store_mibs = 0, g_sink_mibs = 0, g_loopback_mibs = 0;

// A listener on 127.0.0.1 that takes one PUT, drops its body and answers 200.
class DropSink {
  public:
    // Binding to port 0 lets the system choose a free port, which getsockname then reads back. The
    // socket already listens when the constructor returns, so a client may connect before the
    // thread reaches accept; the connection waits in the backlog.
    DropSink() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::exit(1);
        port_ = ntohs(a.sin_port);
        // Started last, because serve() uses fd_ as soon as it runs.
        thread_ = std::thread([this] { serve(); });
    }
    // Waits for the PUT to finish before closing the listener. The thread sits in accept until a
    // client comes, so each sink needs one connection to be able to end.
    ~DropSink() {
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/drop"; }

  private:
    void serve() {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string head;
        std::vector<char> buf(1 << 20);
        std::size_t end = std::string::npos;
        // Reads until the blank line that ends the headers. A read may bring the first body bytes
        // along, and they stay in head to be counted below.
        while (end == std::string::npos) {
            auto n = ::read(c, buf.data(), buf.size());
            if (n <= 0) break;
            head.append(buf.data(), static_cast<std::size_t>(n));
            end = head.find("\r\n\r\n");
        }
        std::uint64_t length = 0;
        // Tries the two usual spellings of the header. If neither is there, length stays 0 and no
        // further body is read.
        for (std::string_view line : {std::string_view("Content-Length: "),
                                      std::string_view("content-length: ")})
            if (auto at = head.find(line); at != std::string::npos)
                length = std::strtoull(head.c_str() + at + line.size(), nullptr, 10);
        // For a large upload curl may ask for permission and wait about a second before sending
        // anyway. Answering at once keeps that pause out of the measured time.
        if (head.find("100-continue") != std::string::npos) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)!::write(c, kContinue.data(), kContinue.size());
        }
        // Body bytes that came with the headers: with 1,200 bytes read and the blank line at 196,
        // that is 1,200 - 196 - 4 = 1,000. If the headers never ended, there are none.
        std::uint64_t got = end == std::string::npos ? 0 : head.size() - end - 4;
        while (got < length) {
            auto n = ::read(c, buf.data(), buf.size());
            if (n <= 0) break;
            got += static_cast<std::uint64_t>(n);
        }
        static constexpr std::string_view kOk =
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::write(c, kOk.data(), kOk.size());
        ::close(c);
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

void BM_LoopbackDropPut(benchmark::State& state) {
    auto& s = setup();
    double total = 0;
    for (auto _ : state) {
        // A new sink for each iteration, since one serves a single connection. It is joined at the
        // end of the loop body, after the time has been taken.
        DropSink sink;
        double secs = put_seconds(sink.url(), s.file);
        state.SetIterationTime(secs);
        total += secs;
    }
    // Bytes over seconds, scaled to MiB: three passes of 1 GiB in 6 seconds give 3 * 1024 / 6 =
    // 512 MiB/s.
    g_loopback_mibs = static_cast<double>(s.bytes) * state.iterations() / total / (1 << 20);
    state.counters["MiB/s"] = g_loopback_mibs;
    state.SetBytesProcessed(static_cast<std::int64_t>(s.bytes * state.iterations()));
}

void BM_StorePresignedPut(benchmark::State& state) {
    auto& s = setup();
    // The token is kept in the shared setup, so a repeated call of this function does not log in
    // again.
    if (s.token.empty()) s.token = login_token(s);
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Asks for a new upload address before each PUT. This request lies outside put_seconds(),
        // so it adds nothing to the reported rate.
        auto answer = run("curl -s -X POST -H 'Authorization: Bearer " + s.token +
                          "' -H 'Content-Type: application/json' -d '{\"album\":\"" + s.album +
                          "\",\"arquivo\":\"bench.bin\",\"tipo\":\"application/octet-stream\"}' " +
                          s.service->api_url() + "/uploads/url-pre-assinada");
        auto url = nlohmann::json::parse(answer)["url"].get<std::string>();
        state.ResumeTiming();
        double secs = put_seconds(url, s.file);
        state.SetIterationTime(secs);
        total += secs;
    }
    g_store_mibs = static_cast<double>(s.bytes) * state.iterations() / total / (1 << 20);
    state.counters["MiB/s"] = g_store_mibs;
    state.SetBytesProcessed(static_cast<std::int64_t>(s.bytes * state.iterations()));
}

void BM_FileSinkPut(benchmark::State& state) {
    auto& s = setup();
    double total = 0;
    for (auto _ : state) {
        // Same client command and same file as the store benchmark; only the address differs, so
        // the gap between the two comes from the server's side.
        double secs = put_seconds(s.service->api_url() + "/__sink", s.file);
        state.SetIterationTime(secs);
        total += secs;
    }
    g_sink_mibs = static_cast<double>(s.bytes) * state.iterations() / total / (1 << 20);
    state.counters["MiB/s"] = g_sink_mibs;
    state.SetBytesProcessed(static_cast<std::int64_t>(s.bytes * state.iterations()));
}

// Three fixed iterations stop the library from repeating such long uploads to find its own count.
// With manual time the results come from SetIterationTime, so work around the upload does not
// count.
BENCHMARK(BM_LoopbackDropPut)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileSinkPut)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorePresignedPut)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Needs both rates, so a filtered run skips the line and never divides by zero.
    if (g_sink_mibs > 0 && g_store_mibs > 0)
        std::printf("store PUT %.1f MiB/s, file-sink ceiling %.1f MiB/s, ratio %.2f\n",
                    g_store_mibs, g_sink_mibs, g_store_mibs / g_sink_mibs);
    // The two goal figures are one speed in two units: 500,000,000 / 1,048,576 is about 477.
    if (g_loopback_mibs > 0 && g_store_mibs > 0)
        std::printf(
            "store PUT %.1f MiB/s, loopback drop %.1f MiB/s, ratio %.2f (goal: store >= 477 "
            "MiB/s, 500 MB/s)\n",
            g_store_mibs, g_loopback_mibs, g_store_mibs / g_loopback_mibs);
    // If no benchmark ran, this call builds the setup just to take it down again. The service
    // stops before its data folder is deleted, and the error code keeps a failed delete from
    // throwing.
    auto& s = setup();
    s.service->stop();
    std::error_code ec;
    fs::remove_all(s.dir, ec);
    return 0;
}
