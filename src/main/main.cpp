// Process start-up of the uploader, in this order: error reporting from the environment, the
// event pipeline, the data directory and the instance lock (a later start hands its arguments
// over and ends), the run time and the engine's services, the application context on a thread
// with an 8 MiB stack, the shell, the setup step, and the shell's loop.
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "context/app_context.hpp"
#include "interface/dispatcher.hpp"
#include "main/setup.hpp"
#include "main/single_instance.hpp"
#include "main/wiring.hpp"
#include "modules/system/deep_link.hpp"
#include "modules/system/upload_args.hpp"
#include "modules/tray/events.hpp"
#include "modules/tray/pause.hpp"
#include "shared/async/clock.hpp"
#include "shared/async/runtime.hpp"
#include "shared/log.hpp"
#include "shared/paths.hpp"
#include "shell/shell.hpp"
#include "telemetry/panic.hpp"
#include "telemetry/sentry.hpp"
#include "telemetry/telemetry.hpp"

namespace {

namespace app = orvane::app;
namespace log = orvane::log;
using namespace std::chrono_literals;

constexpr std::string_view kLog = "app::main";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ProgramOptions {
    bool headless = false;
    // Set by --port=N or ORVANE_PORT (0: any free port); otherwise the port of the last start.
    std::optional<std::uint16_t> port;
};

std::optional<std::uint16_t> port_number(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// A port that is not a number is refused before anything starts, rather than read as some other
// port.
[[noreturn]] void refuse_port(std::string_view where, std::string_view text) {
    fmt::print(stderr, "porta inválida em {}: \"{}\" (esperado um número de 0 a 65535)\n", where, text);
    std::exit(2);
}

// The program's own options stand before everything else, so that "--upload" can still be the
// first argument of the rest: `orvane-uploader --headless --upload a.jpg`.
ProgramOptions take_program_options(std::vector<std::string>& argv) {
    ProgramOptions o;
    if (const char* port = std::getenv("ORVANE_PORT"); port && *port) {
        o.port = port_number(port);
        if (!o.port) refuse_port("ORVANE_PORT", port);
    }
    while (argv.size() > 1) {
        const std::string& a = argv[1];
        if (a == "--headless") {
            o.headless = true;
        } else if (a.rfind("--port=", 0) == 0) {
            o.port = port_number(std::string_view(a).substr(7));
            if (!o.port) refuse_port("--port", a.substr(7));
        } else {
            break;
        }
        argv.erase(argv.begin() + 1);
    }
    return o;
}

std::string current_dir() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::string() : p.string();
}

// Ends the process with status 0 after the log file and the database log queue took what was
// written (bounded), without running static destructors.
[[noreturn]] void flush_and_exit() {
    orvane::tray::wait_for_pause_saves();
    orvane::telemetry::flush_telemetry(1500ms);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}

// Hand-overs that arrive before the shell exists wait here; none is dropped.
class Inbox {
  public:
    void deliver(app::HandOver h) {
        std::lock_guard lock(mutex_);
        if (!shell_) {
            waiting_.push_back(std::move(h));
            return;
        }
        post(std::move(h));
    }
    void attach(orvane::shell::Shell* shell) {
        std::lock_guard lock(mutex_);
        shell_ = shell;
        for (auto& h : waiting_) post(std::move(h));
        waiting_.clear();
    }

