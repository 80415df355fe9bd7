/*
 * Turns free-form failure texts into decisions by looking for known phrases, "os error N" codes
 * and HTTP statuses. Each public test lower-cases its text with lower_text() and works on that
 * copy, so the needles must be written in lower case. The composite classifiers share the local
 * tests with the _l suffix and run as ordered chains in which the first match wins, so moving a
 * step can change the answer for texts that carry several marks.
 */
#include "shared/classifiers.hpp"

#include <unicode/ucasemap.h>

#include <array>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "shared/os_error.hpp"

namespace orvane {
namespace {

using Needles = std::initializer_list<std::string_view>;

bool has(std::string_view lower, std::string_view needle) {
    return lower.find(needle) != std::string_view::npos;
}

bool has_any(std::string_view lower, Needles needles) {
    for (auto n : needles)
        if (has(lower, n)) return true;
    return false;
}

// Compares with the ASCII digits directly, so bytes of multi-byte characters, which may be
// negative as char, are simply not digits.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <size_t N>
bool has_os_code(std::string_view lower, const int (&codes)[N]) {
    for (int c : codes)
        if (contains_os_error(lower, c)) return true;
    return false;
}

// The lower-case forms of the local tests, shared by the composite classifiers.
bool access_denied_l(std::string_view l) {
    return has(l, "access is denied") || has_os_code(l, os_codes::kAccessDenied);
}
bool not_permitted_l(std::string_view l) {
    return has(l, "operation not permitted") || has_os_code(l, os_codes::kOperationNotPermitted);
}
bool permission_denied_l(std::string_view l) {
    return has(l, "permission denied") || has_os_code(l, os_codes::kPermissionDenied);
}
// Lower-casing keeps accents, so the Portuguese phrase is listed both with and without them.
bool file_not_found_l(std::string_view l) {
    return has_any(l, {"arquivo não encontrado", "arquivo nao encontrado", "no such file or directory",
                       "system cannot find the file", "system cannot find the path"}) ||
           has_os_code(l, os_codes::kFileNotFound);
}
bool disk_full_l(std::string_view l) {
    return has_any(l, {"database or disk is full", "disk full", "disk is full"});
}
// A FIFO, device or link where a photo was queued: sending again cannot help.
bool not_regular_file_l(std::string_view l) { return has(l, "não é um arquivo regular"); }
bool local_refusal_l(std::string_view l) {
    return not_permitted_l(l) || permission_denied_l(l) || access_denied_l(l);
}

// Parses the original text, not the lower-cased copy, so the key must be exactly "message". When
// the whole text is a JSON object with a string there, that string alone decides:
// {"message":"failure","hint":"exists"} gives false. Anything else, including text that is not
// JSON, falls back to a search of the whole text, where "exist" counts too.
bool not_found_response(std::string_view text, std::string_view lower) {
    auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_object()) {
        auto it = doc.find("message");
        if (it != doc.end() && it->is_string()) {
            std::string msg = lower_text(it->get_ref<const std::string&>());
            return has_any(msg, {"encontrado", "found"});
        }
    }
    return has_any(lower, {"encontrado", "found", "exist"});
}

}  // namespace

std::string_view upload_error_code(UploadErrorKind kind) {
    static constexpr std::array<std::string_view, 8> kCodes{
        "operation_not_permitted", "permission_denied", "local_file_missing", "target_not_found",
        "access_denied",           "s3_upload",         "network",            "unknown"};
    // The enum starts at 1 and the table at 0, so TargetNotFound (4) reads entry 3,
    // "target_not_found". The table must keep the order of the enum.
    return kCodes[static_cast<size_t>(kind) - 1];
}

std::string lower_text(std::string_view text) {
    bool ascii = true;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        return out;
    }
    // One case map per thread: opening it is the costly part.
    struct CaseMap {
        UCaseMap* map = nullptr;
        CaseMap() {
            UErrorCode status = U_ZERO_ERROR;
            map = ucasemap_open("", 0, &status);
        }
        ~CaseMap() { ucasemap_close(map); }
    };
    thread_local CaseMap case_map;
    // Lower-casing can lengthen UTF-8: "İ" grows from two bytes to three. The 16 spare bytes cover
    // a few such cases; beyond that ICU reports the length it needs and the second pass runs with
    // a buffer of that size.
    std::string out(text.size() + 16, '\0');
    for (int pass = 0; pass < 2; ++pass) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(case_map.map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                         static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<size_t>(n));
            continue;
        }
        // A result that exactly fills the buffer yields only a missing-terminator warning, which
        // U_FAILURE does not count, so the resized second pass can succeed.
        if (U_FAILURE(status)) break;
        out.resize(static_cast<size_t>(n));
        return out;
    }
    // Not valid UTF-8: lower-case the ASCII letters only.
    out.assign(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return out;
}

