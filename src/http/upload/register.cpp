// Registration of a stored object as a photo (multipart form) or a video (JSON) of its target.
#include <fmt/format.h>

#include "http/client.hpp"
#include "http/frame.hpp"
#include "http/retry.hpp"
#include "http/texts.hpp"
#include "http/upload/upload.hpp"
#include "shared/classifiers.hpp"
#include "shared/json_text.hpp"
#include "shared/log.hpp"

namespace orvane::transport {
namespace {

// Turns a stored upload into a registered photo or video by posting its details to the web
// service. The two public coroutines build the address (and, for videos, the JSON body), then hand
// a lambda to send_with_retry, which obtains its result from photo_attempt or video_attempt. An
// attempt signs a request, sends it, and sorts the outcome into transport error, non-success
// status, unreadable answer or success. Non-success statuses of both kinds go through
// failed_exchange, so their error texts are made in one place. Errors travel as plain strings, and
// the bare text "TargetNotFound" marks a confirmed missing target.
constexpr std::string_view kRegisterLog = "app::http::upload::register";

// Carries what differs between photo and video when a failure is reported: video selects the pairs
// of the error text, noun goes into the log sentences, and name_key is the log key for the storage
// name. The views are built from string literals, so they outlive the temporary Kind passed to
// failed_exchange.
struct Kind {
    bool video;
    std::string_view noun;      // "foto" / "vídeo"
    std::string_view name_key;  // "storage_name" / "hashed_name"
};

// Text of a folder id for logs and error texts. The value is rebuilt as long long because
// std::int64_t is a different type on some platforms; an empty id stays empty, and optional_number
// decides how that is written.
std::string folder_text(const std::optional<std::int64_t>& id) {
    return http::optional_number(id ? std::optional<long long>(*id) : std::nullopt);
}

// The failed exchange shared by both registrations: "TargetNotFound" or the long HTTP text.
std::string failed_exchange(const Kind& k, const Registration& r, const std::string& url,
                            const http::Response& response) {
    http::FailedAnswer a = http::read_failed_answer(response);
    if (a.status == 404) {
        // A 404 status alone does not prove that the target is gone; the body must confirm it too.
        // An unconfirmed 404 is logged and then falls through to the ordinary failure text below,
        // so it is never reported as "TargetNotFound".
        if (is_not_found_response(a.body)) {
            log::info(kRegisterLog,
                      fmt::format("[HTTP] Target não encontrado (404 validado) ao registrar {} - "
                                  "retornando TargetNotFound",
                                  k.noun),
                      {{"target_id", r.target_id},
                       {"target_type", r.target_type},
                       {"url", url},
                       {"response", a.body}});
            return "TargetNotFound";
        }
        log::info(kRegisterLog,
                  fmt::format("[HTTP] 404 sem confirmação de 'não encontrado': {}", a.body));
    }
    log::warn(kRegisterLog,
              fmt::format("[HTTP] - falha ao registrar {} (vai avaliar retry)", k.noun),
              {{"target_id", r.target_id},
               {"target_type", r.target_type},
               {std::string(k.name_key), r.storage_name},
               {"original_name", r.original_name},
               {"folder_id", folder_text(r.folder_id)},
               {"status", http::status_text(a.status)},
               {"status_code", static_cast<std::int64_t>(a.status)},
               {"error_body", a.body},
               {"url", url},
               {"retry_after", http::optional_text(a.retry_after)},
               {"request_id", http::optional_text(a.request_id)}});
    // The pairs form an ordered list, not a map. A photo gives target_id, storage_name,
    // original_name, folder_id, request_id, url; a video has target_type and file_name in the
    // middle instead. The video's storage name therefore appears in the log entry above but not in
    // the returned text.
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.emplace_back("target_id", r.target_id);
    if (k.video) {
        pairs.emplace_back("target_type", r.target_type);
        pairs.emplace_back("file_name", r.original_name);
    } else {
        pairs.emplace_back("storage_name", r.storage_name);
        pairs.emplace_back("original_name", r.original_name);
    }
    pairs.emplace_back("folder_id", folder_text(r.folder_id));
    pairs.emplace_back("request_id", http::optional_text(a.request_id));
    pairs.emplace_back("url", url);
    return http::http_long_failure_text(a.status, pairs, a.body);
}

// One complete try at registering a photo. It builds its own request and form, because send
// consumes the request by move and a further try needs a fresh one. The reference parameters must
// stay alive until the task finishes; register_photo keeps them in its own frame.
rt::Task<std::expected<std::optional<std::int64_t>, std::string>> photo_attempt(
    const http::SignIn& sign_in, const Registration& r, const std::string& url) {
    auto request = http::authorized_request("POST", url, sign_in);
    if (!request) co_return std::unexpected(std::move(request.error()));
    EncodedForm form = encode_form(build_photo_form(r));
    // The content type and the body must come from the same encode_form call, since a multipart
    // header names the boundary that separates the parts of that very body.
    request->headers.emplace_back("Content-Type", std::move(form.content_type));
    request->body = std::move(form.body);
    auto sent = co_await http::api_client().send(std::move(*request));
    if (!sent) {
        log::warn(kRegisterLog,
                  "[HTTP] - erro ao enviar requisição de registro de foto (vai retentar)",
                  {{"target_id", r.target_id},
                   {"target_type", r.target_type},
                   {"storage_name", r.storage_name},
                   {"original_name", r.original_name},
                   {"url", url},
                   {"error", sent.error()}});
        // The prefix tells a request that got no response apart from one answered with a bad
        // status, whose text comes from failed_exchange.
        co_return std::unexpected(fmt::format("POST salvar-foto: {}", sent.error()));
    }
    if (!http::is_success_status(sent->status))
        co_return std::unexpected(
            failed_exchange(Kind{false, "foto", "storage_name"}, r, url, *sent));
    auto text = http::read_success_body(*sent);
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto read = records::read_register_photo_answer(*text);
    if (!read) {
        // rfind with position 0 can match only at the very start, so this is a prefix test. An
        // error such as "JSON parse error: x" is logged together with the raw body, while other
        // errors from the reader are returned without a log entry here. Changing the reader's
        // wording would silence this warning.
        if (read.error().rfind("JSON parse error", 0) == 0)
            log::warn(kRegisterLog,
                      "[HTTP] - erro ao parsear resposta de register_photo (vai avaliar retry)",
                      {{"target_id", r.target_id},
                       {"target_type", r.target_type},
                       {"storage_name", r.storage_name},
                       {"original_name", r.original_name},
                       {"response_body", *text},
                       {"parse_error", read.error()}});
        co_return std::unexpected(std::move(read.error()));
    }
    log::info(kRegisterLog, "[HTTP] - foto registrada com sucesso",
              {{"target_id", r.target_id},
               {"target_type", r.target_type},
               {"storage_name", r.storage_name},
               {"original_name", r.original_name},
               {"message", std::move(*read)}});
    // Success without an id: the photo answer yields just a message, which was moved into the log
    // above. Callers must tell success by the expected, not by whether the inner optional holds a
    // number.
    co_return std::optional<std::int64_t>{};
}

// Video counterpart of photo_attempt. The JSON body arrives ready made and is passed by reference,
// so repeated tries send the same text. Unlike a photo, success here gives an actual id.
rt::Task<std::expected<std::int64_t, std::string>> video_attempt(const http::SignIn& sign_in,
                                                                 const Registration& r,
                                                                 const std::string& url,
                                                                 const std::string& body) {
    auto request = http::authorized_request("POST", url, sign_in);
    if (!request) co_return std::unexpected(std::move(request.error()));
    http::set_json_body(*request, body);
    auto sent = co_await http::api_client().send(std::move(*request));
    if (!sent) {
        log::warn(kRegisterLog,
                  "[HTTP] - erro ao enviar requisição de registro de vídeo (vai retentar)",
                  {{"target_id", r.target_id},
                   {"target_type", r.target_type},
                   {"hashed_name", r.storage_name},
                   {"original_name", r.original_name},
                   {"url", url},
                   {"error", sent.error()}});
        co_return std::unexpected(fmt::format("POST salvar-video: {}", sent.error()));
    }
    if (!http::is_success_status(sent->status))
        co_return std::unexpected(
            failed_exchange(Kind{true, "vídeo", "hashed_name"}, r, url, *sent));
    auto text = http::read_success_body(*sent);
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto reply = records::read_register_video_reply(*text);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // Only a reply marked bare is logged here; the id is returned in either case.
    if (reply->bare)
        log::debug(kRegisterLog, "Vídeo registrado com sucesso",
                   {{"target_id", r.target_id},
                    {"target_type", r.target_type},
                    {"hashed_name", r.storage_name},
                    {"original_name", r.original_name},
                    {"video_id", reply->id}});
    co_return reply->id;
}

}  // namespace

// Form fields of a photo, all sent as text. The replace flag becomes "1" or "0", whereas the video
// body writes the same flag as a JSON true or false.
TextForm build_photo_form(const Registration& r) {
    TextForm form;
    form.add("arquivo", r.storage_name);
    form.add("originalName", r.original_name);
    form.add("substituir", r.substituir ? "1" : "0");
    add_target_form_field(form, r.target_id, r.target_type);
    // An absent folder is still sent, as an empty "sub" field: folder 12 gives "12", none gives
    // "". A missing collection_id, by contrast, leaves its field out altogether.
    form.add("sub", r.folder_id ? std::to_string(*r.folder_id) : std::string());
    if (r.collection_id) form.add("collection_id", *r.collection_id);
    return form;
}

// Writes the JSON by hand so that the key order stays fixed. With target_type "evento", target_id
// "77", storage name "a.mp4", original name "b.mp4", folder 5, no collection and no replacing, the
// result is {"arquivo":"a.mp4","evento":"77","originalName":"b.mp4","sub":5,"substituir":false}.
std::string build_video_body(const Registration& r) {
    // Ascending byte order: album, arquivo, collection_id, evento, originalName, sub, substituir.
    std::string out = "{";
    auto key = [&](std::string_view k) {
        // The size is 1 while only the opening brace has been written, so the first key gets no
        // comma and later ones do, whichever key happens to come first.
        if (out.size() > 1) out += ',';
        append_json_string(out, k);
        out += ':';
    };
    // Exactly one of "album" and "evento" carries the target id. They sit at different places in
    // the key order, which is why the flag is tested twice. Any type other than "evento" is
    // written as an album.
    const bool event = r.target_type == "evento";
    if (!event) {
        key("album");
        append_json_string(out, r.target_id);
    }
    key("arquivo");
    append_json_string(out, r.storage_name);
    if (r.collection_id) {
        key("collection_id");
        append_json_string(out, *r.collection_id);
    }
    if (event) {
        key("evento");
        append_json_string(out, r.target_id);
    }
    key("originalName");
    append_json_string(out, r.original_name);
    if (r.folder_id) {
        key("sub");
        // Written as a bare number, while the target id is written as a JSON string. Without a
        // folder the key is omitted, unlike the empty field of the photo form.
        out += std::to_string(*r.folder_id);
    }
    key("substituir");
    out += r.substituir ? "true" : "false";
    out += '}';
    return out;
}

// Takes its arguments by value so that they live in the coroutine frame for as long as the tries
// run.
rt::Task<std::expected<std::optional<std::int64_t>, std::string>> register_photo(
    http::SignIn sign_in, Registration registration) {
    const std::string url = http::api_base_url() + "/up/salvar-foto";
    log::debug(kRegisterLog, "[HTTP] - iniciando registro de foto",
               {{"target_id", registration.target_id},
                {"target_type", registration.target_type},
                {"storage_name", registration.storage_name},
                {"original_name", registration.original_name},
                {"folder_id", folder_text(registration.folder_id)},
                {"substituir", registration.substituir},
                {"url", url}});
    // Captures by reference, which holds because the co_await below keeps this frame, and with it
    // the url, alive until send_with_retry is done.
    auto attempt = [&] { return photo_attempt(sign_in, registration, url); };
    co_return co_await http::send_with_retry(std::string("register_photo"), 3, attempt);
}

rt::Task<std::expected<std::int64_t, std::string>> register_video(http::SignIn sign_in,
                                                                 Registration registration) {
    // Built once, outside the attempt, so a repeated try does not serialize again; the photo form
    // is encoded anew inside its attempt.
    const std::string body = build_video_body(registration);
    const std::string url = http::api_base_url() + "/uploads/salvar-video";
    log::debug(kRegisterLog, "[HTTP] - iniciando registro de vídeo",
               {{"target_id", registration.target_id},
                {"target_type", registration.target_type},
                {"hashed_name", registration.storage_name},
                {"original_name", registration.original_name},
                {"folder_id", folder_text(registration.folder_id)},
                {"substituir", registration.substituir},
                {"url", url}});
    auto attempt = [&] { return video_attempt(sign_in, registration, url, body); };
    co_return co_await http::send_with_retry(std::string("register_video"), 3, attempt);
}

}  // namespace orvane::transport
