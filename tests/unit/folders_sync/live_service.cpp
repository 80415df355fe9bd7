/*
 * Test support that stands up what the folder sync tests run against and lets them look at the
 * outcome. LiveService starts the service as a child process, logs in with the demo account the
 * child printed, and sends the later calls with the token it got. The SQL helpers each fetch the
 * current pool, so they need open_test_database() to have run first. LiveTest joins the two: its
 * SetUp opens the database, starts the service and points API_URL and the token store at it, and
 * TearDown undoes this after stopping the runtime. RecordingApp takes the place of the front end
 * and keeps emitted events for later checks.
 */
#include "live_service.hpp"

#include <stdlib.h>

#include <fstream>

#include "client.hpp"
#include "database/connection.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "http/folders/helpers.hpp"
#include "http/token.hpp"
#include "shared/records/remote_folders.hpp"
#include "support/test_env.hpp"

namespace orvane::folders_sync_test {

using service::testing::Call;
using service::testing::send;

namespace {
// Nothing here fixes a port: the address and the demo login are read back from what the child
// printed, so they are known only once it is running.
service::testing::Child start_service() {
    return service::testing::start_executable(
        {"--port", "0", "--data", orvane::testing::make_dir("service-data").string(), "--demo",
         "--test-control", "--password-iterations", "1000"});
}
}  // namespace

LiveService::LiveService() : child(start_service()) {
    // A failed start or a refused login doesn't throw. It leaves token empty, so ready() is false
    // and LiveTest::SetUp stops the test there.
    if (child.pid <= 0) return;
    api_url = child.printed["api_url"];
    Call c;
    c.method = "POST";
    c.url = api_url + "/login";
    c.headers = {"Content-Type: application/json"};
    c.body =
        json{{"email", child.printed["demo_email"]}, {"password", child.printed["demo_password"]}}
            .dump();
    auto r = send(c);
    if (r.status == 200) token = r.json()["data"]["token"].get<std::string>();
}

// Sends an authorised request and returns the parsed answer whatever the HTTP status. A null body,
// the default, sends neither a body nor a Content-Type. Parsing runs with exceptions off, so an
// answer that isn't JSON comes back as a discarded value and not as a throw.
json LiveService::call(const std::string& method, const std::string& path, const json& body) const {
    Call c;
    c.method = method;
    c.url = api_url + path;
    c.headers = {"Authorization: Bearer " + token, "Accept: application/json"};
    if (!body.is_null()) {
        c.headers.push_back("Content-Type: application/json");
        c.body = body.dump();
    }
    auto r = send(c);
    return json::parse(r.body, nullptr, false);
}

// Takes one fault object or an array of them. The answer is dropped, so a refused fault shows only
// through the checks that follow.
void LiveService::add_fault(const json& fault) const {
    call("POST", "/__control/faults", fault);
}
void LiveService::clear_faults() const {
    call("DELETE", "/__control/faults");
}
json LiveService::requests() const {
    return call("GET", "/__control/requests");
}
void LiveService::clear_requests() const {
    call("DELETE", "/__control/requests");
}

std::size_t LiveService::count_requests(const std::string& prefix,
                                        const std::string& method) const {
    auto all = requests();
    // The log may be a bare array or an object holding it under "requests". Both branches yield a
    // temporary, which the const reference keeps alive for the loop.
    const json& list = all.is_array() ? all : all.value("requests", json::array());
    std::size_t n = 0;
    for (const auto& r : list) {
        // An entry that names no server counts as an "api" one; entries for other servers are left
        // out.
        if (r.value("server", "api") != "api") continue;
        if (!method.empty() && r.value("method", "") != method) continue;
        // rfind with position 0 matches only at the start, so "/albuns/7/fotos/listar" also counts
        // "/albuns/7/fotos/listar/12".
        if (r.value("path", "").rfind(prefix, 0) == 0) ++n;
    }
    return n;
}

std::vector<std::string> LiveService::own_album_ids() const {
    std::vector<std::string> ids;
    const json all = call("GET", "/albuns");
    for (const auto& a : all["data"]) {
        // Albums without an is_owner field are kept; only an explicit false drops one.
        if (a.contains("is_owner") && !a["is_owner"].get<bool>()) continue;
        // Ids may arrive as text or as numbers. dump() turns 42 into "42", but would put quotes
        // around a string, hence the two branches.
        ids.push_back(a["id"].is_string() ? a["id"].get<std::string>() : a["id"].dump());
    }
    return ids;
}

std::int64_t LiveService::create_remote_folder(const std::string& album, const std::string& media,
                                               const std::string& name,
                                               std::optional<std::int64_t> parent) const {
    std::string path = "/albuns/" + album + "/" + media + "/pastas";
    // With a parent the new folder goes below it: album 7, "fotos" and parent 12 give
    // "/albuns/7/fotos/pastas/12".
    if (parent) path += "/" + std::to_string(*parent);
    auto r = call("POST", path, json{{"nome", name}});
    // The created folder may come back as an object or as the first element of an array.
    const json& data = r["data"].is_array() ? r["data"][0] : r["data"];
    return data["id"].get<std::int64_t>();
}

std::map<std::string, std::int64_t> LiveService::remote_folders(const std::string& album,
                                                                const std::string& media) const {
    Call c;
    c.url = api_url + "/albuns/" + album + "/" + media + "/pastas";
    c.headers = {"Authorization: Bearer " + token, "Accept: application/json"};
    auto tree = http::folders::parse_folder_tree(send(c).body);
    std::map<std::string, std::int64_t> out;
    // A tree that fails to parse gives an empty map. A folder without a path is keyed by its name,
    // one without an id maps to 0, and a repeated key keeps the last folder.
    if (tree)
        for (const auto& f : *tree) out[f.path.empty() ? f.name : f.path] = f.id.value_or(0);
    return out;
}

// Works in three steps that must stay in order: ask for an upload address, PUT the bytes there,
// then register the stored name with the album. No status is checked, so a failed step shows up
// later as a missing photo.
void LiveService::add_remote_photo(const std::string& album, const std::string& name,
                                   const std::string& sub) const {
    // "raiz.jpg" is stored as "s_raiz.jpg", while originalName keeps "raiz.jpg", the name the
    // tests look for in target_midias.
    const std::string stored = "s_" + name;
    auto presigned = call("POST", "/uploads/url-pre-assinada",
                          json{{"album", album}, {"arquivo", stored}, {"tipo", "image/jpeg"}});
    auto file = orvane::testing::write_file("remote-" + name, std::string(64, 'x'));
    Call put;
    put.method = "PUT";
    put.url = presigned.value("url", "");
    put.upload_file = file.string();
    put.headers = {"Content-Type: image/jpeg"};
    send(put);
    Call reg;
    reg.method = "POST";
    reg.url = api_url + "/up/salvar-foto";
    reg.headers = {"Authorization: Bearer " + token, "Accept: application/json"};
    reg.form = {{"album", album}, {"arquivo", stored}, {"originalName", name}, {"sub", sub}};
    send(reg);
}

void RecordingApp::emit(std::string_view event, std::string payload) {
    // Events can come from runtime worker threads while the test thread reads them, so both sides
    // take the lock.
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
}

std::vector<std::pair<std::string, std::string>> RecordingApp::events() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so callers can loop over it while more events arrive.
    return events_;
}

