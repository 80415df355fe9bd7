/*
 * Gathers single-file reports into batches, with a separate mutex for the hand-off queue, the
 * pending batches and the set of running timers. Producers' reports pass through the queue and
 * `add` joins directly; both end in `add_notification`, where the first request of a key starts a
 * timer. When the timer ends, the batch is taken out of the map and then composed, stored, emitted
 * and perhaps shown, with no lock held. A batch keeps the database it was made under; once another
 * is open, it is neither emitted nor shown.
 */
#include "modules/notifications/notification_manager.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <string_view>
#include <unordered_map>

#include "database/repositories/notifications/notification_insert.hpp"
#include "database/repositories/targets/targets_repository.hpp"
#include "database/write_until_landed.hpp"
#include "modules/tray/texts.hpp"
#include "shared/async/clock.hpp"
#include "shared/classifiers.hpp"
#include "shared/ids.hpp"
#include "shared/log.hpp"

namespace orvane::notifications {
namespace {

constexpr std::string_view kLog = "app::modules::notifications";

std::mutex notification_manager_slot_mutex;
std::shared_ptr<NotificationManager> notification_manager_slot;

struct Titles {
    std::string_view one;
    std::string_view many;
};

// Picks untranslated templates: `compose_payload` hands them to the translator with `count` and
// `target_suffix`, so the placeholders must keep those names. A kind not listed gets the general
// wording instead of failing.
Titles titles_for(std::string_view kind) {
    if (kind == "enqueued") return {"{count} arquivo na fila{target_suffix}", "{count} arquivos na fila{target_suffix}"};
    if (kind == "discovered")
        return {"{count} arquivo detectado{target_suffix}", "{count} arquivos detectados{target_suffix}"};
    if (kind == "uploading") return {"Enviando {count} arquivo{target_suffix}", "Enviando {count} arquivos{target_suffix}"};
    if (kind == "completed")
        return {"{count} arquivo enviado{target_suffix}", "{count} arquivos enviados{target_suffix}"};
    if (kind == "duplicate")
        return {"{count} duplicata ignorada{target_suffix}", "{count} duplicatas ignoradas{target_suffix}"};
    if (kind == "invalid") return {"{count} arquivo inválido{target_suffix}", "{count} arquivos inválidos{target_suffix}"};
    if (kind == "error") return {"{count} erro{target_suffix}", "{count} erros{target_suffix}"};
    return {"{count} notificação{target_suffix}", "{count} notificações{target_suffix}"};
}

// The lookup can fail, or succeed without a name, hence the two tests before the double
// dereference; in both cases the id serves as the name.
std::string target_name_or_id(const std::string& target_id) {
    auto name = store::get_target_name(target_id);
    if (name && *name) return **name;
    return target_id;
}

void spawn_on_runtime(rt::Task<void> task, std::string name) {
    auto* runtime = rt::Runtime::current();
    if (!runtime || runtime->stopped()) return;
    rt::spawn(runtime->executor(), std::move(task), std::move(name));
}

// Hands over every request waiting, oldest first: the hand-offs' tasks may run in any order on
// the run time's threads, the requests still join their batches in the order they were made.
rt::Task<void> deliver(std::shared_ptr<NotificationManager> manager) {
    manager->deliver_handoffs();
    co_return;
}

}  // namespace

bool shows_desktop_notification(std::string_view kind) {
    return kind == "completed" || kind == "discovered" || kind == "error";
}

// Remembers for each path the index of its entry in the result and overwrites that entry on a
// repeat: a (10 bytes), b, a (12 bytes) gives a (12 bytes), b.
std::vector<NotificationFile> distinct_files(const std::vector<NotificationFile>& files) {
    std::vector<NotificationFile> out;
    out.reserve(files.size());
    // The keys are views into `files`, which stays unchanged here, and not into `out`, whose
    // strings a later report may overwrite.
    std::unordered_map<std::string_view, std::size_t> at;
    for (const auto& f : files) {
        if (f.path.empty()) {
            out.push_back(f);
            continue;
        }
        auto [it, first] = at.try_emplace(f.path, out.size());
        if (first) {
            out.push_back(f);
        } else {
            out[it->second] = f;  // its latest facts, at its first place
        }
    }
    return out;
}

// Counts after repeats are removed, so title, preview and remainder agree. Five completed files a
// to e for target X give, before translation, the title `5 arquivos enviados para X` and the
// message `a, b, c... e mais 2`; with three files the message is just their names.
NotificationPayload compose_payload(const PendingBatch& batch) {
    NotificationPayload p;
    p.files = distinct_files(batch.files);
    p.count = p.files.size();
    for (std::size_t i = 0; i < p.files.size() && i < 3; ++i) p.preview.push_back(p.files[i].name);
    const std::string suffix =
        batch.target_name.empty() ? std::string() : tray::translate_with_args(" para {target}", {{"target", batch.target_name}});
    const Titles t = titles_for(batch.kind);
    const std::string count = std::to_string(p.count);
    p.title = tray::translate_with_args(p.count == 1 ? t.one : t.many, {{"count", count}, {"target_suffix", suffix}});
    std::string joined;
    for (const auto& name : p.preview) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    // The preview is filled from the same files and is never longer than the count, so the
    // unsigned subtraction can't wrap.
    if (p.count > p.preview.size()) {
        const std::string remaining = std::to_string(p.count - p.preview.size());
        p.message = tray::translate_with_args("{preview}... e mais {remaining}", {{"preview", joined}, {"remaining", remaining}});
    } else {
        p.message = std::move(joined);
    }
    p.target_name = batch.target_name;
    p.error_details = batch.error_details;
    return p;
}

// Commas are placed by hand: each key after the first brings its own leading comma, so leaving out
// `error_details` leaves no gap. A new member has to go in at its sorted place in the same way.
std::string payload_json(const NotificationPayload& p) {
    // Written member by member, keys in sorted order: a batch of many thousand files is never
    // held as a document beside its text. File names need not be valid UTF-8; a replaced
    // character never costs the batch.
    auto append_text = [](std::string& out, std::string_view s) {
        out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::string out;
    out.reserve(160 + p.files.size() * 96);
    out += R"({"count":)";
    out += std::to_string(p.count);
    if (p.error_details) {
        out += R"(,"error_details":)";
        append_text(out, *p.error_details);
    }
    out += R"(,"files":[)";
    for (std::size_t i = 0; i < p.files.size(); ++i) {
        const auto& f = p.files[i];
        out += i == 0 ? R"({"name":)" : R"(,{"name":)";
        append_text(out, f.name);
        out += R"(,"path":)";
        append_text(out, f.path);
        out += R"(,"size":)";
        out += std::to_string(f.size);
        out += '}';
    }
    out += R"(],"message":)";
    append_text(out, p.message);
    out += R"(,"preview":[)";
    for (std::size_t i = 0; i < p.preview.size(); ++i) {
        if (i != 0) out += ',';
        append_text(out, p.preview[i]);
    }
    out += R"(],"target_name":)";
    append_text(out, p.target_name);
    out += R"(,"title":)";
    append_text(out, p.title);
    out += '}';
    return out;
}

namespace {
void log_unowned_notice(const NotificationRequest& request) {
    log::info(kLog, "[Notification] - aviso fora do trabalho de um usuário conectado; só no log",
              {{"kind", request.kind}, {"target_id", request.target_id}, {"files", request.files.size()}});
}

void log_not_stored(const std::string& error) {
    if (is_db_busy_error(error))
        log::warn(kLog, "[Notification] - falha transitória ao persistir notificação", {{"error", error}});
    else
        log::error(kLog, "[Notification] - deu erro ao persistir notificação", {{"error", error}});
}

// `create_notification` is given no database, so the pin has to stay in scope while it runs; it is
// let go on return, whether or not the write succeeded.
std::expected<void, std::string> store_in(const std::optional<db::DbPool>& database,
                                          const store::NewNotification& row) {
    db::PinnedPool own(database);
    return store::create_notification(row);
}

// The row that met a full disk, written once the disk has room, to its own user's database; the
// batch's event and desktop notification do not wait for it.
rt::Task<void> store_once_disk_has_room(store::NewNotification row, std::optional<db::DbPool> database,
                                        std::string error) {
    // Read before the wait, to tell afterwards whether the same database is still open. A row
    // without a database of its own counts as belonging to the one open now.
    const std::uint64_t generation = database ? database->generation() : db::current_db_generation();
    if (generation == db::current_db_generation())
        log::warn(kLog, "[Notification] - disco cheio: notificação será gravada quando houver espaço",
                  {{"kind", row.kind}, {"error", error}});
    // Captures copies, since the write may be tried repeatedly and `row.kind` is still needed for
    // the log lines afterwards.
    db::LandingWrite write = [row, database] { return store_in(database, row); };
    auto landing = db::write_until_landed(std::move(error), generation, std::move(write), db::full_disk_write_error);
    auto landed = co_await std::move(landing);
    if (landed) {
        log::info(kLog, fmt::format("[Notification] - notificação gravada na tentativa {}", *landed),
                  {{"kind", row.kind}, {"attempt", *landed}});
    } else if (generation != db::current_db_generation()) {
        // Its user's database is no longer the one open: what that user's work left undone ends.
        log::warn(kLog, "[Notification] - sessão do usuário encerrada antes de haver espaço; notificação não gravada",
                  {{"kind", row.kind}, {"error", landed.error()}});
    } else {
        log_not_stored(landed.error());
    }
}
}  // namespace

NotificationManager::NotificationManager(std::shared_ptr<AppHandle> app, std::shared_ptr<platform::Notifier> notifier,
                                         bool native_notifications)
    : app_(std::move(app)), notifier_(std::move(notifier)), native_notifications_(native_notifications) {}

// Joins the request to its batch, or opens one, then makes sure a timer runs for the key. A
// `completed` request for target 42 in generation 7 gets the key `completed:42:7`; without a
// database the last part is 0. A request without files is ignored.
void NotificationManager::add_notification(NotificationRequest request) {
    if (request.files.empty()) return;
    // One batch per database too: a batch is stored in, and shown to, its own user only.
    std::string key = fmt::format("{}:{}:{}", request.kind, request.target_id,
                                  request.database ? request.database->generation() : 0);
    {
        std::lock_guard lock(pending_mutex_);
        auto [it, inserted] = pending_.try_emplace(key);
        // The first request settles the target name and error details for the whole batch; later
        // ones add only their files.
        if (inserted) {
            it->second.kind = request.kind;
            it->second.target_id = request.target_id;
            it->second.target_name = request.target_name;
            it->second.error_details = request.error_details;
            it->second.database = request.database;
        }
        for (auto& f : request.files) it->second.files.push_back(std::move(f));
    }
    bool first = false;
    {
        std::lock_guard lock(scheduled_mutex_);
        // Must come after the files were added. If the key is still scheduled, its timer has yet
        // to take the batch and will find them; if not, this request starts a new timer.
        first = scheduled_.insert(key).second;
    }
    if (first) spawn_on_runtime(run_batch_timer(std::move(key)), "notification batch timer");
}

// Queues the request before spawning the task, so the task can't run ahead of it. The manager must
// be owned by a `shared_ptr`, or `shared_from_this` throws. Without a running run time the request
// is dropped.
void NotificationManager::hand_off(NotificationRequest request) {
    auto* runtime = rt::Runtime::current();
    if (!runtime || runtime->stopped()) return;
    {
        std::lock_guard lock(handoff_mutex_);
        handoffs_.push_back(std::move(request));
    }
    rt::spawn(runtime->executor(), deliver(shared_from_this()), "notification enqueue");
}

void NotificationManager::deliver_handoffs() {
    // Held through the whole drain, so two tasks can't interleave and change the order.
    // `add_notification` takes the other two mutexes meanwhile, so it must never call `hand_off`,
    // and no code may lock them in the opposite order.
    std::lock_guard lock(handoff_mutex_);
    while (!handoffs_.empty()) {
        NotificationRequest next = std::move(handoffs_.front());
        handoffs_.pop_front();
        add_notification(std::move(next));
    }
}

// Joins the batch at once, not through the hand-off queue, so it too must run on the run time. The
// target name is used as delivered, with no lookup.
void NotificationManager::add(targets::Notification n) {
    NotificationRequest request;
    request.kind = std::move(n.kind);
    for (auto& f : n.files)
        request.files.push_back({std::move(f.file_name), std::move(f.file_path), static_cast<std::uint64_t>(f.file_size)});
    request.target_id = std::move(n.target_id);
    request.target_name = std::move(n.target_name);
    request.error_details = std::move(n.message);
    request.database = db::owning_database();
    if (!request.database) {
        log_unowned_notice(request);
        return;
    }
    add_notification(std::move(request));
}

// The window is read once and runs from the batch's first request: later files don't extend it,
// and a changed setting applies to timers started afterwards. With 30 s, a file arriving at second
// 29 waits about one second.
rt::Task<void> NotificationManager::run_batch_timer(std::string key) {
    auto self = shared_from_this();  // the manager lives as long as its timers
    const auto window = std::chrono::seconds(batch_window_secs_.load());
    co_await rt::app_clock().sleep_for(window);
    {
        std::lock_guard lock(scheduled_mutex_);
        // Released before the flush. In the opposite order, a file added between the two steps
        // would find its key still scheduled, start no timer and be left behind in `pending_`.
        scheduled_.erase(key);
    }
    co_await flush_notification_batch(std::move(key));
}

rt::Task<void> NotificationManager::flush_notification_batch(std::string key) {
    PendingBatch batch;
    {
        std::lock_guard lock(pending_mutex_);
        auto it = pending_.find(key);
        // The flush of an earlier timer may already have taken the files this timer was started
        // for.
        if (it == pending_.end()) co_return;
        batch = std::move(it->second);
        pending_.erase(it);
    }
    if (batch.files.empty()) co_return;
    const NotificationPayload payload = compose_payload(batch);

    std::string data;
    std::optional<std::string> stored_error;
    try {
        data = payload_json(payload);
    } catch (const std::exception& e) {
        stored_error = fmt::format("Erro ao serializar data: {}", e.what());
    }
    if (!stored_error) {
        store::NewNotification row{new_uuid_v4(), batch.kind, batch.target_id, data,
                                   format_utc_timestamp(rt::app_clock().system_now())};
        // Capturing by reference works because this coroutine waits for the result, which keeps
        // `batch` and `row` alive in its frame.
        auto written = co_await rt::run_blocking([&] { return store_in(batch.database, row); });
        auto* runtime = rt::Runtime::current();
        // A full disk is not logged as a failure here: the row moves to a task of its own, which
        // reports the outcome. Without a running run time no such task can be started, so the
        // error is logged below like the others.
        if (!written && db::full_disk_write_error(written.error()) && runtime && !runtime->stopped())
            rt::spawn(runtime->executor(), store_once_disk_has_room(std::move(row), batch.database, written.error()),
                      "notification store on disk room");
        else if (!written)
            stored_error = written.error();
    }
    if (stored_error) log_not_stored(*stored_error);

    // Another user signed in meanwhile: the batch stays in its own user's list, unseen here.
    if (batch.database && batch.database->generation() != db::current_db_generation()) co_return;

    if (app_) {
        // Doubled braces are literal ones to fmt. `data` is already JSON and goes in unquoted,
        // which makes it a nested object beside `type`.
        std::string event = fmt::format("{{\"data\":{},\"type\":{}}}", data.empty() ? payload_json(payload) : data,
                                        nlohmann::json(batch.kind).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        try {
            app_->emit("notification:batch", std::move(event));
        } catch (const std::exception& e) {
            log::error(kLog, "[Notification] - deu erro ao emitir evento de notificação",
                       {{"error", fmt::format("Erro ao emitir evento: {}", e.what())}});
        }
    }

    if (!native_notifications_ || !shows_desktop_notification(batch.kind)) co_return;
    // Without an app, a main window or an answer from `is_focused`, the window counts as
    // unfocused, so the notification is tried rather than skipped.
    if (app_) {
        bool focused = false;
        if (auto w = get_main_window(*app_)) {
            try {
                focused = w->is_focused();
            } catch (...) {
            }
        }
        if (focused) {
            log::debug(kLog, "[Notification] - janela em foco, pulando notificação nativa (frontend vai mostrar toast)");
            co_return;
        }
    }
    // Starts out as the no-service failure, so a null notifier ends in the same once-only warning
    // as a desktop without the service.
    std::expected<void, platform::NotifyFailure> shown =
        std::unexpected(platform::NotifyFailure{"notificações do sistema indisponíveis", true});
    if (notifier_) {
        const std::string& title = payload.title;
        const std::string& body = payload.message;
        shown = co_await rt::run_blocking([&] { return notifier_->show(title, body); });
    }
    if (shown) {
        log::debug(kLog, "[Notification] - notificação nativa enviada", {{"title", payload.title}});
    } else if (shown.error().no_service) {
        // A desktop without a notification service is a setting, not a fault: said once per run.
        if (!no_service_logged_.exchange(true))
            log::warn(kLog, "[Notification] - nenhum serviço de notificações do sistema; avisos só no app",
                      {{"error", shown.error().text}});
    } else {
        log::warn(kLog, "[Notification] - erro ao enviar notificação nativa", {{"error", shown.error().text}});
        log::error(kLog, "[Notification] - deu erro ao exibir notificação do sistema",
                   {{"error", fmt::format("Erro ao enviar notificação: {}", shown.error().text)}});
    }
}

std::shared_ptr<NotificationManager> get_notification_manager() {
    std::lock_guard lock(notification_manager_slot_mutex);
    return notification_manager_slot;
}

void set_notification_manager(std::shared_ptr<NotificationManager> manager) {
    {
        std::lock_guard lock(notification_manager_slot_mutex);
        notification_manager_slot = manager;
    }
    // Called outside the lock, so the slot's mutex is not held while another module's code runs.
    // The slot received a copy, which leaves this pointer free to be moved.
    targets::set_notification_manager(std::move(manager));
}

void enqueue_notification(std::string kind, std::string file_path, std::string file_name, std::uint64_t file_size,
                          std::string target_id, std::optional<std::string> error_details) {
    auto manager = get_notification_manager();
    if (!manager) return;
    NotificationRequest request;
    request.kind = std::move(kind);
    request.files.push_back({std::move(file_name), std::move(file_path), file_size});
    // On the caller, before the hand-off: a batch's first request names its target.
    request.target_name = target_name_or_id(target_id);
    request.target_id = std::move(target_id);
    request.error_details = std::move(error_details);
    // The database of the caller's work; a notice of nobody's work, or of a user who has
    // signed out, is not shown to whoever is signed in now.
    request.database = db::owning_database();
    if (!request.database) {
        log_unowned_notice(request);
        return;
    }
    manager->hand_off(std::move(request));
}

// The debug line keeps the raw error; the notification carries the user-facing text for a
// permission error and the raw one otherwise.
void notify_upload_error(const std::string& file_path, const std::string& file_name, std::uint64_t file_size,
                         const std::string& target_id, const std::string& error) {
    log::debug(kLog, "Upload error notification (notificando UI)",
               {{"file_name", file_name},
                {"file_path", file_path},
                {"file_size", file_size},
                {"target_id", target_id},
                {"error", error}});
    std::string details = permission_error_user_message(error).value_or(error);
    enqueue_notification("error", file_path, file_name, file_size, target_id, std::move(details));
}

void notify_invalid_file(const std::string& file_path, const std::string& file_name, std::uint64_t file_size,
                         const std::string& target_id, const std::string& reason) {
    log::debug(kLog, "Arquivo inválido detectado",
               {{"file_name", file_name},
                {"file_path", file_path},
                {"file_size", file_size},
                {"target_id", target_id},
                {"reason", reason}});
    enqueue_notification("invalid", file_path, file_name, file_size, target_id, reason);
}

void notify_duplicate_file(const std::string& file_path, const std::string& file_name, std::uint64_t file_size,
                           const std::string& target_id) {
    log::debug(kLog, "Arquivo duplicado ignorado",
               {{"file_name", file_name}, {"file_path", file_path}, {"file_size", file_size}, {"target_id", target_id}});
    enqueue_notification("duplicate", file_path, file_name, file_size, target_id, std::nullopt);
}

void log_enqueued_batch(const std::string& target_id, std::uint64_t count) {
    if (count == 0) return;
    log::debug(kLog, fmt::format("[Notifications] - {} arquivos enfileirados em batch", count),
               {{"target_id", target_id}, {"count", count}});
}

// Files are handed off one by one and meet again in a batch: 5 duplicates with different paths for
// one target become one notification counting 5, if they arrive within the window.
void notify_duplicates_enqueued(const std::vector<DuplicateFile>& duplicates) {
    for (const auto& d : duplicates) notify_duplicate_file(d.file_path, d.file_name, d.file_size, d.target_id);
}

}  // namespace orvane::notifications