// Rejects a match that is followed by another digit and searches on, so code 1 is not found in "os
// error 13" but is found in "os error 1)".
bool contains_os_error(std::string_view lower, int code) {
    const std::string needle = "os error " + std::to_string(code);
    for (size_t pos = lower.find(needle); pos != std::string_view::npos; pos = lower.find(needle, pos + 1)) {
        size_t end = pos + needle.size();
        if (end == lower.size() || !is_digit(lower[end])) return true;
    }
    return false;
}

// A bare number is not enough, since file names and sizes hold digits too. It must stand apart
// from other digits and have "http", "status" or "code" in the 16 bytes before it, or a known
// phrase right after it. For 404, "http 404" and "404 not found" match, while "photo 404.jpg" and
// "http 14045" do not.
bool contains_http_status(std::string_view lower, int code) {
    const std::string digits = std::to_string(code);
    for (size_t pos = lower.find(digits); pos != std::string_view::npos; pos = lower.find(digits, pos + 1)) {
        size_t end = pos + digits.size();
        if (pos > 0 && is_digit(lower[pos - 1])) continue;
        if (end < lower.size() && is_digit(lower[end])) continue;
        size_t start = pos > 16 ? pos - 16 : 0;
        // Never begin the window inside a multi-byte character.
        while (start < pos && (static_cast<unsigned char>(lower[start]) & 0xC0) == 0x80) ++start;
        std::string_view before = lower.substr(start, pos - start);
        if (has_any(before, {"http", "status", "code"})) return true;
        std::string_view after = lower.substr(end);
        size_t skip = 0;
        // Only white space may separate the number from the phrase: "404  not found" matches here,
        // but "404: not found" needs a word in front of the number.
        while (skip < after.size() && (after[skip] == ' ' || after[skip] == '\t' || after[skip] == '\n' ||
                                       after[skip] == '\r' || after[skip] == '\f' || after[skip] == '\v'))
            ++skip;
        after.remove_prefix(skip);
        for (std::string_view phrase : {"not found", "bad request", "unauthorized", "forbidden"})
            if (after.starts_with(phrase)) return true;
    }
    return false;
}

bool is_access_denied_error(std::string_view text) { return access_denied_l(lower_text(text)); }
bool is_operation_not_permitted_error(std::string_view text) { return not_permitted_l(lower_text(text)); }
bool is_permission_denied_error(std::string_view text) { return permission_denied_l(lower_text(text)); }
bool is_file_not_found_error(std::string_view text) { return file_not_found_l(lower_text(text)); }
bool is_disk_full_error(std::string_view text) { return disk_full_l(lower_text(text)); }

// A full disk counts as busy as well, next to lock and pool timeouts.
bool is_db_busy_error(std::string_view text) {
    std::string l = lower_text(text);
    return has_any(l, {"timed out waiting for connection", "timeout waiting for connection",
                       "connection pool exhausted", "pool timed out", "database is locked",
                       "database locked"}) ||
           disk_full_l(l);
}

bool is_not_found_response(std::string_view text) { return not_found_response(text, lower_text(text)); }

bool is_target_not_found_error(std::string_view text) {
    std::string l = lower_text(text);
    if (has_any(l, {"targetnotfound", "página não existe", "pagina não existe", "pagina nao existe"}))
        return true;
    // A 404 alone does not prove that the target is gone; the wording must agree. With a prefix
    // such as "http 404: " the text is no longer JSON as a whole, so not_found_response() searches
    // all of it.
    return contains_http_status(l, 404) && not_found_response(text, l);
}

