// What every command handler sees: the request as the shell hands it over, the typed argument
// reader with the shell's exact failure texts, and the answer forms.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/app_error.hpp"
#include "shared/async/runtime.hpp"
#include "shared/records/reader.hpp"
#include "shared/window.hpp"

namespace orvane::ipc {

// One answer to one call: success or failure, each one compact JSON value.
struct Answer {
    bool ok = true;
    std::string json = "null";

    static Answer null() { return {true, "null"}; }
    static Answer value(std::string json_text) { return {true, std::move(json_text)}; }
    static Answer value(const nlohmann::json& v) { return {true, v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}; }
    static Answer value(const nlohmann::ordered_json& v) {
        return {true, v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
    }
    static Answer boolean(bool b) { return {true, b ? "true" : "false"}; }
    static Answer integer(std::int64_t n) { return {true, std::to_string(n)}; }
    static Answer text(std::string_view s);
    // {"<Kind>":"<message>"}
    static Answer error(const AppError& e) { return {false, app_error_json(e)}; }
    // A plain text failure: a JSON string.
    static Answer failure(std::string_view message);
};

// Hands the answer back to the page's call; called exactly once.
using ReplyFn = std::function<void(Answer)>;

class Request {
  public:
    Request() = default;
    Request(std::string name, std::string body, ReplyFn reply, bool bytes = false)
        : name_(std::move(name)), body_(std::move(body)), bytes_(bytes), reply_(std::move(reply)) {}

    const std::string& name() const { return name_; }
    const std::string& body() const { return body_; }
    bool is_bytes() const { return bytes_; }

    void reply(Answer a) {
        if (reply_) {
            auto r = std::move(reply_);
            reply_ = nullptr;
            r(std::move(a));
        }
    }
    bool answered() const { return !reply_; }

    // The payload as parsed JSON (null when it is bytes or not JSON); parsed once.
    const nlohmann::json& payload() const;
    // Why the body carries no arguments: the JSON reader's description when it is not JSON (bad
    // syntax, invalid UTF-8), a type mismatch when it is JSON but neither an object nor null.
    // Empty when it may be read; an empty body or bytes are no payload.
    const std::string& payload_refusal() const;
    // The body is text but no JSON at all.
    bool payload_malformed() const;

  private:
    struct Parsed {
        nlohmann::json value;
        std::string refusal;
        bool malformed = false;
    };
    const Parsed& parsed() const;

    std::string name_;
    std::string body_;
    bool bytes_ = false;
    ReplyFn reply_;
    mutable std::shared_ptr<Parsed> parsed_;
};

// Reads a handler's parameters one at a time, in declaration order. The first failure is kept
// and later reads do nothing, so a handler can chain them:
//
//   ipc::Args args(req);
//   std::string target_id;
//   std::optional<std::int64_t> folder_id;
//   if (!args.read("targetId", target_id) || !args.read("folderId", folder_id)) return args.failure();
class Args {
  public:
    explicit Args(const Request& req) : req_(req) {}

    template <class T>
    bool read(std::string_view key, T& out) {
        if (!failure_.empty()) return false;
        if (req_.is_bytes()) return fail(key, missing_text(key));
        if (req_.payload_malformed()) return fail(key, req_.payload_refusal());
        const nlohmann::json* member = find(key);
        if (!member) {
            if constexpr (records::is_optional<T>::value) {
                // An optional key is absent only from an object (or no payload), never from garbage.
                if (!req_.payload_refusal().empty()) return fail(key, req_.payload_refusal());
                out.reset();
                return true;
            } else {
                return fail(key, missing_text(key));
            }
        }
        auto doc = records::Doc::from_value(*member);
        records::Context ctx(doc);
        T value{};
        if (!records::read_value(ctx, doc.root(), value)) return fail(key, ctx.message());
        out = std::move(value);
        return true;
    }

    // The shell's argument failure, as the answer of the call.
    Answer failure() const { return Answer::failure(failure_); }
    const std::string& failure_text() const { return failure_; }

  private:
    const nlohmann::json* find(std::string_view key);
    std::string missing_text(std::string_view key) const;
    bool fail(std::string_view key, const std::string& cause);

    const Request& req_;
    std::string failure_;
};

using SyncHandler = Answer (*)(Request&);
using AsyncHandler = rt::Task<Answer> (*)(Request&);

enum class Mode { Sync, Async, Exit };

// The shell's application handle (windows, events to the page), set once at start-up; nullptr
// before (handlers then emit nothing).
std::shared_ptr<AppHandle> app_handle();
void set_app_handle(std::shared_ptr<AppHandle> app);

// Each command group registers its handlers here under the names of the command table.
class Registry {
  public:
    virtual ~Registry() = default;
    virtual void sync(std::string_view name, SyncHandler h) = 0;
    virtual void async(std::string_view name, AsyncHandler h) = 0;
};

}  // namespace orvane::ipc
