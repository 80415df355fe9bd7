/*
 * Answers the upload service's HTTP interface and its small HTML pages, keeping its records in an
 * SQLite database and the uploaded objects in a bucket. handle() deals with CORS, then route()
 * splits the path, tries the pages, parses the body, finds the user by token and calls the
 * matching handler. Handlers check access to the target first and write under db.mutex(), with a
 * Tx where several statements belong together. An upload goes in order: a presigned PUT, or a
 * multipart create, sign and complete, and then a registration that turns the stored object into a
 * media row.
 */
#include "api.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <tuple>

#include "bucket.hpp"
#include "control.hpp"
#include "crypto.hpp"
#include "db.hpp"
#include "form.hpp"
#include "shared/utc_time.hpp"
#include "site.hpp"
#include "store.hpp"

namespace orvane::service {

using json = nlohmann::ordered_json;
using Segments = std::vector<std::string>;

namespace {

// A member with any other non-null status is unconfirmed and, unless owner or admin, gets the 403
// of visible_target().
constexpr int kConfirmedSubscription = 3;

// The text form of the service clock, used for the stored timestamps. Presigning reads the same
// service_now(), so rows and signatures follow one clock.
std::string now_text() {
    return format_utc_timestamp(std::chrono::system_clock::from_time_t(service_now()));
}

// Works by character position and does not check the digits. Text shorter than a date is returned
// unchanged, since the cuts below would run past its end.
std::string formatted_date(const std::string& stored) {
    // "2025-03-04 10:00:00" -> "04/03/2025"
    if (stored.size() < 10) return stored;
    return fmt::format("{}/{}/{}", stored.substr(8, 2), stored.substr(5, 2), stored.substr(0, 4));
}

HttpResponse json_res(int status, const json& body) {
    HttpResponse r;
    r.status = status;
    r.set_header("Content-Type", "application/json");
    // Bytes that are not valid UTF-8 are replaced instead of making dump() throw, so a stray name
    // in the database cannot turn an answer into an exception. The ordered json type keeps the
    // members in the order they are written in the handlers.
    r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return r;
}

// The common shape of a refusal: success false and a message. Handlers return it directly or wrap
// it in std::unexpected for their caller to pass on.
HttpResponse fail(int status, const std::string& message) {
    return json_res(status, json{{"success", false}, {"message", message}});
}

// Gives an amount as a number and as text. The text is made from the integer cents and so does not
// depend on the division: 12345 gives 123 and 45, hence "R$ 123,45", and 5 gives "R$ 0,05" through
// the two-digit padding. Thousands get no separator.
json money(std::int64_t cents) {
    double value = static_cast<double>(cents) / 100.0;
    std::int64_t whole = cents / 100;
    std::int64_t frac = std::llabs(cents % 100);
    return json{{"default", value},
                {"formatted", fmt::format("R$ {},{:02}", whole, frac)},
                {"currency", "BRL"}};
}

// Empty pieces are dropped, so leading, trailing and doubled slashes make no difference:
// "/albuns//7/" gives "albuns" and "7". The root path gives an empty list, which callers must test
// before they read the first segment.
Segments split_path(const std::string& path) {
    Segments out;
    std::size_t at = 0;
    while (at < path.size()) {
        auto next = path.find('/', at);
        if (next == std::string::npos) next = path.size();
        if (next > at) out.push_back(path.substr(at, next - at));
        at = next + 1;
    }
    return out;
}

std::optional<std::int64_t> parse_int(const std::string& s) {
    // Eighteen characters stay below the largest 64-bit value (nineteen digits), so std::stoll
    // cannot go out of range after the digit check. Blanks, a plus sign and a lone "-" are
    // refused; the whole text must be the number.
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return std::nullopt;
    return std::stoll(s);
}

// An object name the program generated: one path segment, printable, no traversal.
bool valid_object_name(const std::string& name) {
    // The name becomes the last segment of the object key in object_key(), so a separator in it
    // would move the object to another place in the bucket.
    if (name.empty() || name.size() > 300 || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    return true;
}

// Folder names are refused a '/' because folder_tree() joins names with it; a slash inside a name
// would look like one more level.
bool valid_folder_name(const std::string& name) {
    if (name.empty() || name.size() > 255) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/') return false;
    return true;
}

// Takes '\r' off the end too, so that the lines of a list with CRLF endings come out clean after
// create_folders() has cut them at '\n'.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
    std::size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
    return s.substr(b);
}

// Keeps only a short alphanumeric ending, dot included, for use in a generated key:
// "clip.final.MP4" gives ".MP4" with its case kept. A name whose only dot is the first character
// has no extension, and one with other characters in the ending gets none either.
std::string extension_of(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = name.substr(dot);
    if (ext.size() > 16) return {};
    for (char c : ext.substr(1))
        if (!std::isalnum(static_cast<unsigned char>(c))) return {};
    return ext;
}

struct Version {
    unsigned major = 0, minor = 0, patch = 0;
};
// Reads exactly three numeric fields. Whatever follows the first '-' or '+' is cut off, so
// "1.4.0-rc1" compares equal to "1.4.0". Two or four fields, an empty field or a non-digit give
// nothing, which startup() treats as no update.
std::optional<Version> parse_version(const std::string& text) {
    std::string core = text.substr(0, text.find_first_of("-+"));
    Version v;
    unsigned* parts[3] = {&v.major, &v.minor, &v.patch};
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        auto dot = core.find('.', at);
        std::string field =
            core.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        // Nine digits at most keep the value within a 32-bit unsigned.
        if (field.empty() || field.size() > 9 ||
            !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        *parts[i] = static_cast<unsigned>(std::stoul(field));
        if (i < 2 && dot == std::string::npos) return std::nullopt;
        at = dot + 1;
        if (i == 2 && dot != std::string::npos) return std::nullopt;
    }
    return v;
}
// The fields are compared as numbers in order of weight, so 1.9.0 is below 1.10.0, which a text
// comparison would get wrong.
bool below(const Version& a, const Version& b) {
    return std::tie(a.major, a.minor, a.patch) < std::tie(b.major, b.minor, b.patch);
}

// The signed-in user of a request. The token's hash is kept so that logout can revoke the very
// token that was sent.
struct User {
    std::int64_t id = 0;
    std::string token_hash;
};

// One target joined with what the asking user is to it. The flags hold for that user alone, so a
// loaded Target must not be reused for another one.
struct Target {
    std::string id, type, slug, data_cadastro;
    std::optional<std::string> title, categoria, local, capa, data_inicio, collection_id;
    std::int64_t owner = 0;
    int status = 1, tipo = 0;
    bool is_owner = false, is_admin = false, is_member = false;
    std::optional<int> subscription_status;
    // A member row without a status counts as subscribed; only a status that is present and
    // different from the confirmed one takes the view away.
    bool subscribed() const {
        return is_member &&
               (!subscription_status || *subscription_status == kConfirmedSubscription);
    }
    // Owner and admin see the target whatever their subscription status is.
    bool can_view() const { return is_owner || is_admin || subscribed(); }
    bool can_manage() const { return is_owner || is_admin; }
};

const char* not_found_text(const std::string& type) {
    return type == "evento" ? "Evento não encontrado" : "Álbum não encontrado";
}

}  // namespace

// The state and handlers behind WebApi. It keeps references to the database and the bucket, so
// both must outlive it. Handlers read with db.reader() or under db.mutex(), and some of them call
// each other with that mutex already held.
struct WebApi::Impl {
    Db& db;
    Bucket& store;
    ApiSettings settings;
    TestControl* control;
    WebApi* owner_api;

    Impl(Db& d, Bucket& s, ApiSettings st, TestControl* c, WebApi* w)
        : db(d), store(s), settings(std::move(st)), control(c), owner_api(w) {}

    std::time_t now() const { return service_now(); }

    // Zero from the test control means that no override is set, so an override of zero seconds
    // cannot be expressed; a non-zero value replaces the configured lifetime.
    std::int64_t presign_expires() const {
        if (control && control->presign_expires_override() != 0)
            return control->presign_expires_override();
        return settings.presign_expires;
    }

    // Download links live for a fixed hour and do not follow presign_expires(), which is for the
    // upload links. No bucket request is made here, so a link is no proof that the object exists.
    std::string presign_get(const std::string& key) {
        return presign("GET", settings.storage_base, "/" + settings.bucket + "/" + key, {},
                       settings.storage_credentials, now(), 3600);
    }

    // ---- accounts and tokens ----

    std::optional<User> authenticate(const HttpRequest& req) {
        auto auth = std::string(req.header("Authorization"));
        constexpr std::string_view kBearer = "bearer ";
        // The length test comes first so that a header with the scheme alone, and no token behind
        // it, is turned away. The scheme is compared in lower case, while the token keeps its case
        // because its hash depends on it.
        if (auth.size() <= kBearer.size() || lower(auth.substr(0, kBearer.size())) != kBearer)
            return std::nullopt;
        // The table holds hashes of tokens, so the one sent is hashed before the lookup. A revoked
        // token is not found and looks the same as an unknown one.
        auto hash = sha256_hex(auth.substr(kBearer.size()));
        auto reader = db.reader();
        Stmt s(*reader, "SELECT user_id FROM tokens WHERE token_hash = ?1 AND revoked_at IS NULL");
        s.bind(1, hash);
        if (!s.step()) return std::nullopt;
        return User{s.i64(0), hash};
    }

