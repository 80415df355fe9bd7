/*
 * Takes a request from its command name to its answer. The name is looked up through buckets by
 * length, which gives a position in the command table; the same position selects the handler slot
 * and the flag for commands that read no arguments. Handlers get into the slots through the
 * registry, so install_commands has to run before requests arrive, or known names answer with the
 * placeholder. Dispatch first takes the owner of the work, then runs a synchronous handler on the
 * calling thread or spawns an asynchronous one. Exceptions from handlers derived from
 * std::exception are logged and become an Internal error answer.
 */
#include "interface/dispatcher.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "http/user_work.hpp"
#include "interface/core/groups.hpp"
#include "shared/log.hpp"

namespace orvane::ipc {
namespace {

constexpr Mode S = Mode::Sync;
constexpr Mode A = Mode::Async;

// An entry's position is its identity for the slots and the no-argument flags, while lookups go by
// name, so entries may be reordered freely. A new command needs the array size raised, since
// surplus entries do not compile. It also needs a handler registered with the same mode and, if
// that handler reads no key, its name in kNoArguments.
constexpr std::array<CommandEntry, 134> kTable{{
    // web-service token
    {"get_token", S}, {"store_token", S}, {"delete_token", S},
    // application shell
    {"get_cli_args", S}, {"handle_deep_link", S}, {"toggle_pause_command", S}, {"is_paused_command", S},
    {"pause_uploads_command", S}, {"resume_uploads_command", S},
    // system
    {"get_system_info", S}, {"get_system_locale", S}, {"set_app_locale", S}, {"get_disk_full_state", S},
    {"test_sentry_error", S}, {"test_sentry_tracing", S}, {"read_file_metadata", S}, {"list_files_in_folder", S},
    {"open_url", S}, {"open_dashboard_checkin", S},
    {"get_tray_stats", A}, {"report_info_to_api", A}, {"read_file_chunk", A}, {"open_file_location", A},
    {"fts_rebuild_indexes", A},
    {"exit_app", Mode::Exit},
    // upload queue and metrics
    {"add_queue_item", A}, {"add_queue_items_batch", A}, {"add_manual_upload_items_batch", A},
    {"update_queue_item_status", A}, {"retry_queue_item", A}, {"delete_queue_item", A}, {"get_queue_items", A},
    {"get_queue_stats", A}, {"get_upload_stats", A}, {"clear_target_queue", A}, {"clear_pending_items", A},
    {"clear_done_queue_items", A}, {"clear_completed_and_failed", A},
    {"query_uploads_paginated", A}, {"get_uploads_stats", A}, {"retry_failed_uploads", A},
    {"clear_failed_uploads", A}, {"retry_uploads_batch", A}, {"cancel_uploads_batch", A},
    {"clear_failed_uploads_batch", A}, {"get_other_active_uploads_stats", A},
    {"force_recover_all_uploads", A}, {"recover_stalled_uploads", A}, {"retry_failed_uploads_by_target", A},
    {"get_active_session", A}, {"get_recent_sessions", A}, {"get_target_metrics", A}, {"record_upload_metrics", A},
    {"record_discovered_files", A}, {"check_inactive_sessions", A},
    {"get_upload_sessions", A}, {"get_active_upload_session", A}, {"get_upload_session_details", A},
    {"get_upload_target_metrics", A},
    // monitoring
    {"save_monitoring", A}, {"get_monitoring", A}, {"get_monitoring_by_target", A}, {"get_all_monitorings", A},
    {"get_monitorings_states", A}, {"update_monitor_status", A}, {"update_monitoring_config", A},
    {"increment_monitor_counters", A}, {"delete_monitoring", A}, {"delete_monitoring_by_target", A},
    {"clear_all_monitorings", A}, {"select_monitoring_folder", A}, {"validate_auto_folder", A},
    {"get_all_monitor_stats", A}, {"get_monitor_stats", A}, {"get_targets_stats", A},
    {"start_monitor", A}, {"stop_monitor", A}, {"get_monitor_status", A}, {"get_active_monitors", A},
    {"query_monitoring_files_paginated", A}, {"get_duplicate_locations", A}, {"get_file_checksum_info", A},
    {"get_file_checksum_info_by_path", A}, {"count_files_by_status", A}, {"get_discovered_files", A},
    {"get_ignored_files", A}, {"get_files_by_status", A},
    // sync, media and albums
    {"cache_folders", A}, {"get_cached_folders", A}, {"get_target_folders", A}, {"get_folder_id_for_path", A},
    {"is_folder_cache_expired", A}, {"clear_folder_cache", A}, {"clear_all_folder_cache", A},
    {"discover_subfolders", A}, {"register_folders", A},
    {"get_cached_photos_page", A}, {"get_cached_videos_page", A}, {"get_target_midias", A},
    {"file_exists_in_target", A},
    {"ensure_target_exists", A}, {"get_target_from_cache", A}, {"sync_target_stats", A}, {"sync_target_photos", A},
    {"sync_target_videos", A},
    {"create_album", A}, {"clone_album", A}, {"clone_evento", A},
    // storage
    {"open_logs_folder", S},
    {"add_log", A}, {"get_logs_paginated", A}, {"get_logs_stats", A}, {"get_event_types", A},
    {"query_logs_paginated", A}, {"clear_all_logs", A}, {"cleanup_old_logs", A},
    {"save_system_logs", A}, {"query_system_logs_paginated", A}, {"cleanup_old_system_logs", A},
    {"get_notifications", A}, {"search_notifications", A}, {"get_unread_count", A},
    {"mark_notification_as_read", A}, {"mark_all_notifications_as_read", A}, {"clear_all_notifications", A},
    {"cleanup_old_notifications", A}, {"get_notification_batch_window_secs", A},
    {"set_notification_batch_window_secs", A},
    {"get_preference", A}, {"set_preference", A}, {"clear_all_preferences", A},
    {"init_user_database", A}, {"reset_database_command", A}, {"get_database_path", A},
}};

// Must be at least the length of the longest name in the table, now 34 bytes for
// "set_notification_batch_window_secs". The bucket arrays are sized by it and the constructor that
// fills them does not test it, so raise it along with any longer name.
constexpr std::size_t kMaxLen = 34;

// Commands whose handlers read no argument: the dispatcher refuses a body that is no argument
// object for them, since no key read would.
constexpr std::array<std::string_view, 36> kNoArguments{
    "get_token", "get_cli_args", "toggle_pause_command", "is_paused_command",
    "pause_uploads_command", "resume_uploads_command", "get_system_info", "get_system_locale",
    "get_disk_full_state", "test_sentry_error", "test_sentry_tracing", "get_tray_stats", "report_info_to_api",
    "fts_rebuild_indexes", "exit_app", "clear_done_queue_items", "get_upload_stats", "force_recover_all_uploads",
    "recover_stalled_uploads", "get_active_session", "check_inactive_sessions", "get_active_upload_session",
    "get_all_monitorings", "get_monitorings_states", "clear_all_monitorings", "get_all_monitor_stats",
    "get_active_monitors", "clear_all_folder_cache", "open_logs_folder", "get_event_types", "clear_all_logs",
    "get_unread_count", "mark_all_notifications_as_read", "clear_all_notifications",
    "get_notification_batch_window_secs", "clear_all_preferences",
};

// Names grouped by length, built once from the table: matching compares only equal lengths.
struct Buckets {
    // Table positions by name length, in table order; at most 16 names may share one length. The
    // first count[n] entries of row n are meaningful, the rest are zeros, and zero is itself a
    // valid position, so a reader has to stop at the count.
    std::array<std::array<std::int16_t, 16>, kMaxLen + 1> index{};
    std::array<std::uint8_t, kMaxLen + 1> count{};
    std::array<bool, kTable.size()> no_arguments{};
    Buckets() {
        // For example, "open_url" at position 17 and "exit_app" at position 24 are both 8 bytes
        // long, so row 8 becomes 17, 24 and count[8] becomes 2.
        for (std::size_t i = 0; i < kTable.size(); ++i) {
            auto n = kTable[i].name.size();
            index[n][count[n]++] = static_cast<std::int16_t>(i);
        }
        // A name here that matches no table entry sets no flag and is not reported, so renaming a
        // command means changing both lists. Without its flag, a command that reads no key would
        // run even with a malformed body.
        for (auto name : kNoArguments)
            for (std::size_t i = 0; i < kTable.size(); ++i)
                if (kTable[i].name == name) no_arguments[i] = true;
    }
};

const Buckets& buckets() {
    // Built at the first lookup; the language makes initialisation of a local static safe when
    // several threads arrive together.
    static const Buckets b;
    return b;
}

struct Slot {
    SyncHandler sync = nullptr;
    AsyncHandler async = nullptr;
};

// Runs parallel to kTable. Slots are written and read without a lock, so registration should be
// over before requests are dispatched from other threads.
std::array<Slot, kTable.size()> g_slots{};
boost::asio::any_io_executor g_executor;
std::function<void()> g_exit;
std::function<void(std::string_view)> g_dispatch_hook;  // tests only

class TableRegistry final : public Registry {
  public:
    void sync(std::string_view name, SyncHandler h) override { put(name, Mode::Sync, h, nullptr); }
    void async(std::string_view name, AsyncHandler h) override { put(name, Mode::Async, nullptr, h); }

