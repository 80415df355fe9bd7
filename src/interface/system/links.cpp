/*
 * Handles addresses in both directions: it takes incoming upload links apart, and it builds
 * dashboard addresses and opens them. A link becomes a list of existing paths with its upload
 * settings, answered as JSON. A dashboard address is put together from the login token, a base
 * from the environment and a page path that must pass a fixed list, and then goes to the default
 * handler. The inner functions return failures as text, which the command handlers pass on.
 */
#include "interface/system/links.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "http/token.hpp"
#include "interface/system/hooks.hpp"
#include "interface/system/url_parse.hpp"
#include "shared/log.hpp"
#include "shared/unicode.hpp"
#include "shared/url.hpp"
#include "shared/records/writer.hpp"

namespace orvane::ipc::system {
namespace {

constexpr std::string_view kDeepLinkLog = "app::modules::system::deep_link";
constexpr std::string_view kAppLog = "app::interface::system::app";

// Checks lead bytes and the bytes that must follow them; dashboard_base uses it to pass over an
// environment value that is not text.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        i += n;
    }
    return true;
}

// A text of slashes alone becomes empty, and dashboard_address relies on that to refuse a base
// such as "/".
std::string trim_slashes_end(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Neither "/", "." nor "%" is in the set, so an id cannot add a path segment or an escape.
bool id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// "/checkin" must match whole, while albums and events need one id after the prefix:
// "/albums/a1_B" passes, "/albums/" and "/albums/a/b" do not.
bool allowed_dashboard_path(std::string_view path) {
    if (path == "/checkin") return true;
    for (std::string_view prefix : {std::string_view("/albums/"), std::string_view("/events/")}) {
        if (path.rfind(prefix, 0) != 0) continue;
        auto id = path.substr(prefix.size());
        if (id.empty()) return false;
        for (char c : id)
            if (!id_char(c)) return false;
        return true;
    }
    return false;
}

void write_json(records::JsonWriter& w, const DeepLinkUpload& r) {
    w.begin_object();
    w.member("files", r.files);
    w.member("target_id", r.target_id);
    w.member("folder_id", r.folder_id);
    w.member("recursive", r.recursive);
    w.end_object();
}

}  // namespace