  private:
    void post(app::HandOver h) {
        auto handle = shell_->app();
        shell_->post_to_main([handle, h = std::move(h)] { app::on_second_instance(handle, h.argv, h.cwd); });
    }
    std::mutex mutex_;
    orvane::shell::Shell* shell_ = nullptr;
    std::deque<app::HandOver> waiting_;
};

// A start-up that cannot go on ends here: the log and the waiting reports are flushed (bounded),
// then the process ends with the panic status.
[[noreturn]] void end_with_panic_status() {
    orvane::telemetry::flush_telemetry(1000ms);
    if (auto client = orvane::telemetry::sentry::current_client()) client->flush(2000ms);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(101);
}

// A fatal start-up failure goes through the panic report (the WARN line and one fatal report),
// is written to standard error, and ends the process with 101.
[[noreturn]] void fail_start_up(const std::string& message,
                                std::source_location where = std::source_location::current()) {
    orvane::telemetry::panic_report_hook({message, orvane::telemetry::location_text(where)});
    fmt::print(stderr, "{}\n", message);
    end_with_panic_status();
}

struct ContextBuild {
    std::optional<orvane::context::AppContext> context;
};

void* build_context_thread(void* arg) {
    auto* out = static_cast<ContextBuild*>(arg);
    // A failed build is a panic of this thread: reported here, ended by the main thread.
    try {
        out->context = orvane::context::build_app_context();
    } catch (const std::exception& e) {
        orvane::telemetry::panic_report_hook(
            {std::string(e.what()), orvane::telemetry::location_text(std::source_location::current())});
    } catch (...) {
        orvane::telemetry::panic_report_hook(
            {std::nullopt, orvane::telemetry::location_text(std::source_location::current())});
    }
    return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack; the main thread waits.
std::optional<orvane::context::AppContext> build_context() {
    ContextBuild build;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    const int started = pthread_create(&thread, &attr, build_context_thread, &build);
    pthread_attr_destroy(&attr);
    if (started != 0)
        fail_start_up(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(started)));
    if (const int joined = pthread_join(thread, nullptr); joined != 0)
        fail_start_up(fmt::format("unable to wait for the context thread: {}", std::strerror(joined)));
    return std::move(build.context);
}

// Libraries open some descriptors without close-on-exec (the run time's sockets among them);
// nothing opened during start-up may reach a program we start.
void mark_descriptors_close_on_exec() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::atoi(e.path().filename().c_str());
        if (fd <= 2) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// A library may start a thread of its own before main runs, with no signal blocked, and the kernel
// may hand SIGINT/SIGTERM to it; so the handler only writes to a pipe, whichever thread runs it,
// and one thread reads the pipe and stops the program in order.
int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(g_stop_pipe[1], &byte, 1);
    errno = saved;
}

