// The web-service side of a multipart upload (start, finish, abandon) and the upload of one part.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "http/client.hpp"
#include "http/frame.hpp"
#include "http/retry.hpp"
#include "http/texts.hpp"
#include "http/upload/upload.hpp"
#include "shared/json_text.hpp"
#include "shared/log.hpp"
#include "shared/os_error.hpp"

namespace orvane::transport {
namespace {

constexpr std::string_view kMultipartRequestsLog = "app::http::upload::multipart";

// Appends what every failed answer has in common. Callers pass their own ids in first, so those
// lead the log line.
std::vector<log::Field> failure_fields(std::vector<log::Field> fields, const std::string& url,
                                       const http::FailedAnswer& a) {
    fields.emplace_back("status", http::status_text(a.status));
    fields.emplace_back("status_code", static_cast<std::int64_t>(a.status));
    fields.emplace_back("error_body", a.body);
    fields.emplace_back("url", url);
    fields.emplace_back("retry_after", http::optional_text(a.retry_after));
    fields.emplace_back("request_id", http::optional_text(a.request_id));
    return fields;
}

// Holds references only. They point into the frame of multipart_init, which awaits the retries
// before it returns; an attempt must not outlive that call.
struct InitArgs {
    const http::SignIn& sign_in;
    const std::string& url;
    const std::string& body;
    const std::string& target_id;
    const std::string& target_type;
    const std::string& file_name;
};

// One try, run by send_with_retry. Each failure comes back as text, and the caller's retry loop
// receives nothing else about it.
rt::Task<std::expected<records::MultipartInitData, std::string>> init_attempt(const InitArgs& a) {
    auto request = http::authorized_request("POST", a.url, a.sign_in);
    if (!request) co_return std::unexpected(std::move(request.error()));
    // The text is const and shared by the attempts, while the request is built anew each time
    // because send consumes it.
    http::set_json_body(*request, a.body);
    auto sent = co_await http::api_client().send(std::move(*request));
    // No answer arrived at all. An answer with a failing status is handled separately below, as
    // only that one has a status, body and request id to log.
    if (!sent) {
        log::warn(kMultipartRequestsLog,
                  "[HTTP] - erro ao enviar requisição de multipart init (vai retentar)",
                  {{"target_id", a.target_id},
                   {"target_type", a.target_type},
                   {"file_name", a.file_name},
                   {"url", a.url},
                   {"error", sent.error()}});
        co_return std::unexpected(fmt::format("POST create-multipart: {}", sent.error()));
    }
    if (!http::is_success_status(sent->status)) {
        // Read once and used for both the log line and the returned text, so the two agree.
        const http::FailedAnswer f = http::read_failed_answer(*sent);
        std::vector<log::Field> base;
        base.emplace_back("target_id", a.target_id);
        base.emplace_back("target_type", a.target_type);
        base.emplace_back("file_name", a.file_name);
        log::warn(kMultipartRequestsLog,
                  "[HTTP] - falha ao iniciar multipart upload (vai avaliar retry)",
                  failure_fields(std::move(base), a.url, f));
        co_return std::unexpected(
            http::http_long_failure_text(f.status,
                                         {{"target_id", a.target_id},
                                          {"target_type", a.target_type},
                                          {"file_name", a.file_name},
                                          {"request_id", http::optional_text(f.request_id)},
                                          {"url", a.url}},
                                         f.body));
    }
    auto text = http::read_success_body(*sent);
    if (!text) co_return std::unexpected(std::move(text.error()));
    // A success status is not enough: an answer that cannot be read as init data fails the
    // attempt, because no part can be sent without the upload id and key.
    auto data = records::read_multipart_init_answer(*text);
    if (!data) co_return std::unexpected(std::move(data.error()));
    log::info(kMultipartRequestsLog, "[HTTP] - multipart init concluído com sucesso",
              {{"target_id", a.target_id},
               {"target_type", a.target_type},
               {"file_name", a.file_name},
               {"upload_id", data->upload_id}});
    co_return std::move(*data);
}

struct CompleteArgs {
    const http::SignIn& sign_in;
    const std::string& url;
    const std::string& body;
    const std::string& upload_id;
    const std::string& key;
    // Only the count, for logs and the failure text; the list itself is already inside body.
    std::size_t parts;
};

rt::Task<std::expected<void, std::string>> complete_attempt(const CompleteArgs& a) {
    auto request = http::authorized_request("POST", a.url, a.sign_in);
    if (!request) co_return std::unexpected(std::move(request.error()));
    http::set_json_body(*request, a.body);
    auto sent = co_await http::api_client().send(std::move(*request));
    if (!sent) co_return std::unexpected(fmt::format("POST multipart/complete: {}", sent.error()));
    // The status alone decides here. The body of a successful answer is not read, since the caller
    // needs nothing from it.
    if (!http::is_success_status(sent->status)) {
        const http::FailedAnswer f = http::read_failed_answer(*sent);
        std::vector<log::Field> base;
        base.emplace_back("upload_id", a.upload_id);
        base.emplace_back("key", a.key);
        base.emplace_back("parts_count", static_cast<std::uint64_t>(a.parts));
        log::warn(kMultipartRequestsLog,
                  "[HTTP] - falha ao completar multipart upload (vai avaliar retry)",
                  failure_fields(std::move(base), a.url, f));
        co_return std::unexpected(
            http::http_long_failure_text(f.status,
                                         {{"upload_id", a.upload_id},
                                          {"key", a.key},
                                          {"parts", std::to_string(a.parts)},
                                          {"request_id", http::optional_text(f.request_id)},
                                          {"url", a.url}},
                                         f.body));
    }
    log::info(kMultipartRequestsLog, "[HTTP] - multipart complete concluído com sucesso",
              {{"upload_id", a.upload_id},
               {"key", a.key},
               {"parts_count", static_cast<std::uint64_t>(a.parts)}});
    co_return std::expected<void, std::string>{};
}

// The same borrowing as in InitArgs, this time from the frame of upload_part.
struct SignArgs {
    const http::SignIn& sign_in;
    const std::string& url;
    const std::string& body;
    const std::string& upload_id;
    const std::string& key;
    std::int32_t part;
};

// Asks the service for the address that one part is sent to. The result goes straight into the PUT
// of upload_part.
rt::Task<std::expected<std::string, std::string>> sign_attempt(const SignArgs& a) {
    auto request = http::authorized_request("POST", a.url, a.sign_in);
    if (!request) co_return std::unexpected(std::move(request.error()));
    http::set_json_body(*request, a.body);
    auto sent = co_await http::api_client().send(std::move(*request));
    if (!sent) {
        log::warn(kMultipartRequestsLog,
                  "[HTTP] - erro ao solicitar presigned URL para parte (vai retentar)",
                  {{"upload_id", a.upload_id},
                   {"key", a.key},
                   {"part_number", a.part},
                   {"url", a.url},
                   {"error", sent.error()}});
        co_return std::unexpected(fmt::format("POST multipart/sign-part: {}", sent.error()));
    }
    if (!http::is_success_status(sent->status)) {
        const http::FailedAnswer f = http::read_failed_answer(*sent);
        std::vector<log::Field> base;
        base.emplace_back("upload_id", a.upload_id);
        base.emplace_back("key", a.key);
        base.emplace_back("part_number", a.part);
        log::warn(kMultipartRequestsLog,
                  "[HTTP] - falha ao obter presigned URL para parte (vai avaliar retry)",
                  failure_fields(std::move(base), a.url, f));
        // The returned text has just the status and body; the ids and the url are in the log line
        // above.
        co_return std::unexpected(http::http_failure_text(f.status, f.body));
    }
    auto text = http::read_success_body(*sent);
    if (!text) co_return std::unexpected(std::move(text.error()));
    // A presigned address works for whoever holds it until it expires, so keep it out of log lines
    // added here.
    co_return records::read_sign_part_answer(*text);
}

// The body of one part PUT, read from the file at the part's offset as libcurl asks for it.
struct PartReader {
    // The descriptor is borrowed and must stay open while the request runs. The issue record is
    // shared with upload_multipart, which reads it after the attempt.
    PartSource part;
    // Bytes handed over so far. Each PUT starts with a new reader at 0, which is how a retry
    // begins again at the part's first byte.
    std::uint64_t sent = 0;