    // The user as the answers show it, or JSON null when there is no such row. foto, avatar and
    // img are sent as null so that the members exist.
    json user_entity(std::int64_t id) {
        std::lock_guard lock(db.mutex());
        Stmt s(db,
               "SELECT id, nome, nome_completo, email, moeda, is_pro, tipo, created_at, updated_at "
               "FROM users WHERE id = ?1");
        s.bind(1, id);
        if (!s.step()) return nullptr;
        std::string nome = s.text(1);
        std::string initials;
        {
            // Takes the first character of each word, at most two and only letters: "ana maria
            // souza" gives "AM". A word that starts with a digit or another sign gives none,
            // because the flag is dropped on its first character.
            bool start = true;
            for (char c : nome) {
                if (c == ' ') {
                    start = true;
                } else if (start && initials.size() < 2 &&
                           std::isalpha(static_cast<unsigned char>(c))) {
                    initials.push_back(
                        static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
                    start = false;
                } else {
                    start = false;
                }
            }
        }
        return json{{"id", s.i64(0)},
                    {"nome", nome},
                    {"nome_completo", s.opt_text(2) ? json(*s.opt_text(2)) : json(nullptr)},
                    {"email", s.text(3)},
                    {"foto", nullptr},
                    {"avatar", nullptr},
                    {"img", nullptr},
                    {"initials", initials},
                    {"moeda", s.text(4)},
                    {"is_pro", s.i64(5) != 0},
                    {"tipo", s.text(6)},
                    {"created_at", s.text(7)},
                    {"updated_at", s.text(8)}};
    }

    HttpResponse login(const json& body) {
        if (!body.is_object() || !body.contains("email") || !body["email"].is_string() ||
            !body.contains("password") || !body["password"].is_string())
            return fail(422, "Informe email e senha");
        std::string email = body["email"].get<std::string>();
        std::string password = body["password"].get<std::string>();
        std::int64_t id = 0;
        std::string salt, hash;
        int iterations = 0;
        {
            // The lock covers the read alone. The key derivation that follows is slow on purpose
            // and would hold up the other requests if it ran inside.
            std::lock_guard lock(db.mutex());
            Stmt s(db,
                   "SELECT id, password_salt, password_hash, password_iterations FROM users WHERE "
                   "email = ?1");
            // The email column is declared NOCASE, so ASCII letters match in either case.
            s.bind(1, email);
            if (s.step()) {
                id = s.i64(0);
                salt = s.text(1);
                hash = s.text(2);
                iterations = static_cast<int>(s.i64(3));
            }
        }
        // A missing account costs the same derivation, so timing does not tell accounts apart.
        auto derived = pbkdf2_sha256_hex(password, id ? salt : std::string("no-account"),
                                         id ? iterations : settings.password_iterations);
        // An id of 0 stands for no account. Both failures get the same text, so the answer does
        // not tell which of the two fields was wrong.
        if (!id || !constant_time_equal(derived, hash)) return fail(401, "Credenciais inválidas");
        // The plain token exists only in this answer; the table gets its hash. Each login adds a
        // row, so earlier sessions stay signed in until their own logout.
        std::string token = random_hex(32);
        {
            std::lock_guard lock(db.mutex());
            Stmt(db, "INSERT INTO tokens(token_hash, user_id, created_at) VALUES (?1, ?2, ?3)")
                .bind(1, sha256_hex(token))
                .bind(2, id)
                .bind(3, now_text())
                .run();
        }
        return json_res(200, json{{"success", true},
                                  {"message", "Login realizado com sucesso"},
                                  {"data", {{"token", token}, {"user", user_entity(id)}}}});
    }

    // ---- targets ----

    std::optional<Target> load_target(const std::string& id, std::int64_t user) {
        // Loads a live target with the user's membership. The LEFT JOIN keeps targets where the
        // user is no member, so a result does not mean that the user may see it: callers test
        // can_view() or go through visible_target(). A target marked deleted is reported as
        // absent.
        auto reader = db.reader();
        Stmt s(
            *reader,
            "SELECT t.id, t.type, t.slug, t.data_cadastro, t.title, t.categoria, t.local, t.capa, "
            "t.data_inicio, t.collection_id, t.owner_id, t.status, t.tipo, m.user_id, m.is_admin, "
            "m.subscription_status FROM targets t LEFT JOIN members m ON m.target_id = t.id AND "
            "m.user_id = ?2 WHERE t.id = ?1 AND t.deleted_at IS NULL");
        s.bind(1, id).bind(2, user);
        if (!s.step()) return std::nullopt;
        Target t;
        t.id = s.text(0);
        t.type = s.text(1);
        t.slug = s.text(2);
        t.data_cadastro = s.text(3);
        t.title = s.opt_text(4);
        t.categoria = s.opt_text(5);
        t.local = s.opt_text(6);
        t.capa = s.opt_text(7);
        t.data_inicio = s.opt_text(8);
        t.collection_id = s.opt_text(9);
        t.owner = s.i64(10);
        t.status = static_cast<int>(s.i64(11));
        t.tipo = static_cast<int>(s.i64(12));
        t.is_owner = t.owner == user;
        // The joined user_id is null just when no member row exists, which tells a stranger from a
        // member whose status is null.
        t.is_member = !s.is_null(13);
        t.is_admin = t.is_member && s.i64(14) != 0;
        if (t.is_member && !s.is_null(15)) t.subscription_status = static_cast<int>(s.i64(15));
        return t;
    }

    // The target as the user may see it, or the answer to send instead: 404 for a target that
    // does not exist, is of the other kind or is not the user's to see.
    std::expected<Target, HttpResponse> visible_target(const std::string& id,
                                                       const std::string& type, std::int64_t user) {
        // A stranger gets 404, so the answer does not reveal that the target exists. A member who
        // is not confirmed does know of it and gets 403 with the status instead. The kind is part
        // of the test: an event's id asked for as an album is not found.
        auto t = load_target(id, user);
        if (!t || t->type != type || !(t->can_view() || t->is_member))
            return std::unexpected(fail(404, not_found_text(type)));
        if (!t->can_view()) {
            auto r = json_res(403, json{{"success", false},
                                        {"message", "Inscrição não confirmada neste destino"},
                                        {"is_subscribed", false},
                                        {"subscription_status", t->subscription_status
                                                                    ? json(*t->subscription_status)
                                                                    : json(nullptr)}});
            return std::unexpected(r);
        }
        return *t;
    }

    // Builds the public form of a target for one user. Dates are sent twice, as stored and as
    // formatted_date() writes them, and absent texts become null instead of being left out.
    json target_entity(const Target& t) {
        json j{{"id", t.id},
               {"title", t.title ? json(*t.title) : json(nullptr)},
               {"slug", t.slug},
               {"categoria", t.categoria ? json(*t.categoria) : json(nullptr)},
               {"local", t.local ? json(*t.local) : json(nullptr)},
               {"capa", t.capa ? json(*t.capa) : json(nullptr)},
               {"status", t.status},
               {"status_desc", t.status == 1 ? "Online" : "Offline"},
               {"data_cadastro",
                {{"default", t.data_cadastro}, {"formatted", formatted_date(t.data_cadastro)}}}};
        if (t.type == "evento") {
            // An event without a start date shows its registration date, the same fallback as the
            // sort order of list_targets().
            std::string start = t.data_inicio.value_or(t.data_cadastro);
            j["data_inicio"] = {{"default", start}, {"formatted", formatted_date(start)}};
        }
        j["tipo"] = t.tipo;
        j["type"] = t.type;
        j["is_owner"] = t.is_owner;
        j["is_admin"] = t.is_admin;
        j["is_subscribed"] = t.subscribed();
        j["subscription_status"] =
            t.subscription_status ? json(*t.subscription_status) : json(nullptr);
        return j;
    }

    // One page of the user's own targets, or with owned false of those shared with the user.
    // Unreadable page numbers fall back to the defaults, while an unknown order or an unreadable
    // filter is refused with 422.
    HttpResponse list_targets(const HttpRequest& req, const std::string& type, bool owned,
                              std::int64_t user) {
        auto page = parse_int(req.query_param("page").value_or("1")).value_or(1);
        auto per_page = parse_int(req.query_param("perPage").value_or("24")).value_or(24);
        page = std::max<std::int64_t>(page, 1);
        // A page size of 0 becomes 1 and 500 becomes 100; the lower bound also keeps the division
        // for last_page away from zero.
        per_page = std::clamp<std::int64_t>(per_page, 1, 100);
        // Without any paging parameter the whole list is asked for (the full-list reads).
        if (!req.has_query("page") && !req.has_query("perPage")) per_page = 1000;
        // Sort columns come from this fixed list only.
        static const std::vector<std::pair<std::string, std::string>> kOrders = {
            {"data_desc", "t.data_cadastro DESC, t.rowid DESC"},
            {"data_asc", "t.data_cadastro ASC, t.rowid ASC"},
            {"titulo_asc", "lower(coalesce(t.title, '')) ASC, t.rowid ASC"},
            {"titulo_desc", "lower(coalesce(t.title, '')) DESC, t.rowid DESC"}};
        std::string order_sql = kOrders[0].second;
        if (auto o = req.query_param("order")) {
            auto it = std::find_if(kOrders.begin(), kOrders.end(),
                                   [&](auto& p) { return p.first == *o; });
            if (it == kOrders.end()) return fail(422, "Ordenação inválida");
            order_sql = it->second;
        }
        if (type == "evento") {
            // The prefix "t.data_cadastro" is 15 characters long, and the cut replaces just that.
            // "t.data_cadastro DESC, t.rowid DESC" becomes "coalesce(t.data_inicio,
            // t.data_cadastro) DESC, t.rowid DESC", so events sort by their start. The orders by
            // title are left alone.
            if (order_sql.rfind("t.data_cadastro", 0) == 0)
                order_sql = "coalesce(t.data_inicio, t.data_cadastro)" + order_sql.substr(15);
        }
        auto search = req.query_param("search");
        std::optional<std::int64_t> tipo, status;
        if (auto v = req.query_param("tipo")) {
            tipo = parse_int(*v);
            if (!tipo) return fail(422, "Filtro tipo inválido");
        }
        if (auto v = req.query_param("status")) {
            status = parse_int(*v);
            if (!status) return fail(422, "Filtro status inválido");
        }
        // The shared list leaves out the user's own targets even if a member row exists for them,
        // so a target is never in both lists.
        std::string where = owned ? "t.owner_id = ?1"
                                  : "t.owner_id <> ?1 AND EXISTS (SELECT 1 FROM members m WHERE "
                                    "m.target_id = t.id AND m.user_id = ?1)";
        // A filter that was not given is bound as null and switches its own condition off, so one
        // text serves each combination. The search uses instr and not LIKE, which makes '%' and
        // '_' ordinary characters.
        std::string filters =
            " AND t.type = ?2 AND t.deleted_at IS NULL"
            " AND (?3 IS NULL OR instr(lower(coalesce(t.title,'') || ' ' || "
            "coalesce(t.categoria,'') || ' ' || coalesce(t.local,'')), lower(?3)) > 0)"
            " AND (?4 IS NULL OR t.tipo = ?4) AND (?5 IS NULL OR t.status = ?5)";
        std::vector<std::string> ids;
        std::int64_t total = 0;
        {
            // Count and page are read under one lock, so no write made under the same mutex can
            // slip between them and leave total out of step with the rows.
            std::lock_guard lock(db.mutex());
            std::string count_sql = "SELECT COUNT(*) FROM targets t WHERE " + where + filters;
            Stmt c(db, count_sql.c_str());
            c.bind(1, user).bind(2, type).bind(3, search).bind(4, tipo).bind(5, status);
            if (c.step()) total = c.i64(0);
            std::string sql = "SELECT t.id FROM targets t WHERE " + where + filters + " ORDER BY " +
                              order_sql + " LIMIT ?6 OFFSET ?7";
            // The rowid at the end of each order breaks ties; without it two targets of the same
            // second could swap places between pages.
            Stmt s(db, sql.c_str());
            s.bind(1, user)
                .bind(2, type)
                .bind(3, search)
                .bind(4, tipo)
                .bind(5, status)
                .bind(6, per_page)
                .bind(7, (page - 1) * per_page);
            while (s.step()) ids.push_back(s.text(0));
        }
        json data = json::array();
        // The targets are loaded after the lock is released, so one deleted in the meantime is
        // left out of the data although total still counts it.
        for (auto& id : ids)
            if (auto t = load_target(id, user)) data.push_back(target_entity(*t));
        // Rounds up, with one page as the least: 25 targets at 24 a page give 48 / 24 = 2, and
        // none gives 1.
        std::int64_t last = std::max<std::int64_t>(1, (total + per_page - 1) / per_page);
        return json_res(200, json{{"success", true},
                                  {"message", ""},
                                  {"data", data},
                                  {"meta",
                                   {{"current_page", page},
                                    {"last_page", last},
                                    {"per_page", per_page},
                                    {"total", total}}}});
    }

    std::string new_target_id() { return random_hex(5); }

    // Creates a target and returns its id. The kind must be "album" or "evento", as the table's
    // CHECK demands. Empty categoria and local are stored as null, and an event starts at its
    // moment of creation.
    std::string insert_target(std::int64_t owner, const TargetSeed& seed) {
        std::string id = new_target_id();
        // The id at the end tells targets with the same title apart, as the table itself puts no
        // unique rule on slug.
        std::string slug =
            fmt::format("{}-{}", slugify(seed.title.empty() ? "destino" : seed.title), id);
        std::lock_guard lock(db.mutex());
        Stmt(db,
             "INSERT INTO targets(id, type, owner_id, title, slug, categoria, local, status, tipo, "
             "data_cadastro, data_inicio) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
            .bind(1, id)
            .bind(2, seed.type)
            .bind(3, owner)
            .bind(4, seed.title)
            .bind(5, slug)
            .bind(6, seed.categoria.empty() ? std::optional<std::string>() : seed.categoria)
            .bind(7, seed.local.empty() ? std::optional<std::string>() : seed.local)
            .bind(8, static_cast<std::int64_t>(seed.status))
            .bind(9, static_cast<std::int64_t>(seed.tipo))
            .bind(10, now_text())
            .bind(11, seed.type == "evento" ? std::optional<std::string>(now_text()) : std::nullopt)
            .run();
        return id;
    }

    // Each run of other bytes becomes one '-', with none at either end: "Praia & Sol!" gives
    // "praia-sol". A title without a usable character gives "destino", so the slug is not left
    // with an empty front part.
    static std::string slugify(const std::string& title) {
        std::string out;
        for (unsigned char c : title) {
            if (std::isalnum(c))
                out.push_back(static_cast<char>(std::tolower(c)));
            else if (!out.empty() && out.back() != '-')
                out.push_back('-');
        }
        while (!out.empty() && out.back() == '-') out.pop_back();
        return out.empty() ? "destino" : out;
    }

    // The short form sent after creating or cloning. It reads the row without testing that there
    // is one, so the id must be of a target just inserted; the kind is taken from the caller.
    json album_info(const std::string& id, const std::string& type) {
        std::lock_guard lock(db.mutex());
        Stmt s(db, "SELECT id, slug, title, categoria FROM targets WHERE id = ?1");
        s.bind(1, id);
        s.step();
        return json{{"id", s.text(0)},
                    {"slug", s.text(1)},
                    {"title", s.opt_text(2) ? json(*s.opt_text(2)) : json(nullptr)},
                    {"categoria", s.opt_text(3) ? json(*s.opt_text(3)) : json(nullptr)},
                    {"type", type}};
    }

    // Copies the target's description and folders for its owner. Media, members and the collection
    // id are not copied. An admin can see the target but is refused here with 403.
    HttpResponse clone_target(const std::string& id, const std::string& type, std::int64_t user) {
        auto t = visible_target(id, type, user);
        if (!t) return t.error();
        if (!t->is_owner) return fail(403, "Apenas o dono pode clonar");
        TargetSeed seed;
        seed.type = type;
        seed.title = t->title.value_or("Sem título") + " (cópia)";
        seed.categoria = t->categoria.value_or("");
        seed.local = t->local.value_or("");
        seed.status = t->status;
        seed.tipo = t->tipo;
        std::string copy;
        {
            // The lock is held for the whole copy while insert_target() locks the same mutex
            // again, so this depends on a mutex that one thread may lock twice. The transaction
            // makes target and folders appear together.
            std::lock_guard lock(db.mutex());
            Tx tx(db);
            copy = insert_target(user, seed);
            // Both folder trees come along, parents before children (ids ascend).
            std::map<std::int64_t, std::int64_t> mapping;
            // Rows are inserted into this table while the query is still being stepped. They carry
            // the copy's id, so the target filter keeps them out of the result.
            Stmt s(db,
                   "SELECT id, media, nome, parent_id, ordem FROM folders WHERE target_id = ?1 "
                   "ORDER BY id");
            s.bind(1, id);
            while (s.step()) {
                // Parents are translated to the copied rows. If folder 4 was copied as 20, its
                // child 9 is inserted with parent 20. A parent that has not been copied yet leaves
                // the folder at the top level.
                std::optional<std::int64_t> parent;
                if (auto p = s.opt_i64(3))
                    parent = mapping.count(*p) ? std::optional(mapping[*p]) : std::nullopt;
                Stmt(db,
                     "INSERT INTO folders(target_id, media, nome, parent_id, ordem, created_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
                    .bind(1, copy)
                    .bind(2, s.text(1))
                    .bind(3, s.text(2))
                    .bind(4, parent)
                    .bind(5, s.i64(4))
                    .bind(6, now_text())
                    .run();
                // Read directly after the insert, before another one on this connection can change
                // it; the children further down need the entry.
                mapping[s.i64(0)] = db.last_insert_id();
            }
            tx.commit();
        }
        return json_res(201, json{{"success", true},
                                  {"message", "Clonado com sucesso"},
                                  {"album", album_info(copy, type)}});
    }

    // ---- folders ----

    static std::optional<std::string> media_word(const std::string& w) {
        // The two words used in addresses and in folders.media. The media table names the same
        // kinds "photo" and "video", so the words must be translated between the two tables.
        if (w == "fotos" || w == "videos") return w;
        return std::nullopt;
    }

    // One folder as the answers show it. The id must exist, as the row is read without a test.
    // quantidade_arquivos counts the live media directly inside, not those in subfolders, and tipo
    // is 1 for photos and 2 for videos.
    json folder_entity(std::int64_t id) {
        std::lock_guard lock(db.mutex());
        Stmt s(db,
               "SELECT f.id, f.nome, f.parent_id, f.media, f.ordem, f.created_at, "
               "(SELECT COUNT(*) FROM media m WHERE m.folder_id = f.id AND m.deleted_at IS NULL) "
               "FROM folders f WHERE f.id = ?1");
        s.bind(1, id);
        s.step();
        return json{{"id", s.i64(0)},
                    {"nome", s.text(1)},
                    {"id_pai", s.opt_i64(2) ? json(*s.opt_i64(2)) : json(nullptr)},
                    {"tipo", s.text(3) == "fotos" ? 1 : 2},
                    {"ordem", s.i64(4)},
                    {"quantidade_arquivos", s.i64(6)},
                    {"created_at", s.text(5)}};
    }

    // Sends all folders of one kind as a flat list, each with its full path and parent id, below a
    // made-up root with id 0.
    HttpResponse folder_tree(const Target& t, const std::string& media) {
        json children = json::array();
        {
            std::lock_guard lock(db.mutex());
            Stmt s(db,
                   "SELECT id, nome, parent_id FROM folders WHERE target_id = ?1 AND media = ?2 "
                   "ORDER BY ordem, id");
            s.bind(1, t.id).bind(2, media);
            // All rows are read before any path is built, because the order by ordem can put a
            // child ahead of its parent. The separate list keeps that order, which the map by id
            // would lose.
            std::map<std::int64_t, std::pair<std::string, std::optional<std::int64_t>>> all;
            std::vector<std::int64_t> order;
            while (s.step()) {
                all[s.i64(0)] = {s.text(1), s.opt_i64(2)};
                order.push_back(s.i64(0));
            }
            for (auto id : order) {
                std::string path = all[id].first;
                auto parent = all[id].second;
                // Climbs to the top and puts each parent's name in front: "C" below "B" below "A"
                // becomes "B/C" and then "A/B/C". The limit of 64 steps ends the loop even if the
                // parent ids formed a ring.
                for (int depth = 0; parent && all.count(*parent) && depth < 64; ++depth) {
                    path = all[*parent].first + "/" + path;
                    parent = all[*parent].second;
                }
                children.push_back(
                    json{{"id", id},
                         {"name", all[id].first},
                         {"path", path},
                         {"parent_id", all[id].second ? json(*all[id].second) : json(nullptr)}});
            }
        }
        return json_res(200, json{{"data",
                                   {{"id", 0},
                                    {"nome", t.title.value_or("Sem título")},
                                    {"data_cadastro", t.data_cadastro},
                                    {"nivel", 0},
                                    {"children", children},
                                    {"parents", json::array()}}}});
    }

    // Creates one folder from "nome" or several from the lines of "nomes", all under the same
    // parent. If both members are sent, "nome" is used. An existing folder is returned as if it
    // were new, so repeating the request makes no second one.
    HttpResponse create_folders(const Target& t, const std::string& media,
                                std::optional<std::int64_t> parent, const json& body) {
        std::vector<std::string> names;
        bool many = false;
        if (body.is_object() && body.contains("nome") && body["nome"].is_string()) {
            names.push_back(trim(body["nome"].get<std::string>()));
        } else if (body.is_object() && body.contains("nomes") && body["nomes"].is_string()) {
            std::string all = body["nomes"].get<std::string>();
            std::size_t at = 0;
            // The text "a\r\n\nb" gives "a" and "b": lines are trimmed and blank ones skipped. The
            // last line needs no '\n' behind it.
            while (at <= all.size()) {
                auto nl = all.find('\n', at);
                auto field =
                    trim(all.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
                if (!field.empty()) names.push_back(field);
                if (nl == std::string::npos) break;
                at = nl + 1;
            }
            // Decides the form of the answer: an array for several names, a single object
            // otherwise, even when the one name came in "nomes".
            many = names.size() > 1;
        } else {
            return fail(422, "Informe o nome da pasta");
        }
        if (names.empty()) return fail(422, "Informe o nome da pasta");
        // All names are checked before the transaction starts, so one bad name means that no
        // folder is made.
        for (auto& n : names)
            if (!valid_folder_name(n)) return fail(422, "Nome de pasta inválido");
        std::vector<std::int64_t> ids;
        {
            std::lock_guard lock(db.mutex());
            Tx tx(db);
            // The parent must belong to the same target and the same kind; a video folder cannot
            // be placed below a photo folder. Nothing has been written when this returns.
            if (parent) {
                Stmt p(db, "SELECT 1 FROM folders WHERE id = ?1 AND target_id = ?2 AND media = ?3");
                p.bind(1, *parent).bind(2, t.id).bind(3, media);
                if (!p.step()) return fail(422, "Pasta pai inválida para este destino");
            }
            for (auto& n : names) {
                // The same name under the same parent is the same folder.
                Stmt e(db,
                       "SELECT id FROM folders WHERE target_id = ?1 AND media = ?2 AND "
                       "parent_id IS ?3 AND lower(nome) = lower(?4)");
                // IS compares null with null as equal, which "=" would not, so top-level folders
                // are found too. The search runs inside the loop and sees rows added just before:
                // "a" and "A" in one request give the same id twice.
                e.bind(1, t.id).bind(2, media).bind(3, parent).bind(4, n);
                if (e.step()) {
                    ids.push_back(e.i64(0));
                    continue;
                }
                // The new position is the highest in the target and kind plus one, over all
                // parents, so a new folder comes last; the first one gets 1.
                Stmt o(db,
                       "SELECT COALESCE(MAX(ordem), 0) + 1 FROM folders WHERE target_id = ?1 AND "
                       "media = ?2");
                o.bind(1, t.id).bind(2, media);
                o.step();
                Stmt(db,
                     "INSERT INTO folders(target_id, media, nome, parent_id, ordem, created_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
                    .bind(1, t.id)
                    .bind(2, media)
                    .bind(3, n)
                    .bind(4, parent)
                    .bind(5, o.i64(0))
                    .bind(6, now_text())
                    .run();
                ids.push_back(db.last_insert_id());
            }
            tx.commit();
        }
        json data;
        if (many) {
            data = json::array();
            for (auto id : ids) data.push_back(folder_entity(id));
        } else {
            data = folder_entity(ids.front());
        }
        return json_res(201, json{{"success", true}, {"message", "Pasta criada"}, {"data", data}});
    }

    // ---- media ----

    HttpResponse list_media(const HttpRequest& req, const Target& t, const std::string& media,
                            std::optional<std::int64_t> folder) {
        // Decides the media kind, the default page size and the form of the entries below.
        const bool photos = media == "fotos";
        auto page =
            std::max<std::int64_t>(1, parse_int(req.query_param("page").value_or("1")).value_or(1));
        auto per_page = std::clamp<std::int64_t>(
            parse_int(req.query_param("perPage").value_or(photos ? "500" : "100"))
                .value_or(photos ? 500 : 100),
            1, 1000);
        // Folder 0 is the root that folder_tree() sends, and it means the same as no folder. What
        // is listed then is the media outside any folder, not the media of the whole target.
        if (folder && *folder == 0) folder.reset();
        // Filled by position further down and not in the order of the columns, so a change here
        // must be made in that initialiser as well.
        struct Row {
            std::int64_t id, size, price, capa, processing;
            std::string nome, key, created, updated;
            std::optional<std::int64_t> folder, duracao;
        };
        std::vector<Row> rows;
        std::int64_t total = 0;
        {
            std::lock_guard lock(db.mutex());
            // Must use the same conditions as the query after it, or last_page would not fit the
            // rows. IS lets a null folder match the media without one.
            Stmt c(db,
                   "SELECT COUNT(*) FROM media WHERE target_id = ?1 AND kind = ?2 AND folder_id IS "
                   "?3 AND deleted_at IS NULL");
            c.bind(1, t.id).bind(2, photos ? "photo" : "video").bind(3, folder);
            if (c.step()) total = c.i64(0);
            Stmt s(db,
                   "SELECT id, nome, storage_key, folder_id, size, price_cents, capa_album, "
                   "duracao, processing, created_at, updated_at "
                   "FROM media WHERE target_id = ?1 AND kind = ?2 AND folder_id IS ?3 AND "
                   "deleted_at IS NULL ORDER BY id LIMIT ?4 OFFSET ?5");
            s.bind(1, t.id)
                .bind(2, photos ? "photo" : "video")
                .bind(3, folder)
                .bind(4, per_page)
                .bind(5, (page - 1) * per_page);
            while (s.step())
                rows.push_back(Row{s.i64(0), s.i64(4), s.i64(5), s.i64(6), s.i64(8), s.text(1),
                                   s.text(2), s.text(9), s.text(10), s.opt_i64(3), s.opt_i64(7)});
        }
        json data = json::array();
        // Links are signed after the lock is released, from the copied rows; a page can hold up to
        // 1000 of them. For photos the three sizes all point to the same object.
        for (auto& r : rows) {
            auto url = presign_get(r.key);
            json folder_id = r.folder ? json(*r.folder) : json(nullptr);
            if (photos) {
                data.push_back(json{{"id", r.id},
                                    {"nome", r.nome},
                                    {"mini_url", url},
                                    {"med_url", url},
                                    {"arquivo_url", url},
                                    {"preco", money(r.price)},
                                    {"capa_album", r.capa != 0},
                                    {"id_pasta", folder_id},
                                    {"created_at", r.created},
                                    {"updated_at", r.updated}});
            } else {
                data.push_back(json{{"id", r.id},
                                    {"nome", r.nome},
                                    {"arquivo_url", url},
                                    {"thumbnail_url", nullptr},
                                    {"preco", money(r.price)},
                                    {"duracao", r.duracao ? json(*r.duracao) : json(nullptr)},
                                    {"tamanho", r.size},
                                    {"id_pasta", folder_id},
                                    {"processing", r.processing != 0},
                                    {"created_at", r.created},
                                    {"updated_at", r.updated}});
            }
        }
        std::int64_t last = std::max<std::int64_t>(1, (total + per_page - 1) / per_page);
        return json_res(200, json{{"data", data},
                                  {"meta",
                                   {{"current_page", page},
                                    {"last_page", last},
                                    {"per_page", per_page},
                                    {"total", total}}}});
    }

    // Counts the live media and the folders of a target in one statement. The sales and visit
    // figures are constants, sent so that the answer has all its members.
    HttpResponse statistics(const Target& t) {
        std::int64_t photos = 0, videos = 0, fp = 0, fv = 0;
        {
            std::lock_guard lock(db.mutex());
            Stmt s(db,
                   "SELECT (SELECT COUNT(*) FROM media WHERE target_id = ?1 AND kind = 'photo' AND "
                   "deleted_at IS NULL), "
                   "(SELECT COUNT(*) FROM media WHERE target_id = ?1 AND kind = 'video' AND "
                   "deleted_at IS NULL), "
                   "(SELECT COUNT(*) FROM folders WHERE target_id = ?1 AND media = 'fotos'), "
                   "(SELECT COUNT(*) FROM folders WHERE target_id = ?1 AND media = 'videos')");
            s.bind(1, t.id);
            s.step();
            photos = s.i64(0), videos = s.i64(1), fp = s.i64(2), fv = s.i64(3);
        }
        return json_res(200, json{{"success", true},
                                  {"data",
                                   {{"venda_total_album", money(0)},
                                    {"venda_total_album_geral", money(0)},
                                    {"has_comissao", false},
                                    {"ticket_medio", money(0)},
                                    {"numero_fotos_vendidas", 0},
                                    {"numero_videos_vendidos", 0},
                                    {"total_visitas", 0},
                                    {"total_videos", videos},
                                    {"total_fotos", photos},
                                    {"total_vendas", 0},
                                    {"total_pastas_fotos", fp},
                                    {"total_pastas_videos", fv}}}});
    }

    // Marks media as deleted; the rows stay, and the stored objects are not touched here. Being
    // able to view the target is not enough, the user must be its owner or an admin.
    HttpResponse delete_media(const Target& t, const json& body) {
        if (!t.can_manage()) return fail(403, "Sem permissão para excluir mídias deste destino");
        if (!body.is_object()) return fail(422, "Corpo inválido");
        std::vector<std::pair<std::string, std::int64_t>> items;
        // Pairs each list of the request with the kind stored in the table. Since the kind is also
        // part of the update, a video's id sent under "fotos" deletes nothing.
        for (auto [member, kind] : {std::pair{"fotos", "photo"}, std::pair{"videos", "video"}}) {
            if (!body.contains(member)) continue;
            if (!body[member].is_array()) return fail(422, "Lista de ids inválida");
            for (auto& v : body[member]) {
                // Ids may come as numbers or as text. All of them are read before the transaction
                // begins, so an unreadable one deletes nothing.
                std::optional<std::int64_t> id;
                if (v.is_string())
                    id = parse_int(v.get<std::string>());
                else if (v.is_number_integer())
                    id = v.get<std::int64_t>();
                if (!id) return fail(422, "Id de mídia inválido");
                items.emplace_back(kind, *id);
            }
        }
        int deleted = 0;
        {
            std::lock_guard lock(db.mutex());
            Tx tx(db);
            for (auto& [kind, id] : items) {
                Stmt(db,
                     "UPDATE media SET deleted_at = ?1 WHERE id = ?2 AND target_id = ?3 AND kind = "
                     "?4 AND deleted_at IS NULL")
                    .bind(1, now_text())
                    .bind(2, id)
                    .bind(3, t.id)
                    .bind(4, kind)
                    .run();
                // An id of another target, or one already deleted, changes no row and adds
                // nothing; a repeated id is therefore counted once.
                deleted += db.changes();
            }
            tx.commit();
        }
        return json_res(200, json{{"success", true},
                                  {"message", "Mídias excluídas"},
                                  {"data", {{"deleted", deleted}}}});
    }

    // ---- uploads ----

    // The target named by an upload request's "album" or "evento" field, if the user may upload.
    std::expected<Target, HttpResponse> upload_target(const std::optional<std::string>& album,
                                                      const std::optional<std::string>& evento,
                                                      std::int64_t user) {
        // Equal means both or neither: exactly one of the two must be given, since it also decides
        // the kind of target that is looked up.
        if (album.has_value() == evento.has_value())
            return std::unexpected(fail(422, "Informe album ou evento"));
        return visible_target(album ? *album : *evento, album ? "album" : "evento", user);
    }

    // The target's id is part of the key, so the same file name in two targets makes two objects.
    // presigned_url() and the registrations must build the key alike, or an uploaded object would
    // not be found.
    std::string object_key(const Target& t, const std::string& name) {
        return fmt::format("uploads/{}/{}", t.id, name);
    }

    // Returns the target's collection id and creates it on the first call; later calls get the
    // same one.
    HttpResponse init_collection(const std::vector<FormField>& form, std::int64_t user) {
        std::optional<std::string> album, evento;
        for (auto& f : form) {
            if (f.name == "album") album = f.value;
            if (f.name == "evento") evento = f.value;
        }
        auto t = upload_target(album, evento, user);
        if (!t) return t.error();
        std::string id;
        {
            // Reading and writing under one lock keeps two first calls from each making an id,
            // where the second would overwrite the one already handed out.
            std::lock_guard lock(db.mutex());
            Stmt s(db, "SELECT collection_id FROM targets WHERE id = ?1");
            s.bind(1, t->id);
            if (s.step() && !s.is_null(0)) id = s.text(0);
            if (id.empty()) {
                id = "col_" + random_hex(12);
                Stmt(db, "UPDATE targets SET collection_id = ?1 WHERE id = ?2")
                    .bind(1, id)
                    .bind(2, t->id)
                    .run();
            }
        }
        return json_res(
            200,
            json{{"status", "success"}, {"collection_id", id}, {"message", "Collection iniciada"}});
    }

    static std::optional<std::string> str_member(const json& body, const char* name) {
        // Gives nothing for an absent member, for another type and for a body that is no object,
        // so handlers can use it on the null body of a request without JSON.
        if (body.is_object() && body.contains(name) && body[name].is_string())
            return body[name].get<std::string>();
        return std::nullopt;
    }

    // Signs a PUT straight to the bucket, so the file does not pass through this service. No row
    // is written: the object counts as media only after it is registered under the same "arquivo".
    HttpResponse presigned_url(const json& body, std::int64_t user) {
        auto t = upload_target(str_member(body, "album"), str_member(body, "evento"), user);
        if (!t) return t.error();
        auto name = str_member(body, "arquivo");
        if (!name || !valid_object_name(*name)) return fail(422, "Nome de arquivo inválido");
        auto url = presign("PUT", settings.storage_base,
                           "/" + settings.bucket + "/" + object_key(*t, *name), {},
                           settings.storage_credentials, now(), presign_expires());
        return json_res(200,
                        json{{"success", true}, {"url", url}, {"expires_in", presign_expires()}});
    }

    // Three outcomes: empty text or "0" is no folder, a known id is returned, and anything else
    // sets bad. For an id that fits no folder of this target and kind the number is still
    // returned, so callers must look at bad before they use the result.
    std::optional<std::int64_t> folder_for(const Target& t, const std::string& media,
                                           const std::string& sub, bool& bad) {
        bad = false;
        if (sub.empty()) return std::nullopt;
        auto id = parse_int(sub);
        if (!id) {
            bad = true;
            return std::nullopt;
        }
        if (*id == 0) return std::nullopt;
        auto reader = db.reader();
        Stmt s(*reader, "SELECT 1 FROM folders WHERE id = ?1 AND target_id = ?2 AND media = ?3");
        s.bind(1, *id).bind(2, t.id).bind(3, media);
        if (!s.step()) bad = true;
        return id;
    }

    // The live media a storage name was first registered as in this target, as object stores
    // treat a repeated PUT of one key: a registration sent again is the same media. Read on `conn`:
    // the writer inside a write, else a reader.
    static std::optional<std::int64_t> registered_media(Db& conn, const Target& t,
                                                        const std::string& arquivo) {
        // The join leaves out registrations whose media was deleted, so a name can be registered
        // anew after its media is gone.
        Stmt s(conn,
               "SELECT r.media_id FROM registrations r JOIN media m ON m.id = r.media_id "
               "WHERE r.target_id = ?1 AND r.arquivo = ?2 AND m.deleted_at IS NULL");
        s.bind(1, t.id).bind(2, arquivo);
        if (s.step()) return s.i64(0);
        return std::nullopt;
    }

    // Adds a media row together with its registration and returns the id, or the id of the live
    // media already registered under this name. The caller has checked the folder and found the
    // object in the bucket.
    std::int64_t insert_media(const Target& t, const std::string& kind, const std::string& nome,
                              const std::string& arquivo, const std::string& key,
                              std::optional<std::int64_t> folder, std::uint64_t size,
                              const std::string& content_type, bool replace,
                              const std::optional<std::string>& collection) {
        std::lock_guard lock(db.mutex());
        // Callers have looked already, but without the lock. Looking again here makes two requests
        // that arrive together end with one row, the second getting the first one's id.
        if (auto prior = registered_media(db, t, arquivo)) return *prior;
        Tx tx(db);
        // Replacing marks the live media with the same original name in the same folder as
        // deleted. It is in the same transaction as the insert, so the old one does not vanish
        // without the new one.
        if (replace) {
            Stmt(db,
                 "UPDATE media SET deleted_at = ?1 WHERE target_id = ?2 AND kind = ?3 AND nome = "
                 "?4 AND folder_id IS ?5 AND deleted_at IS NULL")
                .bind(1, now_text())
                .bind(2, t.id)
                .bind(3, kind)
                .bind(4, nome)
                .bind(5, folder)
                .run();
        }
        Stmt(db,
             "INSERT INTO media(target_id, kind, nome, storage_key, folder_id, size, content_type, "
             "collection_id, created_at, updated_at) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)")
            .bind(1, t.id)
            .bind(2, kind)
            .bind(3, nome)
            .bind(4, key)
            .bind(5, folder)
            .bind(6, static_cast<std::int64_t>(size))
            .bind(7, content_type)
            .bind(8, collection)
            .bind(9, now_text())
            .run();
        auto id = db.last_insert_id();
        // REPLACE is needed for a name whose earlier media was deleted: its registration is still
        // there and would break the primary key.
        Stmt(db, "INSERT OR REPLACE INTO registrations(target_id, arquivo, media_id) VALUES (?1, ?2, ?3)")
            .bind(1, t.id)
            .bind(2, arquivo)
            .bind(3, id)
            .run();
        tx.commit();
        return id;
    }

    // Turns a photo already in the bucket into a media row. Target, names and folder are checked
    // first, so a request that is refused costs no call to the bucket.
    HttpResponse register_photo(const std::vector<FormField>& form, std::int64_t user) {
        std::map<std::string, std::string> f;
        for (auto& field : form) f.emplace(field.name, field.value);  // first occurrence wins
        auto get = [&](const char* n) -> std::optional<std::string> {
            if (auto it = f.find(n); it != f.end()) return it->second;
            return std::nullopt;
        };
        auto t = upload_target(get("album"), get("evento"), user);
        if (!t) return t.error();
        auto arquivo = get("arquivo"), original = get("originalName");
        if (!arquivo || !valid_object_name(*arquivo)) return fail(422, "Nome de arquivo inválido");
        if (!original || original->empty() || original->size() > 1024)
            return fail(422, "Nome original inválido");
        auto sub = get("sub").value_or("");
        // folder_for() reports through this flag, because an empty result also stands for the
        // valid case of no folder.
        bool bad = false;
        auto folder = folder_for(*t, "fotos", sub, bad);
        if (bad) return fail(422, "Pasta inválida para este destino");
        auto answer = [](std::int64_t id) {
            return json_res(200, json{{"status", "success"},
                                      {"message", "Foto registrada com sucesso"},
                                      {"id", id}});
        };
        if (auto prior = registered_media(*db.reader(), *t, *arquivo)) return answer(*prior);
        auto key = object_key(*t, *arquivo);
        // The size and content type come from the stored object and not from the form, so the row
        // describes what really arrived.
        auto obj = store.head(key);
        if (!obj) return fail(422, "Arquivo não foi enviado ao armazenamento");
        auto id = insert_media(*t, "photo", *original, *arquivo, key, folder, obj->size,
                               obj->content_type, get("substituir").value_or("0") == "1",
                               get("collection_id"));
        return answer(id);
    }

    // The counterpart of register_photo() with a JSON body. It accepts an object put directly
    // under "arquivo" and also one that came through a multipart upload, whose key the client did
    // not choose.
    HttpResponse register_video(const json& body, std::int64_t user) {
        auto t = upload_target(str_member(body, "album"), str_member(body, "evento"), user);
        if (!t) return t.error();
        auto arquivo = str_member(body, "arquivo"), original = str_member(body, "originalName");
        if (!arquivo || !valid_object_name(*arquivo)) return fail(422, "Nome de arquivo inválido");
        if (!original || original->empty() || original->size() > 1024)
            return fail(422, "Nome original inválido");
        // Here the folder is a JSON integer, turned into text so that folder_for() serves both
        // handlers. An absent member leaves the text empty, which is no folder.
        std::string sub;
        if (body.contains("sub")) {
            if (!body["sub"].is_number_integer())
                return fail(422, "Pasta inválida para este destino");
            sub = std::to_string(body["sub"].get<std::int64_t>());
        }
        bool bad = false;
        auto folder = folder_for(*t, "videos", sub, bad);
        if (bad) return fail(422, "Pasta inválida para este destino");
        bool replace = body.contains("substituir") && body["substituir"].is_boolean() &&
                       body["substituir"].get<bool>();
        auto answer = [](std::int64_t id) {
            return json_res(200, json{{"success", true},
                                      {"message", "Vídeo registrado com sucesso"},
                                      {"data", {{"id", id}}}});
        };
        // Before the multipart claim: a repeated registration must not take another upload.
        if (auto prior = registered_media(*db.reader(), *t, *arquivo)) return answer(*prior);
        auto key = object_key(*t, *arquivo);
        auto obj = store.head(key);
        // Holds the id of the multipart upload that supplied the object, if one did; it stays
        // empty when the object lay under its own key.
        std::optional<std::string> claimed;
        if (!obj) {
            // A multipart upload is announced under its original name; the oldest finished one
            // of this user, target and name that no registration has taken yet is this video.
            std::lock_guard lock(db.mutex());
            Stmt s(db,
                   "SELECT upload_id, key FROM multipart WHERE user_id = ?1 AND target_id = ?2 AND "
                   "original_name = ?3 "
                   "AND state = 'complete' ORDER BY created_at, rowid LIMIT 1");
            s.bind(1, user).bind(2, t->id).bind(3, *original);
            if (s.step()) {
                claimed = s.text(0);
                // The key changes to the multipart object's, so the media row points to the real
                // object while the registration still goes by "arquivo".
                key = s.text(1);
                obj = store.head(key);
            }
        }
        if (!obj) return fail(422, "Arquivo não foi enviado ao armazenamento");
        auto id = insert_media(*t, "video", *original, *arquivo, key, folder, obj->size,
                               obj->content_type, replace, str_member(body, "collection_id"));
        // The state moves on from 'complete' after the media row exists, so the next video with
        // the same original name is matched with the next finished upload.
        if (claimed) {
            std::lock_guard lock(db.mutex());
            Stmt(db, "UPDATE multipart SET state = 'registered' WHERE upload_id = ?1")
                .bind(1, *claimed)
                .run();
        }
        return answer(id);
    }

    struct OpenUpload {
        std::string key, target;
    };

    // Finds an upload by its id, its user and its key together. A foreign upload or a wrong key
    // gives the same 404 as an unknown id. With open_only, one that was completed or aborted gives
    // 409.
    std::expected<OpenUpload, HttpResponse> own_upload(const std::string& upload_id,
                                                       const std::string& key, std::int64_t user,
                                                       bool open_only) {
        std::lock_guard lock(db.mutex());
        Stmt s(db,
               "SELECT key, target_id, state FROM multipart WHERE upload_id = ?1 AND user_id = ?2");
        s.bind(1, upload_id).bind(2, user);
        if (!s.step() || s.text(0) != key)
            return std::unexpected(fail(404, "Upload multipart desconhecido"));
        if (open_only && s.text(2) != "open")
            return std::unexpected(fail(409, "Upload multipart já encerrado"));
        return OpenUpload{s.text(0), s.text(1)};
    }

    // Opens a multipart upload in the bucket and records it. States run from 'open' to 'complete'
    // or 'aborted', and from 'complete' to 'registered'.
    HttpResponse create_multipart(const json& body, std::int64_t user) {
        auto t = upload_target(str_member(body, "album"), str_member(body, "evento"), user);
        if (!t) return t.error();
        auto name = str_member(body, "arquivo");
        if (!name || name->empty() || name->size() > 1024)
            return fail(422, "Nome de arquivo inválido");
        auto content_type = str_member(body, "tipo").value_or("application/octet-stream");
        // The key is random and takes only the extension from the name, so two uploads of the same
        // file do not meet. The original name is stored for register_video() to search by.
        auto key = object_key(*t, random_hex(16) + extension_of(*name));
        auto created = store.create_upload(key, content_type);
        if (!created)
            return fail(502,
                        fmt::format("Armazenamento recusou o upload: {}", created.error().code));
        auto upload_id = *created;
        {
            // Recorded after the bucket has answered, because the id that serves as primary key
            // comes from there. If the bucket refuses, no row is left behind.
            std::lock_guard lock(db.mutex());
            Stmt(db,
                 "INSERT INTO multipart(upload_id, user_id, target_id, key, original_name, "
                 "content_type, state, created_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'open', ?7)")
                .bind(1, upload_id)
                .bind(2, user)
                .bind(3, t->id)
                .bind(4, key)
                .bind(5, *name)
                .bind(6, content_type)
                .bind(7, now_text())
                .run();
        }
        return json_res(200,
                        json{{"success", true}, {"data", {{"uploadId", upload_id}, {"key", key}}}});
    }

    // Signs the PUT of one part. The number and the upload id are part of the signed query, so
    // each part needs a link of its own.
    HttpResponse sign_part(const json& body, std::int64_t user) {
        auto upload_id = str_member(body, "uploadId"), key = str_member(body, "key");
        if (!upload_id || !key) return fail(422, "Informe uploadId e key");
        if (!body.contains("partNumber") || !body["partNumber"].is_number_integer())
            return fail(422, "partNumber inválido");
        auto part = body["partNumber"].get<std::int64_t>();
        // The range S3 allows for part numbers.
        if (part < 1 || part > 10000) return fail(422, "partNumber inválido");
        auto up = own_upload(*upload_id, *key, user, true);
        if (!up) return up.error();
        auto url = presign("PUT", settings.storage_base, "/" + settings.bucket + "/" + up->key,
                           {{"partNumber", std::to_string(part)}, {"uploadId", *upload_id}},
                           settings.storage_credentials, now(), presign_expires());
        return json_res(200, json{{"success", true}, {"data", {{"url", url}}}});
    }

    // Has the bucket join the parts and marks the upload as finished. It makes no media row; that
    // is left to register_video().
    HttpResponse complete_multipart(const json& body, std::int64_t user) {
        auto upload_id = str_member(body, "uploadId"), key = str_member(body, "key");
        if (!upload_id || !key) return fail(422, "Informe uploadId e key");
        if (!body.contains("parts") || !body["parts"].is_array())
            return fail(422, "Lista de partes inválida");
        std::vector<PartRef> parts;
        for (auto& p : body["parts"]) {
            if (!p.is_object() || !p.contains("PartNumber") || !p["PartNumber"].is_number_integer())
                return fail(422, "Lista de partes inválida");
            // The tag is accepted as "ETag" or "etag", with the first preferred. A part without
            // one is refused here, before the bucket is asked.
            std::string etag;
            if (p.contains("ETag") && p["ETag"].is_string())
                etag = p["ETag"].get<std::string>();
            else if (p.contains("etag") && p["etag"].is_string())
                etag = p["etag"].get<std::string>();
            if (etag.empty()) return fail(422, "Lista de partes inválida: ETag vazio");
            parts.push_back({static_cast<int>(p["PartNumber"].get<std::int64_t>()), etag});
        }
        auto up = own_upload(*upload_id, *key, user, true);
        if (!up) return up.error();
        auto done = store.complete_upload(up->key, *upload_id, parts);
        // On failure the row stays 'open', so the client can send missing parts and try again. The
        // bucket's code is passed on, with 404 kept and any other status turned into 400.
        if (!done)
            return json_res(
                done.error().status == 404 ? 404 : 400,
                json{{"success", false},
                     {"message", fmt::format("Falha ao completar upload: {}", done.error().code)},
                     {"code", done.error().code}});
        {
            std::lock_guard lock(db.mutex());
            Stmt(db, "UPDATE multipart SET state = 'complete' WHERE upload_id = ?1")
                .bind(1, *upload_id)
                .run();
        }
        return json_res(200, json{{"success", true},
                                  {"data",
                                   {{"key", up->key},
                                    {"etag", *done},
                                    {"location", "/" + settings.bucket + "/" + up->key}}}});
    }

    // Reads "upload_id" with an underscore, unlike the other multipart calls, which take
    // "uploadId". Only an open upload can be aborted, so a second abort gets 409.
    HttpResponse abort_multipart(const json& body, std::int64_t user) {
        auto upload_id = str_member(body, "upload_id"), key = str_member(body, "key");
        if (!upload_id || !key) return fail(422, "Informe upload_id e key");
        auto up = own_upload(*upload_id, *key, user, true);
        if (!up) return up.error();
        store.abort_upload(up->key, *upload_id);
        {
            std::lock_guard lock(db.mutex());
            Stmt(db, "UPDATE multipart SET state = 'aborted' WHERE upload_id = ?1")
                .bind(1, *upload_id)
                .run();
        }
        return json_res(200, json{{"success", true}, {"message", "Upload multipart abortado"}});
    }

    // ---- start-up report ----

    HttpResponse startup(const json& body, std::int64_t user) {
        if (!body.is_object() || !body.contains("app_version") || !body["app_version"].is_string())
            return fail(422, "Relatório inválido: app_version ausente");
        std::string app_version = body["app_version"].get<std::string>();
        {
            std::lock_guard lock(db.mutex());
            Stmt(db,
                 "INSERT INTO startup_reports(user_id, app_version, body, created_at) VALUES (?1, "
                 "?2, ?3, ?4)")
                .bind(1, user)
                .bind(2, app_version)
                .bind(3, body.dump())
                .bind(4, now_text())
                .run();
        }
        auto current = parse_version(app_version), minimum = parse_version(settings.min_version),
             latest = parse_version(settings.latest_version);
        // Needs both versions to be readable; otherwise no update is asked for. With a minimum of
        // 1.5.0 and a latest of 1.6.0, version 1.4.9 is required to update, while 1.5.2 is only
        // offered one.
        bool required = current && minimum && below(*current, *minimum);
        bool available = current && latest && below(*current, *latest);
        json info{{"min_version", settings.min_version},
                  {"recommended_version", settings.recommended_version},
                  {"latest_version", settings.latest_version},
                  {"update_required", required},
                  {"update_available", available},
                  {"force_update", false},
                  {"store_url", settings.store_url ? json(*settings.store_url) : json(nullptr)},
                  {"release_notes", nullptr},
                  {"feature_flags", json::object()}};
        return json_res(
            200,
            json{{"success", true}, {"message", "Relatório recebido"}, {"version_info", info}});
    }

    // ---- CORS ----

    bool origin_allowed(std::string_view origin) {
        // The origin of the program's own page, which has no port.
        if (origin == "orvane://app") return true;
        for (auto prefix : {"http://127.0.0.1:", "http://localhost:"}) {
            std::string_view p(prefix);
            if (origin.substr(0, p.size()) == p && origin.size() > p.size() &&
                std::all_of(origin.begin() + p.size(), origin.end(),
                            [](char c) { return c >= '0' && c <= '9'; }))
                return true;
        }
        return std::find(settings.cors_origins.begin(), settings.cors_origins.end(), origin) !=
               settings.cors_origins.end();
    }

    // ---- the site's and the dashboard's pages ----

    struct PageUser {
        std::int64_t id = 0;
        std::string nome;
    };
    // The user a dashboard address's token signs in.
    std::optional<PageUser> token_user(const std::string& token) {
        // Follows the same rule as authenticate(), by hash and not revoked, so a logout closes the
        // dashboard addresses too. The token comes as a bare value here, without the scheme.
        auto reader = db.reader();
        Stmt s(*reader,
               "SELECT u.id, u.nome FROM tokens t JOIN users u ON u.id = t.user_id WHERE "
               "t.token_hash = ?1 AND t.revoked_at IS NULL");
        s.bind(1, sha256_hex(token));
        if (!s.step()) return std::nullopt;
        return PageUser{s.i64(0), s.text(1)};
    }

    std::optional<HttpResponse> site_page(const HttpRequest& req, const Segments& seg);

    HttpResponse route(HttpRequest& req);
};

// Stores the settings and creates the tables that do not exist yet, so starting on an existing
// database keeps its data. A table that is already there is not altered by a change to the text
// below.
WebApi::WebApi(Db& db, Bucket& store, ApiSettings settings, TestControl* control)
    : impl_(std::make_shared<Impl>(db, store, std::move(settings), control, this)) {
    std::lock_guard lock(db.mutex());
    // Rules the handlers count on: emails are unique without regard to ASCII case, a user has one
    // member row per target, and a name has one registration per target. The index has the columns
    // list_media() filters by, with id last for its order.
    db.exec(R"(
CREATE TABLE IF NOT EXISTS users(id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  nome TEXT NOT NULL, nome_completo TEXT, password_salt TEXT NOT NULL, password_hash TEXT NOT NULL,
  password_iterations INTEGER NOT NULL, moeda TEXT NOT NULL DEFAULT 'BRL', is_pro INTEGER NOT NULL DEFAULT 0,
  tipo TEXT NOT NULL DEFAULT 'fotografo', created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tokens(token_hash TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id),
  created_at TEXT NOT NULL, revoked_at TEXT);
CREATE TABLE IF NOT EXISTS targets(id TEXT PRIMARY KEY, type TEXT NOT NULL CHECK(type IN ('album','evento')),
  owner_id INTEGER NOT NULL REFERENCES users(id), title TEXT, slug TEXT NOT NULL, categoria TEXT, local TEXT,
  capa TEXT, status INTEGER NOT NULL DEFAULT 1, tipo INTEGER NOT NULL DEFAULT 0, data_cadastro TEXT NOT NULL,
  data_inicio TEXT, collection_id TEXT, deleted_at TEXT);
CREATE TABLE IF NOT EXISTS members(target_id TEXT NOT NULL REFERENCES targets(id), user_id INTEGER NOT NULL REFERENCES users(id),
  is_admin INTEGER NOT NULL DEFAULT 0, subscription_status INTEGER, PRIMARY KEY(target_id, user_id));
CREATE TABLE IF NOT EXISTS folders(id INTEGER PRIMARY KEY, target_id TEXT NOT NULL REFERENCES targets(id),
  media TEXT NOT NULL CHECK(media IN ('fotos','videos')), nome TEXT NOT NULL, parent_id INTEGER REFERENCES folders(id),
  ordem INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS media(id INTEGER PRIMARY KEY, target_id TEXT NOT NULL REFERENCES targets(id),
  kind TEXT NOT NULL CHECK(kind IN ('photo','video')), nome TEXT NOT NULL, storage_key TEXT NOT NULL,
  folder_id INTEGER REFERENCES folders(id), size INTEGER NOT NULL DEFAULT 0, content_type TEXT,
  price_cents INTEGER NOT NULL DEFAULT 0, capa_album INTEGER NOT NULL DEFAULT 0, duracao INTEGER,
  processing INTEGER NOT NULL DEFAULT 0, collection_id TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  deleted_at TEXT);
CREATE INDEX IF NOT EXISTS media_by_folder ON media(target_id, kind, folder_id, id);
CREATE TABLE IF NOT EXISTS multipart(upload_id TEXT PRIMARY KEY, user_id INTEGER NOT NULL, target_id TEXT NOT NULL,
  key TEXT NOT NULL, original_name TEXT NOT NULL, content_type TEXT NOT NULL, state TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS registrations(target_id TEXT NOT NULL, arquivo TEXT NOT NULL,
  media_id INTEGER NOT NULL REFERENCES media(id), PRIMARY KEY(target_id, arquivo));
CREATE TABLE IF NOT EXISTS startup_reports(id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, app_version TEXT NOT NULL,
  body TEXT NOT NULL, created_at TEXT NOT NULL);
)");
}

// The iteration count is stored with the user, so a later change of the setting leaves existing
// passwords valid: login() derives with the stored count.
std::int64_t WebApi::create_user(const std::string& email, const std::string& password,
                                 const std::string& nome) {
    auto salt = random_hex(16);
    // Derived before the lock is taken, since it is slow and needs nothing from the database.
    auto hash = pbkdf2_sha256_hex(password, salt, impl_->settings.password_iterations);
    auto& db = impl_->db;
    std::lock_guard lock(db.mutex());
    Stmt(db,
         "INSERT INTO users(email, nome, nome_completo, password_salt, password_hash, "
         "password_iterations, created_at, updated_at) "
         "VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6, ?6)")
        .bind(1, email)
        .bind(2, nome)
        .bind(3, salt)
        .bind(4, hash)
        .bind(5, static_cast<std::int64_t>(impl_->settings.password_iterations))
        .bind(6, now_text())
        .run();
    return db.last_insert_id();
}

// Gives code outside the HTTP routes the same insert the routes use. The owner must be an existing
// user's id.
std::string WebApi::create_target(std::int64_t owner, const TargetSeed& seed) {
    return impl_->insert_target(owner, seed);
}

// Adds a member or replaces the existing row for this user and target, status included. Without a
// status the member counts as subscribed.
void WebApi::add_member(const std::string& target, std::int64_t user, bool admin,
                        std::optional<int> subscription_status) {
    auto& db = impl_->db;
    std::lock_guard lock(db.mutex());
    Stmt(db,
         "INSERT OR REPLACE INTO members(target_id, user_id, is_admin, subscription_status) VALUES "
         "(?1, ?2, ?3, ?4)")
        .bind(1, target)
        .bind(2, user)
        .bind(3, static_cast<std::int64_t>(admin ? 1 : 0))
        .bind(4, subscription_status ? std::optional<std::int64_t>(*subscription_status)
                                     : std::nullopt)
        .run();
}

// Says how to take in a request's body, judged by its head alone. Bodies stay in memory up to 16
// MiB, which suits forms and JSON, as the files themselves go to the bucket.
BodyPlan WebApi::plan(HttpRequest& head) {
    BodyPlan plan;
    plan.memory_limit = 16ull << 20;
    // Bodies for the sink may be large and only their size is reported, so they are spooled to
    // disk and no digest is made. Method and path must be the ones route() tests for.
    if (impl_->settings.file_sink && head.method == "PUT" && head.path == "/__sink") {
        plan.kind = BodyPlan::Kind::Spool;
        plan.spool_dir = impl_->settings.spool_dir;
        plan.digest = false;
    }
    return plan;
}

// The entry for a complete request. A preflight is answered here, before routing, because browsers
// send it without the Authorization header and route() would answer 401.
HttpResponse WebApi::handle(HttpRequest& req) {
    auto origin = req.header("Origin");
    const bool cors = !origin.empty() && impl_->origin_allowed(origin);
    HttpResponse res;
    if (req.method == "OPTIONS") {
        if (!cors) {
            res = fail(403, "Origem não permitida");
        } else {
            res.status = 204;
            res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
            res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type, Accept");
            res.set_header("Access-Control-Max-Age", "600");
        }
    } else {
        res = impl_->route(req);
    }
    // Added to refusals as well: without the origin header a page's script could not read the
    // status and message of a failed call.
    add_common_headers(req, res);
    return res;
}

// Echoes an accepted origin back instead of sending a wildcard. Vary is set even without an
// origin, so that a cache does not hand the answer for one origin to another.
void WebApi::add_common_headers(const HttpRequest& req, HttpResponse& res) {
    auto origin = req.header("Origin");
    if (!origin.empty() && impl_->origin_allowed(origin)) {
        res.set_header("Access-Control-Allow-Origin", std::string(origin));
        res.set_header("Access-Control-Expose-Headers", "Retry-After, X-Request-ID");
    }
    res.set_header("Vary", "Origin");
}

// The addresses the program opens on the site ("Ver no Site": /album/<slug>; the sign-in page's
// links: /, /entrar; the support link: /links/ajuda-email) and on the dashboard (its base
// <api_url>/dashboard: /checkin, /albums/<id>, /events/<id>, each with ?token=). The token only
// finds the user: it never goes into the page.
std::optional<HttpResponse> WebApi::Impl::site_page(const HttpRequest& req, const Segments& seg) {
    const auto title_of = [](const std::optional<std::string>& title) {
        return title && !title->empty() ? *title : std::string("Sem título");
    };
    // This test must stay first: the ones at the end read seg[0] without checking that there is a
    // segment.
    if (seg.empty())
        return html_page(200, {"Orvane",
                               {"O site do Orvane no serviço de demonstração. Cada álbum tem aqui "
                                "a sua página, aberta pelo botão \"Ver no Site\" do programa."}});
    if (seg.size() == 1 && seg[0] == "entrar") {
        std::vector<std::string> lines{
            "Esta é a página de entrada do site no serviço de demonstração: a recuperação de "
            "senha não existe aqui.",
            "A senha da conta de demonstração é a que o serviço mostrou ao começar (a linha "
            "do make run); ela fica a mesma de uma partida à outra."};
        if (auto email = req.query_param("email"); email && !email->empty())
            lines.insert(lines.begin(), "Conta: " + *email);
        return html_page(200, {"Entrar no Orvane", lines});
    }
    if (seg.size() == 2 && seg[0] == "links" && seg[1] == "ajuda-email") {
        std::vector<std::string> lines{
            "No site de produção este endereço abre um e-mail para o suporte; no serviço de "
            "demonstração nenhum e-mail é enviado."};
        if (auto text = req.query_param("text"); text && !text->empty())
            lines.push_back("Texto da mensagem: " + *text);
        return html_page(200, {"Ajuda por e-mail", lines});
    }
    if (seg.size() == 2 && seg[0] == "album") {
        std::optional<std::string> title, categoria, local;
        std::string type;
        {
            auto reader = db.reader();
            Stmt s(*reader,
                   "SELECT type, title, categoria, local FROM targets WHERE slug = ?1 AND "
                   "deleted_at IS NULL ORDER BY data_cadastro LIMIT 1");
            // Nothing in the table makes slugs unique, so the oldest target is taken. The page
            // needs no token and shows just kind, title, category and place.
            s.bind(1, seg[1]);
            if (s.step()) {
                type = s.text(0);
                title = s.opt_text(1);
                categoria = s.opt_text(2);
                local = s.opt_text(3);
            }
        }
        // The column cannot be null and holds one of two words, so an empty type means that no row
        // was found.
        if (type.empty())
            return html_page(
                404, {"Álbum não encontrado",
                      {"Nenhum álbum ou evento do site tem o endereço \"" + seg[1] + "\"."}});
        std::string about = type == "evento" ? "Evento" : "Álbum";
        for (const auto& part : {categoria, local})
            if (part && !part->empty()) about += " · " + *part;
        return html_page(200, {title_of(title),
                               {about, "A página pública deste " +
                                           std::string(type == "evento" ? "evento" : "álbum") +
                                           " no site de demonstração."}});
    }
    // Any other address is no page and goes back to route() as an API address. From here on each
    // path ends in a page, so an unknown dashboard address does not reach the API.
    if (seg[0] != "dashboard") return std::nullopt;
    const bool checkin = seg.size() == 2 && seg[1] == "checkin";
    const bool target = seg.size() == 3 && (seg[1] == "albums" || seg[1] == "events");
    if (!checkin && !target)
        return html_page(404, {"Página do painel não encontrada",
                               {"O painel de demonstração tem o check-in e as páginas de cada "
                                "álbum e evento."}});
    std::optional<PageUser> user;
    // An absent, empty, unknown or revoked token all end in the same 401 page.
    if (auto token = req.query_param("token"); token && !token->empty()) user = token_user(*token);
    if (!user)
        return html_page(401, {"Painel do fotógrafo",
                               {"Sessão ausente ou expirada: abra o painel pelo programa "
                                "(\"Acessar Painel\"), que entra com a sessão dele."}});
    const std::string signed_in = "Conectado como " + user->nome + ".";
    if (checkin)
        return html_page(200, {"Painel do fotógrafo",
                               {signed_in,
                                "Check-in do painel: daqui o painel de produção leva "
                                "aos seus álbuns e eventos."}});
    const std::string type = seg[1] == "events" ? "evento" : "album";
    const std::string kind = type == "evento" ? "evento" : "álbum";
    // The same rule as visible_target() with one difference: a member who is not confirmed gets
    // the 404 page here, as there is no separate answer for that case.
    auto t = load_target(seg[2], user->id);
    if (!t || t->type != type || !t->can_view())
        return html_page(404,
                         {not_found_text(type),
                          {signed_in, "Nenhum " + kind + " seu tem este endereço no painel."}});
    return html_page(200, {"Configurar " + kind + ": " + title_of(t->title),
                           {signed_in, "Aqui o painel de produção configura o " + kind +
                                           " (capa, preços, publicação)."}});
}

// Maps method and path to a handler. The order matters: pages, then the sink, then the body, then
// login, and only after them the token check that the rest relies on.
HttpResponse WebApi::Impl::route(HttpRequest& req) {
    // Split before decoding, so that an encoded "/" stays inside its segment.
    auto seg = split_path(req.raw_path);
    for (auto& part : seg) part = percent_decode(part, false);
    const auto& m = req.method;
    // Pages are tried first because a browser opens them without an Authorization header, which
    // the API would refuse.
    if (m == "GET" || m == "HEAD")
        if (auto page = site_page(req, seg)) return std::move(*page);
    // The prefix is optional: "/api/login" and "/login" reach the same handler. It is taken off
    // after the pages were tried, so they do not answer under "/api".
    if (!seg.empty() && seg[0] == "api") seg.erase(seg.begin());
    // Compares the whole path, with "*" standing for any one segment. The number of segments must
    // be equal, so a longer path does not match by its beginning.
    auto is = [&](std::initializer_list<const char*> want) {
        if (seg.size() != want.size()) return false;
        std::size_t i = 0;
        for (auto w : want) {
            if (std::string_view(w) != "*" && seg[i] != w) return false;
            ++i;
        }
        return true;
    };

    // Handled before the token check, so it is limited to requests from this machine and to runs
    // where the setting is on.
    if (settings.file_sink && m == "PUT" && req.path == "/__sink") {
        if (!req.from_loopback) return fail(403, "Somente local");
        return json_res(200, json{{"success", true}, {"size", req.body_size}});
    }

    // Stays null when the body is empty or of another type, so handlers must check for an object
    // before they read members. Malformed JSON is answered here with 400; the parser is told not
    // to throw.
    json body;
    auto content_type = lower(req.header("Content-Type"));
    if (content_type.rfind("application/json", 0) == 0 && !req.body.empty()) {
        body = json::parse(req.body, nullptr, false);
        if (body.is_discarded()) return fail(400, "JSON inválido");
    }

    if (m == "POST" && is({"login"})) return login(body);

    // Everything below needs a valid token, so an unknown address without one gives 401 and not
    // 404.
    auto user = authenticate(req);
    if (!user) {
        auto r = fail(401, "Não autenticado");
        r.set_header("WWW-Authenticate", "Bearer");
        return r;
    }
    const auto uid = user->id;

    // Revokes the token of this request only; the user's other sessions go on.
    if (m == "POST" && is({"logout"})) {
        std::lock_guard lock(db.mutex());
        Stmt(db, "UPDATE tokens SET revoked_at = ?1 WHERE token_hash = ?2")
            .bind(1, now_text())
            .bind(2, user->token_hash)
            .run();
        return json_res(200, json{{"success", true}, {"message", "Logout realizado"}});
    }
    if (m == "GET" && is({"user"}))
        return json_res(200, json{{"success", true}, {"data", user_entity(uid)}});
    if (m == "POST" && is({"uploader", "startup"})) return startup(body, uid);

    // The form in either encoding, or nothing for another type. The comparison uses the lower-case
    // type, but the parser gets the header as sent, because the multipart boundary in it is
    // case-sensitive.
    auto form_fields = [&]() -> std::optional<std::vector<FormField>> {
        if (content_type.rfind("multipart/form-data", 0) == 0)
            return parse_multipart_form(req.header("Content-Type"), req.body);
        if (content_type.rfind("application/x-www-form-urlencoded", 0) == 0)
            return parse_urlencoded_form(req.body);
        return std::nullopt;
    };
    if (m == "POST" && is({"up", "init"})) {
        auto form = form_fields();
        if (!form) return fail(422, "Formulário inválido");
        return init_collection(*form, uid);
    }
    if (m == "POST" && is({"up", "salvar-foto"})) {
        auto form = form_fields();
        if (!form) return fail(422, "Formulário inválido");
        return register_photo(*form, uid);
    }
    // An unknown word here matches none of the lines and falls through to the 404 at the end.
    if (m == "POST" && seg.size() == 2 && seg[0] == "uploads") {
        if (seg[1] == "url-pre-assinada") return presigned_url(body, uid);
        if (seg[1] == "salvar-video") return register_video(body, uid);
        if (seg[1] == "create-multipart") return create_multipart(body, uid);
        if (seg[1] == "sign-part") return sign_part(body, uid);
        if (seg[1] == "complete-multipart") return complete_multipart(body, uid);
    }
    if (m == "POST" && is({"uploads", "multipart", "abort"})) return abort_multipart(body, uid);

    if (!seg.empty() && (seg[0] == "albuns" || seg[0] == "events")) {
        // The address says "albuns" or "events", the table "album" or "evento"; from here on the
        // table's word is used.
        const std::string type = seg[0] == "events" ? "evento" : "album";
        if (seg.size() == 1) {
            if (m == "GET" && type == "album") return list_targets(req, type, true, uid);
            if (m == "POST" && type == "album") {
                // A new album starts with a fixed title, and only "tipo" is taken from the body.
                // Events cannot be created this way.
                TargetSeed seed;
                seed.title = "Novo álbum";
                if (body.is_object() && body.contains("tipo")) {
                    if (!body["tipo"].is_number_integer()) return fail(422, "tipo inválido");
                    seed.tipo = static_cast<int>(body["tipo"].get<std::int64_t>());
                }
                auto id = insert_target(uid, seed);
                return json_res(201, json{{"success", true},
                                          {"message", "Álbum criado"},
                                          {"data", album_info(id, "album")}});
            }
        }
        if (seg.size() == 2 && m == "GET") {
            // These fixed words stand where an id would, so they must be tested before the lookup,
            // which would answer 404 for them.
            if (type == "album" && seg[1] == "compartilhados")
                return list_targets(req, type, false, uid);
            if (type == "evento" && seg[1] == "meus-eventos")
                return list_targets(req, type, true, uid);
            if (type == "evento" && seg[1] == "eventos-participantes")
                return list_targets(req, type, false, uid);
            auto t = visible_target(seg[1], type, uid);
            if (!t) return t.error();
            json details = target_entity(*t);
            if (type == "album") details["url_qrcode"] = nullptr;
            // An album is wrapped in "data", while an event is sent bare; the two forms must stay
            // different for clients that read them.
            if (type == "album") return json_res(200, json{{"success", true}, {"data", details}});
            return json_res(200, details);
        }
        if (seg.size() >= 3) {
            const std::string& id = seg[1];
            // Clone makes its own checks and so runs before the shared ones.
            if (m == "POST" && seg.size() == 3 && seg[2] == "clone")
                return clone_target(id, type, uid);
            // Loaded without visible_target() at first, as that would answer 403 and the folder
            // address needs a 200 for a member who is not confirmed.
            auto t = load_target(id, uid);
            if (!t || t->type != type || !(t->can_view() || t->is_member))
                return fail(404, not_found_text(type));
            auto media = media_word(seg[2]);
            // A participant whose subscription is not confirmed sees the subscription, not a tree.
            if (media && seg.size() == 4 && seg[3] == "pastas" && m == "GET" && !t->can_view())
                return json_res(200, json{{"data",
                                           {{"is_subscribed", false},
                                            {"subscription_status",
                                             t->subscription_status ? json(*t->subscription_status)
                                                                    : json(nullptr)}}}});
            // Past the one exception above, an unconfirmed member is refused here, so the handlers
            // below get a target the user can view.
            auto v = visible_target(id, type, uid);
            if (!v) return v.error();
            if (m == "GET" && seg.size() == 3 && seg[2] == "estatisticas") return statistics(*v);
            if (m == "POST" && seg.size() == 4 && seg[2] == "midias" && seg[3] == "excluir")
                return delete_media(*v, body);
            // Four segments read the tree or create at the top level; a fifth names the parent of
            // new folders.
            if (media && seg.size() >= 4 && seg[3] == "pastas" && seg.size() <= 5) {
                if (m == "GET" && seg.size() == 4) return folder_tree(*v, *media);
                if (m == "POST") {
                    std::optional<std::int64_t> parent;
                    if (seg.size() == 5) {
                        parent = parse_int(seg[4]);
                        if (!parent) return fail(422, "Pasta pai inválida para este destino");
                        // Folder 0 is the root shown by folder_tree(), so 0 and below mean the top
                        // level, stored as a null parent.
                        if (*parent <= 0) parent.reset();
                    }
                    return create_folders(*v, *media, parent, body);
                }
            }
            if (media && m == "GET" && seg.size() >= 4 && seg[3] == "listar" && seg.size() <= 5) {
                // Without a fifth segment, or with 0, list_media() shows the media outside any
                // folder. An id that belongs to no folder is not refused but gives an empty list.
                std::optional<std::int64_t> folder;
                if (seg.size() == 5) {
                    folder = parse_int(seg[4]);
                    if (!folder) return fail(422, "Pasta inválida para este destino");
                }
                return list_media(req, *v, *media, folder);
            }
        }
    }
    // Reached by a signed-in request that no route took, a known address with the wrong method
    // included.
    return fail(404, "Rota desconhecida");
}

}  // namespace orvane::service
