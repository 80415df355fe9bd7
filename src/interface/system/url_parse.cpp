/*
 * Splits an address into scheme, authority, path, query and fragment, normalizes each part and can
 * join them again. The parser trims the input, reads the scheme, cuts the fragment and query off
 * the end, then handles what is left as authority and path. Whether the scheme is special steers
 * most choices: which host parser runs, whether a backslash separates, and what an empty path
 * becomes. The first bad part ends parsing with an error text. Query text stays encoded in the
 * result, and splitting it into decoded name and value pairs is a separate step.
 */
#include "interface/system/url_parse.hpp"

#include <cstdint>

namespace orvane::ipc::system {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Requires is_hex(c). For 'F', lower gives 'f', and 'f' - 'a' + 10 is 15.
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

// Serves both as the test for special schemes and as the port that parse_port drops. "file" has no
// port, so is_special names it separately.
std::optional<int> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special(std::string_view scheme) {
    return default_port(scheme).has_value() || scheme == "file";
}

std::string percent_decode_bytes(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An incomplete or malformed escape such as "%4" or "%zz" is copied literally instead of
        // failing. "%41" gives 4 * 16 + 1 = 65, the letter A.
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The high bits of the lead byte give the sequence length, with 0 for a byte that cannot
        // start one: 0xC3 begins with the bits 110, so it announces 2 bytes.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = n != 0 && i + n <= s.size();
        for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 0x2;
        if (ok) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            // Steps over one byte only, so a good character after a broken lead byte survives: C3
            // 41 becomes U+FFFD followed by "A".
            ++i;
        }
    }
    return out;
}

// Appends `c`, percent-encoded when it is a control, non-ASCII, or in `extra`.
void encode_into(std::string& out, char ch, std::string_view extra) {
    // Where char is signed, byte 0xC3 would be negative and the shift below would index outside
    // the table. As unsigned it comes out as "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7E || extra.find(ch) != std::string_view::npos) {
        static const char* hex = "0123456789ABCDEF";
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    } else {
        out.push_back(ch);
    }
}

// None of these sets holds '%', so escapes already in the input pass unchanged and are not encoded
// twice.
constexpr std::string_view kPathExtra = " \"#<>?`{}";
constexpr std::string_view kQueryExtra = " \"#<>";
constexpr std::string_view kFragmentExtra = " \"<>`";

bool forbidden_host_char(char c) {
    static constexpr std::string_view kSet = " #/:<>?@[\\]^|";
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F || kSet.find(c) != std::string_view::npos;
}

// No text and the scheme's own port both give an empty optional, so https with 443 and https
// without a port yield the same Url. Schemes without a default keep whatever valid port is given.
std::expected<std::optional<int>, std::string> parse_port(std::string_view text, std::string_view scheme) {
    if (text.empty()) return std::optional<int>{};
    std::int64_t v = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::unexpected(std::string("invalid port number"));
        v = v * 10 + (c - '0');
        // Checked after each digit, so v never exceeds 655359 and a long run of digits cannot
        // overflow.
        if (v > 65535) return std::unexpected(std::string("invalid port number"));
    }
    if (default_port(scheme) == static_cast<int>(v)) return std::optional<int>{};
    return std::optional<int>(static_cast<int>(v));
}

bool valid_ipv6(std::string_view inner) {
    if (inner.empty()) return false;
    for (char c : inner)
        if (!is_hex(c) && c != ':' && c != '.') return false;
    return inner.find(':') != std::string_view::npos;
}

