// The shell core: one entry for every request of a page, whichever transport carried it, and
// the fan-out of events to every attached page.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.hpp"
#include "interface/core/command.hpp"
#include "platform/dialogs/dialogs.hpp"
#include "shell/shell.hpp"

namespace orvane::shell {

// Who sent a request: the calling window's label and whether the transport admitted it as the
// program's own page.
struct CallOrigin {
    std::string window_label;
    bool own_page = false;
};

// One attached page's event channel; `deliver` may be called from any thread.
class EventSink {
  public:
    virtual ~EventSink() = default;
    // {"event":"<name>","payload":<json>}
    virtual void deliver(std::shared_ptr<const std::string> message) = 0;
};

// The window's read-only state for the window plug-in, answered on the main thread.
class WindowQueries {
  public:
    virtual ~WindowQueries() = default;
    // The answer of "plugin:window|<command>", or nothing when the command is not a query here.
    virtual std::optional<ipc::Answer> query(std::string_view command) = 0;
};

class Core {
  public:
    explicit Core(context::AppContext ctx);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    const context::AppContext& context() const { return ctx_; }

    // Plug-in keys pass the permission set first; own commands go to the dispatcher; anything
    // else is "Command {} not found". `reply` may run on any thread, exactly once.
    void handle(std::string name, std::string body, const CallOrigin& origin, ipc::ReplyFn reply);

    // To every attached page.
    void emit(std::string_view event, std::string_view payload_json);
    // Held until an attached page has asked "plugin:event|listen" for this event, then sent.
    void emit_when_listened(std::string_view event, std::string payload_json);
    void attach(std::shared_ptr<EventSink> sink);
    void detach(const EventSink* sink);

    void set_native_dialogs(std::shared_ptr<platform::dialogs::Dialogs> dialogs);
    // Headless: the page's own dialogs answer what native ones would.
    // - File and folder choosers ("plugin:dialog|open" and the monitoring folder picker): the
    //   event `kChooserEvent` {id, directory, multiple, title, filters, start}, answered with
    //   "plugin:event|emit" of `kChooserAnswerEvent` {id, paths: [...] or null}.
    // - Message dialogs ("ask", "confirm", "message"): the event `kMessageEvent` {id, command,
    //   message, title, kind, okLabel, cancelLabel, cancel (whether it has a cancel button)},
    //   answered with `kMessageAnswerEvent` {id, yes}; the caller gets yes (ask, confirm) or
    //   null (message), as from the native dialog.
    // A request goes to every page and stays open (sent again to a page that starts listening)
    // until one page answers it. Scripted and native dialogs come first.
    void use_page_dialogs();
    void set_scripted_dialogs(ScriptedDialogs answer);
    void set_window_queries(std::shared_ptr<WindowQueries> queries);

    // The header sent with an HTML file: the policy, the file's script hashes and the run-time
    // web-service address in connect-src.
    std::string policy_header(std::string_view html_key) const;
    // {"apiUrl":"...","transport":"window"|"loopback"}, then "siteUrl":"..." when env SITE_URL
    // names the public site's address (the demo's reference service).
    const std::string& config_json() const { return config_json_; }
    void set_api_url(std::string url);
    // Which transport serves the page, for the page to know (config.json).
    void set_transport(std::string_view transport);

    // "$APPDATA" and "$APPLOCALDATA", resolved once.
    const context::ScopeFolders& scope_folders() const { return folders_; }

  private:
    void handle_plugin(std::string_view key, const std::string& body, const context::Scopes& scopes,
                       ipc::ReplyFn reply);
    void dialog(std::string_view command, const nlohmann::json& args, ipc::ReplyFn reply);
    void event(std::string_view command, const nlohmann::json& args, ipc::ReplyFn reply);
    // Opens the page's chooser; `done` gets the chosen paths (empty: cancelled).
    void ask_page_chooser(const platform::dialogs::FileOptions& options, platform::dialogs::PathsFn done);
    // The page's answer to request `id`; false when no such request is open.
    bool answer_page_chooser(std::int64_t id, std::vector<std::string> paths);
    // Opens the page's message dialog; `done` gets whether OK was chosen.
    void ask_page_message(std::string_view command, const platform::dialogs::MessageOptions& options, bool with_cancel,
                          std::function<void(bool)> done);
    bool answer_page_message(std::int64_t id, bool yes);
    void rebuild_config();

    context::AppContext ctx_;
    context::ScopeFolders folders_;
    std::string api_origin_;
    std::string config_json_;
    std::string api_url_;
    std::string site_url_;
    std::string transport_ = "window";

    std::mutex mutex_;
    std::vector<std::shared_ptr<EventSink>> sinks_;
    std::set<std::string, std::less<>> listened_;  // forgotten when the last page detaches
    std::vector<std::pair<std::string, std::string>> held_;
    std::shared_ptr<platform::dialogs::Dialogs> native_dialogs_;
    ScriptedDialogs scripted_;
    std::shared_ptr<WindowQueries> window_;
    std::atomic<std::int64_t> next_listener_{1};
    bool page_dialogs_ = false;
    std::int64_t next_page_request_{1};  // one count for both kinds of request
    struct ChooserRequest {
        std::string payload;
        platform::dialogs::PathsFn done;
    };
    std::map<std::int64_t, ChooserRequest> choosers_;
    struct MessageRequest {
        std::string payload;
        std::function<void(bool)> done;
    };
    std::map<std::int64_t, MessageRequest> messages_;
};

inline constexpr std::string_view kChooserEvent = "shell:chooser";
inline constexpr std::string_view kChooserAnswerEvent = "shell:chooser-answer";
inline constexpr std::string_view kMessageEvent = "shell:message";
inline constexpr std::string_view kMessageAnswerEvent = "shell:message-answer";

// "{\"event\":...,\"payload\":...}"; a payload that is not JSON is sent as null.
std::string event_message(std::string_view event, std::string_view payload_json);

}  // namespace orvane::shell
