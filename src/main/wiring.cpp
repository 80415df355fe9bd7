/*
 * Start-up glue with two entry points. start_telemetry reads the error-reporting settings from the
 * environment, binds the client, starts the event pipeline, logs one line on the result and
 * installs the panic hook. wire_services fills three tables of callbacks, through which the
 * database bootstrap, the upload workers and file discovery reach other modules. Many callbacks
 * are thin forwards; others convert at the border, such as an upload's details into a log context
 * or a signed size into an unsigned one. The upload table is filled in place through a reference,
 * while the other two are built locally and moved in whole.
 */
#include "main/wiring.hpp"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <locale>
#include <sstream>
#include <optional>
#include <memory>
#include <string>

#include "actors/monitoring/discovery/file_processor.hpp"
#include "actors/monitoring/scanner.hpp"
#include "actors/upload/services.hpp"
#include "database/bootstrap.hpp"
#include "database/repositories/targets/targets_repository.hpp"
#include "database/repositories/uploads/upload_queue.hpp"
#include "http/token.hpp"
#include "http/upload/upload.hpp"
#include "modules/logging/business_log.hpp"
#include "modules/maintenance/maintenance.hpp"
#include "modules/notifications/notification_manager.hpp"
#include "modules/tray/polling.hpp"
#include "modules/targets/cleanup.hpp"
#include "telemetry/before_send.hpp"
#include "telemetry/panic.hpp"
#include "telemetry/sentry.hpp"
#include "telemetry/telemetry.hpp"
#include "shared/log.hpp"
#include "shared/unicode.hpp"

namespace orvane::app {
namespace {

namespace sentry = telemetry::sentry;

constexpr std::string_view kWiringLog = "app::main";

// Walks the text one sequence at a time: the lead byte gives the length n, cp gathers the payload
// bits, and the finished code point is range-checked. Empty text is valid.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // 0xC0 and 0xC1 could only start overlong two-byte forms, so they get 0, like stray
        // continuation bytes and lead bytes from 0xF5 up. That is why the overlong check further
        // down needs to look at lengths 3 and 4 alone.
        std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >> 4) == 0xE ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        // Must come before the continuation bytes are read: a lone 0xC3 at the end of a one-byte
        // text has i + n = 2 > 1 and is refused, not read past the view.
        if (n == 0 || i + n > s.size()) return false;
        std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b >> 6) != 0x2) return false;
            // Each continuation byte adds six bits. For C3 A9, cp starts as 0x03 and becomes (0x03
            // << 6) | 0x29 = 0xE9.
            cp = (cp << 6) | (b & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are no text.
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

std::optional<std::string> env(const char* name) { return env_text(name); }

}  // namespace

// A variable that is set but empty comes back as an empty string, not as absent, so a value_or
// default at the caller does not replace it.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// The form is checked by hand before the conversion, so "0.5x" gives the default and not 0.5. The
// number is not clamped: "2" gives 2.
float traces_sample_rate(const std::optional<std::string>& text) {
    constexpr float kDefault = 0.01f;
    if (!text || text->empty()) return kDefault;
    std::string_view t = *text;
    // A sign, then digits with an optional point and exponent, or inf / infinity / nan; the
    // whole text and nothing else (no blanks, no hexadecimal, no "nan(...)").
    std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    auto lower = std::string(t.substr(i));
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "inf" || lower == "infinity" || lower == "nan") {
        const float v = lower == "nan" ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
        return t[0] == '-' ? -v : v;
    }
    // Digits before and after the point share one count, so "5." and ".5" both pass, while "." or
    // a bare sign ends at digits == 0 and gives the default.
    std::size_t digits = 0, j = i;
    while (j < t.size() && std::isdigit(static_cast<unsigned char>(t[j]))) ++j, ++digits;
    if (j < t.size() && t[j] == '.') {
        ++j;
        while (j < t.size() && std::isdigit(static_cast<unsigned char>(t[j]))) ++j, ++digits;
    }
    if (digits == 0) return kDefault;
    // An exponent mark needs at least one digit after its optional sign: "1e-3" goes on to the
    // conversion, "1e" and "1e-" give the default.
    if (j < t.size() && (t[j] == 'e' || t[j] == 'E')) {
        ++j;
        if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
        std::size_t exp_digits = 0;
        while (j < t.size() && std::isdigit(static_cast<unsigned char>(t[j]))) ++j, ++exp_digits;
        if (exp_digits == 0) return kDefault;
    }
    if (j != t.size()) return kDefault;
    // The form is checked; the C conversion reads it (overflow gives infinity, as it should).
    std::istringstream in{std::string(t)};
    // A new stream takes the global C++ locale, which may use a comma as decimal separator; the
    // classic locale fixes the point.
    in.imbue(std::locale::classic());
    float v = 0;
    in >> v;
    // For "1e50", above the largest float of about 3.4e38, the stream stores that largest float
    // and sets failbit. strtof gives infinity instead.
    if (in.fail()) return std::strtof(std::string(t).c_str(), nullptr);
    return v;
}

