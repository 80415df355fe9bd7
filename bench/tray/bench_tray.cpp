// The tray's statistics task at rest and under a stalled pool actor:
//   - tick: TrayPoller::tick on a real user database with an idle queue, with the set-up's pool
//     asker against a pool mailbox that never answers (each tick waits out the reply limit),
//     beside a figures source that answers at once, and the asker against a pool that answers
//     at once; p50/p99 of each;
//   - idle CPU: the real program started headless in a sandbox of its own, its database opened
//     and its queue empty, measured over a window (60 s, or the seconds given as the first
//     argument), beside a process running only an Asio loop with a 1 s timer over the same
//     window; the tray updates published meanwhile (each rebuild of menu and tooltip sends one
//     `tray:stats-updated`) must be none.
// Prints numbers; not a test.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "actors/registry.hpp"
#include "database/connection.hpp"
#include "database/schema.hpp"
#include "interface/shell/tray_stats.hpp"
#include "modules/tray/polling.hpp"
#include "shared/async/mailbox.hpp"
#include "support/build_path.hpp"

// POSIX leaves the declaration of this variable to the program. Child copies the list entry by
// entry, so variables that bench_tick changed with setenv are passed on too, unless the caller
// overrides them.
extern char** environ;

namespace {

using namespace orvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// Thrown, so that the processes started so far are ended on the way out.
[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the element at the rounded-down position p * (n - 1) of a sorted copy, without
// interpolation. For p = 0.99, 2000 samples give index 1979 and 100 samples give index 98, the
// second largest. The list must not be empty.
double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Taken once: the sandboxes point TMPDIR into themselves.
const fs::path& temp_base() {
    // The first call must come before bench_tick changes TMPDIR, and make_sandbox makes it while
    // creating the first sandbox. Otherwise the idle sandbox would be placed inside the tick
    // sandbox, which has been removed by then.
    static const fs::path base = fs::temp_directory_path();
    return base;
}

fs::path make_sandbox(const std::string& name) {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
    // string holds the real path afterwards.
    std::string tmpl = (temp_base() / ("orvane-bench-" + name + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) die("no temp dir");
    const fs::path root = tmpl;
    for (auto sub : {"home", "xdg/data", "xdg/config", "xdg/cache", "xdg/runtime", "tmp"}) fs::create_directories(root / sub);
    // The XDG rules require the runtime directory to be accessible to its owner only, so the mode
    // is replaced whatever the umask left.
    fs::permissions(root / "xdg/runtime", fs::perms::owner_all, fs::perm_options::replace);
    return root;
}

// bench_tick applies this list to its own process with setenv, while measure_idle hands it to
// Child for the started program. The folders are the ones make_sandbox creates, so the two lists
// must be changed together.
std::vector<std::pair<std::string, std::string>> sandbox_env(const fs::path& root) {
    return {{"HOME", (root / "home").string()},
            {"XDG_DATA_HOME", (root / "xdg/data").string()},
            {"XDG_CONFIG_HOME", (root / "xdg/config").string()},
            {"XDG_CACHE_HOME", (root / "xdg/cache").string()},
            {"XDG_RUNTIME_DIR", (root / "xdg/runtime").string()},
            {"TMPDIR", (root / "tmp").string()}};
}

// ---- tick ----------------------------------------------------------------------------------

// A pool actor's mailbox served on the run time: every GetMetrics is answered at once, or (when
// stalled) kept unanswered for as long as the pool lives.
class Pool {
  public:
    Pool(asio::any_io_executor ex, bool stalled) {
        auto [tx, rx] = actors::PoolMailbox::make();
        // The task gets its own shared pointer to the state and never touches this, so it can
        // still finish after the Pool object is gone.
        auto state = state_;
        rt::spawn(
            ex,
            [state, stalled, rx = std::move(rx)]() -> rt::Task<void> {
                // Receiving yields nothing once the mailbox has closed, which ends the loop.
                // Messages of other kinds are taken and ignored.
                while (auto m = co_await rx.receive()) {
                    if (auto* get = std::get_if<actors::GetMetrics>(&*m)) {
                        if (!stalled) {
                            actors::PoolMetrics idle;
                            idle.workers = 2;
                            idle.max_workers_by_throughput = 100;
                            idle.throttle_factor = 1.0;
                            get->reply.send(idle);
                            continue;
                        }
                        std::lock_guard lock(state->mutex);
                        // Moving the sender into the list keeps it alive, so the request is
                        // neither answered nor dropped and the asker has to wait out its limit.
                        // Letting it go out of scope here would no longer model a stalled actor.
                        state->held.push_back(std::move(get->reply));
                    }
                }
            },
            "bench pool");
        // The whole registry is replaced by one that holds nothing but this pool's sender. Two
        // Pool objects must therefore not overlap: the second would displace the first, and the
        // first destructor to run would clear the registry for both.
        actors::ActorRegistry r;
        r.pool_sender = tx;
        actors::testing::replace_registry(std::move(r));
    }
    ~Pool() { actors::testing::replace_registry(std::nullopt); }  // the mailbox closes; the task ends

  private:
    struct State {
        std::mutex mutex;
        std::vector<rt::OneShot<actors::PoolMetrics>::Sender> held;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Times are in milliseconds; published counts the ticks for which tick() returned true.
struct TickFigures {
    double p50 = 0, p99 = 0, max = 0;
    int published = 0;
};

// Runs the ticks one after another, and each sample also contains the hand-over to the runtime and
// back through block_on. At least one tick is needed, since the percentiles and the maximum are
// read from the samples.
TickFigures run_ticks(rt::Runtime& runtime, tray::TrayPoller& poller, int n) {
    std::vector<double> t;
    int published = 0;
    for (int i = 0; i < n; ++i) {
        const auto s = Clock::now();
        published += rt::block_on(runtime.executor(), poller.tick()) ? 1 : 0;
        t.push_back(ms(Clock::now() - s));
    }
    return {pct(t, 0.5), pct(t, 0.99), *std::max_element(t.begin(), t.end()), published};
}

// Records what the tray sends to the page.
class Sink final : public AppHandle {
  public:
    std::shared_ptr<Window> get_window(std::string_view) const override { return nullptr; }
    void emit(std::string_view event, std::string) override {
        if (event == "tray:stats-updated") ++updates;
    }
    // Atomic because emit may be called from a runtime thread while the main thread reads the
    // total.
    std::atomic<int> updates{0};
};

void bench_tick() {
    const fs::path sandbox = make_sandbox("tray-tick");
    // The variables must be set before the database path is looked up, so that the user database
    // lands in the sandbox and not in the real home folder.
    for (auto& [k, v] : sandbox_env(sandbox)) ::setenv(k.c_str(), v.c_str(), 1);
    {
        auto path = db::get_user_db_path("bench");
        if (!path) die(path.error());
        auto pool = db::init_db_pool(*path);
        if (!pool) die(pool.error());
        auto conn = pool->get();
        if (!conn) die(conn.error());
        if (auto made = db::create_schema(conn->get()); !made) die(made.error());
    }
    rt::Runtime runtime(2, 2);
    auto sink = std::make_shared<Sink>();
    tray::set_tray_app_handle(sink);

    tray::TrayPoller poller;
    rt::block_on(runtime.executor(), poller.start());  // waits one second for the database
    // Taken after start() and before the first tick, so the comparison after the runs covers every
    // tick, warm-up included.
    const std::string tooltip_before = tray::current_tooltip();
    const platform::MenuModel menu_before = tray::current_menu();

    const int fast_ticks = 2000, stalled_ticks = 100;
    TickFigures at_once, answering, stalled;
    {
        // The baseline source returns its figures without any mailbox, so its times show what a
        // tick costs apart from asking the pool.
        tray::set_pool_figures_source([]() -> rt::Task<tray::PoolFigures> {
            co_return tray::basic_figures(0, 0);
        });
        // A warm-up whose figures are thrown away, so that first-use costs do not end up in the
        // high percentiles. The stalled run has none, as waiting for the limit dominates its
        // ticks.
        run_ticks(runtime, poller, 100);
        at_once = run_ticks(runtime, poller, fast_ticks);
    }
    tray::set_pool_figures_source(&ipc::ask_pool_for_tray_figures);
    {
        Pool pool(runtime.executor(), false);
        run_ticks(runtime, poller, 100);
        answering = run_ticks(runtime, poller, fast_ticks);
    }
    {
        // The answering pool has been destroyed by now and has cleared the registry, so the asker
        // finds only the stalled mailbox.
        Pool pool(runtime.executor(), true);
        stalled = run_ticks(runtime, poller, stalled_ticks);
    }
    const bool unchanged = tray::current_tooltip() == tooltip_before && tray::current_menu() == menu_before;

    auto line = [](const char* what, int n, const TickFigures& f) {
        fmt::print("tick, {:<36} {:5} ticks  p50 {:8.3f} ms  p99 {:8.3f} ms  max {:8.3f} ms  updates {}\n", what, n, f.p50,
                   f.p99, f.max, f.published);
    };
    line("source answering at once", fast_ticks, at_once);
    line("set-up's asker, pool answering", fast_ticks, answering);
    line("set-up's asker, pool stalled", stalled_ticks, stalled);
    // Subtracting the limit from the stalled p99 leaves the time a tick adds on top of the wait: a
    // p99 that is 0.2 ms above the limit prints 0.200.
    fmt::print("tick stalled | at once: p50 ratio {:.0f}  p99 ratio {:.0f}  (reply limit {} ms; stalled p99 - limit "
               "{:.3f} ms); menu and tooltip unchanged: {}, page updates {}\n",
               stalled.p50 / at_once.p50, stalled.p99 / at_once.p99, tray::kPoolReplyLimit.count(),
               stalled.p99 - static_cast<double>(tray::kPoolReplyLimit.count()), unchanged ? "yes" : "NO",
               sink->updates.load());

    // The source and the page handle are detached before the runtime stops, and the database pool
    // is closed before its folder is deleted.
    tray::set_pool_figures_source(nullptr);
    tray::set_tray_app_handle(nullptr);
    runtime.stop();
    db::clear_db_pool();
    std::error_code ec;
    fs::remove_all(sandbox, ec);
}

// ---- idle CPU ------------------------------------------------------------------------------

struct CpuReading {
    double ticks_s = 0;  // utime + stime
    double run_s = 0;    // the threads' run time from schedstat (finer; live threads only)
    bool ok = false;
};

CpuReading read_cpu(pid_t pid) {
    CpuReading r;
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain blanks or a closing one, so
    // the last one in the text marks where the plain fields begin. If the process is gone, the
    // text is empty and ok stays false.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return r;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    if (f.size() < 13) return r;
    // After the name: state is field 3, so utime (14) and stime (15) are at 11 and 12 here.
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // Both counters are in clock ticks. At 100 ticks per second, a utime of 250 and a stime of 50
    // give 3.0 s.
    r.ticks_s = (std::stod(f[11]) + std::stod(f[12])) / hz;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        // The first number in schedstat is the thread's time on the CPU in nanoseconds. A thread
        // that ends between the listing and the read is skipped.
        std::ifstream s(task.path() / "schedstat");
        double ns = 0;
        if (s >> ns) r.run_s += ns / 1e9;
    }
    r.ok = true;
    return r;
}

class Child {
  public:
    Child(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& extra_env,
          const fs::path& out) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // A map leaves one value per name, so the entries in extra_env replace inherited ones
        // instead of standing beside them. Each entry is split at its first equals sign, so a
        // value may contain more of them.
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v(*e);
            const auto eq = v.find('=');
            if (eq == std::string::npos) continue;
            env[v.substr(0, eq)] = v.substr(eq + 1);
        }
        // Without these two names the child has no display to connect to. They are erased before
        // extra_env is applied, so a caller could still set them.
        env.erase("DISPLAY");
        env.erase("WAYLAND_DISPLAY");
        for (auto& [k, v] : extra_env) env[k] = v;
        for (auto& [k, v] : env) env_text_.push_back(k + "=" + v);
        std::vector<char*> envp;
        // The pointers refer into env_text_, so they are collected only after the last push_back;
        // a vector that grew later would leave them dangling.
        for (auto& e : env_text_) envp.push_back(e.data());
        envp.push_back(nullptr);
        // The actions run in the order they are added: standard output goes to the file, standard
        // error is then duplicated from it, and everything from descriptor 3 up is closed. The
        // child therefore inherits no sockets or database files from the bench.
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        // posix_spawn reports failure through its return value. Setting the pid to -1 makes
        // running() false and keeps the destructor from signalling anything.
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            // Allows about 5 s (100 waits of 50 ms) for an orderly end. After that the child is
            // killed and waited for without a time limit, so none is left when the destructor
            // returns.
            for (int i = 0; i < 100; ++i) {
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
                std::this_thread::sleep_for(50ms);
            }
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // waitpid returns 0 only while the child is alive. If it has ended, this same call collects
    // it.
    bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  private:
    pid_t pid_ = -1;
    std::vector<std::string> env_text_;
};

// A file that cannot be opened reads as an empty string, so the polling loops can simply try
// again.
std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Port 0 means that no address has been found yet. The cookie's name contains the port: port 4000
// with secret abc gives orvane_k_4000=abc.
struct Address {
    std::uint16_t port = 0;
    std::string secret;
    std::string host() const { return fmt::format("127.0.0.1:{}", port); }
    std::string origin() const { return "http://" + host(); }
    std::string cookie() const { return fmt::format("orvane_k_{}={}", port, secret); }
};

// Opens a new connection for each request and blocks until the reply is complete. An empty result
// means the exchange itself failed; an HTTP error status still comes back with its body, so
// callers must check the number.
std::optional<std::pair<int, std::string>> call(const Address& a, const std::string& name, const std::string& body) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    beast::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), a.port}, ec);
    if (ec) return std::nullopt;
    http::request<http::string_body> req{http::verb::post, "/ipc/" + name, 11};
    req.set(http::field::host, a.host());
    req.set(http::field::origin, a.origin());
    req.set(http::field::cookie, a.cookie());
    req.set(http::field::content_type, "text/plain");
    req.body() = body;
    // Sets Content-Length from the body, so it has to follow the assignment of the body.
    req.prepare_payload();
    http::write(s, req, ec);
    if (ec) return std::nullopt;
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res, ec);
    if (ec) return std::nullopt;
    return std::make_pair(static_cast<int>(res.result_int()), res.body());
}

