/*
 * Encodes text answers as JSON and reads the arguments out of a request. The body is parsed at the
 * first question about it and the result is kept, so the dispatcher's refusal check and each
 * argument read work from the same parse. Args looks its keys up there and turns the first problem
 * into the failure text. The application handle is shared by the whole process behind a mutex.
 */
#include "interface/core/command.hpp"

#include <fmt/format.h>

#include <mutex>

namespace orvane::ipc {
namespace {
std::mutex g_app_mutex;
std::shared_ptr<AppHandle> g_app;
}  // namespace

std::shared_ptr<AppHandle> app_handle() {
    // The pointer is copied under the lock, so a caller's handle stays alive even if another one
    // is set meanwhile.
    std::lock_guard lock(g_app_mutex);
    return g_app;
}

void set_app_handle(std::shared_ptr<AppHandle> app) {
    std::lock_guard lock(g_app_mutex);
    g_app = std::move(app);
}

Answer Answer::text(std::string_view s) {
    // The replace handler writes U+FFFD for invalid UTF-8; the default handler would throw here.
    return {true, nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

Answer Answer::failure(std::string_view message) {
    return {false, nlohmann::json(std::string(message)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

const Request::Parsed& Request::parsed() const {
    if (!parsed_) {
        auto p = std::make_shared<Parsed>();
        if (!bytes_ && !body_.empty()) {
            try {
                p->value = nlohmann::json::parse(body_);
                // For the body `[1]` the value stays and a refusal is set without malformed: a
                // required key then reads as missing, while an optional one fails with the
                // refusal.
                if (!p->value.is_object() && !p->value.is_null()) {
                    auto doc = records::Doc::from_value(p->value);
                    p->refusal = fmt::format("invalid type: {}, expected a map", records::unexpected_text(doc.root()));
                }
            } catch (const std::exception& e) {
                p->value = nullptr;
                p->malformed = true;
                // The strict reader words the fault with its position, as for every other body.
                auto doc = records::Doc::parse(body_);
                p->refusal = doc ? std::string(e.what()) : doc.error();
            }
        }
        parsed_ = std::move(p);
    }
    return *parsed_;
}

const nlohmann::json& Request::payload() const { return parsed().value; }
const std::string& Request::payload_refusal() const { return parsed().refusal; }
bool Request::payload_malformed() const { return parsed().malformed; }

const nlohmann::json* Args::find(std::string_view key) {
    const auto& p = req_.payload();
    if (!p.is_object()) return nullptr;
    auto it = p.find(key);
    if (it == p.end()) return nullptr;
    return &*it;
}

std::string Args::missing_text(std::string_view key) const {
    if (req_.is_bytes())
        return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", req_.name(),
                           key);
    return fmt::format("command {} missing required key {}", req_.name(), key);
}

bool Args::fail(std::string_view key, const std::string& cause) {
    failure_ = fmt::format("invalid args `{}` for command `{}`: {}", key, req_.name(), cause);
    return false;
}

}  // namespace orvane::ipc