ErrorReporting init_error_reporting() {
    ErrorReporting r;
    r.environment = env("SENTRY_ENV").value_or("production");
    r.release = env("SENTRY_RELEASE").value_or(std::string(kDefaultRelease));
    // Setting SENTRY_DSN to an empty text overrides the built-in value, since env keeps empty
    // values; log_error_reporting then reports the integration as disabled.
    r.dsn = env("SENTRY_DSN").value_or(std::string(ORVANE_SENTRY_DSN));
    sentry::ClientOptions options;
    options.dsn = r.dsn;
    options.environment = r.environment;
    options.release = r.release;
    // Compares two optionals, so an unset variable gives false. The match is exact: "1" or "TRUE"
    // does not turn debugging on.
    options.debug = env("SENTRY_DEBUG") == std::optional<std::string>("true");
    options.traces_sample_rate = traces_sample_rate(env("SENTRY_TRACES"));
    r.traces_sample_rate = options.traces_sample_rate;
    r.debug = options.debug;
    options.max_breadcrumbs = 100;
    options.shutdown_timeout = std::chrono::seconds(2);
    options.before_send = telemetry::sentry_before_send;
    // options is moved from here, so whatever r needs from it must be copied before this line.
    r.client = std::make_shared<sentry::Client>(std::move(options));
    sentry::bind_client(r.client);
    return r;
}

void log_error_reporting(const ErrorReporting& r) {
    // A DSN made up of Unicode spaces counts as empty too.
    if (trim_unicode_space(r.dsn).empty()) {
        log::info(
            kWiringLog,
            "[Sentry] SENTRY_DSN vazio - integração desabilitada (nenhum ERROR será enviado)");
        return;
    }
    log::debug(kWiringLog, "[Sentry] inicializado",
               {{"env", r.environment},
                {"release", r.release},
                {"source", std::getenv("SENTRY_DSN") ? "runtime env" : "build-time env"}});
}

// The settings are kept in r because their log line has to wait until init_telemetry has started
// the pipeline that carries it.
void start_telemetry() {
    auto r = init_error_reporting();
    telemetry::init_telemetry();
    log_error_reporting(r);
    telemetry::install_panic_hook();
}

namespace {

// Copies field by field between two separate structs, so a field added to both must also be added
// here to reach the log. An absent target name becomes an empty string.
logging::UploadLogContext upload_log_context(const actors::UploadLogDetails& d) {
    logging::UploadLogContext c;
    c.upload_id = d.upload_id;
    c.file_id = d.file_id;
    c.folder_id = d.folder_id;
    c.monitoring_id = d.monitoring_id;
    c.duration_ms = d.duration_ms;
    c.upload_speed_bps = d.upload_speed_bps;
    c.file_name = d.file_name;
    c.media_type = d.media_type;
    c.target_id = d.target_id;
    c.target_name = d.target_name.value_or("");
    c.target_type = d.target_type;
    c.folder_name = d.folder_name;
    c.checksum = d.checksum;
    c.error = d.error;
    c.file_size = d.file_size;
    c.retries = d.retries;
    return c;
}

}  // namespace