void install_stop_signals() {
    if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return;
    ::fcntl(g_stop_pipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

void watch_stop_signals(orvane::shell::Shell* shell) {
    if (g_stop_pipe[0] < 0) return;
    std::thread([shell] {
        char byte = 0;
        while (::read(g_stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        log::info(kLog, "[Main] encerrando");
        shell->quit();
    }).detach();
}

// Memory the engine's threads freed goes back to the system now and then: spread over several
// malloc arenas, freed pages otherwise stay resident, and the resident size grew with the uploads.
orvane::rt::Task<void> give_back_free_memory() {
    try {
        for (;;) {
            co_await orvane::rt::app_clock().sleep_for(std::chrono::seconds(10));
            co_await orvane::rt::run_blocking([] { malloc_trim(0); });
        }
    } catch (const boost::system::system_error&) {
        // The run time is stopping.
    }
}

}  // namespace

// One malloc arena per core the process may run on (2 to 8): as many threads allocate at once as
// run at once. glibc's own limit (8 per core) keeps freed memory spread over arenas that never
// run together; a single arena makes the upload engine's threads queue on its lock (about 17 %
// slower over 20,000 photos).
int malloc_arenas() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int usable = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
    return std::clamp(usable, 2, 8);
}

int main(int argc, char** argv) {
    // Before any thread starts; MALLOC_ARENA_MAX in the environment still decides.
    if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, malloc_arenas());
    // Everything after "--upload" is a path, whatever it looks like.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--upload") != 0; ++i)
        if (std::strcmp(argv[i], "--version") == 0) {
            fmt::print("orvane-uploader {}\n", ORVANE_VERSION);
            return 0;
        }
    std::vector<std::string> args(argv, argv + argc);
    const ProgramOptions options = take_program_options(args);
    orvane::system::set_process_argv(args);

    install_stop_signals();

    auto reporting = app::init_error_reporting();
    orvane::telemetry::init_telemetry();
    app::log_error_reporting(reporting);
    orvane::telemetry::install_panic_hook();

    Inbox inbox;
    const app::HandOver own_start{args, current_dir()};
    // A start that finds another instance hands its arguments over and ends with 0, before any
    // window, tray icon or background service exists.
    auto end_as_second_start = [&](const std::expected<std::filesystem::path, std::string>& socket) {
        auto sent = socket ? app::send_handover(*socket, own_start, 2000ms) : std::unexpected(socket.error());
        if (!sent) {
            // Never silent: the paths that did not reach the running instance are named.
            const auto paths = orvane::system::parse_upload_argv(args);
            log::warn(kLog, "[SingleInstance] não foi possível passar os argumentos à instância em execução",
                      {{"error", sent.error()}, {"arquivos", static_cast<std::uint64_t>(paths.size())}});
            for (const auto& p : paths) fmt::print(stderr, "arquivo não entregue: {}\n", p);
            for (const auto& l : orvane::system::deep_links_in_argv(args)) fmt::print(stderr, "link não entregue: {}\n", l);
        }
        log::info(kLog, "[SingleInstance] já existe uma instância em execução — encerrando esta");
        orvane::telemetry::flush_telemetry(500ms);
        if (reporting.client) reporting.client->close(2000ms);
        std::fflush(stdout);
        ::_exit(0);
    };

    auto data_dir = orvane::get_app_data_dir();
    auto lock = app::acquire_instance_lock();
    if (auto* held = std::get_if<app::LockAcquired>(&lock)) {
        log::debug(kLog, "[SingleInstance] lock de instância adquirido", {{"lock", held->path.string()}});
    } else if (std::holds_alternative<app::LockHeld>(lock)) {
        end_as_second_start(data_dir ? app::handover_socket_path(*data_dir) : std::unexpected(data_dir.error()));
    } else {
        log::warn(kLog, "[SingleInstance] não foi possível avaliar o lock de instância; seguindo",
                  {{"motivo", std::get<app::LockNotEvaluated>(lock).reason}});
    }

    // The single-instance channel: also without the lock, a start that finds another instance
    // running hands over and ends instead of running beside it.
    const std::filesystem::path channel_dir = data_dir ? *data_dir : std::filesystem::path();
    auto channel = app::claim_handover_channel(channel_dir, [&inbox](app::HandOver h) { inbox.deliver(std::move(h)); });
    if (std::holds_alternative<app::ChannelTaken>(channel)) end_as_second_start(app::handover_socket_path(channel_dir));
    if (auto* owned = std::get_if<app::ChannelOwned>(&channel); owned && !owned->server)
        log::warn(kLog, "[SingleInstance] canal de passagem de argumentos indisponível", {{"error", owned->listen_error}});
    if (auto* none = std::get_if<app::ChannelUnavailable>(&channel))
        log::warn(kLog, "[SingleInstance] canal de passagem de argumentos indisponível", {{"error", none->reason}});

    app::wire_services();
    orvane::rt::Runtime runtime(2, 4);
    orvane::rt::spawn(runtime.executor(), give_back_free_memory(), "memory trim");
    orvane::ipc::set_command_executor(runtime.executor());
    orvane::ipc::set_exit_handler([] {
        std::this_thread::sleep_for(100ms);
        flush_and_exit();
    });
    orvane::tray::set_quit_handler([] { flush_and_exit(); });

    auto context = build_context();
    if (!context) {
        // The context thread has reported its panic already.
        fmt::print(stderr, "o contexto gerado da aplicação falhou durante a criação\n");
        end_with_panic_status();
    }

    orvane::shell::Options shell_options;
    shell_options.headless = options.headless;
    if (options.port) {
        shell_options.port = *options.port;
    } else if (auto config = orvane::get_app_config_dir()) {
        shell_options.kept_port_file = *config / "loopback-port";
        shell_options.kept_secret_file = *config / "loopback-secret";
    }
    auto shell = orvane::shell::Shell::create(std::move(*context), shell_options);
    if (!shell) fail_start_up(fmt::format("erro ao executar a aplicação: {}", shell.error()));
    const std::string address = (*shell)->start_address();
    app::SetupOptions setup;
    setup.desktop = address.empty();  // the window transport: a desktop session
    if (auto ready = app::setup_app(**shell, runtime, setup); !ready)
        fail_start_up(fmt::format("erro ao executar a aplicação: {}", ready.error()));
    inbox.attach(shell->get());
    orvane::system::deliver_deep_links(*(*shell)->app(), orvane::system::deep_links_in_argv(args));
    mark_descriptors_close_on_exec();
    watch_stop_signals(shell->get());
    if (!address.empty()) {
        fmt::print("start_address={}\n", address);
        std::fflush(stdout);
    }
    (*shell)->run();
    flush_and_exit();
}
