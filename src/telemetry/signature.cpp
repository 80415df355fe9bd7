// Replaces the changing parts of a log text with fixed marks, so that two reports differing only
// in a masked id or size give the same text, then turns that text into a title or a SHA-256 key.
// The patterns are compiled once on first use and run in table order, each over the result of the
// one before. A pattern that fails to compile or match leaves the text as it was. Titles are
// bounded in length, while the hash takes the whole masked text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "telemetry/signature.hpp"

#include <openssl/evp.h>
#include <pcre2.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <fmt/format.h>
#include <array>
#include <memory>
#include <vector>

namespace orvane::telemetry {
namespace {

struct Rule {
    const char* pattern;
    const char* replacement;
};

constexpr std::array<Rule, 23> kRules{{
    {"(?i)[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", "UUID"},
    {R"(\btarget_id=\S+)", "target_id=<id>"},
    {R"(file_name=.+?(\s+(?:folder_id|request_id|url|target_type|media_type|file_size|file_path|upload_id|retries|duration_ms|error_type|worker_id|target_id|status_code|retry_after|key|parts|elapsed_secs)=|\s+\|\s|$))",
     "file_name=<file>${1}"},
    {R"(folder_id=Some\(\d+\))", "folder_id=Some(<id>)"},
    {R"(request_id=Some\(([^)]+)\))", "request_id=Some(<id>)"},
    {R"(upload_id=[\w-]+)", "upload_id=<id>"},
    {R"(url=https?://\S+)", "url=<url>"},
    {R"(\bkey=\S+)", "key=<key>"},
    {R"(\bparts=\d+)", "parts=<n>"},
    {R"(\bupload_part_\d+)", "upload_part_<n>"},
    {R"(\bparte \d+)", "parte <n>"},
    {R"(<\?xml[^>]*\?>)", "<xml-decl>"},
    {R"(<RequestId>[^<]*</RequestId>)", "<RequestId><id></RequestId>"},
    {R"(<HostId>[^<]*</HostId>)", "<HostId><id></HostId>"},
    {R"(\b\d+(?:[.,]\d+)?\s*(?:B|KB|MB|GB|TB)\b)", "<size>"},
    {R"(\b\d+(?:[.,]\d+)? segundos?\b)", "<n> segundos"},
    {R"(\bapós \d+s\b)", "após <n>s"},
    {R"(\belapsed_secs=\d+(?:\.\d+)?)", "elapsed_secs=<n>"},
    {R"(\b\d{10,}\b)", "NUM"},
    {R"(\?[A-Za-z0-9_=&%.-]+)", "?Q"},
    {R"(Pasta '[^']*')", "Pasta '<folder>'"},
    {R"(grupo de pasta '[^']*')", "grupo de pasta '<folder>'"},
    {R"(\{[^{}]*(?:\{[^{}]*\}[^{}]*)*\})", "<json>"},
}};

struct Compiled {
    pcre2_code* code;
    std::string replacement;
};

const std::vector<Compiled>& rules() {
    // Built once, on first use; a magic static is the one-time guard.
    static const std::vector<Compiled> compiled = [] {
        std::vector<Compiled> out;
        pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
        pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
        for (const auto& r : kRules) {
            int err = 0;
            PCRE2_SIZE offset = 0;
            // DOLLAR_ENDONLY keeps $ at the very end of the text, not before a last newline;
            // MATCH_INVALID_UTF lets a text with broken bytes still be masked around them.
            pcre2_code* code = pcre2_compile(
                reinterpret_cast<PCRE2_SPTR>(r.pattern), PCRE2_ZERO_TERMINATED,
                PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF, &err,
                &offset, ctx);
            if (code) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
            // A null code is kept, and substitute passes the text through for it.
            out.push_back({code, r.replacement});
        }
        pcre2_compile_context_free(ctx);
        return out;
    }();
    return compiled;
}

std::string substitute(const Compiled& rule, const std::string& subject) {
    if (!rule.code) return subject;
    // Matching writes here, so each thread has its own block and keeps it between calls.
    thread_local std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create(32, nullptr), &pcre2_match_data_free);
    // The 64 spare bytes also hold the closing zero. Sixteen hits of "key=a", each growing by 4 to
    // "key=<key>", need 65 and go to the second attempt.
    std::string out(subject.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE len = out.size();
        const int rc = pcre2_substitute(
            rule.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
            PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_UNSET_EMPTY |
                PCRE2_SUBSTITUTE_OVERFLOW_LENGTH,
            md.get(), nullptr, reinterpret_cast<PCRE2_SPTR>(rule.replacement.data()),
            rule.replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
        if (rc >= 0) {
            out.resize(len);
            return out;
        }
        if (rc != PCRE2_ERROR_NOMEMORY) return subject;
        // OVERFLOW_LENGTH made len the size needed, so the second attempt has room.
        out.assign(len + 1, '\0');
    }
    return subject;
}

bool is_white_space(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The first `limit` scalar values, trailing white space dropped, then "…"; unchanged when short.
std::string bound_length(const std::string& text, size_t limit) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t n = static_cast<int32_t>(text.size());
    int32_t i = 0;
    size_t count = 0;
    int32_t cut = -1;
    while (i < n) {
        // Tested before decoding, so a text of exactly `limit` values ends the loop uncut.
        if (count == limit) {
            cut = i;
            break;
        }
        UChar32 c;
        U8_NEXT(s, i, n, c);
        ++count;
    }
    if (cut < 0) return text;
    // Trim trailing white space before the cut.
    int32_t end = cut;
    while (end > 0) {
        int32_t j = end;
        UChar32 c;
        U8_PREV(s, 0, j, c);
        if (c < 0 || !is_white_space(c)) break;
        end = j;
    }
    // The mark comes on top of the limit: a limit of 160 gives at most 161 values.
    return text.substr(0, static_cast<size_t>(end)) + "\u2026";
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string normalize_report_text(std::string_view text) {
    std::string s(text);
    for (const auto& rule : rules()) s = substitute(rule, s);
    return s;
}

std::string report_signature_text(std::string_view full_text,
                                  std::optional<std::string_view> type) {
    // Tested on the raw text and in any letter case, so panics share one title whatever follows.
    if (unicode_lower(full_text).find("panic:") != std::string::npos) return "backend_panic";
    std::string n = normalize_report_text(full_text);
    std::string result;
    if (type && !type->empty() && !ascii_iequals(*type, "LogEvent")) {
        // Avoids a doubled prefix: with type "Timeout", "timeout: 12 MB" becomes "timeout:
        // <size>", while "sent 12 MB" becomes "Timeout: sent <size>".
        if (unicode_lower(n).starts_with(unicode_lower(*type) + ":"))
            result = n;
        else
            result = std::string(*type) + ": " + n;
    } else {
        result = std::move(n);
    }
    return bound_length(result, 160);
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    std::string out;
    out.reserve(64);
    for (unsigned int i = 0; i < len; ++i)
        fmt::format_to(std::back_inserter(out), "{:02x}", digest[i]);
    return out;
}

std::string report_signature(std::string_view type, std::string_view source,
                             std::string_view message_text) {
    std::string bytes;
    // The bars keep the pairs "ab", "c" and "a", "bc" apart. Type and source go in unmasked, so a
    // changing id in either splits the group.
    bytes.append(type).append("|").append(source).append("|").append(
        normalize_report_text(message_text));
    return sha256_hex(bytes);
}

}  // namespace orvane::telemetry