  private:
    static void put(std::string_view name, Mode mode, SyncHandler s, AsyncHandler a) {
        // Registering a name again replaces its handler, which lets a test put its own in place.
        // "exit_app" cannot be registered, as neither method passes Mode::Exit; dispatch_command
        // handles it itself.
        int i = find_command(name);
        if (i < 0 || kTable[i].mode != mode) {
            // A string_view need not end in a zero byte, so the length is passed along with the
            // pointer.
            std::fprintf(stderr, "command table: %.*s registered with the wrong name or mode\n",
                         static_cast<int>(name.size()), name.data());
            return;
        }
        g_slots[i] = {s, a};
    }
};

Answer not_implemented(std::string_view name) {
    return Answer::error(AppError::internal(fmt::format("{}: not implemented yet", name)));
}

// A body that is no argument object, for a command that reads no key: refused before any work.
std::optional<Answer> refused_payload(int i, const Request& req) {
    // Commands that do read keys pass through, because Args::read reports the refusal with the
    // key's name. For "get_token", the body `[1]` is refused here, while an empty body, `null` or
    // an object goes on to the handler, whatever keys the object holds.
    if (!buckets().no_arguments[i] || req.is_bytes()) return std::nullopt;
    const auto& why = req.payload_refusal();
    if (why.empty()) return std::nullopt;
    return Answer::failure(fmt::format("invalid args for command `{}`: {}", req.name(), why));
}

Answer run_sync(int i, SyncHandler h, Request& req) {
    if (auto refused = refused_payload(i, req)) return std::move(*refused);
    // Caught here so that the page's call still gets an answer and the exception does not reach
    // the shell's calling code.
    try {
        return h(req);
    } catch (const std::exception& e) {
        log::error("interface::dispatch", fmt::format("[Command] {} falhou: {}", req.name(), e.what()));
        return Answer::error(AppError::internal(e.what()));
    }
}

// The request is taken by value so that it lives in the coroutine's frame: the handler holds a
// reference to it across its suspensions, long after dispatch_command has returned.
rt::Task<void> run_async(int i, AsyncHandler h, Request req) {
    if (auto refused = refused_payload(i, req)) {
        req.reply(std::move(*refused));
        co_return;
    }
    Answer answer;
    try {
        answer = co_await h(req);
    } catch (const std::exception& e) {
        log::error("interface::dispatch", fmt::format("[Command] {} falhou: {}", req.name(), e.what()));
        answer = Answer::error(AppError::internal(e.what()));
    }
    // Does nothing if the handler has already replied through the request, since Request::reply
    // gives its callback up on first use.
    req.reply(std::move(answer));
}

}  // namespace

std::span<const CommandEntry> command_table() { return kTable; }

int find_command(std::string_view name) {
    auto n = name.size();
    // Must come before the bucket access, as a longer name would index past the arrays. An empty
    // name passes and finds an empty bucket.
    if (n > kMaxLen) return -1;
    const auto& b = buckets();
    for (std::uint8_t k = 0; k < b.count[n]; ++k) {
        auto i = b.index[n][k];
        if (kTable[i].name == name) return i;
    }
    return -1;
}

Registry& registry() {
    static TableRegistry r;
    return r;
}

void install_commands() {
    static std::once_flag once;
    // Concurrent callers wait until the first has filled the slots. The groups may run in any
    // order, because each handler finds its slot by name.
    std::call_once(once, [] {
        auto& r = registry();
        register_auth_commands(r);
        register_shell_commands(r);
        register_system_commands(r);
        register_upload_commands(r);
        register_monitoring_commands(r);
        register_sync_commands(r);
        register_storage_commands(r);
    });
}

void set_command_executor(boost::asio::any_io_executor ex) { g_executor = std::move(ex); }
void set_exit_handler(std::function<void()> on_exit) { g_exit = std::move(on_exit); }
void set_dispatch_hook(std::function<void(std::string_view)> hook) { g_dispatch_hook = std::move(hook); }

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

bool has_handler(std::string_view name) {
    int i = find_command(name);
    // Exit counts as handled although its slot stays empty.
    return i >= 0 && (kTable[i].mode == Mode::Exit || g_slots[i].sync || g_slots[i].async);
}

bool dispatch_command(Request req) {
    int i = find_command(req.name());
    // Returning false destroys the request without a reply, leaving the answer to the caller. True
    // means the request was taken over, which for an asynchronous command can be well before its
    // answer.
    if (i < 0) return false;
    // The page's commands are the signed-in user's work: what they reach, start and log is
    // that user's, also once another user has signed in.
    const rt::ContextScope for_user(http::work_for_now());
    if (g_dispatch_hook) g_dispatch_hook(req.name());
    const auto& entry = kTable[i];
    const auto& slot = g_slots[i];
    switch (entry.mode) {
        case Mode::Exit:
            if (auto refused = refused_payload(i, req)) {
                req.reply(std::move(*refused));
                return true;
            }
            // The page gets no reply on this path. _Exit runs no destructors or atexit functions
            // and need not flush open streams, so whatever must be saved belongs in the exit
            // handler. It also keeps control from falling into the Sync case.
            if (g_exit) g_exit();
            std::_Exit(0);
        case Mode::Sync:
            req.reply(slot.sync ? run_sync(i, slot.sync, req) : not_implemented(entry.name));
            return true;
        case Mode::Async: {
            if (!slot.async) {
                req.reply(not_implemented(entry.name));
                return true;
            }
            auto ex = g_executor;
            // The executor that was set takes precedence over the current run time's. With
            // neither, the call is answered with an error, as the page would otherwise wait for a
            // reply that cannot come.
            if (!ex) {
                auto* runtime = rt::Runtime::current();
                if (!runtime) {
                    req.reply(Answer::error(AppError::internal("run time not started")));
                    return true;
                }
                ex = runtime->executor();
            }
            // The task's label comes from the table entry, not from the request: the request is
            // moved in the same call, and arguments have no fixed order of evaluation, so its name
            // might already be gone.
            rt::spawn(ex, run_async(i, slot.async, std::move(req)), std::string(entry.name));
            return true;
        }
    }
    return true;
}

}  // namespace orvane::ipc
