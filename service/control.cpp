/*
 * Lets a test script the service's behaviour over HTTP and look at the requests it received.
 * Posted JSON becomes Fault entries; take matches a request against them and hands back a copy,
 * counting down the stored one. record turns requests into JSON text for a bounded log, with token
 * values masked in the query. One mutex guards the faults, log, connection counts and released
 * names, while the reset counter and the expiry override are atomics that can be read without it.
 */
#include "control.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

#include "form.hpp"

namespace orvane::service {

using json = nlohmann::ordered_json;

namespace {

bool path_matches(const std::string& pattern, const std::string& path) {
    if (!pattern.empty() && pattern.back() == '*')
        return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return pattern == path;
}

HttpResponse json_answer(int status, const json& body) {
    HttpResponse r;
    r.status = status;
    r.set_header("Content-Type", "application/json");
    r.body = body.dump();
    return r;
}

// Only path is required; absent fields keep the defaults of Fault, such as a single use. nullopt
// means that the value is not an object or has no string path.
std::optional<Fault> fault_from_json(const json& j) {
    if (!j.is_object() || !j.contains("path") || !j["path"].is_string()) return std::nullopt;
    Fault f;
    f.path = j["path"].get<std::string>();
    if (j.contains("server")) f.server = j["server"].get<std::string>();
    if (j.contains("method")) f.method = j["method"].get<std::string>();
    if (j.contains("times")) f.times = j["times"].get<int>();
    if (j.contains("status")) f.status = j["status"].get<int>();
    // A string is taken as it is; other JSON is turned into text, so a test can give an object
    // without escaping it.
    if (j.contains("body"))
        f.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
    if (j.contains("headers"))
        for (auto& [k, v] : j["headers"].items()) f.headers.push_back({k, v.get<std::string>()});
    if (j.contains("delay_ms")) f.delay_ms = j["delay_ms"].get<int>();
    if (j.contains("close")) f.close = j["close"].get<bool>();
    if (j.contains("cut_body")) f.cut_body = j["cut_body"].get<std::size_t>();
    if (j.contains("hold")) f.hold = j["hold"].get<std::string>();
    return f;
}

// The query as sent, with the value of every `token` pair masked: a dashboard address carries
// the user's token, which the request log must not keep.
std::string query_without_token(std::string_view raw) {
    constexpr auto npos = std::string_view::npos;
    std::string out;
    std::size_t at = 0;
    while (true) {
        const auto amp = raw.find('&', at);
        const auto item = raw.substr(at, amp == npos ? npos : amp - at);
        const auto eq = item.find('=');
        // The name is decoded before the comparison, so %74oken=x is masked as well, while the
        // output keeps the name as sent. For a=1&token=x&b the result is a=1&token=***&b.
        if (eq != npos && percent_decode(item.substr(0, eq), true) == "token")
            out.append(item.substr(0, eq)).append("=***");
        else
            out.append(item);
        if (amp == npos) break;
        out += '&';
        at = amp + 1;
    }
    return out;
}

}  // namespace

// The first match in the order added wins, and an empty server or method matches any. Matching and
// counting down happen under one lock, so two requests cannot both take the last use.
std::optional<Fault> TestControl::take(const std::string& server, const std::string& method,
                                       const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!it->server.empty() && it->server != server) continue;
        if (!it->method.empty() && it->method != method) continue;
        if (!path_matches(it->path, path)) continue;
        // Copied before the erase, which invalidates the iterator. With times at 2 the first call
        // leaves 1 and the second removes the fault; 0 or less is never counted down.
        Fault out = *it;
        if (it->times > 0 && --it->times == 0) faults_.erase(it);
        return out;
    }
    return std::nullopt;
}

void TestControl::add_fault(Fault f) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(f));
}

// A released name stays in the set until a reset, so the release may come before the request that
// waits on it. A reset empties that set, and the counter comparison then frees the waiters.
bool TestControl::released(const std::string& hold, std::uint64_t resets) {
    std::lock_guard lock(mutex_);
    return released_.contains(hold) || resets_.load() != resets;
}

