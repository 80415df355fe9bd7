/*
 * Splits a request target into a decoded path and query list, and looks up headers by name without
 * regard to case. split_target fills the fields that query_param and has_query read, so it has to
 * run once target is set and before either of them. The header lookups depend on the headers list
 * alone.
 */
#include "http_types.hpp"

#include <cctype>

namespace orvane::service {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast matters: std::tolower is undefined for negative values, which a signed char holds
    // for bytes above 127.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes once, left to right: %2541 becomes %41, not A. A percent sign without two hex digits
// after it is kept as it is. %2B gives a plus even when plus_is_space is set, because decoded
// bytes skip that replacement.
std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    return out;
}

// The view points into this request's headers and is valid only while they stay unchanged. Absent
// and empty headers look alike here; has_header tells them apart.
std::string_view HttpRequest::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return h.value;
    return {};
}

bool HttpRequest::has_header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return true;
    return false;
}

std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
    for (const auto& [k, v] : query)
        if (k == name) return v;
    return std::nullopt;
}

bool HttpRequest::has_query(std::string_view name) const {
    return query_param(name).has_value();
}

// Splitting comes before decoding, so an encoded ? or & cannot act as a separator. /a%20b?x=1&y
// gives the path /a b and the pairs x=1 and y with an empty value. A plus is a space in the query
// only.
void HttpRequest::split_target() {
    auto q = target.find('?');
    raw_path = target.substr(0, q);
    raw_query = q == std::string::npos ? std::string() : target.substr(q + 1);
    path = percent_decode(raw_path, false);
    query.clear();
    std::string_view rest = raw_query;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view item = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        std::string key = percent_decode(item.substr(0, eq), true);
        std::string value = eq == std::string_view::npos
                                ? std::string()
                                : percent_decode(item.substr(eq + 1), true);
        query.emplace_back(std::move(key), std::move(value));
    }
}

// Replaces the first header of that name, keeping its place and spelling, or appends a new one.
void HttpResponse::set_header(std::string_view name, std::string value) {
    for (auto& h : headers) {
        if (iequals(h.name, name)) {
            h.value = std::move(value);
            return;
        }
    }
    headers.push_back({std::string(name), std::move(value)});
}

std::string_view HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return h.value;
    return {};
}

}  // namespace orvane::service