    std::expected<std::size_t, std::string> operator()(char* buf, std::size_t len) {
        const std::uint64_t remaining = part.length - sent;
        // Zero bytes mean the end of the body.
        if (remaining == 0) return 0;
        // Stops at the part's end even when the buffer is larger: with 10,480,000 of 10,485,760
        // bytes sent and room for 65,536, only 5,760 are read. Without the limit the first bytes
        // of the next part would follow.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(len, remaining));
        const auto at = static_cast<off_t>(part.offset + sent);
        ssize_t n;
        do {
            // pread takes the offset as an argument and leaves the descriptor's own position
            // alone, so no seek is needed between parts or retries. A call interrupted by a signal
            // is simply repeated.
            n = ::pread(part.fd, buf, want, at);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            // errno is turned into text at once, before another call can change it.
            std::string text = os_error_text(errno);
            if (part.issue) part.issue->read_error = text;
            return std::unexpected(std::move(text));
        }
        if (n == 0) {
            // Bytes of the part were still due, so the file became shorter. The position is
            // counted from the start of the file: a part at 20,971,520 that ends after 1,000 bytes
            // notes 20,972,520.
            if (part.issue) part.issue->cut_at = part.offset + sent;
            return std::unexpected(std::string("arquivo terminou antes do fim da parte"));
        }
        // A short read is fine: the position moves by what was read, and the next call goes on
        // from there.
        sent += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
};

}  // namespace

// One part with number 1, content length "0" and tag "a" under key "k" and upload "u" gives
// {"key":"k","parts":[{"ETag":"a","PartNumber":1,"content-length":"0","etag":"a"}],"uploadId":"u"}.
// Parts are written in the order given, so the caller must have sorted them. Capitals sort before
// small letters, which is why ETag and PartNumber lead.
std::string build_completion_body(const std::vector<CompletedPart>& parts,
                                  const std::string& upload_id, const std::string& key) {
    // Members in ascending byte order: key, parts, uploadId; ETag, PartNumber, content-length,
    // etag.
    std::string out = "{\"key\":";
    append_json_string(out, key);
    out += ",\"parts\":[";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& p = parts[i];
        if (i) out += ',';
        out += "{\"ETag\":";
        append_json_string(out, p.e_tag);
        // The part number goes out as a bare number, the content length as a quoted string.
        out += fmt::format(",\"PartNumber\":{},\"content-length\":", p.part_number);
        append_json_string(out, p.content_length);
        out += ",\"etag\":";
        append_json_string(out, p.etag);
        out += '}';
    }
    out += "],\"uploadId\":";
    append_json_string(out, upload_id);
    out += '}';
    return out;
}

rt::Task<std::expected<records::MultipartInitData, std::string>> multipart_init(
    http::SignIn sign_in, std::string target_id, std::string target_type, std::string file_name,
    std::string content_type) {
    // Built once, before the retries, so each attempt sends the same text.
    const std::string body =
        build_upload_target_body(target_id, target_type, file_name, content_type);
    const std::string url = http::api_base_url() + "/uploads/create-multipart";
    log::debug(kMultipartRequestsLog, "[HTTP] - iniciando multipart init",
               {{"target_id", target_id},
                {"target_type", target_type},
                {"file_name", file_name},
                {"content_type", content_type},
                {"url", url}});
    const InitArgs args{sign_in, url, body, target_id, target_type, file_name};
    auto attempt = [&] { return init_attempt(args); };
    // Awaited here and not passed on as a task, because args and the lambda live in this frame.
    co_return co_await http::send_with_retry(std::string("multipart_init"), 3, attempt);
}

rt::Task<std::expected<void, std::string>> multipart_complete(http::SignIn sign_in,
                                                              std::vector<CompletedPart> parts,
                                                              std::string upload_id,
                                                              std::string key) {
    // Expects the list that check_parts has sorted and checked; nothing here tests it again.
    const std::string body = build_completion_body(parts, upload_id, key);
    const std::string url = http::api_base_url() + "/uploads/complete-multipart";
    log::info(kMultipartRequestsLog, "[HTTP] - iniciando multipart complete",
              {{"upload_id", upload_id},
               {"key", key},
               {"parts_count", static_cast<std::uint64_t>(parts.size())},
               {"url", url}});
    const CompleteArgs args{sign_in, url, body, upload_id, key, parts.size()};
    auto attempt = [&] { return complete_attempt(args); };
    co_return co_await http::send_with_retry(std::string("multipart_complete"), 3, attempt);
}

// Tells the service to drop an unfinished upload. It is tried once, without send_with_retry,
// because it runs after a failure that the caller already has to report.
rt::Task<std::expected<void, std::string>> multipart_abort(http::SignIn sign_in,
                                                           std::string upload_id, std::string key) {
    std::string body = "{\"key\":";
    append_json_string(body, key);
    // This request spells the member upload_id, while the completion and signing bodies use
    // uploadId. The spellings belong to different endpoints and cannot be swapped freely.
    body += ",\"upload_id\":";
    append_json_string(body, upload_id);
    body += '}';
    const std::string url = http::api_base_url() + "/uploads/multipart/abort";
    auto request = http::authorized_request("POST", url, sign_in);
    if (!request) co_return std::unexpected(std::move(request.error()));
    // The body can be moved here, since no second attempt will need it.
    http::set_json_body(*request, std::move(body));
    auto sent = co_await http::api_client().send(std::move(*request));
    if (!sent) {
        log::warn(kMultipartRequestsLog,
                  "[HTTP] - erro ao enviar requisição de abort multipart (best-effort)",
                  {{"upload_id", upload_id}, {"key", key}, {"url", url}, {"error", sent.error()}});
        co_return std::unexpected(fmt::format("POST multipart/abort: {}", sent.error()));
    }
    // A refused abort is logged and still returns success; an error comes back only when the
    // request could not be built or sent.
    if (!http::is_success_status(sent->status)) {
        const http::FailedAnswer f = http::read_failed_answer(*sent);
        std::vector<log::Field> base;
        base.emplace_back("upload_id", upload_id);
        base.emplace_back("key", key);
        log::warn(kMultipartRequestsLog, "[HTTP] - falha ao abortar multipart (best-effort)",
                  failure_fields(std::move(base), url, f));
    }
    co_return std::expected<void, std::string>{};
}

std::uint64_t part_timeout_secs(std::uint64_t len) {
    // About 1.5 seconds per MiB, held between 10 minutes and 1 hour. 50 MiB gives 50 + 25 = 75 and
    // is raised to 600; 1,000 MiB gives 1,500; from 2,400 MiB on it stays at 3,600. The parts of
    // plan_parts are at most 50 MiB, so they get 600.
    return std::clamp<std::uint64_t>(len / 1'048'576 + len / 2'097'152, 600, 3600);
}

// Gets a signed address, sends the part to it and returns the storage's ETag. Both steps are in
// one method so that the caller's retry signs again, and a PUT never reuses the address of an
// earlier attempt.
rt::Task<std::expected<std::string, std::string>> upload_part(http::SignIn sign_in,
                                                              std::string upload_id,
                                                              std::string key,
                                                              std::int32_t part_number,
                                                              PartSource part) {
    // A part the file can no longer give is not sent again.
    if (part.issue && part.issue->read_error) co_return std::unexpected(*part.issue->read_error);
    // The caller looks at the issue record and not at this text, so it still sees where the file
    // ended.
    if (part.issue && part.issue->cut_at)
        co_return std::unexpected(std::string("arquivo terminou antes do fim da parte"));
    std::string body = "{\"key\":";
    append_json_string(body, key);
    body += fmt::format(",\"partNumber\":{},\"uploadId\":", part_number);
    append_json_string(body, upload_id);
    body += '}';
    const std::string sign_url = http::api_base_url() + "/uploads/sign-part";
    const SignArgs args{sign_in, sign_url, body, upload_id, key, part_number};
    auto attempt = [&] { return sign_attempt(args); };
    // This inner retry covers the signing only. A failed PUT goes back to the caller, whose own
    // retry runs the whole method again.
    auto address = co_await http::send_with_retry(std::string("multipart_sign_part"), 3, attempt);
    if (!address) co_return std::unexpected(std::move(address.error()));

    const std::uint64_t len = part.length;
    const std::uint64_t timeout = part_timeout_secs(len);
    log::debug(
        kMultipartRequestsLog,
        fmt::format("[HTTP] - timeout dinâmico calculado para parte {}: {}s", part_number, timeout),
        {{"part", part_number},
         {"part_size_mb", static_cast<double>(len) / 1'048'576.0},
         {"timeout_secs", timeout}});
    // Built without authorized_request: the signed address carries its own permission, and the
    // user's sign-in is not sent to the storage.
    http::Request put;
    put.method = "PUT";
    put.url = std::move(*address);
    put.headers.emplace_back("Content-Type", "application/octet-stream");
    // Must equal what the reader delivers. PartReader stops after exactly this many bytes, or
    // fails if the file has fewer, so the body never ends early without an error.
    put.body_size = len;
    put.body_reader = PartReader{part, 0};
    // Seconds to milliseconds: 600 becomes 600,000.
    put.total_timeout = std::chrono::milliseconds(timeout * 1000);
    auto sent = co_await http::upload_client().send(std::move(put));
    if (!sent) {
        const std::string& t = sent.error();
        // The client reports errors as text, so a timeout is recognised by its words. The match
        // changes only the message, which then names the limit that applied.
        if (t.contains("timeout") || t.contains("timed out"))
            co_return std::unexpected(fmt::format(
                "PUT S3 part error (timeout após {}s): {}. A parte pode ser muito grande ou a "
                "conexão está lenta. Tentando novamente com nova URL.",
                timeout, t));
        co_return std::unexpected(fmt::format("PUT S3 part error: {}", t));
    }
    if (!http::is_success_status(sent->status)) {
        // Storage error documents may quote signed addresses: their queries stay out.
        const std::string b = sent->body_error
                                  ? std::string()
                                  : records::redact_address_queries(http::lossy_utf8(sent->body));
        // The storage can also close a slow connection itself and answer with RequestTimeout. That
        // arrives as a failing status and not as a send error, hence this second test on the body.
        if (b.contains("RequestTimeout") || b.contains("timeout"))
            co_return std::unexpected(fmt::format(
                "HTTP {} - S3 RequestTimeout: O servidor S3 fechou a conexão por inatividade. A "
                "parte pode ser muito grande ou a conexão está lenta. Tentando novamente com nova "
                "URL. Detalhes: {}",
                http::status_text(sent->status), b));
        co_return std::unexpected(http::http_failure_text(sent->status, b));
    }
    // A success without a usable ETag still fails the part, because the completion must name the
    // tag of each part and check_parts refuses an empty one.
    const auto etag = sent->header("ETag");
    if (!etag) co_return std::unexpected(std::string("ETag missing"));
    auto kept = http::kept_header_value(etag);
    if (!kept) co_return std::unexpected(std::string("ETag missing"));
    co_return std::move(*kept);
}

}  // namespace orvane::transport
