/*
 * Trims white space from both ends of UTF-8 text one code point at a time and returns a view into
 * the caller's buffer, which must outlive the result.
 */
#include "shared/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace orvane {

std::string_view trim_unicode_space(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < n) {
        int32_t i = begin;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        // A negative c marks ill-formed UTF-8; it counts as text and stops the trim.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = i;
    }
    int32_t end = n;
    while (end > begin) {
        int32_t i = end;
        UChar32 c;
        U8_PREV(s, 0, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = i;
    }
    return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace orvane