std::vector<json> RecordingApp::payloads(const std::string& event) const {
    std::vector<json> out;
    for (const auto& [name, body] : events())
        if (name == event) out.push_back(json::parse(body));
    return out;
}

// The ready flag is set last, once the schema exists. A failed ASSERT returns from this function
// only; the caller carries on unless it checks for a fatal failure.
void open_test_database() {
    db::clear_db_pool();
    auto pool = db::init_db_pool(orvane::testing::sandbox() / "orvane.db");
    ASSERT_TRUE(pool) << pool.error();
    auto conn = pool->get();
    ASSERT_TRUE(conn) << conn.error();
    auto schema = db::create_schema(conn->get());
    ASSERT_TRUE(schema) << schema.error();
    db::set_db_ready(true);
}

void exec_sql(const std::string& sql) {
    auto pool = db::get_db_pool();
    ASSERT_TRUE(pool);
    auto conn = pool->get();
    ASSERT_TRUE(conn);
    auto r = db::exec(conn->get(), sql);
    ASSERT_TRUE(r) << r.error() << " in " << sql;
}

// No pool, no row, a failed step and an SQL NULL all give nullopt. A statement that doesn't
// prepare gives its error as text instead, so the message shows in the failed comparison.
std::optional<std::string> query_text(const std::string& sql) {
    auto pool = db::get_db_pool();
    if (!pool) return std::nullopt;
    auto conn = pool->get();
    if (!conn) return std::nullopt;
    auto st = db::Statement::prepare(conn->get(), sql);
    if (!st) return "prepare: " + st.error();
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_optional_text(0);
}

