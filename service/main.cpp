// orvane-service: the reference web service and object store.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "service.hpp"

namespace {

void usage() {
    std::fputs(
        "usage: orvane-service --data DIR [--port N] [--storage-port N] [--host ADDR] [--demo]\n"
        "         [--demo-email E] [--demo-password P] [--test-control] [--bucket NAME]\n"
        "         [--region R] [--storage-endpoint URL] [--storage-access-key K]\n"
        "         [--storage-secret-key S] [--presign-expires SECONDS] [--min-part-size BYTES]\n"
        "         [--min-version V] [--latest-version V] [--cors-origin ORIGIN]...\n"
        "Secrets may also come from ORVANE_STORAGE_SECRET_KEY and ORVANE_DEMO_PASSWORD.\n",
        stderr);
}

// strtoull alone is too lenient: end catches empty text and trailing characters, errno catches
// overflow, and -1, which wraps to the largest value, fails the check against max. With max 65535,
// both 80x and 70000 are refused.
bool parse_number(const char* text, unsigned long long max, unsigned long long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && out <= max;
}

}  // namespace

int main(int argc, char** argv) {
    using orvane::service::ServiceConfig;
    ServiceConfig config;
    // The environment is read before the arguments, so an option on the command line replaces it.
    if (const char* s = std::getenv("ORVANE_STORAGE_SECRET_KEY")) config.storage_secret_key = s;
    if (const char* s = std::getenv("ORVANE_DEMO_PASSWORD")) config.demo_password = s;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // Takes the next argument and moves i onto it, so the loop does not read it as an option.
        // Each call consumes one argument, so a branch may call it only once; afterwards argv[i -
        // 1] is the option's name. A missing value ends the process with 2, the code for usage
        // errors.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "orvane-service: %s needs a value\n", argv[i]);
                std::exit(2);
            }
            return argv[++i];
        };
        unsigned long long n = 0;
        if (a == "--data")
            config.data_dir = value();
        else if (a == "--port" || a == "--storage-port") {
            const char* v = value();
            // The bound of 65535 makes the narrowing to 16 bits below lossless. Port 0 is
            // accepted.
            if (!parse_number(v, 65535, n)) {
                std::fprintf(stderr, "orvane-service: invalid port %s\n", v);
                return 2;
            }
            (a == "--port" ? config.port : config.storage_port) = static_cast<std::uint16_t>(n);
        } else if (a == "--host")
            config.host = value();
        else if (a == "--demo")
            config.demo = true;
        else if (a == "--demo-email")
            config.demo_email = value();
        else if (a == "--demo-password")
            config.demo_password = value();
        else if (a == "--test-control")
            config.test_control = true;
        else if (a == "--bucket")
            config.bucket = value();
        else if (a == "--region")
            config.region = value();
        else if (a == "--storage-endpoint")
            config.storage_endpoint = value();
        else if (a == "--storage-access-key")
            config.storage_access_key = value();
        else if (a == "--storage-secret-key")
            config.storage_secret_key = value();
        else if (a == "--presign-expires" || a == "--min-part-size" ||
                 a == "--password-iterations") {
            const char* v = value();
            // Unlike the ports, these options refuse 0. The cap of 1ull << 40 fits the signed
            // 64-bit cast below, and the iterations are cut to 10000000 so that they fit an int.
            if (!parse_number(v, 1ull << 40, n) || n == 0) {
                std::fprintf(stderr, "orvane-service: invalid value %s for %s\n", v, argv[i - 1]);
                return 2;
            }
            if (a == "--presign-expires")
                config.presign_expires = static_cast<std::int64_t>(n);
            else if (a == "--min-part-size")
                config.min_part_size = n;
            else
                config.password_iterations =
                    static_cast<int>(std::min<unsigned long long>(n, 10000000));
        } else if (a == "--min-version")
            config.min_version = value();
        else if (a == "--latest-version")
            config.latest_version = value();
        else if (a == "--cors-origin")
            config.cors_origins.emplace_back(value());
        else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "orvane-service: unknown option %s\n", argv[i]);
            usage();
            return 2;
        }
    }
    if (config.data_dir.empty()) {
        usage();
        return 2;
    }
    // Checked after the loop because the keys may come in either order and the secret may come
    // from the environment.
    if (config.storage_access_key.has_value() != config.storage_secret_key.has_value()) {
        std::fputs("orvane-service: give both storage keys or neither\n", stderr);
        return 2;
    }

    // Signals are taken by this thread alone; the service's threads inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // This has to come before Service::start, since a thread takes its mask from its creator. A
    // thread with these signals open could be handed one and end the process by the default
    // action, with no orderly stop. sigwait also needs them blocked.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto service = orvane::service::Service::start(config);
    if (!service) {
        std::fprintf(stderr, "orvane-service: %s\n", service.error().c_str());
        return 1;
    }
    // s refers to the object that service owns, so it must not be used after the reset below.
    auto& s = **service;
    std::printf("api_url=%s\n", s.api_url().c_str());
    std::printf("storage_url=%s\n", s.storage_url().c_str());
    std::printf("bucket=%s\n", s.bucket().c_str());
    std::printf("region=%s\n", s.storage_credentials().region.c_str());
    // The password and the storage keys are printed only when there is a demo account.
    if (auto demo = s.demo()) {
        std::printf("demo_email=%s\n", demo->email.c_str());
        std::printf("demo_password=%s\n", demo->password.c_str());
        std::printf("storage_access_key=%s\n", s.storage_credentials().access_key.c_str());
        std::printf("storage_secret_key=%s\n", s.storage_credentials().secret_key.c_str());
    }
    std::printf("ready\n");
    // stdout is fully buffered when it is a pipe; without this flush a parent process waiting for
    // the ready line would not see it.
    std::fflush(stdout);

    int sig = 0;
    sigwait(&signals, &sig);
    service->reset();  // stops the servers and joins their threads
    // Death by a signal skips the stdio flush of a normal exit, so it is done here.
    std::fflush(nullptr);
    // Ended by the signal, as its sender expects (a shell reads 143 for TERM), once all is closed.
    std::signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    // With the default action restored and the signal unblocked, raise ends the process here; the
    // return covers only the case that it does not.
    std::raise(sig);
    return 128 + sig;
}
