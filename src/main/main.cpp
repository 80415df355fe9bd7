// Process start-up of the uploader: telemetry, the local data folder, the run time, and the
// background engine (actor system and the periodic recovery of stalled uploads).
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "actors/registry.hpp"
#include "main/wiring.hpp"
#include "modules/upload/recovery.hpp"
#include "shared/async/runtime.hpp"
#include "shared/log.hpp"
#include "shared/paths.hpp"

namespace {

constexpr std::string_view kLogTarget = "app::main";

int wait_for_stop_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    return sig;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) {
            fmt::print("orvane-uploader {}\n", ORVANE_VERSION);
            return 0;
        }

    // Signals are taken by one waiting thread; block them before any thread starts.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    orvane::app::start_telemetry();
    auto dir = orvane::get_app_data_dir();
    if (!dir) {
        orvane::log::error(kLogTarget, dir.error());
        return 1;
    }
    if (auto made = orvane::create_private_dirs(*dir); !made) {
        orvane::log::error(kLogTarget, fmt::format("Erro ao criar diretório de dados: {}", made.error()));
        return 1;
    }
    orvane::app::wire_services();

    orvane::rt::Runtime runtime(2, 4);
    orvane::rt::spawn(runtime.executor(), orvane::actors::init_actor_registry(nullptr), "actor system start-up");
    orvane::rt::spawn(runtime.executor(), orvane::modules::run_recovery_worker(), "recovery worker");

    fmt::print("Orvane Uploader {} em execução (dados em {}). Ctrl+C encerra.\n", ORVANE_VERSION, dir->string());
    std::fflush(stdout);
    wait_for_stop_signal();
    orvane::log::info(kLogTarget, "[Main] encerrando");
    runtime.stop();
    return 0;
}