std::expected<DeepLinkUpload, std::string> parse_deep_link(const std::string& text) {
    log::info(kDeepLinkLog, "[DeepLink] - deep link recebido: " + text);
    auto url = parse_url(text);
    if (!url) return std::unexpected("URL inválida: " + url.error());
    if (url->scheme != "orvane") return std::unexpected(std::string("Scheme inválido. Esperado: orvane"));
    if (!url->host || *url->host != "upload")
        return std::unexpected(std::string("Ação inválida. Esperado: upload"));
    DeepLinkUpload link;
    std::vector<std::string> candidates;
    // Pairs are taken in order, so for a repeated key the last value wins.
    for (auto& [key, value] : parse_form_pairs(url->query.value_or(""))) {
        if (key == "files") {
            // A second "files" replaces the first list instead of adding to it: "files=a&files=b"
            // leaves only "b".
            candidates.clear();
            std::string_view rest = value;
            while (true) {
                const auto comma = rest.find(',');
                // Without a further comma, substr takes all that is left. Blank pieces are
                // dropped, so "a.jpg, ,b.jpg" gives two candidates.
                std::string piece = std::string(trim_unicode_space(rest.substr(0, comma)));
                if (!piece.empty()) candidates.push_back(std::move(piece));
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        } else if (key == "album") {
            link.target_id = value;
        } else if (key == "folder") {
            link.folder_id = value;
        } else if (key == "recursive") {
            // Only the exact text "true" switches this on; "1" and "TRUE" give false.
            link.recursive = value == "true";
        } else {
            log::info(kDeepLinkLog, "[DeepLink] - parâmetro desconhecido: " + key + " = " + value);
        }
    }
    // Naming no file and naming only files that do not exist are separate failures; the second is
    // decided after the loop below.
    if (candidates.empty()) return std::unexpected(std::string("Nenhum arquivo especificado"));
    for (auto& path : candidates) {
        struct stat st {};
        // Folders pass as well as files, and the order of the link is kept. A missing path is
        // logged and dropped without failing the others.
        if (::stat(path.c_str(), &st) == 0) {
            link.files.push_back(std::move(path));
        } else {
            log::info(kDeepLinkLog, "[DeepLink] - arquivo não encontrado: " + path);
        }
    }
    if (link.files.empty()) return std::unexpected(std::string("Nenhum arquivo válido encontrado"));
    log::info(kDeepLinkLog, "[DeepLink] - deep link processado: " + std::to_string(link.files.size()) +
                                " arquivos válidos");
    return link;
}

std::string dashboard_base() {
    // The first variable that is set and valid wins, even when it is empty; the default is then
    // not used, and dashboard_address refuses the empty base.
    for (const char* name : {"VITE_DASHBOARD_URL", "DASHBOARD_URL"})
        if (const char* v = std::getenv(name); v && valid_utf8(v)) return v;
    return kDefaultDashboardUrl;
}

std::expected<std::string, std::string> dashboard_address(const std::string& base_text,
                                                          const std::string& path,
                                                          const std::string& token) {
    std::string base = trim_slashes_end(base_text);
    // Form of the path first, then the allowed pages.
    if (path.empty() || trim_unicode_space(path) != path || path.front() != '/' ||
        path.rfind("//", 0) == 0 || path.find("://") != std::string::npos ||
        path.find_first_of("\\?#") != std::string::npos || path.find("..") != std::string::npos)
        return std::unexpected(std::string("Path do dashboard inválido"));
    if (!allowed_dashboard_path(path)) return std::unexpected(std::string("Path do dashboard não permitido"));
    base = trim_slashes_end(std::string(trim_unicode_space(base)));
    if (base.empty()) return std::unexpected(std::string("URL base do dashboard vazia"));
    // The slash is put back so that the last segment of the base counts as a folder and the page
    // is added after it.
    auto url = parse_url(base + "/");
    if (!url) return std::unexpected("URL base do dashboard inválida: " + url.error());
    if (url->scheme != "http" && url->scheme != "https")
        return std::unexpected(std::string("URL base do dashboard deve usar HTTP ou HTTPS"));
    if (url->path == "/") url->path = "/dashboard/";
    // The allowed pages hold only letters, digits, "_", "-" and "/": resolving the reference
    // against a base path that ends in "/" appends it; the base's query and fragment go.
    std::string relative = path;
    while (!relative.empty() && relative.front() == '/') relative.erase(relative.begin());
    // Everything after the last slash of the base path is cut before the page is added.
    const auto dir_end = url->path.rfind('/');
    url->path = url->path.substr(0, dir_end + 1) + relative;
    url->fragment.reset();
    std::string query;
    // The query starts empty, so it holds only what append_token_query puts there.
    append_token_query(query, token);
    url->query = query;
    return url->serialize();
}

Answer handle_deep_link(Request& req) {
    Args args(req);
    std::string url;
    if (!args.read("url", url)) return args.failure();
    auto link = parse_deep_link(url);
    if (!link) return Answer::failure(link.error());
    std::string out;
    records::JsonWriter w(out);
    write_json(w, *link);
    return Answer::value(std::move(out));
}

Answer open_url(Request& req) {
    Args args(req);
    std::string url;
    if (!args.read("url", url)) return args.failure();
    // Without a desktop the opener refuses, and its text ends up in this failure.
    if (auto r = open_with_default_handler(url); !r) return Answer::failure("Erro ao abrir URL: " + r.error());
    return Answer::null();
}

std::expected<std::string, std::string> dashboard_checkin_address(const std::string& path) {
    auto token = http::get_auth_token();
    if (!token) return std::unexpected(std::string("Token não encontrado. Faça login novamente."));
    const std::string base = dashboard_base();
    const std::string trimmed = std::string(trim_unicode_space(*token));
    // A token of spaces alone counts as missing and gets the same text as no token.
    if (trimmed.empty()) return std::unexpected(std::string("Token não encontrado. Faça login novamente."));
    auto address = dashboard_address(base, path, trimmed);
    // A refused path or base returns before the log line, so that line means an address was built,
    // not that a browser opened.
    if (!address) return address;
    // The address carries the token: only the page goes into the log.
    log::info(kAppLog, "[Painel] abrindo dashboard no navegador", {{"dashboard_path", path}});
    return address;
}

Answer open_dashboard_checkin(Request& req) {
    Args args(req);
    std::string path;
    if (!args.read("path", path)) return args.failure();
    auto address = dashboard_checkin_address(path);
    if (!address) return Answer::failure(address.error());
    if (auto r = open_with_default_handler(*address); !r)
        return Answer::failure("Erro ao abrir dashboard: " + r.error());
    // The page gets null and not the address, as the address holds the token.
    return Answer::null();
}

}  // namespace orvane::ipc::system
