/*
 * Turns the two kinds of HTTP form body into lists of names and values, in the order sent and with
 * repeated names kept. The multipart parser gets its boundary from the content type through
 * param_of and walks from delimiter to delimiter, using the same helper for each part's name and
 * filename. A missing delimiter, line end or part name refuses the whole body, whereas the
 * urlencoded parser has no failure result.
 */
#include "form.hpp"

#include "http_types.hpp"

namespace orvane::service {

namespace {

// The key is sought in a lower-cased copy but the value is cut from header itself, so its case
// survives. This works because lower() keeps every byte offset; the key must be passed in lower
// case.
std::optional<std::string> param_of(std::string_view header, std::string_view key) {
    // key="value" or key=value, after a ';'
    std::string low = lower(header);
    std::string needle = std::string(key) + "=";
    std::size_t at = 0;
    while ((at = low.find(needle, at)) != std::string::npos) {
        // Looking for name= also hits the tail of filename=, where the byte before is 'e'; the
        // search then moves on.
        bool boundary_ok = at == 0 || low[at - 1] == ';' || low[at - 1] == ' ';
        if (!boundary_ok) {
            at += needle.size();
            continue;
        }
        std::size_t v = at + needle.size();
        if (v < header.size() && header[v] == '"') {
            auto end = header.find('"', v + 1);
            if (end == std::string_view::npos) return std::nullopt;
            return std::string(header.substr(v + 1, end - v - 1));
        }
        auto end = header.find(';', v);
        auto out = std::string(header.substr(v, end == std::string_view::npos ? end : end - v));
        while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
        return out;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<FormField>> parse_multipart_form(std::string_view content_type,
                                                           std::string_view body) {
    if (lower(content_type).rfind("multipart/form-data", 0) != 0) return std::nullopt;
    auto boundary = param_of(content_type, "boundary");
    if (!boundary || boundary->empty()) return std::nullopt;
    const std::string delim = "--" + *boundary;
    std::vector<FormField> out;
    auto pos = body.find(delim);
    if (pos == std::string_view::npos) return std::nullopt;
    pos += delim.size();
    while (true) {
        // A body of just the closing delimiter gives an empty list, not a refusal.
        if (body.substr(pos, 2) == "--") return out;  // closing delimiter
        if (body.substr(pos, 2) != "\r\n") return std::nullopt;
        pos += 2;
        auto head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string_view::npos) return std::nullopt;
        std::string_view heads = body.substr(pos, head_end - pos);
        FormField field;
        bool named = false;
        while (!heads.empty()) {
            auto eol = heads.find("\r\n");
            auto line = heads.substr(0, eol);
            heads = eol == std::string_view::npos ? std::string_view() : heads.substr(eol + 2);
            auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            if (iequals(line.substr(0, colon), "Content-Disposition")) {
                auto value = line.substr(colon + 1);
                if (auto n = param_of(value, "name")) {
                    field.name = *n;
                    named = true;
                }
                field.filename = param_of(value, "filename");
            }
        }
        if (!named) return std::nullopt;
        auto data_start = head_end + 4;
        // The line break before a delimiter belongs to the delimiter. With boundary B, a part
        // ending in abc\r\n\r\n--B yields abc\r\n, and pos then moves 2 + 3 bytes past next.
        auto next = body.find("\r\n" + delim, data_start);
        if (next == std::string_view::npos) return std::nullopt;
        field.value = std::string(body.substr(data_start, next - data_start));
        out.push_back(std::move(field));
        pos = next + 2 + delim.size();
    }
}

// Items are split before decoding, so an encoded separator stays in its value: a=1&&b=x%26y&c
// gives a=1, b=x&y and c with an empty value.
std::vector<FormField> parse_urlencoded_form(std::string_view body) {
    std::vector<FormField> out;
    while (!body.empty()) {
        auto amp = body.find('&');
        auto item = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        FormField f;
        f.name = percent_decode(item.substr(0, eq), true);
        if (eq != std::string_view::npos) f.value = percent_decode(item.substr(eq + 1), true);
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace orvane::service
