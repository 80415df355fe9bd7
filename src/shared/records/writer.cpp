/*
 * Builds compact JSON by appending to one string. need_comma_ carries the state between calls:
 * finished values and closed containers set it, while an opening bracket or a key clears it.
 * Nesting is not tracked, so callers must pair begin and end and give each key one value.
 */
#include "shared/records/writer.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvane::records {

namespace {

// Gives the length of the sequence starting at s[i], or 0 if it is malformed or cut off by n.
// Stray continuation bytes and the leads 0xC0, 0xC1 and 0xF5 upward also give 0.
std::size_t valid_utf8_length(const unsigned char* s, std::size_t i, std::size_t n) {
    unsigned char c = s[i];
    auto cont = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        // The second byte rules out overlong forms after 0xE0 and surrogates after 0xED: ED A0 80
        // would be U+D800.
        if (c == 0xE0 && s[i + 1] < 0xA0) return 0;
        if (c == 0xED && s[i + 1] >= 0xA0) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        // Likewise, 0xF0 must not encode below U+10000, nor 0xF4 above U+10FFFF.
        if (c == 0xF0 && s[i + 1] < 0x90) return 0;
        if (c == 0xF4 && s[i + 1] >= 0x90) return 0;
        return 4;
    }
    return 0;
}

}  // namespace

void append_json_string_lossy(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    out += '"';
    std::size_t run = 0;  // start of bytes that need no escaping
    auto flush = [&](std::size_t i) { out.append(text.data() + run, i - run); };
    for (std::size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            std::size_t len = valid_utf8_length(s, i, n);
            if (len != 0) {
                i += len;
                continue;
            }
            // One U+FFFD per bad byte, moving on by a single byte: a cut-off E2 82 gives two
            // marks, and valid text right after it is kept.
            flush(i);
            out += "\xEF\xBF\xBD";
            run = ++i;
            continue;
        }
        flush(i);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
        run = ++i;
    }
    flush(n);
    out += '"';
}

void JsonWriter::begin_object() {
    separate();
    out_ += '{';
    need_comma_ = false;
}

void JsonWriter::end_object() {
    out_ += '}';
    need_comma_ = true;
}

void JsonWriter::begin_array() {
    separate();
    out_ += '[';
    need_comma_ = false;
}

void JsonWriter::end_array() {
    out_ += ']';
    need_comma_ = true;
}

void JsonWriter::key(std::string_view name) {
    separate();
    append_json_string_lossy(out_, name);
    out_ += ':';
    // Keeps the value that follows from putting a comma after the colon.
    need_comma_ = false;
}

void JsonWriter::value(std::string_view text) {
    separate();
    append_json_string_lossy(out_, text);
    need_comma_ = true;
}

void JsonWriter::value(bool b) {
    separate();
    out_ += b ? "true" : "false";
    need_comma_ = true;
}

void JsonWriter::value(std::int64_t v) {
    separate();
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    char buf[24];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, ptr);
    need_comma_ = true;
}

void JsonWriter::value(std::uint64_t v) {
    separate();
    char buf[24];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, ptr);
    need_comma_ = true;
}

void JsonWriter::value(double v) {
    // JSON has no NaN or infinity. This comes before separate() because null() calls it itself.
    if (!std::isfinite(v)) {
        null();
        return;
    }
    separate();
    char buf[64];
    // Without a precision this gives the shortest text that reads back as the same double.
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string_view text(buf, static_cast<std::size_t>(ptr - buf));
    out_ += text;
    // "2.0", not "2": the value stays a floating point number for every reader.
    if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
    need_comma_ = true;
}

void JsonWriter::value(const nlohmann::ordered_json& v) {
    separate();
    // Invalid UTF-8 is replaced here too; the default handler would throw.
    out_ += v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    need_comma_ = true;
}

void JsonWriter::null() {
    separate();
    out_ += "null";
    need_comma_ = true;
}

// The text goes in unchecked and must be one complete JSON value.
void JsonWriter::raw(std::string_view json_text) {
    separate();
    out_ += json_text;
    need_comma_ = true;
}

}  // namespace orvane::records
