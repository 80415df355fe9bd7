/*
 * Encodes text byte by byte for a form query and adds the token pair to a query string in place.
 */
#include "shared/url.hpp"

namespace orvane {

std::string form_urlencode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            // Each byte of a multi-byte character is escaped on its own: é (C3 A9) becomes %C3%A9.
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

void append_token_query(std::string& query, std::string_view token) {
    if (!query.empty()) query += '&';
    query += "token=";
    query += form_urlencode(token);
}

}  // namespace orvane
