/*
 * Passes a report through a fixed series of steps and returns it changed, or nothing when it must
 * not be sent. The order matters: suppression reads the message before it is replaced by the
 * signature text, and grouping reads the exception after it has been completed. The full text is
 * saved in the extras before the message is shortened, and report_message_text looks there first.
 * The daily limit comes last because asking it also records the report.
 */
#include "telemetry/before_send.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

#include "telemetry/dedupe.hpp"
#include "telemetry/signature.hpp"

namespace orvane::telemetry {
namespace {

// Fragments are searched for in lower-cased text, so one with a capital letter would never match.
// The size must equal the number of entries: after removing one without lowering 32, the array
// would end in an empty view, which is found in every text and would suppress every report.
constexpr std::array<std::string_view, 32> kSuppressed{
    "banco não inicializado",
    "database não inicializado",
    "faça login primeiro",
    "not initialized",
    "timed out waiting for connection",
    "timeout waiting for connection",
    "pool timed out",
    "connection pool exhausted",
    "ao obter conexão",
    "ao pegar conexão",
    "conexão indisponível temporariamente",
    "máximo de tentativas de conexão ao banco",
    "nenhuma linha atualizada",
    "race condition esperada",
    "já está sendo processado",
    "aviso local, rede ou ausência de recurso",
    "upload falhou (aviso",
    "arquivo não encontrado",
    "foi deletado durante processamento",
    "path não existe",
    "foi deletado",
    "cancelado pelo usuário",
    "cancelled by user",
    "operation cancelled",
    "targetnotfound",
    "http 404",
    " 404 ",
    "status 404",
    "upload error notification",
    "error notification",
    "demorou mais de",
    "single_instance failed to listen",
};

// Drops leading characters while `drop` holds for them (Unicode scalar values).
template <class Pred>
std::string_view drop_leading(std::string_view s, Pred drop) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t n = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < n) {
        int32_t j = i;
        UChar32 c;
        // U8_NEXT moves j past one whole character and gives a negative value for malformed UTF-8.
        // The loop stops there, so broken bytes stay in the text, and i moves only over complete
        // characters.
        U8_NEXT(p, j, n, c);
        if (c < 0 || !drop(c)) break;
        i = j;
    }
    return s.substr(static_cast<size_t>(i));
}