bool is_expected_error(std::string_view text) {
    std::string l = lower_text(text);
    if (contains_http_status(l, 404) || local_refusal_l(l)) return true;
    if (has(l, "tentando novamente automaticamente") || disk_full_l(l)) return true;
    // A sign-out or another user cut the work: nothing failed.
    if (has_any(l, {"sessão do usuário mudou", "sessão do usuário encerrada"})) return true;
    // These are broad substrings: "timeout" also covers "requesttimeout", and "not found" needs no
    // status beside it.
    return has_any(l, {"targetnotfound", "accessdenied", "arquivo não encontrado", "foi deletado",
                       "path não existe", "not found", "no such file or directory", "database is locked",
                       "timeout", "timed out", "error sending request", "error decoding response body",
                       "conexão", "network", "connection", "dns"});
}

bool is_non_retryable_error(std::string_view text) {
    std::string l = lower_text(text);
    // Must come before the plain "accessdenied" test: "accessdenied: request has expired" carries
    // both marks and would otherwise be called permanent.
    if (has(l, "accessdenied") && has(l, "request has expired")) return false;
    if (has(l, "targetnotfound")) return true;
    if (has(l, "accessdenied")) return true;
    if (local_refusal_l(l) || file_not_found_l(l) || not_regular_file_l(l)) return true;
    // Checked before the status codes, so "error uploading image: http 400" stays open to another
    // try although 400 is in the list below. The local refusals above still win over these
    // phrases.
    if (has_any(l, {"requesttimeout", "request timeout", "error uploading image"})) return false;
    for (int code : {400, 401, 403, 404, 422})
        if (contains_http_status(l, code)) return true;
    return false;
}

// Local causes are tested first, then the server's named errors, then the general network words.
// "access is denied" is the local wording and gives PermissionDenied, while the single word
// "accessdenied" gives AccessDenied.
UploadErrorKind classify_upload_error(std::string_view text) {
    std::string l = lower_text(text);
    if (not_permitted_l(l)) return UploadErrorKind::OperationNotPermitted;
    if (permission_denied_l(l) || access_denied_l(l)) return UploadErrorKind::PermissionDenied;
    if (file_not_found_l(l)) return UploadErrorKind::LocalFileMissing;
    if (has(l, "targetnotfound")) return UploadErrorKind::TargetNotFound;
    if (has(l, "accessdenied")) return UploadErrorKind::AccessDenied;
    // Has to precede the network words, because "requesttimeout" contains "timeout" and would be
    // classified as Network.
    if (has(l, "s3 requesttimeout")) return UploadErrorKind::S3Upload;
    if (has_any(l, {"network", "connection", "conexão", "timeout", "timed out", "error sending request", "dns"}))
        return UploadErrorKind::Network;
    // Comes after the network words, so "upload failed after 3 attempts: connection reset" is
    // Network, not S3Upload.
    if (has_any(l, {"s3", "presigned", "upload direto", "upload failed after"})) return UploadErrorKind::S3Upload;
    return UploadErrorKind::Unknown;
}

// Tests in the same order as classify_upload_error(), so a text with both marks gets the message
// that fits its kind. Other failures give nullopt.
std::optional<std::string> permission_error_user_message(std::string_view text) {
    std::string l = lower_text(text);
    if (not_permitted_l(l))
        return "O sistema operacional bloqueou o acesso do Orvane a este arquivo. Revise as permissões do "
               "arquivo ou da pasta monitorada e tente novamente.";
    if (permission_denied_l(l) || access_denied_l(l))
        return "Permissão de leitura negada para este arquivo. Revise as permissões do arquivo ou selecione a "
               "pasta novamente.";
    return std::nullopt;
}

// Permanent local causes and a missing target overrule any retry mark later in the text. A text
// with no known mark is false here and also false in is_non_retryable_error(), so neither function
// can stand in for the negation of the other.
bool is_retryable_upload_error(std::string_view text) {
    std::string l = lower_text(text);
    if (local_refusal_l(l) || file_not_found_l(l) || not_regular_file_l(l) || has(l, "targetnotfound"))
        return false;
    if (has_any(l, {"presignedurlexpired", "request has expired", "url de upload expirada",
                    "erro de permissão no servidor", "http 403"}))
        return true;
    if (has_any(l, {"timeout", "timed out", "error sending request", "connection", "conexão", "network", "dns"}))
        return true;
    // Plain substrings with one space: "http 503" matches, but "status 503" on its own does not.
    return has_any(l, {"http 400", "http 408", "http 429", "http 500", "http 502", "http 503", "http 504",
                       "erro no servidor"});
}

}  // namespace orvane
