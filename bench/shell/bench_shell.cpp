// The shell's serving and command round trips, each beside a bare Beast handler answering the
// same bytes over the same kind of loopback connection in the same run:
//   - index.html and the entry script from the embedded table (lookup, Brotli decode, policy
//     header) against a handler holding the decoded bytes;
//   - a no-op command over the loopback transport against a handler answering "[]";
//   - a no-op command over the window transport (under Xvfb, when present), timed in the page;
//   - the size of the embedded table of this build.
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "context/app_context.hpp"
#include "interface/dispatcher.hpp"
#include "shared/async/runtime.hpp"
#include "shell/core.hpp"
#include "shell/loopback.hpp"
#include "support/build_path.hpp"

// Passed to posix_spawn below, so a child sees the setenv changes made before it is started.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace orvane;

// Takes its own copy, so sorting leaves the caller's samples in order. The rank is rounded down:
// 3000 samples at p 0.99 give 0.99 * 2999 = 2969.01, so index 2969. The vector must hold at least
// one sample.
double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// A minimal keep-alive Beast server: every request gets the same answer.
class BareServer {
  public:
    // Port 0 lets the system choose a free port, which is read back after the bind. The thread
    // starts last, when the acceptor is already listening and port_ is set, so a client may
    // connect as soon as the constructor returns.
    BareServer(std::string body, std::string type) : body_(std::move(body)), type_(std::move(type)), acceptor_(io_) {
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    // The clients are gone by now, so every connection thread has seen its end of stream.
    ~BareServer() {
        beast::error_code ec;
        acceptor_.cancel(ec);
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        // The shutdown above makes the blocked accept fail, which ends serve(). The accept thread
        // is joined first because it alone appends to connections_; after that the vector can be
        // walked without a lock.
        thread_.join();
        for (auto& t : connections_) t.join();
    }
    std::uint16_t port() const { return port_; }

  private:
    // Blocking accept loop with one thread per connection. All calls are synchronous, so io_ is
    // never run.
    void serve() {
        for (;;) {
            beast::error_code ec;
            tcp::socket s(io_);
            acceptor_.accept(s, ec);
            if (ec) return;
            // The socket moves into the lambda and closes when the thread ends; mutable is needed
            // because reading and writing change it.
            connections_.emplace_back([this, s = std::move(s)]() mutable {
                // Lives as long as the connection, since a read may take in bytes that belong to
                // the next request.
                beast::flat_buffer b;
                for (;;) {
                    http::request<http::string_body> req;
                    beast::error_code e;
                    http::read(s, b, req, e);
                    if (e) return;
                    http::response<http::string_body> res{http::status::ok, req.version()};
                    res.set(http::field::content_type, type_);
                    // The body is copied for each response, so that copy is part of the reference
                    // time.
                    res.body() = body_;
                    // Sets Content-Length from the body, so it has to follow the assignment. The
                    // client needs the length to find the end of the response on a connection that
                    // stays open.
                    res.prepare_payload();
                    http::write(s, res, e);
                    if (e) return;
                }
            });
        }
    }
    std::string body_, type_;
    // Declared before acceptor_, which is built on it and must be destroyed first.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::vector<std::thread> connections_;
};

// One keep-alive client connection; each call is one full exchange.
class Client {
  public:
    explicit Client(std::uint16_t port) : socket_(io_) { socket_.connect({asio::ip::make_address("127.0.0.1"), port}); }
    std::size_t exchange(http::request<http::string_body>& req) {
        http::write(socket_, req);
        http::response<http::string_body> res;
        http::read(socket_, buffer_, res);
        return res.body().size();
    }