// The same walk from the end. Stepping back by whole characters removes a two-byte no-break space
// completely instead of cutting it in half.
std::string_view drop_trailing_space(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t end = static_cast<int32_t>(s.size());
    while (end > 0) {
        int32_t j = end;
        UChar32 c;
        U8_PREV(p, 0, j, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        end = j;
    }
    return s.substr(0, static_cast<size_t>(end));
}

bool is_space(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// "[Tag] - rest" → (Tag, rest); otherwise ("LogEvent", text).
std::pair<std::string, std::string> split_tag(const std::string& text) {
    std::string_view u = drop_leading(text, is_space);
    if (u.starts_with('[')) {
        const auto close = u.find(']', 1);
        if (close != std::string_view::npos) {
            std::string_view tag =
                drop_trailing_space(drop_leading(u.substr(1, close - 1), is_space));
            std::string_view rest = drop_leading(u.substr(close + 1),
                                                 [](UChar32 c) { return c == '-' || is_space(c); });
            // Both parts must have something left. "[Upload] - disk full" gives ("Upload", "disk
            // full"), but "[] - disk full" and "[Upload] - " fall through and keep the whole text
            // under "LogEvent".
            if (!tag.empty() && !rest.empty()) return {std::string(tag), std::string(rest)};
        }
    }
    return {"LogEvent", text};
}

// Null when the context is absent or is not an object, so callers can look fields up by name
// without a type check.
const nlohmann::json* fields_context(const sentry::Event& e) {
    auto it = e.contexts.find(std::string(sentry::kFieldsContext));
    if (it == e.contexts.end() || !it->is_object()) return nullptr;
    return &*it;
}

}  // namespace

bool is_suppressed_report(std::string_view text) {
    const std::string lower = unicode_lower(text);
    for (auto fragment : kSuppressed)
        if (lower.find(fragment) != std::string::npos) return true;
    // The fragment " 404 " needs a space after it, so a text that ends in the number is caught
    // here: "server said 404" matches, "item 4042" does not.
    return lower.ends_with(" 404");
}

// The first field that is present wins, even if it holds an empty string. The result goes into the
// fingerprint and the dedupe key, so changing this order would regroup existing reports.
std::string report_source(const sentry::Event& e) {
    if (e.logger) return *e.logger;
    if (e.transaction) return *e.transaction;
    if (e.culprit) return *e.culprit;
    return "unknown";
}

// The message is the last choice because sentry_before_send has by then replaced it with the
// signature text; "message_full" still holds the original wording.
std::optional<std::string> report_message_text(const sentry::Event& e) {
    if (!e.exception.empty() && e.exception.front().value) return e.exception.front().value;
    if (auto it = e.extra.find("message_full"); it != e.extra.end() && it->is_string())
        return it->get<std::string>();
    return e.message;
}

std::optional<sentry::Event> sentry_before_send(sentry::Event e) {
    // 1. Incoming text.
    std::optional<std::string> incoming;
    if (e.message && !e.message->empty())
        incoming = e.message;
    else if (!e.exception.empty() && e.exception.front().value)
        incoming = e.exception.front().value;

    // 2. Expected conditions are not reported.
    if (e.message && is_suppressed_report(*e.message)) return std::nullopt;
    if (!e.exception.empty() && e.exception.front().value &&
        is_suppressed_report(*e.exception.front().value))
        return std::nullopt;
    // The logged fields are tested too, as a general message may carry the expected condition only
    // in its error field.
    if (const auto* fields = fields_context(e)) {
        for (const char* name : {"error", "error_body"}) {
            auto it = fields->find(name);
            if (it != fields->end() && it->is_string() &&
                is_suppressed_report(it->get<std::string>()))
                return std::nullopt;
        }
    }

    // 3. Every report carries an exception with a short type and a value.
    const bool has_value = std::any_of(e.exception.begin(), e.exception.end(),
                                       [](const auto& x) { return x.value && !x.value->empty(); });
    // If any exception in the list has a non-empty value, the list is left as it is and no tag is
    // split off.
    if (!has_value) {
        std::optional<std::string> t;
        if (e.message && !e.message->empty())
            t = e.message;
        else if (!e.exception.empty() && e.exception.front().value)
            t = e.exception.front().value;
        if (t) {
            auto [type, value] = split_tag(*t);
            if (!e.exception.empty()) {
                auto& first = e.exception.front();
                first.value = value;
                // A specific type given by the sender is kept; only an empty one or the general
                // "Error" gives way to the tag. With the message "[Upload] - disk full", "Error"
                // becomes "Upload", while "IoError" stays.
                if (first.type.empty() || first.type == "Error") first.type = type;
            } else {
                e.exception.push_back({type, value});
            }
        }
    }

    // 4–7. The full text beside the report; the message becomes the signature text.
    std::optional<std::string> full;
    // The incoming text is still needed when a later exception has a value but the first has none:
    // step 3 then changes nothing, and the message is the full text.
    if (!e.exception.empty() && e.exception.front().value)
        full = e.exception.front().value;
    else
        full = incoming;
    if (full) {
        e.extra["message_full"] = *full;
        std::optional<std::string_view> type;
        if (!e.exception.empty()) type = e.exception.front().type;
        e.message = report_signature_text(*full, type);
        nlohmann::json ctx = {{"message_full", *full}};
        if (e.logger) ctx["source"] = *e.logger;
        e.contexts["orvane_error"] = std::move(ctx);
    }

    // Fatal reports leave here with their text completed but without fingerprint or dedupe tags,
    // and the daily limit does not hold them back.
    if (e.level == sentry::Level::Fatal) return e;

    // 9. Grouping.
    const std::string type = !e.exception.empty() && !e.exception.front().type.empty()
                                 ? e.exception.front().type
                                 : "LogEvent";
    const std::string source = report_source(e);
    const auto message_text = report_message_text(e);
    const std::string signature = report_signature(type, source, message_text.value_or("unknown"));
    // The source is part of the group, so the same signature from two sources makes two groups.
    e.fingerprint = {"orvane-uploader", source, signature};
    e.tags["dedupe.source"] = source;
    e.tags["dedupe.signature"] = signature.substr(0, 16);

    // 10. One report of a signature per user and day.
    const std::string user =
        e.user && e.user->id && !e.user->id->empty() ? *e.user->id : "anonymous";
    // A positive answer uses up the day's place for this key, so a step that could still drop the
    // report must come before it. Users without an id share the key of "anonymous".
    if (!should_report_event(user, source, signature, message_text)) return std::nullopt;
    return e;
}

}  // namespace orvane::telemetry