// -1 stands for no value, which keeps it apart from a real 0. Text that isn't a number makes stoll
// throw.
std::int64_t query_int(const std::string& sql) {
    auto t = query_text(sql);
    return t ? std::stoll(*t) : -1;
}

void insert_target(const std::string& id, const std::string& type, const std::string& name) {
    auto pool = db::get_db_pool();
    ASSERT_TRUE(pool);
    auto conn = pool->get();
    ASSERT_TRUE(conn);
    auto st = db::Statement::prepare(conn->get(),
                                     "INSERT INTO targets (id, type, name) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, id).bind(2, type).bind(3, name).run());
}

// The media type picks the extension: id "u1" gives "/photos/u1.mp4" for "video" and
// "/photos/u1.jpg" for anything else. Parameter 7 is used twice, so both timestamps are equal.
void insert_upload(const std::string& id, const std::string& target_id,
                   std::optional<std::string> subfolder, const std::string& media_type,
                   const std::string& updated_at) {
    auto pool = db::get_db_pool();
    ASSERT_TRUE(pool);
    auto conn = pool->get();
    ASSERT_TRUE(conn);
    auto st = db::Statement::prepare(
        conn->get(),
        "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, media_type, "
        "subfolder, status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 10, ?5, ?6, "
        "'preparing', ?7, ?7)");
    ASSERT_TRUE(st);
    const std::string name = id + (media_type == "video" ? ".mp4" : ".jpg");
    auto r = st->bind(1, id)
                 .bind(2, target_id)
                 .bind(3, name)
                 .bind(4, "/photos/" + name)
                 .bind(5, media_type)
                 .bind(6, subfolder)
                 .bind(7, updated_at)
                 .run();
    ASSERT_TRUE(r) << r.error();
}

void LiveTest::SetUp() {
    open_test_database();
    service_ = std::make_unique<LiveService>();
    ASSERT_TRUE(service_->ready()) << "service did not start";
    ::unsetenv("VITE_API_URL");
    ::setenv("API_URL", service_->api_url.c_str(), 1);
    // The cache is emptied before the new token is stored, so a token from an earlier test's
    // service can't linger.
    http::clear_token_cache();
    ASSERT_TRUE(http::store_token(service_->token));
}

void LiveTest::TearDown() {
    // The runtime stops first, so no task is still using the database or the service when they go.
    // A test may already have stopped it, as the actor test does.
    runtime_.stop();
    db::clear_db_pool();
    db::set_db_ready(false);
    ::unsetenv("API_URL");
    http::clear_token_cache();
    service_.reset();
}

}  // namespace orvane::folders_sync_test
