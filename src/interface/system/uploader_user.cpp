/*
 * Sends a start-up report with the program's figures to the web service and turns the reply into a
 * version record for the caller. The report command fetches the auth token, gathers the figures
 * into one value, renders it as JSON and posts it. A 2xx reply is parsed and its update flag is
 * recomputed against the running version, while another status yields the neutral record in place
 * of a failure. Errors before the reply, or in parsing it, end the command with a text. A second
 * command rebuilds the search indexes.
 */
#include "interface/system/uploader_user.hpp"

#include <fmt/format.h>

#include <chrono>

#include "database/bootstrap.hpp"
#include "database/repositories/targets/monitor_report.hpp"
#include "database/repositories/uploads/queue_metrics.hpp"
#include "database/repositories/uploads/uploads_cleanup.hpp"
#include "database/search_index.hpp"
#include "http/client.hpp"
#include "http/token.hpp"
#include "interface/system/facts.hpp"
#include "modules/logging/log_queries.hpp"
#include "shared/async/clock.hpp"
#include "shared/log.hpp"
#include "shared/records/api_responses.hpp"
#include "shared/records/writer.hpp"
#include "shared/version.hpp"

namespace orvane::ipc::system {
namespace {

constexpr std::string_view kLog = "app::interface::system::uploader_user";

// One snapshot per source, filled by collect_figures and read by report_body. It is handed on only
// when each source has answered, so a report never has a group missing.
struct Figures {
    db::DatabaseSize database;
    db::QueueMetrics queue;
    db::UploadOriginCounts uploads;
    store::MonitorMetrics monitors;
    logging::LogsStats logs;
};

// Gathers every figure, in the report's order; the first failure is the command's text.
std::expected<Figures, std::string> collect_figures() {
    // Each stage returns at once on failure with its own prefix, so the text tells which source
    // failed and the later ones are not queried.
    Figures f;
    auto size = db::get_database_size_mb();
    if (!size) return std::unexpected("Erro ao coletar métricas de database: " + size.error());
    f.database = *size;
    auto queue = db::collect_queue_metrics();
    if (!queue) return std::unexpected("Erro ao coletar métricas de queue: " + queue.error());
    f.queue = *queue;
    auto origin = db::count_uploads_by_origin();
    if (!origin) return std::unexpected("Erro ao coletar métricas de upload: " + origin.error().message);
    f.uploads = *origin;
    auto monitors = store::collect_monitor_metrics();
    if (!monitors) return std::unexpected("Erro ao coletar métricas de monitor: " + monitors.error());
    // Moved because the metrics carry the folder list, which would otherwise be copied.
    f.monitors = std::move(*monitors);
    auto logs = logging::get_log_counts();
    if (!logs) {
        // Only the outermost description follows the prefix.
        std::string e = logs.error();
        // rfind with position 0 tests only the start of the text, so it acts as a prefix check;
        // other errors pass through whole.
        if (e.rfind("Erro ao obter conexão com DB", 0) == 0) e = "Erro ao obter conexão com DB";
        return std::unexpected("Erro ao coletar métricas de logs: " + e);
    }
    f.logs = *logs;
    return f;
}

// Begin and end calls must pair up, and a key must come directly before the value or container it
// names, so lines here cannot be moved one at a time.
std::string report_body(const Figures& f) {
    std::string out;
    records::JsonWriter w(out);
    w.begin_object();
    w.member("app_version", std::string_view(kAppVersion));
    w.member("system_info", collect_system_info());
    w.key("metrics");
    w.begin_object();
    w.key("database");
    w.begin_object();
    w.member("size_bytes", f.database.bytes);
    w.member("size_mb", f.database.mb);
    w.end_object();
    w.key("queue");
    w.begin_object();
    w.member("pending", f.queue.pending);
    w.member("uploading", f.queue.uploading);
    w.member("done", f.queue.done);
    w.member("failed", f.queue.failed);
    w.member("total_size_bytes", f.queue.total_size_bytes);
    w.end_object();
    w.key("uploads");
    w.begin_object();
    // Gives both origins the same shape. It writes through the captured writer, so it must be
    // called while the uploads object is open.
    auto counts = [&](std::string_view name, std::int64_t total, std::int64_t ok, std::int64_t failed) {
        w.key(name);
        w.begin_object();
        w.member("total", total);
        w.member("successful", ok);
        w.member("failed", failed);
        w.end_object();
    };
    counts("manual", f.uploads.manual_total, f.uploads.manual_successful, f.uploads.manual_failed);
    counts("sync", f.uploads.sync_total, f.uploads.sync_successful, f.uploads.sync_failed);
    w.end_object();
    w.key("monitors");
    w.begin_object();
    w.member("active", f.monitors.active);
    w.member("paused", f.monitors.paused);
    w.member("total", f.monitors.total);
    w.key("folders");
    w.begin_array();
    // With no folders the loop writes nothing and the report carries an empty array.
    for (const auto& row : f.monitors.folders) {
        w.begin_object();
        w.member("id", row.id);
        w.member("path", row.path);
        w.member("status", row.status);
        w.member("last_sync", row.last_sync);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    w.key("logs");
    w.begin_object();
    w.member("total", f.logs.total);
    w.member("errors", f.logs.errors);
    w.member("warnings", f.logs.warnings);
    w.member("total_size_bytes", f.logs.total_size_bytes);
    // These three closings end logs, then metrics, then the root object.
    w.end_object();
    w.end_object();
    w.end_object();
    return out;
}

}  // namespace

records::VersionInfo neutral_version_info() {
    records::VersionInfo v;
    v.min_version = v.recommended_version = v.latest_version = kAppVersion;
    // A default nlohmann value is null; the explicit object makes the flags serialize as {}.
    v.feature_flags = nlohmann::ordered_json::object();
    return v;
}

records::VersionInfo check_version_consistency(records::VersionInfo info, const std::string& current) {
    // A forced update leaves untouched, so recomputing from min_version cannot clear its
    // update_required.
    if (info.force_update) return info;
    auto have = parse_version(current);
    if (!have) {
        log::warn(kLog, "[UploaderUser] Não foi possível interpretar versão atual", {{"current_version", current}});
        return info;
    }
    auto min = parse_version(info.min_version);
    if (!min) {
        log::warn(kLog, "[UploaderUser] Não foi possível interpretar versão mínima",
                  {{"min_version", info.min_version}});
        return info;
    }
    // Strictly less: running 1.4.0 against a minimum of 1.5.0 gives true, running exactly 1.5.0
    // gives false.
    const bool computed = *have < *min;
    // Only the warning depends on the mismatch; the assignment after it runs either way and
    // changes nothing when the flags agree.
    if (computed != info.update_required)
        log::warn(kLog, "[UploaderUser] Corrigindo flag update_required inconsistente com min_version",
                  {{"current_version", current},
                   {"min_version", info.min_version},
                   {"backend_update_required", info.update_required},
                   {"computed_update_required", computed}});
    info.update_required = computed;
    return info;
}

rt::Task<Answer> report_info_to_api(Request&) {
    log::info(kLog, "[UploaderUser] Iniciando coleta de métricas");
    // The token comes first, so without one the command ends before any figures are gathered.
    auto token = co_await rt::run_blocking([] { return http::get_auth_token(); });
    if (!token) co_return Answer::failure("Erro ao obter token: " + token.error());
    auto figures = co_await rt::run_blocking([] { return collect_figures(); });
    if (!figures) co_return Answer::failure(figures.error());
    const std::string body = report_body(*figures);
    log::info(kLog, "[UploaderUser] Métricas coletadas, enviando para API",
              {{"app_version", std::string_view(kAppVersion)}});

    const std::string url = http::api_base_url() + "/uploader/startup";
    // Taken before the client is built, so elapsed_ms covers its set-up as well as the exchange.
    const auto started = rt::app_clock().now();
    std::shared_ptr<http::HttpClient> client;
    try {
        client = http::fresh_client();
    } catch (const std::exception& e) {
        co_return Answer::failure(fmt::format("Erro ao criar HTTP client: {}", e.what()));
    }
    http::Request request;
    request.method = "POST";
    // Copied, since the request is moved into send and the failure log still needs the address.
    request.url = url;
    request.headers = {{"authorization", "Bearer " + *token},
                       {"Content-Type", "application/json"},
                       {"Accept", "application/json"}};
    request.body = body;
    request.total_timeout = std::chrono::seconds(30);
    auto sent = co_await client->send(std::move(request));
    if (!sent) {
        log::error(kLog, "[UploaderUser] Falha ao conectar com API", {{"error", sent.error()}, {"url", url}});
        co_return Answer::failure("Erro ao enviar request: " + sent.error());
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(rt::app_clock().now() - started).count();
    // If the clock stepped back, the negative difference would become a huge unsigned number, so 0
    // is logged instead.
    log::info(kLog, "[UploaderUser] Resposta HTTP recebida",
              {{"status", static_cast<std::int64_t>(sent->status)},
               {"elapsed_ms", static_cast<std::uint64_t>(elapsed < 0 ? 0 : elapsed)}});
    const std::string text = sent->body_error ? std::string("Unknown error") : sent->body;
    // A refusal is answered with a value: a 500, for example, is logged with its text and the
    // caller still gets a usable record. Only a failed exchange, handled above, is a command
    // failure.
    if (sent->status < 200 || sent->status > 299) {
        log::error(kLog, "[UploaderUser] API retornou erro",
                   {{"status", static_cast<std::int64_t>(sent->status)}, {"error", text}});
        co_return Answer::value(records::to_json_text(neutral_version_info()));
    }
    auto answer = records::read_startup_answer(text);
    if (!answer) co_return Answer::failure(answer.error());
    auto info = check_version_consistency(std::move(answer->version_info), kAppVersion);
    log::info(kLog, "[UploaderUser] Response recebida com sucesso",
              {{"update_required", info.update_required}, {"update_available", info.update_available}});
    co_return Answer::value(records::to_json_text(info));
}

rt::Task<Answer> fts_rebuild_indexes(Request&) {
    auto r = co_await rt::run_blocking([] { return db::rebuild_search_indexes(); });
    if (!r) co_return Answer::failure(r.error());
    co_return Answer::null();
}

}  // namespace orvane::ipc::system
