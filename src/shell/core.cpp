/*
 * Answers the commands a page sends and carries events back to it. handle refuses foreign origins,
 * sends plug-in names through the permission check to handle_plugin, and gives the rest to the
 * command dispatcher; a reply may come later, from another thread. emit passes one message to the
 * attached sinks. A dialog shown by the page becomes an event: its request waits in a map under an
 * id until the page emits an answer event with that id. mutex_ guards sinks, held events, open
 * requests and dialog hooks, and is released before callbacks and deliveries run.
 */
#include "shell/core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "context/csp.hpp"
#include "interface/dispatcher.hpp"
#include "interface/monitoring/folder_picker.hpp"
#include "shared/async/runtime.hpp"
#include "shared/paths.hpp"
#include "shell/plugins.hpp"

namespace orvane::shell {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// A folder that could not be determined becomes an empty path. weakly_canonical also resolves a
// path whose last parts do not exist yet; if it fails, the path is kept as given.
std::filesystem::path canonical_folder(std::expected<std::filesystem::path, std::string> dir) {
    if (!dir) return {};
    std::error_code ec;
    auto c = std::filesystem::weakly_canonical(*dir, ec);
    return ec ? *dir : c;
}

ipc::Answer unsupported(std::string_view key) { return ipc::Answer::failure(fmt::format("{} is not available", key)); }

// The public site's address for the page's links (SITE_URL; a demo points it at the reference
// service), or empty: the page then keeps its built-in address. Only an http(s) address of
// printable ASCII is taken; its trailing slashes go, as the page appends "/album/<slug>".
std::string site_url_from_env() {
    const char* env = std::getenv("SITE_URL");
    if (!env) return {};
    std::string url = env;
    while (!url.empty() && url.back() == '/') url.pop_back();
    const bool printable = std::all_of(url.begin(), url.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
    const bool web = url.starts_with("http://") || url.starts_with("https://");
    if (!printable || !web || context::origin_of(url).empty()) return {};
    return url;
}

// Invalid UTF-8 inside a string becomes U+FFFD; with the default handler dump would throw.
std::string json_text(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

platform::dialogs::MessageOptions message_options(const nlohmann::json& args) {
    platform::dialogs::MessageOptions o;
    o.message = text_arg(args, "message").value_or("");
    o.title = text_arg(args, "title").value_or("");
    o.kind = text_arg(args, "kind").value_or("info");
    o.ok_label = text_arg(args, "okLabel").value_or("");
    o.cancel_label = text_arg(args, "cancelLabel").value_or("");
    return o;
}

// Reads the options from a nested "options" object or, without one, from the arguments themselves.
// A flag that is absent or not a boolean counts as false, but a malformed filter list is an error,
// so the call fails before a dialog opens.
std::expected<platform::dialogs::FileOptions, std::string> file_options(const nlohmann::json& args) {
    platform::dialogs::FileOptions o;
    const nlohmann::json* opts = &args;
    if (auto it = args.find("options"); it != args.end() && it->is_object()) opts = &*it;
    auto flag = [&](const char* key) {
        auto it = opts->find(key);
        return it != opts->end() && it->is_boolean() && it->get<bool>();
    };
    o.directory = flag("directory");
    o.multiple = flag("multiple");
    o.title = text_arg(*opts, "title").value_or("");
    o.default_path = text_arg(*opts, "defaultPath").value_or("");
    if (auto it = opts->find("filters"); it != opts->end() && !it->is_null()) {
        if (!it->is_array()) return std::unexpected("invalid filters: expected a list");
        for (const auto& f : *it) {
            platform::dialogs::FileFilter filter;
            filter.name = text_arg(f, "name").value_or("");
            // A filter that is no object takes f.end() as its result and so fails in the same test
            // as an object without extensions.
            auto ext = f.is_object() ? f.find("extensions") : f.end();
            if (ext == f.end() || !ext->is_array()) return std::unexpected("invalid filter: missing extensions");
            for (const auto& e : *ext) {
                if (!e.is_string()) return std::unexpected("invalid filter: extensions must be texts");
                filter.extensions.push_back(e.get<std::string>());
            }
            o.filters.push_back(std::move(filter));
        }
    }
    return o;
}

// {id, paths: [...] or null} → the id and the chosen paths (empty: cancelled).
std::expected<std::pair<std::int64_t, std::vector<std::string>>, std::string> chooser_answer(const nlohmann::json& p) {
    const std::string bad = "invalid chooser answer: expected {id, paths}";
    if (!p.is_object()) return std::unexpected(bad);
    auto id = p.find("id");
    if (id == p.end() || !id->is_number_integer()) return std::unexpected(bad);
    std::vector<std::string> paths;
    if (auto list = p.find("paths"); list != p.end() && !list->is_null()) {
        if (!list->is_array()) return std::unexpected(bad);
        for (const auto& path : *list) {
            // An empty path is refused, so a cancel can only be told by a missing, null or empty
            // list.
            if (!path.is_string() || path.get<std::string>().empty()) return std::unexpected(bad);
            paths.push_back(path.get<std::string>());
        }
    }
    return std::pair{id->get<std::int64_t>(), std::move(paths)};
}

// {id, yes} → the id and whether OK was chosen.
std::expected<std::pair<std::int64_t, bool>, std::string> message_answer(const nlohmann::json& p) {
    const std::string bad = "invalid message answer: expected {id, yes}";
    if (!p.is_object()) return std::unexpected(bad);
    auto id = p.find("id");
    auto yes = p.find("yes");
    // Both members are required: a missing "yes" is an error and is not read as a refusal.
    if (id == p.end() || !id->is_number_integer() || yes == p.end() || !yes->is_boolean()) return std::unexpected(bad);
    return std::pair{id->get<std::int64_t>(), yes->get<bool>()};
}

}  // namespace

// Builds the message text by hand around the two dumped parts: event "x" with payload
// {"b":1,"a":2} gives {"event":"x","payload":{"a":2,"b":1}}.
std::string event_message(std::string_view event, std::string_view payload_json) {
    // The payload is read once (its keys sorted, a text that is no JSON as null) and written
    // straight into the message: a large batch is not copied into a second document.
    constexpr auto replace = nlohmann::json::error_handler_t::replace;
    const auto payload = nlohmann::json::parse(payload_json.begin(), payload_json.end(), nullptr, false);
    std::string out = R"({"event":)";
    out += nlohmann::json(event).dump(-1, ' ', false, replace);
    out += R"(,"payload":)";
    out += payload.is_discarded() ? std::string("null") : payload.dump(-1, ' ', false, replace);
    out += '}';
    return out;
}

// The folders are resolved once here and copied into worker tasks later. set_api_url comes last
// because it builds the config text, which includes site_url_.
Core::Core(context::AppContext ctx) : ctx_(std::move(ctx)) {
    folders_.app_data = canonical_folder(get_app_config_dir());
    folders_.app_local_data = canonical_folder(get_app_data_dir());
    site_url_ = site_url_from_env();
    set_api_url({});
}

Core::~Core() {
    bool installed_picker;
    {
        std::lock_guard lock(mutex_);
        installed_picker = page_dialogs_ && !scripted_;
    }
    // The folder picker installed for the page's chooser points at this core.
    if (installed_picker) ipc::monitoring::set_folder_picker(nullptr);
}

// The address is the argument if given, else a non-empty API_URL, else the one from ctx_.files;
// with none of them it stays empty.
void Core::set_api_url(std::string url) {
    if (url.empty())
        if (const char* env = std::getenv("API_URL"); env && *env) url = env;
    if (url.empty() && ctx_.files) url = std::string(ctx_.files->build_api_url());
    // Taken before url is moved away below. policy_header uses this origin to extend the page's
    // policy.
    api_origin_ = context::origin_of(url);
    api_url_ = std::move(url);
    rebuild_config();
}

void Core::set_transport(std::string_view transport) {
    transport_ = transport;
    rebuild_config();
}

// Runs after a change of address or transport so that config_json_ stays in step with them. mutex_
// does not cover these fields, so they must not be changed while another thread uses them.
void Core::rebuild_config() {
    nlohmann::ordered_json c;
    c["apiUrl"] = api_url_;
    c["transport"] = transport_;
    if (!site_url_.empty()) c["siteUrl"] = site_url_;
    config_json_ = c.dump();
}

void Core::use_page_dialogs() {
    {
        std::lock_guard lock(mutex_);
        page_dialogs_ = true;
    }
    ipc::monitoring::set_folder_picker([this](std::string title, ipc::monitoring::FolderPickerDone done) {
        platform::dialogs::FileOptions options;
        options.directory = true;
        options.title = std::move(title);
        ask_page_chooser(options, [done = std::move(done)](std::vector<std::string> paths) {
            // An empty list means cancelled and becomes nullopt; of several paths only the first
            // is passed on.
            if (paths.empty()) return done(std::nullopt);
            done(std::move(paths.front()));
        });
    });
}

// Stores the request before sending it, so that an answer arriving during the emit already finds
// its id. The payload is kept beside the callback because event sends it again when a page starts
// to listen.
void Core::ask_page_chooser(const platform::dialogs::FileOptions& options, platform::dialogs::PathsFn done) {
    nlohmann::ordered_json filters = nlohmann::ordered_json::array();
    for (const auto& f : options.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
    nlohmann::ordered_json request;
    std::string payload;
    {
        std::lock_guard lock(mutex_);
        // Choosers and messages draw from one counter, so an id does not occur in both maps.
        const auto id = next_page_request_++;
        request["id"] = id;
        request["directory"] = options.directory;
        // A folder request goes out as a single choice even when several were asked for.
        request["multiple"] = options.multiple && !options.directory;
        request["title"] = options.title;
        request["filters"] = std::move(filters);
        // The start: the asked folder, else the home of the account the program runs under.
        request["start"] = options.default_path.empty() ? home_folder() : options.default_path;
        payload = request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        choosers_.emplace(id, ChooserRequest{payload, std::move(done)});
    }
    // With no page attached nothing is sent, but the request stays in choosers_ and reaches the
    // next page that listens for it.
    emit(kChooserEvent, payload);
}

// Takes the request out of the map under the lock and calls back after releasing it, so the
// callback may open another dialog without a deadlock. The erase lets the first answer win: a
// second one for the same id, say from another tab, gets false.
bool Core::answer_page_chooser(std::int64_t id, std::vector<std::string> paths) {
    platform::dialogs::PathsFn done;
    {
        std::lock_guard lock(mutex_);
        auto it = choosers_.find(id);
        if (it == choosers_.end()) return false;
        done = std::move(it->second.done);
        choosers_.erase(it);
    }
    if (done) done(std::move(paths));
    return true;
}

// Follows the scheme of ask_page_chooser with its own map and event. The command name travels
// along, so the page can tell ask, confirm and message apart.
void Core::ask_page_message(std::string_view command, const platform::dialogs::MessageOptions& options, bool with_cancel,
                            std::function<void(bool)> done) {
    nlohmann::ordered_json request;
    std::string payload;
    {
        std::lock_guard lock(mutex_);
        const auto id = next_page_request_++;
        request["id"] = id;
        request["command"] = command;
        request["message"] = options.message;
        request["title"] = options.title;
        request["kind"] = options.kind;
        request["okLabel"] = options.ok_label;
        request["cancelLabel"] = options.cancel_label;
        request["cancel"] = with_cancel;
        payload = request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        messages_.emplace(id, MessageRequest{payload, std::move(done)});
    }
    emit(kMessageEvent, payload);
}

// As with the chooser, the request is removed before its callback runs, and an unknown or already
// answered id gives false.
bool Core::answer_page_message(std::int64_t id, bool yes) {
    std::function<void(bool)> done;
    {
        std::lock_guard lock(mutex_);
        auto it = messages_.find(id);
        if (it == messages_.end()) return false;
        done = std::move(it->second.done);
        messages_.erase(it);
    }
    if (done) done(yes);
    return true;
}

std::string Core::policy_header(std::string_view html_key) const {
    std::vector<std::string> hashes;
    if (ctx_.security.add_script_hashes && ctx_.files) hashes = ctx_.files->script_hashes_for(html_key);
    std::vector<std::string> connect;
    std::vector<std::string> img;
    // An http service adds an entry for connections and one for images, an https service only the
    // first; without an origin both lists stay empty.
    if (!api_origin_.empty()) {
        connect.push_back(api_origin_);
        // Media come from the web service's object store, which listens on the service's host
        // (the reference service: another port); https addresses are admitted already.
        if (api_origin_.starts_with("http://")) img.push_back(context::any_port_of(api_origin_));
    }
    return context::policy_header(ctx_.security.content_security_policy, hashes, connect, img);
}

void Core::attach(std::shared_ptr<EventSink> sink) {
    std::lock_guard lock(mutex_);
    sinks_.push_back(std::move(sink));
}

void Core::detach(const EventSink* sink) {
    std::lock_guard lock(mutex_);
    std::erase_if(sinks_, [&](const auto& s) { return s.get() == sink; });
    // Subscriptions belong to the pages as a group. Once the last one is gone they are dropped,
    // and emit_when_listened holds events again until a new page listens.
    if (sinks_.empty()) listened_.clear();
}

// One page listening to the event is enough: it then goes out through emit to all the sinks.
// Otherwise it waits in held_, where the listen command picks it up by name.
void Core::emit_when_listened(std::string_view event, std::string payload_json) {
    {
        std::lock_guard lock(mutex_);
        if (sinks_.empty() || !listened_.contains(event)) {
            held_.emplace_back(std::string(event), std::move(payload_json));
            return;
        }
    }
    emit(event, payload_json);
}

void Core::emit(std::string_view event, std::string_view payload_json) {
    // Work of a user who has signed out tells the page nothing: it may show someone else now.
    if (rt::current_context_ended()) return;
    std::vector<std::shared_ptr<EventSink>> sinks;
    {
        std::lock_guard lock(mutex_);
        // Delivery works on a copy without the lock, so a sink may attach, detach or emit from
        // inside deliver. The shared pointers keep a sink that is detached meanwhile alive until
        // the loop ends.
        sinks = sinks_;
    }
    // No page to tell: the message is not even built.
    if (sinks.empty()) return;
    // The text is built once and shared read-only by the sinks.
    auto message = std::make_shared<const std::string>(event_message(event, payload_json));
    for (const auto& s : sinks) s->deliver(message);
}

void Core::set_native_dialogs(std::shared_ptr<platform::dialogs::Dialogs> dialogs) {
    std::lock_guard lock(mutex_);
    native_dialogs_ = std::move(dialogs);
}

void Core::set_scripted_dialogs(ScriptedDialogs answer) {
    {
        std::lock_guard lock(mutex_);
        scripted_ = answer;
    }
    if (!answer) return;
    // The monitoring folder picker asks the same stand-in, as an "open" of one directory; an
    // answer that is no path (or a throwing script) leaves the request unanswered.
    ipc::monitoring::set_folder_picker([answer](std::string title, ipc::monitoring::FolderPickerDone done) {
        nlohmann::json args{{"directory", true}, {"multiple", false}, {"title", std::move(title)}};
        try {
            auto chosen = answer("open", args);
            if (chosen.is_null()) return done(std::nullopt);
            if (chosen.is_string()) return done(chosen.get<std::string>());
        } catch (const std::exception&) {
        }
    });
}

void Core::set_window_queries(std::shared_ptr<WindowQueries> queries) {
    std::lock_guard lock(mutex_);
    window_ = std::move(queries);
}

void Core::handle(std::string name, std::string body, const CallOrigin& origin, ipc::ReplyFn reply) {
    if (!origin.own_page) {
        // Transports admit only the program's own page; this is the last line behind them.
        reply(ipc::Answer::failure(fmt::format("Command {} not allowed", name)));
        return;
    }
    if (name.starts_with(kPluginPrefix)) {
        // The check returns the scopes granted to this window for this command; they go along to
        // the opener and file-system tasks. A refusal ends the call with the check's own text.
        auto scopes = context::check_plugin_command(ctx_.permissions, name, {origin.window_label, origin.own_page});
        if (!scopes) {
            reply(ipc::Answer::failure(scopes.error()));
            return;
        }
        handle_plugin(name, body, *scopes, std::move(reply));
        return;
    }
    // The dispatcher releases a name outside its table unanswered; the reply stays ours.
    auto shared = std::make_shared<ipc::ReplyFn>(std::move(reply));
    const bool waits_on_handler = name == "open_url" || name == "open_dashboard_checkin";
    auto run = [name = std::move(name), body = std::move(body), shared]() mutable {
        // name is not moved, because the not-found text below still needs it. body is moved out,
        // so run can be used only once.
        ipc::Request req(name, std::move(body), [shared](ipc::Answer a) { (*shared)(std::move(a)); });
        // False means that the request was not taken, so the answer is still owed from here.
        if (!ipc::dispatch_command(std::move(req))) (*shared)(ipc::Answer::failure(ipc::not_found_text(name)));
    };
    // These wait for the system's handler to give its verdict (seconds at worst): not on the
    // caller's thread, which is the window's own loop.
    if (waits_on_handler) {
        boost::asio::post(rt::blocking_executor(), std::move(run));
        return;
    }
    run();
}

// Splits the key into plug-in and command, reads the arguments and picks the branch that answers.
// Quick answers are given on the caller's thread; folder listing, the opener and file commands are
// posted to the blocking executor.
void Core::handle_plugin(std::string_view key, const std::string& body, const context::Scopes& scopes,
                         ipc::ReplyFn reply) {
    auto bar = key.find('|');
    if (bar == std::string_view::npos) {
        reply(unsupported(key));
        return;
    }
    // handle has checked the prefix, which contains no bar, so the length cannot wrap: in
    // "plugin:fs|read_dir" the bar is at 9, the prefix takes 7, and the two characters "fs"
    // remain.
    auto plugin = key.substr(kPluginPrefix.size(), bar - kPluginPrefix.size());
    auto command = key.substr(bar + 1);
    // An empty body and a JSON null both count as no arguments and become {}; a list, a number or
    // broken JSON is refused.
    auto args = body.empty() ? nlohmann::json::object() : nlohmann::json::parse(body, nullptr, false);
    if (args.is_discarded() || !(args.is_object() || args.is_null())) {
        reply(ipc::Answer::failure(fmt::format("invalid args for command {}: expected a JSON object", key)));
        return;
    }
    if (args.is_null()) args = nlohmann::json::object();

    if (plugin == "dialog" && command == "browse") {
        // Lists only where the file-system plug-in may read folders.
        auto read = context::check_plugin_command(ctx_.permissions, "plugin:fs|read_dir", {"main", true});
        // Without that permission browse_folder gets default scopes, and the call is not refused
        // at this point.
        auto read_scopes = read ? *read : context::Scopes{};
        // The task takes its own copy of folders_ and captures no this, so it does not depend on
        // the core still being there when it runs.
        boost::asio::post(rt::blocking_executor(), [args = std::move(args), read_scopes, folders = folders_,
                                                     reply = std::move(reply)] {
            ipc::Answer a;
            try {
                a = browse_folder(args, read_scopes, folders);
            } catch (const std::exception& e) {
                // An exception leaving the task would leave the page's call without an answer, so
                // it is turned into a failure.
                a = ipc::Answer::failure(e.what());
            }
            reply(std::move(a));
        });
        return;
    }
    if (plugin == "dialog") return dialog(command, args, std::move(reply));
    if (plugin == "event") return event(command, args, std::move(reply));
    if (plugin == "opener") {
        // The opener waits for the handler's verdict: never on the caller's (the window's) thread.
        boost::asio::post(rt::blocking_executor(), [cmd = std::string(command), args = std::move(args), scopes,
                                                     folders = folders_, reply = std::move(reply)] {
            reply(opener_command(cmd, args, scopes, folders));
        });
        return;
    }
    if (plugin == "fs") {
        auto write = context::check_plugin_command(ctx_.permissions, "plugin:fs|write_file", {"main", true});
        // fs_command receives the write scopes beside those of the command itself. A missing write
        // permission gives default scopes here, so it does not by itself refuse a command that
        // only reads.
        auto write_scopes = write ? *write : context::Scopes{};
        // Off the main thread: file operations may block.
        auto ex = rt::blocking_executor();
        // command is a view into a string owned by handle and scopes is a reference; both may be
        // gone when the task runs, so it gets copies.
        boost::asio::post(ex, [cmd = std::string(command), args = std::move(args), scopes, write_scopes,
                               folders = folders_, reply = std::move(reply)] {
            ipc::Answer a;
            try {
                a = fs_command(cmd, args, scopes, write_scopes, folders);
            } catch (const std::exception& e) {
                a = ipc::Answer::failure(e.what());
            }
            reply(std::move(a));
        });
        return;
    }
    if (plugin == "app") {
        if (command == "name") return reply(ipc::Answer::text(ctx_.product_name));
        if (command == "version" || command == "shell_version") return reply(ipc::Answer::text(ctx_.version_text));
        if (command == "identifier") return reply(ipc::Answer::text(ctx_.identifier));
        if (command == "bundle_type") return reply(ipc::Answer::null());
        // Accepted without any effect, so the page's call succeeds.
        if (command == "register_listener" || command == "remove_listener") return reply(ipc::Answer::null());
        return reply(unsupported(key));
    }
    if (plugin == "window") {
        std::shared_ptr<WindowQueries> window;
        {
            std::lock_guard lock(mutex_);
            // The copy keeps the object alive during the query, even if set_window_queries
            // replaces it meanwhile.
            window = window_;
        }
        if (!window) return reply(ipc::Answer::failure("window not found"));
        // An empty result means the command was not answered; it then fails like an unknown
        // plug-in.
        if (auto a = window->query(command)) return reply(std::move(*a));
        return reply(unsupported(key));
    }
    reply(unsupported(key));
}

// Chooses who answers in a fixed order: the script if one is set, then the native dialogs, then
// the page. Command and arguments are checked before that choice, so a malformed call fails alike
// with each of them.
void Core::dialog(std::string_view command, const nlohmann::json& args, ipc::ReplyFn reply) {
    if (command != "ask" && command != "confirm" && command != "message" && command != "open" && command != "save")
        return reply(unsupported(fmt::format("plugin:dialog|{}", command)));
    ScriptedDialogs scripted;
    std::shared_ptr<platform::dialogs::Dialogs> native;
    {
        std::lock_guard lock(mutex_);
        scripted = scripted_;
        native = native_dialogs_;
    }
    bool is_message = command == "ask" || command == "confirm" || command == "message";
    if (is_message && !text_arg(args, "message"))
        return reply(ipc::Answer::failure(fmt::format("invalid args for command plugin:dialog|{}: missing message", command)));
    std::optional<platform::dialogs::FileOptions> files;
    if (!is_message) {
        auto parsed = file_options(args);
        if (!parsed) return reply(ipc::Answer::failure(parsed.error()));
        files = std::move(*parsed);
    }
    if (scripted) {
        try {
            // The script sees the arguments as the page sent them, and its JSON result goes back
            // without the shaping that the done callbacks below apply.
            return reply(ipc::Answer::value(json_text(scripted(command, args))));
        } catch (const std::exception& e) {
            return reply(ipc::Answer::failure(e.what()));
        }
    }
    bool page_dialogs;
    {
        std::lock_guard lock(mutex_);
        page_dialogs = page_dialogs_;
    }
    // The page has no stand-in for a save dialog.
    if (!native && !(page_dialogs && command != "save"))
        return reply(ipc::Answer::failure("native dialogs are not available (headless mode)"));
    if (is_message) {
        bool with_cancel = command != "message";
        // ask and confirm report the choice as a boolean; message has only one button to press, so
        // its answer is null.
        auto done = [reply, with_cancel](bool yes) { reply(with_cancel ? ipc::Answer::boolean(yes) : ipc::Answer::null()); };
        if (native)
            native->message(message_options(args), with_cancel, std::move(done));
        else
            ask_page_message(command, message_options(args), with_cancel, std::move(done));
        return;
    }
    // This follows the arguments for folders too, so an open with both directory and multiple set
    // answers with a list, although ask_page_chooser offers the page a single choice.
    bool multiple = files->multiple && command == "open";
    auto done = [reply, multiple](std::vector<std::string> paths) {
        // A cancel is null in both forms. With multiple set, one chosen path still comes as a
        // list, ["/a"]; without it the answer is the plain text "/a".
        if (paths.empty()) return reply(ipc::Answer::null());
        if (multiple) return reply(ipc::Answer::value(json_text(nlohmann::json(paths))));
        reply(ipc::Answer::text(paths.front()));
    };
    if (!native)
        ask_page_chooser(*files, done);
    else if (command == "open")
        native->open(*files, done);
    else
        native->save(*files, done);
}

// Handles listen, unlisten and the two emit commands. A listen also collects what the page has
// missed: held events of that name and, for the two dialog events, the requests still open.
void Core::event(std::string_view command, const nlohmann::json& args, ipc::ReplyFn reply) {
    if (command == "listen") {
        auto name = text_arg(args, "event");
        if (!name) return reply(ipc::Answer::failure("invalid args for command plugin:event|listen: missing event"));
        std::vector<std::string> due;
        {
            std::lock_guard lock(mutex_);
            // Subscribing and draining held_ share one lock with the test in emit_when_listened.
            // An event is therefore either queued before the drain and found by it, or sent
            // directly afterwards; it cannot be left behind in between.
            listened_.insert(*name);
            // Events of other names stay queued, and those taken keep the order in which they
            // arrived.
            for (auto it = held_.begin(); it != held_.end();) {
                if (it->first == *name) {
                    due.push_back(std::move(it->second));
                    it = held_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (*name == kChooserEvent) {
            // A page that (re)starts listening gets the choosers still open: the one that asked
            // may have reloaded.
            std::lock_guard lock(mutex_);
            for (const auto& [id, request] : choosers_) due.push_back(request.payload);
        }
        if (*name == kMessageEvent) {
            std::lock_guard lock(mutex_);
            for (const auto& [id, request] : messages_) due.push_back(request.payload);
        }
        // The listener id is answered before the due events are sent, so the subscription is
        // confirmed first. The number is not stored here.
        reply(ipc::Answer::integer(next_listener_.fetch_add(1)));
        // emit reaches the other attached pages as well, so one of them may receive an open dialog
        // a second time, under the same id.
        for (const auto& payload : due) emit(*name, payload);
        return;
    }
    // listened_ holds names without counting listeners, so an unlisten changes nothing in it; the
    // names go when the last sink detaches.
    if (command == "unlisten") return reply(ipc::Answer::null());
    // Both commands take the same path: a target given to emit_to is not read, and the event goes
    // to all attached pages.
    if (command == "emit" || command == "emit_to") {
        auto name = text_arg(args, "event");
        if (!name || name->empty())
            return reply(ipc::Answer::failure(fmt::format("invalid args for command plugin:event|{}: missing event", command)));
        auto it = args.find("payload");
        // An answer event first settles its request. If the payload is malformed or the id is no
        // longer open, the page gets a failure and the event is not passed on.
        if (*name == kChooserAnswerEvent) {
            // A missing payload is read as JSON null, which chooser_answer refuses because it is
            // no object.
            auto answer = chooser_answer(it == args.end() ? nlohmann::json() : *it);
            if (!answer) return reply(ipc::Answer::failure(answer.error()));
            if (!answer_page_chooser(answer->first, std::move(answer->second)))
                return reply(ipc::Answer::failure(fmt::format("no open chooser {}", answer->first)));
        }
        if (*name == kMessageAnswerEvent) {
            auto answer = message_answer(it == args.end() ? nlohmann::json() : *it);
            if (!answer) return reply(ipc::Answer::failure(answer.error()));
            if (!answer_page_message(answer->first, answer->second))
                return reply(ipc::Answer::failure(fmt::format("no open message dialog {}", answer->first)));
        }
        // Every page hears it (another tab showing the same dialog closes it).
        emit(*name, it == args.end() ? "null" : json_text(*it));
        return reply(ipc::Answer::null());
    }
    reply(unsupported(fmt::format("plugin:event|{}", command)));
}

}  // namespace orvane::shell