void TestControl::record(const HttpRequest& req) {
    json entry;
    entry["server"] = req.server;
    entry["method"] = req.method;
    entry["path"] = req.path;
    entry["raw_path"] = req.raw_path;
    entry["query"] = query_without_token(req.raw_query);
    json headers = json::array();
    // An array of name and value pairs keeps repeated headers and their order.
    for (const auto& h : req.headers) headers.push_back({h.name, h.value});
    entry["headers"] = headers;
    if (req.body_file.empty()) {
        // Bodies that are not valid UTF-8 are kept as their size only.
        try {
            (void)json(req.body).dump();
            entry["body"] = req.body;
        } catch (const json::exception&) {
            entry["body"] = nullptr;
        }
    } else {
        entry["body"] = nullptr;
    }
    entry["body_size"] = req.body_size;
    json fields = json::array();
    if (auto form = parse_multipart_form(req.header("Content-Type"), req.body)) {
        for (auto& f : *form) fields.push_back({f.name, f.value});
    }
    entry["form"] = fields;
    entry["time_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    std::string text;
    // Fields other than the body can hold invalid UTF-8 too, and dump then throws. The second try
    // drops body and form and replaces the bad bytes, so the request is still logged.
    try {
        text = entry.dump();
    } catch (const json::exception&) {
        entry["body"] = nullptr;
        entry["form"] = json::array();
        text = entry.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    // The text is ready by now, so the lock covers just the trim and the push. At 20000 entries
    // the oldest 1000 go in one block, leaving 19001 after the push, which avoids shifting the
    // vector on every request.
    std::lock_guard lock(mutex_);
    // Bounded: a long session keeps the newest requests.
    if (log_.size() >= 20000) log_.erase(log_.begin(), log_.begin() + 1000);
    log_.push_back(std::move(text));
}

void TestControl::count_connection(const std::string& server) {
    std::lock_guard lock(mutex_);
    ++connections_[server];
}

HttpResponse TestControl::handle_control(const HttpRequest& req) {
    if (!req.from_loopback) return json_answer(403, {{"message", "forbidden"}});
    const auto& p = req.path;
    if (p == "/__control/faults" && req.method == "POST") {
        json j = json::parse(req.body, nullptr, false);
        if (j.is_discarded()) return json_answer(400, {{"message", "invalid JSON"}});
        // Faults are collected here and added after the loop, so one bad item rejects the whole
        // list.
        std::vector<Fault> add;
        for (auto& item : j.is_array() ? j : json::array({j})) {
            auto f = fault_from_json(item);
            if (!f) return json_answer(400, {{"message", "a fault needs a path"}});
            add.push_back(std::move(*f));
        }
        // add_fault takes mutex_ itself; holding it here would deadlock, as std::mutex is not
        // recursive.
        for (auto& f : add) add_fault(std::move(f));
        return json_answer(200, {{"ok", true}});
    }
    if (p == "/__control/faults" && req.method == "DELETE") {
        std::lock_guard lock(mutex_);
        faults_.clear();
        return json_answer(200, {{"ok", true}});
    }
    if (p == "/__control/release" && req.method == "POST") {
        json j = json::parse(req.body, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("hold") || !j["hold"].is_string())
            return json_answer(400, {{"message", "a release needs a hold name"}});
        std::lock_guard lock(mutex_);
        released_.insert(j["hold"].get<std::string>());
        return json_answer(200, {{"ok", true}});
    }
    if (p == "/__control/requests" && req.method == "GET") {
        std::string out = "[";
        std::lock_guard lock(mutex_);
        // The entries are already JSON text, so joining them with commas gives an array without
        // parsing them again.
        for (std::size_t i = 0; i < log_.size(); ++i) {
            if (i) out += ",";
            out += log_[i];
        }
        out += "]";
        HttpResponse r;
        r.set_header("Content-Type", "application/json");
        r.body = std::move(out);
        return r;
    }
    if (p == "/__control/requests" && req.method == "DELETE") {
        std::lock_guard lock(mutex_);
        log_.clear();
        return json_answer(200, {{"ok", true}});
    }
    if (p == "/__control/connections" && req.method == "GET") {
        std::lock_guard lock(mutex_);
        json j = json::object();
        for (auto& [k, v] : connections_) j[k] = v;
        return json_answer(200, j);
    }
    if (p == "/__control/settings" && req.method == "POST") {
        json j = json::parse(req.body, nullptr, false);
        if (j.is_discarded() || !j.is_object())
            return json_answer(400, {{"message", "invalid JSON"}});
        // Other keys and non-integer values are ignored and still answered with ok.
        if (j.contains("presign_expires") && j["presign_expires"].is_number_integer())
            presign_expires_ = j["presign_expires"].get<std::int64_t>();
        return json_answer(200, {{"ok", true}});
    }
    if (p == "/__control/reset" && req.method == "POST") {
        std::lock_guard lock(mutex_);
        faults_.clear();
        log_.clear();
        connections_.clear();
        released_.clear();
        // Changes the value that waiting requests compare through released, which lets them go.
        ++resets_;
        presign_expires_ = 0;
        return json_answer(200, {{"ok", true}});
    }
    return json_answer(404, {{"message", "unknown control route"}});
}

}  // namespace orvane::service