std::expected<std::string, std::string> parse_special_host(std::string_view raw) {
    if (raw.empty()) return std::unexpected(std::string("empty host"));
    if (raw.front() == '[') {
        // A lone "[" already fails the closing bracket test, so size() - 2 is not evaluated for a
        // one-character text.
        if (raw.back() != ']' || !valid_ipv6(raw.substr(1, raw.size() - 2)))
            return std::unexpected(std::string("invalid IPv6 address"));
        std::string out;
        for (char c : raw) out.push_back(lower(c));
        return out;
    }
    // Decoding comes before the checks so that they see the real characters: "%41" ends up as "a",
    // and "%2F" becomes a slash and is refused.
    std::string host = percent_decode_bytes(raw);
    for (char c : host)
        if (static_cast<unsigned char>(c) >= 0x80)
            return std::unexpected(std::string("invalid international domain name"));
    for (auto& c : host) c = lower(c);
    if (host.empty()) return std::unexpected(std::string("empty host"));
    for (char c : host)
        if (forbidden_host_char(c) || c == '%') return std::unexpected(std::string("invalid domain character"));
    // A host whose last label is a number must be an IPv4 address.
    std::string_view h = host;
    // Only the view is shortened; the returned host keeps its final dot.
    if (!h.empty() && h.back() == '.') h.remove_suffix(1);
    const auto dot = h.rfind('.');
    std::string_view last = dot == std::string_view::npos ? h : h.substr(dot + 1);
    bool numeric = !last.empty();
    for (char c : last) numeric = numeric && is_digit(c);
    if (numeric) {
        int parts = 0;
        std::string_view rest = h;
        while (true) {
            const auto d = rest.find('.');
            std::string_view part = rest.substr(0, d);
            if (part.empty() || part.size() > 3) return std::unexpected(std::string("invalid IPv4 address"));
            int v = 0;
            for (char c : part) {
                if (!is_digit(c)) return std::unexpected(std::string("invalid IPv4 address"));
                v = v * 10 + (c - '0');
            }
            if (v > 255) return std::unexpected(std::string("invalid IPv4 address"));
            ++parts;
            if (d == std::string_view::npos) break;
            rest.remove_prefix(d + 1);
        }
        if (parts != 4) return std::unexpected(std::string("invalid IPv4 address"));
    }
    return host;
}

std::expected<std::string, std::string> parse_opaque_host(std::string_view raw) {
    if (!raw.empty() && raw.front() == '[') {
        if (raw.back() != ']' || !valid_ipv6(raw.substr(1, raw.size() - 2)))
            return std::unexpected(std::string("invalid IPv6 address"));
        return std::string(raw);
    }
    std::string out;
    for (char c : raw) {
        if (forbidden_host_char(c)) return std::unexpected(std::string("invalid domain character"));
        encode_into(out, c, "");
    }
    return out;
}

// Special paths: "\" is a separator, "." and ".." segments are resolved.
std::string normalize_path(std::string_view raw, bool special) {
    std::vector<std::string> segments;
    std::string current;
    bool trailing = false;
    // `last` tells whether the segment ends the path. A final "." or ".." keeps a closing slash:
    // "/a/b/.." drops b and gives "/a/", while "/a/b/../c" gives "/a/c".
    auto flush = [&](bool last) {
        if (current == "." || current == "%2e" || current == "%2E") {
            trailing = last;
        } else if (current == ".." || current == ".%2e" || current == "%2e." || current == "%2e%2e") {
            // At the root there is nothing to drop, so ".." cannot climb above "/".
            if (!segments.empty()) segments.pop_back();
            trailing = last;
        } else {
            segments.push_back(current);
            trailing = false;
        }
        current.clear();
    };
    // The leading separator is skipped because joining puts a "/" before each segment; otherwise
    // "/a" would gain an empty first segment and become "//a".
    std::size_t i = raw.empty() || raw[0] == '/' || (special && raw[0] == '\\') ? 1 : 0;
    if (raw.empty()) return special ? "/" : "";
    for (; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '/' || (special && c == '\\')) {
            flush(false);
            if (trailing) segments.push_back(""), trailing = false;
        } else {
            encode_into(current, c, kPathExtra);
        }
    }
    // Needed even when nothing follows the last separator: for "/a/" it pushes an empty segment,
    // which keeps the closing slash.
    flush(true);
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    if (trailing) out += "/";
    return out.empty() ? "/" : out;
}

}  // namespace