// The page's events socket, read on a thread of its own; counts events by name while counting.
class Events {
  public:
    bool open(const Address& a) {
        beast::error_code ec;
        ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), a.port}, ec);
        if (ec) return false;
        const std::string cookie = a.cookie(), origin = a.origin();
        // The decorator is called while the handshake request is built, so it must be installed
        // first. It adds the cookie and origin that call() sends with its requests.
        ws_.set_option(beast::websocket::stream_base::decorator([cookie, origin](beast::websocket::request_type& req) {
            req.set(http::field::cookie, cookie);
            req.set(http::field::origin, origin);
        }));
        ws_.handshake(a.host(), "/events", ec);
        if (ec) return false;
        // The thread starts only after the handshake has succeeded, and from then on it alone
        // reads the socket. Any read error ends it, including the one caused by the destructor.
        reader_ = std::thread([this] {
            for (;;) {
                beast::flat_buffer b;
                beast::error_code e;
                ws_.read(b, e);
                if (e) return;
                // Parsing with exceptions turned off yields a discarded value for bad text. Such a
                // message, or one without a string "event", is counted under "?".
                auto j = nlohmann::json::parse(beast::buffers_to_string(b.data()), nullptr, false);
                const std::string name = j.is_object() && j.contains("event") && j["event"].is_string()
                                             ? j["event"].get<std::string>()
                                             : std::string("?");
                std::lock_guard lock(mutex_);
                if (counting_) ++counts_[name];
            }
        });
        return true;
    }
    void counting(bool on) {
        std::lock_guard lock(mutex_);
        counting_ = on;
    }
    std::map<std::string, int> counts() {
        std::lock_guard lock(mutex_);
        return counts_;
    }
    // Shutting the socket down wakes the reader from its blocking read, which then fails and lets
    // the join return. The join must come before the members are destroyed, because the thread
    // uses the stream, the mutex and the counts.
    ~Events() {
        ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
    }

  private:
    asio::io_context io_;
    beast::websocket::stream<asio::ip::tcp::socket> ws_{io_};
    std::thread reader_;
    std::mutex mutex_;
    bool counting_ = false;
    std::map<std::string, int> counts_;
};

