/*
 * Gives the monitoring commands text repair, elapsed time and events for the page. The text and
 * error helpers build a JSON payload and pass it to emit_json_event, the one place that reaches
 * the application handle. Times must come from clock_now, since ms_since measures against that
 * same clock.
 */
#include "interface/monitoring/util.hpp"

#include <unicode/ustring.h>

#include "interface/core/command.hpp"
#include "shared/async/clock.hpp"
#include "shared/records/writer.hpp"

namespace orvane::ipc::monitoring {

std::string valid_utf8(std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    // One UTF-8 byte gives at most one UTF-16 unit, replacement characters included; the extra
    // unit is room for the terminator.
    std::u16string wide(bytes.size() + 1, u'\0');
    int32_t wide_len = 0;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(wide.data()), static_cast<int32_t>(wide.size()),
                         &wide_len, bytes.data(), static_cast<int32_t>(bytes.size()), 0xFFFD,
                         nullptr, &status);
    if (U_FAILURE(status)) return std::string(bytes);
    // A UTF-16 unit needs at most three UTF-8 bytes. The letter "a" followed by one invalid byte
    // makes 2 units, a buffer of 7 bytes and a result of 4.
    std::string out(static_cast<std::size_t>(wide_len) * 3 + 1, '\0');
    int32_t out_len = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len,
                reinterpret_cast<const UChar*>(wide.data()), wide_len, &status);
    if (U_FAILURE(status)) return std::string(bytes);
    out.resize(static_cast<std::size_t>(out_len));
    return out;
}

std::chrono::steady_clock::time_point clock_now() { return rt::app_clock().now(); }

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
    const auto d = clock_now() - start;
    if (d.count() < 0) return 0;
    // The cast cuts off fractions, so 1.9 ms counts as 1.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void emit_json_event(std::string_view event, std::string payload_json) {
    if (auto app = app_handle()) app->emit(event, std::move(payload_json));
}

void emit_text_event(std::string_view event, std::string_view text) {
    std::string payload;
    records::JsonWriter w(payload);
    w.value(text);
    emit_json_event(event, std::move(payload));
}

void emit_sync_error(const std::string& target_id, const std::string& message) {
    std::string payload;
    records::JsonWriter w(payload);
    w.begin_object();
    w.member("target_id", target_id);
    w.member("message", message);
    w.end_object();
    emit_json_event("sync-error", std::move(payload));
}

}  // namespace orvane::ipc::monitoring