// Call this before the bootstrap, the workers or a scan starts: the upload table is written one
// field at a time, and no lock is taken here.
void wire_services() {
    db::BootstrapHooks hooks;
    // The hook must return an expected, but nothing is read back from the cycle, so it reports
    // success whenever the cycle returns.
    hooks.run_maintenance_cycle = []() -> std::expected<void, std::string> {
        maintenance::run_maintenance_cycle();
        return {};
    };
    hooks.set_error_report_user = [](std::string_view id, const std::optional<std::string>& name,
                                     const std::optional<std::string>& email) {
        // The client is looked up at each call and not captured, so the hook follows whichever
        // client is bound at that moment; with none, or a disabled one, the user is dropped.
        auto client = sentry::current_client();
        if (!client || !client->enabled()) return;
        client->set_user(sentry::User{std::string(id), name, email});
    };
    hooks.force_recover_all_uploading = [] { return db::force_recover_all_uploading(); };
    hooks.recover_stalled_uploads = [] { return db::recover_stalled_uploads(); };
    db::set_bootstrap_hooks(std::move(hooks));

    auto& s = actors::upload_services();
    s.get_auth_token = [] { return http::get_auth_token(); };
    s.upload_file = [](transport::UploadRequest request) { return transport::upload_file(std::move(request)); };
    // A failed lookup and a target without a name both become nullopt, so the workers cannot tell
    // them apart.
    s.get_target_name = [](const std::string& target_id) -> std::optional<std::string> {
        auto name = store::get_target_name(target_id);
        return name ? *name : std::nullopt;
    };
    s.persist_upload_log = [](const std::string& event_type, const actors::UploadLogDetails& d,
                              const std::string& message) {
        return logging::persist_log(logging::build_upload_log_entry(event_type, upload_log_context(d), message));
    };
    // Builds the row without writing it, for a worker that inserts it within its own transaction.
    // That worker then reports the result through upload_log_written, whereas persist_upload_log
    // does both steps itself.
    s.upload_log_row = [](const std::string& event_type, const actors::UploadLogDetails& d,
                          const std::string& message) {
        return records::to_log_row(logging::build_upload_log_entry(event_type, upload_log_context(d), message));
    };
    s.upload_log_written = [](const std::expected<void, std::string>& written) {
        logging::note_persist_outcome(written);
    };
    // The size is clamped before the cast because a negative one would wrap: -1 would turn into
    // 18446744073709551615, and becomes 0 this way.
    s.enqueue_notification = [](const std::string& kind, const std::string& path, const std::string& name,
                                std::int64_t size, const std::string& target_id) {
        notifications::enqueue_notification(kind, path, name, static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)),
                                            target_id, std::nullopt);
    };
    s.notify_upload_error = [](const std::string& path, const std::string& name, std::int64_t size,
                               const std::string& target_id, const std::string& error) {
        notifications::notify_upload_error(path, name, static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)),
                                           target_id, error);
    };
    // Keeping the machine awake is a macOS matter in this program; elsewhere the calls only log.
    s.acquire_power_assertion = [] {
        log::debug("app::power", "[Power] asserção de energia não é necessária fora do macOS");
    };
    s.release_power_assertion = [] {};
    s.cpu_usage_x100 = [] { return tray::cpu_usage_hundredths().load(); };
    s.ram_usage_x100 = [] { return tray::ram_usage_hundredths().load(); };
    s.requeue_failed_uploads = [](std::uint32_t max_attempts) {
        return db::requeue_failed_uploads_by_target(std::nullopt, max_attempts);
    };
    s.active_scans = [] { return monitoring::ACTIVE_SCANS.load(std::memory_order_acquire); };
    s.cleanup_target_not_found = [](std::string target_id, std::string name) {
        return targets::cleanup_target_not_found(std::move(target_id), std::move(name));
    };

    monitoring::DiscoveryServices discovery;
    // The parameters are taken by value so that they live in the coroutine frame while it is
    // suspended; the inner lambda refers to them until run_blocking has finished. Keep the outer
    // lambda free of captures, because a coroutine does not keep its lambda's captures alive.
    discovery.handle_missing_monitored_path = [](std::shared_ptr<AppHandle> app, std::string target_id,
                                                 std::string root) -> rt::Task<void> {
        co_await rt::run_blocking([&] { targets::handle_missing_monitored_path(app, target_id, root); });
    };
    discovery.report_invalid_file = [](const monitoring::InvalidFileReport& r) {
        notifications::notify_invalid_file(r.file_path, r.file_name, r.file_size, r.target_id, r.reason);
    };
    discovery.report_unreadable_directory = [](const std::string& target_id, const std::string& directory,
                                               const std::string& error_text) {
        targets::report_unreadable_directory(target_id, directory, error_text);
    };
    monitoring::set_discovery_services(std::move(discovery));
}

}  // namespace orvane::app