  private:
    asio::io_context io_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

struct Figures {
    double p50 = 0, p99 = 0;
};

// Alternating rounds, so both sides see the same machine load.
std::pair<Figures, Figures> compare(std::uint16_t ours, std::uint16_t bare, http::request<http::string_body> req_ours,
                                    http::request<http::string_body> req_bare, int n) {
    // One connection per side for the whole comparison, so connecting is not in the samples. Both
    // close on return, which is what lets a BareServer's connection threads finish.
    Client a(ours), b(bare);
    std::vector<double> ta, tb;
    // 100 unmeasured exchanges on each side first, so first-use costs stay out of the percentiles.
    for (int i = 0; i < 100; ++i) {
        a.exchange(req_ours);
        b.exchange(req_bare);
    }
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        a.exchange(req_ours);
        // Ends our sample and starts the bare one, so the two intervals meet with no gap.
        auto t1 = Clock::now();
        b.exchange(req_bare);
        auto t2 = Clock::now();
        ta.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        tb.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    return {{pct(ta, 0.5), pct(ta, 0.99)}, {pct(tb, 0.5), pct(tb, 0.99)}};
}

// The ratios are ours over bare, so above 1 means the shell is slower: 120 us against 80 us prints
// 1.50.
void report(const std::string& what, const std::pair<Figures, Figures>& f) {
    fmt::print("{:<34} ours p50 {:8.1f} us  p99 {:8.1f} us | bare Beast p50 {:8.1f} us  p99 {:8.1f} us | ratio p50 {:.2f} p99 {:.2f}\n",
               what, f.first.p50, f.first.p99, f.second.p50, f.second.p99, f.first.p50 / f.second.p50,
               f.first.p99 / f.second.p99);
}

http::request<http::string_body> make(http::verb verb, const std::string& target, const std::string& host,
                                      const std::string& cookie, std::string body = {}) {
    // 11 is HTTP/1.1, where connections stay open by default; Client relies on that to send its
    // requests over one socket.
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, host);
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
    req.body() = std::move(body);
    // Must come after the body is set, since it derives Content-Length from it.
    req.prepare_payload();
    return req;
}

// The window transport: the harness under Xvfb, a page script timing fetches.
class Child {
  public:
    Child(std::vector<std::string> args, bool pipe_io) {
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which is held by value and so outlives the
        // spawn. The list must end in a null pointer.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        // Descriptor 3 matches the "-displayfd 3" given to Xvfb, which writes its display number
        // there.
        posix_spawn_file_actions_adddup2(&fa, out[1], pipe_io ? 1 : 3);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        // argv[0] has to be a path, as posix_spawn does not search PATH. On failure pid_ goes back
        // to -1, so the destructor has nothing to signal.
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent drops the child's ends. If it kept out[1] open, read() would not report end
        // of file when the child exits, and line() would wait for its full time.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Child() {
        // The guard matters: kill with -1 would signal every process this user may signal. The
        // wait reaps the child, so none is left as a zombie.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        close(to_);
        close(from_);
    }
    bool ok() const { return pid_ > 0; }
    void send(const std::string& line) {
        auto l = line + "\n";
        (void)!write(to_, l.data(), l.size());
    }
    // The next line starting with `prefix`, or empty after `seconds`.
    std::string line(const std::string& prefix, int seconds = 60) {
        // One deadline for the whole call, so a child that keeps printing other lines cannot
        // extend the wait.
        auto until = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            auto nl = pending_.find('\n');
            while (nl != std::string::npos) {
                auto l = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                if (l.starts_with(prefix)) return l;
                nl = pending_.find('\n');
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return {};
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) return {};
            char buf[4096];
            auto n = read(from_, buf, sizeof buf);
            if (n <= 0) return {};
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string pending_;
};

// Starts Xvfb, then the harness on that display, and drives the page with "eval" lines. A missing
// piece prints a skip message and returns, so the other figures of the run still stand.
void window_round_trip(const std::string& harness) {
    if (!std::filesystem::exists("/usr/bin/Xvfb") || harness.empty() || !std::filesystem::exists(harness)) {
        fmt::print("window transport: skipped (no Xvfb or no harness)\n");
        return;
    }
    auto sandbox = std::filesystem::temp_directory_path() / fmt::format("bench-shell-{}", getpid());
    for (auto sub : {"home", "data", "config", "cache", "runtime"}) std::filesystem::create_directories(sandbox / sub);
    // The children get a copy of the environment when they are spawned, so these must be set
    // before the first Child. They keep the window's files out of the user's own directories.
    setenv("HOME", (sandbox / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (sandbox / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (sandbox / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (sandbox / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (sandbox / "runtime").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    Child xvfb({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, false);
    // Xvfb reports its display number once it is up, so this line serves both as the number and as
    // the ready signal.
    auto display = xvfb.line("", 20);
    if (display.empty()) {
        fmt::print("window transport: skipped (Xvfb did not start)\n");
        return;
    }
    setenv("DISPLAY", (":" + display).c_str(), 1);
    // Built after xvfb and so destroyed before it: the harness stops while its display is still
    // there. DISPLAY has to be set by this point.
    Child h({harness, "--window"}, true);
    if (h.line("ready").empty()) {
        fmt::print("window transport: skipped (no window)\n");
        return;
    }
    // 100 warm-up fetches, then 2000 timed ones, each until its body has been read. Sorted, p50 is
    // element 1000 and p99 element floor(1999 * 0.99) = 1979. The closing "true" gives eval an
    // immediate value while the async function runs on; window.__bench stays null until it has
    // finished.
    const std::string script =
        "(async () => { window.__bench = null; const t = []; "
        "let start = 0; for (let i = 0; i < 2100; i++) { if (i === 100) start = performance.now(); "
        "const s = performance.now(); "
        "const r = await fetch('/ipc/get_cli_args', {method: 'POST', body: '{}'}); await r.text(); "
        "if (i >= 100) t.push(performance.now() - s); } const mean = (performance.now() - start) / t.length; "
        "t.sort((a, b) => a - b); "
        "window.__bench = [t[Math.floor(t.length * 0.5)], t[Math.floor((t.length - 1) * 0.99)], mean]; })(); true";
    // Waits until the page has been loaded from the app's own scheme, since the script's relative
    // fetch path resolves against it.
    for (int i = 0; i < 100; ++i) {
        h.send("eval location.protocol === 'orvane:' && document.readyState === 'complete'");
        if (h.line("eval") == "eval true") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    h.send("eval " + script);
    // Takes the reply to the script itself. Left unread, it would be mistaken for the first answer
    // about window.__bench and each later reply would lag by one.
    h.line("eval");
    std::string result;
    for (int i = 0; i < 600; ++i) {
        h.send("eval window.__bench");
        result = h.line("eval");
        // Before the run ends the value is null; only the finished array begins with a bracket.
        if (result.starts_with("eval [")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::smatch m;
    // The page's clock has a coarse resolution: the mean over the whole run is the finer figure.
    if (std::regex_search(result, m, std::regex(R"(\[([\d.]+),([\d.]+),([\d.]+)\])")))
        fmt::print("{:<34} page p50 {:8.1f} us  p99 {:8.1f} us  mean {:8.1f} us (fetch in WebKitGTK)\n",
                   "no-op command, window transport", std::stod(m[1]) * 1000, std::stod(m[2]) * 1000,
                   std::stod(m[3]) * 1000);
    else
        fmt::print("window transport: no result ({})\n", result);
    h.send("quit");
    std::error_code ec;
    std::filesystem::remove_all(sandbox, ec);
}

}  // namespace

int main(int argc, char** argv) {
    using orvane::shell::Core;
    using orvane::shell::LoopbackServer;
    rt::Runtime runtime(2, 2);
    // The executor and the handlers are in place before the server starts, so the first request
    // already finds them.
    ipc::set_command_executor(runtime.executor());
    ipc::install_commands();
    // Registered only when install_commands() has not supplied this command; the answer is then
    // the same "[]" that the bare server sends.
    if (!ipc::has_handler("get_cli_args"))
        ipc::registry().sync("get_cli_args", [](ipc::Request&) { return ipc::Answer::value(std::string("[]")); });

    Core core(context::build_app_context());
    // A reference into core's context, so core has to outlive its uses.
    const auto& table = *core.context().files;
    fmt::print("embedded table: {} files, {} bytes compressed, {} bytes uncompressed, {} script hashes\n",
               table.files().size(), table.compressed_bytes(), table.uncompressed_bytes(), table.script_hashes().size());

    asio::io_context io;
    // Port 0 again takes a free port, read back below for the host and the cookie name.
    auto server = LoopbackServer::start(io, core, "127.0.0.1", 0);
    if (!server) {
        fmt::print(stderr, "{}\n", server.error());
        return 1;
    }
    // The work guard keeps run() from returning while no work is pending, so only io.stop() ends
    // this thread.
    std::thread loop([&io] {
        auto guard = asio::make_work_guard(io);
        io.run();
    });
    auto address = (*server)->start_address();
    // The key is what follows "k=" in the start address. It is sent back as a cookie whose name
    // carries the port, so port 4000 gives orvane_k_4000.
    auto secret = address.substr(address.find("k=") + 2);
    auto port = (*server)->port();
    auto host = fmt::format("127.0.0.1:{}", port);
    auto cookie = fmt::format("orvane_k_{}={}", port, secret);

    auto index = *table.get_file("/index.html");
    std::smatch m;
    std::regex entry_re(R"(<script type="module"[^>]*src="(/assets/[^"]+\.js)\")");
    // Takes the path from the first module script tag whose type comes before its src. Without one
    // the page itself is used, and the second comparison measures index.html again. The match
    // points into index, so that must be a named string.
    std::string entry = std::regex_search(index, m, entry_re) ? std::string(m[1]) : std::string("/index.html");
    auto entry_body = *table.get_file(entry);

    const int n = 3000;
    {
        // Each comparison has its own block: compare() has closed its clients before the bare
        // server is destroyed at the closing brace.
        BareServer bare(index, "text/html");
        auto bh = fmt::format("127.0.0.1:{}", bare.port());
        report("GET /index.html", compare(port, bare.port(), make(http::verb::get, "/index.html", host, ""),
                                          make(http::verb::get, "/index.html", bh, ""), n));
    }
    {
        BareServer bare(entry_body, "text/javascript");
        auto bh = fmt::format("127.0.0.1:{}", bare.port());
        report(fmt::format("GET entry script ({} KiB)", entry_body.size() / 1024),
               compare(port, bare.port(), make(http::verb::get, entry, host, ""), make(http::verb::get, entry, bh, ""), n));
    }
    {
        BareServer bare("[]", "application/json");
        auto bh = fmt::format("127.0.0.1:{}", bare.port());
        // The only comparison that sends the cookie to the shell; the two GETs go without it.
        report("no-op command, loopback transport",
               compare(port, bare.port(), make(http::verb::post, "/ipc/get_cli_args", host, cookie, "{}"),
                       make(http::verb::post, "/ipc/get_cli_args", bh, "", "{}"), n));
    }
    (*server)->stop();
    // Needed before the join, because the work guard would keep run() going.
    io.stop();
    loop.join();

    std::string harness = argc > 1 ? argv[1] : std::string(ORVANE_SHELL_HARNESS);
    // A path from the command line is used as given; only the built-in one is resolved through
    // build_path.
    if (argc <= 1 && !harness.empty()) harness = orvane::testing::build_path(harness);
    window_round_trip(harness);
    runtime.stop();
    return 0;
}
