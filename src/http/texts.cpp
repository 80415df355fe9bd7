#include "http/texts.hpp"

#include <fmt/format.h>

namespace orvane::http {

std::optional<std::string_view> reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return std::nullopt;
    }
}

std::string status_text(int status) {
    return fmt::format("{} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

std::string http_failure_text(int status, std::string_view body) {
    return fmt::format("HTTP {}: {}", status_text(status), body);
}

// The separators stay even when there are no pairs: status 422 with an empty list and body "x"
// gives "HTTP 422 Unprocessable Entity | | x".
std::string http_long_failure_text(int status,
                                   const std::vector<std::pair<std::string, std::string>>& pairs,
                                   std::string_view body) {
    std::string out =
        fmt::format("HTTP {} {} |", status, reason_phrase(status).value_or("Unknown Status"));
    for (const auto& [key, value] : pairs)
        fmt::format_to(std::back_inserter(out), " {}={}", key, value);
    fmt::format_to(std::back_inserter(out), " | {}", body);
    return out;
}

std::string json_parse_error_text(std::string_view description, std::string_view body) {
    return fmt::format("JSON parse error: {}. Resposta: {}", description, body);
}

// One byte outside the range drops the whole value instead of being cut out, so a caller never
// gets an altered header. An empty value is kept as an empty string, distinct from an absent one.
std::optional<std::string> kept_header_value(std::optional<std::string_view> raw) {
    if (!raw) return std::nullopt;
    for (char ch : *raw) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    return std::string(*raw);
}

std::string optional_text(const std::optional<std::string>& value) {
    if (!value) return "None";
    // The debug form of a text: quotes, backslashes and control characters escaped.
    std::string out = "Some(\"";
    for (char c : *value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(c));
                else
                    out += c;
        }
    }
    out += "\")";
    return out;
}

std::string optional_number(const std::optional<long long>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Decodes from left to right: ASCII is copied, a complete sequence is copied as a block, and
// anything else turns into U+FFFD. The output can outgrow the reserved size, since one bad byte
// becomes three.
std::string lossy_utf8(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Length of the sequence and the allowed range of its second byte (WHATWG decoder).
        size_t need = 0;
        // Only the second byte ever has a narrower range. After E0 and F0 the raised minimum
        // rejects overlong forms, after ED the lowered maximum rejects surrogates, and after F4 it
        // rejects code points above U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // Such a byte can start no sequence: a stray continuation byte, C0 or C1 (always
            // overlong), or F5 and above. It is replaced alone.
            out += kReplacement;
            ++i;
            continue;
        }
        size_t j = i + 1;
        size_t got = 0;
        while (got < need && j < n) {
            unsigned char b = s[j];
            unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
            // The byte that does not fit is left unread, because it may begin a valid character of
            // its own.
            if (b < l || b > h) break;
            ++got;
            ++j;
        }
        if (got == need) {
            out.append(bytes.substr(i, need + 1));
        } else {
            out += kReplacement;  // the maximal invalid subpart is replaced once
        }
        // Resumes at the first unread byte. For E2 82 41 the first two bytes give one U+FFFD and
        // 41 is then read as "A". Since j is at least i + 1, the loop always advances.
        i = j;
    }
    return out;
}

// Works on bytes, so "é" in UTF-8 becomes "%C3%A9", and a slash becomes "%2F" and cannot open
// another segment. The input must not be encoded yet: "%20" would turn into "%2520".
std::string encode_path_segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Unsigned, because a negative char would shift to a negative index into kHex.
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string without_query(std::string_view url) {
    // A fragment is cut as well as a query, whichever comes first. With neither, find_first_of
    // gives npos and substr keeps the whole address.
    auto cut = url.find_first_of("?#");
    return std::string(url.substr(0, cut));
}

}  // namespace orvane::http