// The reference process: nothing but an Asio loop waking once a second.
int idle_loop(int seconds) {
    asio::io_context io;
    asio::steady_timer timer(io);
    int left = seconds + 30;  // outlives the window; the bench ends it
    // The handler calls arm again, so it is a named std::function captured by reference; this
    // holds because io.run() finishes inside this function. With 60 seconds, left starts at 90 and
    // the loop ends by itself after 90 waits.
    std::function<void()> arm = [&] {
        timer.expires_after(1s);
        timer.async_wait([&](const boost::system::error_code& ec) {
            if (!ec && --left > 0) arm();
        });
    };
    arm();
    std::fputs("ready\n", stdout);
    // Standard output is a file here and would be buffered, so without the flush measure_idle
    // would not see the line while the loop runs.
    std::fflush(stdout);
    io.run();
    return 0;
}

void measure_idle(const fs::path& sandbox, int seconds) {
    const fs::path out = sandbox / "program.out";
    Child program({orvane::testing::build_path(ORVANE_UPLOADER_BIN), "--headless"}, sandbox_env(sandbox), out);
    if (program.pid() <= 0) die("the program did not start");

    Address address;
    static const std::regex re(R"(start_address=http://127\.0\.0\.1:(\d+)/\?k=([0-9a-zA-Z_-]+))");
    // Polls the program's output every 10 ms for about a minute. The loop stops early when the
    // address appears, or with the output as the error text when the program ends first.
    for (int i = 0; i < 6000 && address.port == 0; ++i) {
        std::smatch m;
        const std::string text = read_text(out);
        if (std::regex_search(text, m, re)) {
            address.port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
            address.secret = m[2].str();
            break;
        }
        if (!program.running()) die("the program ended:\n" + text);
        std::this_thread::sleep_for(10ms);
    }
    if (address.port == 0) die("no start address");

    Events events;
    if (!events.open(address)) die("no events socket");
    auto opened = call(address, "init_user_database", R"({"userId":"bench","userName":null,"userEmail":null})");
    if (!opened || opened->first != 200) die("the database did not open: " + (opened ? opened->second : std::string("no answer")));
    // The statistics task looks for the database once a second, then restores its state.
    std::this_thread::sleep_for(5s);
    // Asked before the window opens, so that answering it adds nothing to the measured time. The
    // reply is only printed at the end.
    const auto stats = call(address, "get_tray_stats", "{}");

    // The reference is this same executable, which main sends into idle_loop when it sees the
    // --idle-loop argument.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    Child reference({self.string(), "--idle-loop", std::to_string(seconds)}, {}, sandbox / "reference.out");
    for (int i = 0; i < 3000 && read_text(sandbox / "reference.out").find("ready") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1s);  // past its start-up

    events.counting(true);
    // The two processes are read back to back at each end of the window, so both differences cover
    // nearly the same span. Counting events is switched on before the first reading and off after
    // the last.
    const auto p0 = read_cpu(program.pid()), r0 = read_cpu(reference.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto p1 = read_cpu(program.pid()), r1 = read_cpu(reference.pid());
    events.counting(false);
    if (!p0.ok || !p1.ok || !r0.ok || !r1.ok) die("could not read /proc");

    // Both readings are totals since each process started, so only the differences belong to the
    // window. A difference of 0.12 CPU-s over 60 s prints as 0.200 %.
    const double pt = p1.ticks_s - p0.ticks_s, rt_ = r1.ticks_s - r0.ticks_s;
    const double pr = p1.run_s - p0.run_s, rr = r1.run_s - r0.run_s;
    fmt::print("idle CPU over {} s, utime+stime: program {:.2f} CPU-s ({:.3f} %) | Asio loop with a 1 s timer {:.2f} "
               "CPU-s ({:.3f} %)\n",
               seconds, pt, pt / seconds * 100.0, rt_, rt_ / seconds * 100.0);
    // The run time is far finer than clock ticks, so it still shows a load that the line above
    // rounds to 0.00. The ratio is printed as 0.0 when the reference has no run time to divide by.
    fmt::print("idle CPU over {} s, run time:    program {:.4f} CPU-s ({:.4f} %) | Asio loop with a 1 s timer {:.4f} "
               "CPU-s ({:.4f} %) | ratio {:.1f}\n",
               seconds, pr, pr / seconds * 100.0, rr, rr / seconds * 100.0, rr > 0 ? pr / rr : 0.0);
    const auto counts = events.counts();
    // A name that never arrived has no entry in the map, which counts as zero updates.
    const int updates = counts.contains("tray:stats-updated") ? counts.at("tray:stats-updated") : 0;
    std::string others;
    for (auto& [name, n] : counts)
        if (name != "tray:stats-updated") others += fmt::format(" {}×{}", name, n);
    fmt::print("tray updates in the window (menu and tooltip rebuilds): {}; other events:{}\n", updates,
               others.empty() ? " none" : others);
    if (stats) fmt::print("get_tray_stats before the window: {}\n", stats->second);
}

void bench_idle(int seconds) {
    const fs::path sandbox = make_sandbox("tray-idle");
    measure_idle(sandbox, seconds);  // both processes have ended when it returns
    std::error_code ec;
    fs::remove_all(sandbox, ec);
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before the normal argument, because the reference child gets its seconds as the
    // second argument and must not run the benchmarks itself.
    if (argc > 2 && std::strcmp(argv[1], "--idle-loop") == 0) return idle_loop(std::atoi(argv[2]));
    // Text that is not a number reads as 0 and is raised to 1, so the window is at least one
    // second and the percentages never divide by zero.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    // Catching here makes sure the stack is unwound after die(), which runs the Child destructors
    // and ends the started processes.
    try {
        bench_tick();
        bench_idle(seconds);
    } catch (const std::exception& e) {
        fmt::print(stderr, "bench_tray: {}\n", e.what());
        return 1;
    }
    return 0;
}