// Presence, not content, decides the marks: an empty query still writes "?", and an empty host
// still writes "//".
std::string Url::serialize() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!userinfo.empty()) out += userinfo + "@";
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::expected<Url, std::string> parse_url(std::string_view input) {
    // Leading and trailing controls and blanks go; tabs and line breaks anywhere go.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string text;
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
    if (text.size() > 0xFFFFFFFFull) return std::unexpected(std::string("URLs more than 4 GB are not supported"));

    Url url;
    std::size_t colon = std::string::npos;
    // A character outside the scheme set stops the scan before a colon is found, so "a/b:c" counts
    // as relative.
    if (!text.empty() && is_alpha(text[0])) {
        for (std::size_t i = 1; i < text.size(); ++i) {
            const char c = text[i];
            if (c == ':') {
                colon = i;
                break;
            }
            if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') break;
        }
    }
    if (colon == std::string::npos) return std::unexpected(std::string("relative URL without a base"));
    for (std::size_t i = 0; i < colon; ++i) url.scheme.push_back(lower(text[i]));
    url.special = is_special(url.scheme);
    std::string_view rest = std::string_view(text).substr(colon + 1);

    // Fragment, then query, come off the end first.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        // Since '#' is looked for first, a '?' behind it belongs to the fragment: "x:y#a?b" has
        // the fragment "a?b" and no query.
        std::string f;
        for (char c : rest.substr(hash + 1)) encode_into(f, c, kFragmentExtra);
        url.fragment = f;
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        std::string qs;
        for (char c : rest.substr(q + 1)) encode_into(qs, c, url.special ? std::string_view(" \"#<>'") : kQueryExtra);
        url.query = qs;
        rest = rest.substr(0, q);
    }

    auto is_sep = [&](char c) { return c == '/' || (url.special && c == '\\'); };
    bool authority = false;
    if (url.special && url.scheme != "file") {
        while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
        authority = true;
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest.remove_prefix(2);
        authority = true;
    }
    if (authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_sep(rest[end])) ++end;
        std::string_view auth = rest.substr(0, end);
        rest.remove_prefix(end);
        // The last '@' splits, so "a@b@host" gives the userinfo "a@b" and the host "host".
        if (auto at = auth.rfind('@'); at != std::string_view::npos) {
            url.userinfo = std::string(auth.substr(0, at));
            auth.remove_prefix(at + 1);
        }
        std::string_view host_text = auth, port_text;
        // Colons inside an IPv6 literal are not port marks, so only one after the bracket counts:
        // "[::1]:8080" splits into "[::1]" and "8080", while "[::1]" has no port.
        const auto bracket = auth.rfind(']');
        const auto pc = auth.rfind(':');
        if (pc != std::string_view::npos && (bracket == std::string_view::npos || pc > bracket)) {
            host_text = auth.substr(0, pc);
            port_text = auth.substr(pc + 1);
        }
        if (url.special && url.scheme != "file") {
            auto h = parse_special_host(host_text);
            if (!h) return std::unexpected(h.error());
            url.host = *h;
        } else {
            auto h = parse_opaque_host(host_text);
            if (!h) return std::unexpected(h.error());
            url.host = *h;
        }
        auto port = parse_port(port_text, url.scheme);
        if (!port) return std::unexpected(port.error());
        url.port = *port;
        url.path = normalize_path(rest, url.special);
    } else if (!rest.empty() && rest.front() == '/') {
        url.path = normalize_path(rest, url.special);
    } else {
        // An opaque path ("mailto:x", "orvane:upload"): kept as written, controls encoded.
        for (char c : rest) encode_into(url.path, c, "");
    }
    return url;
}

std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    auto decode = [](std::string_view s) {
        std::string plus;
        // Blanks are restored before the escapes are decoded; the other way round, an escaped plus
        // ("%2B") would turn into a blank.
        for (char c : s) plus.push_back(c == '+' ? ' ' : c);
        return lossy_utf8(percent_decode_bytes(plus));
    };
    while (true) {
        const auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // Empty stretches are skipped, so "a=1&&b" gives ("a", "1") and ("b", "").
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            // Each side is decoded after the split, so an escaped "%26" or "%3D" stays part of its
            // name or value.
            out.emplace_back(decode(pair.substr(0, eq)),
                             eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace orvane::ipc::system
