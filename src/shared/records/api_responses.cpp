/*
 * Turns the web service's JSON bodies into typed results or failure texts. Each describe() tells
 * the reader which JSON keys fill a record; the read_*_answer functions then parse the body, check
 * the success flag or status where the operation needs it, and unwrap the one value the caller
 * wants. Some answers may come wrapped in an envelope or bare, and these go through a two-step
 * reading. Parse failures that quote the body pass through parse_error_text(), which first removes
 * the query strings of addresses.
 */
#include "shared/records/api_responses.hpp"

#include <fmt/format.h>

#include "shared/records/reader.hpp"
#include "shared/records/writer.hpp"

namespace orvane::records {

namespace {

// Wrapper around a payload of type D. It is read through the describe() template below, which in
// turn relies on the describe() of D.
template <class D>
struct Envelope {
    bool success = false;
    D data{};
};

template <class D>
void describe(Fields& f, Envelope<D>& r) {
    f.name("ApiResponse");
    f.field("success", r.success);
    f.field("data", r.data);
}

// Envelope first; a body that is no envelope at all is tried as the bare record, and only that
// last failure is reported.
template <class D>
std::expected<D, std::string> read_enveloped(std::string_view body, std::string_view refusal) {
    auto doc = Doc::parse(body);
    if (!doc) return std::unexpected(parse_error_text(doc.error(), body));
    // The parsed document is used for both attempts, so the body is parsed once. The refusal is
    // returned only when the whole envelope could be read, including its data; if that fails, the
    // bare form decides, whatever the success flag said.
    if (auto env = read_doc<Envelope<D>>(*doc)) {
        if (!env->success) return std::unexpected(std::string(refusal));
        // The payload is moved out, since the envelope is discarded here.
        return std::move(env->data);
    }
    auto bare = read_doc<D>(*doc);
    if (!bare) return std::unexpected(parse_error_text(bare.error(), body));
    return bare;
}

template <class T>
std::expected<T, std::string> read_body(std::string_view body) {
    return read_text<T>(body);
}

}  // namespace

void describe(Fields& f, RegisterVideoData& r) {
    f.name("RegisterVideoData");
    f.field("id", r.id);
}

// The JSON key is camel case here, while the other records in this file use lower-case keys with
// underscores; the strings must match the service's spelling, not the member names.
void describe(Fields& f, MultipartInitData& r) {
    f.name("MultipartInitData");
    f.field("uploadId", r.upload_id);
    f.field("key", r.key);
}

void describe(Fields& f, SignPartData& r) {
    f.name("SignPartData");
    f.field("url", r.url);
}

void describe(Fields& f, PresignedUrlResponse& r) {
    f.name("PresignedUrlResponse");
    f.field("success", r.success);
    f.field("url", r.url);
}

void describe(Fields& f, InitResponse& r) {
    f.name("InitResponse");
    f.field("status", r.status);
    f.field("collection_id", r.collection_id);
    f.defaulted("message", r.message);
}

void describe(Fields& f, RegisterPhotoResponse& r) {
    f.name("RegisterPhotoResponse");
    f.field("status", r.status);
    f.field("message", r.message);
    f.defaulted("benchmark", r.benchmark);
}

void describe(Fields& f, AlbumApiResponse& r) {
    f.name("AlbumApiResponse");
    f.field("id", r.id);
    f.field("title", r.title);
    f.field("slug", r.slug);
    f.defaulted("categoria", r.categoria);
    f.field("type", r.type);
}

void describe(Fields& f, CreateAlbumResponse& r) {
    f.name("CreateAlbumResponse");
    f.field("data", r.data);
}

void describe(Fields& f, AlbumAnswer& r) {
    f.name("ApiResponse");
    // Two keys are accepted for the same member. The member is optional, and read_clone_answer()
    // turns an empty one into its own failure text.
    f.field({"album", "data"}, r.album);
}

void describe(Fields& f, StartupResponse& r) {
    f.name("StartupResponse");
    f.field("success", r.success);
    f.field("message", r.message);
    f.field("version_info", r.version_info);
}

// Drops the album's type, which the front end's summary does not carry.
AlbumSummary summary_of(const AlbumApiResponse& album) {
    return AlbumSummary{album.id, album.title, album.slug, album.categoria};
}

void write_json(JsonWriter& w, const AlbumSummary& r) {
    w.begin_object();
    w.member("id", r.id);
    w.member("title", r.title);
    w.member("slug", r.slug);
    w.member("categoria", r.categoria);
    w.end_object();
}

std::string redact_address_queries(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    std::size_t i = 0;
    while (i < body.size()) {
        std::size_t at = body.find("http", i);
        if (at == std::string_view::npos) break;
        std::size_t p = at + 4;
        if (p < body.size() && body[p] == 's') ++p;
        // The second form is the same separator with its slashes escaped, as JSON text may write
        // it.
        bool scheme = body.substr(p, 3) == "://" || body.substr(p, 5) == ":\\/\\/";
        if (!scheme) {
            out.append(body.substr(i, p - i));
            i = p;
            continue;
        }
        // The address runs to the first character that cannot be part of it inside a JSON string.
        std::size_t end = p;
        while (end < body.size() && body[end] != '"' && body[end] != '\'' && body[end] != '<' &&
               body[end] != '>' && body[end] != ' ' && body[end] != '\n' && body[end] != '\r' &&
               body[end] != '\t') {
            ++end;
        }
        std::size_t query = body.substr(at, end - at).find('?');
        // With no question mark, or with one as the last character, there is no query to hide and
        // the address is copied unchanged.
        if (query == std::string_view::npos || at + query + 1 == end) {
            out.append(body.substr(i, end - i));
        } else {
            out.append(body.substr(i, at + query + 1 - i));
            out += "[redacted]";
        }
        i = end;
    }
    // Text after the last address, or the whole body when it holds none, is copied here.
    if (i < body.size()) out.append(body.substr(i));
    return out;
}

std::string parse_error_text(std::string_view reader_text, std::string_view body) {
    // The reader's text is redacted as well as the body, in case it quotes part of it.
    return fmt::format("JSON parse error: {}. Resposta: {}", redact_address_queries(reader_text),
                       redact_address_queries(body));
}

std::expected<std::int64_t, std::string> read_register_video_answer(std::string_view body) {
    auto reply = read_register_video_reply(body);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return reply->id;
}

// Follows the same order as read_enveloped(), but keeps track of which form matched:
// {"success":true,"data":{"id":7}} gives id 7 with bare false, and {"id":7} gives id 7 with bare
// true.
std::expected<RegisteredVideo, std::string> read_register_video_reply(std::string_view body) {
    auto doc = Doc::parse(body);
    if (!doc) return std::unexpected(parse_error_text(doc.error(), body));
    if (auto env = read_doc<Envelope<RegisterVideoData>>(*doc)) {
        if (!env->success) return std::unexpected(std::string("API retornou success=false ao salvar vídeo"));
        return RegisteredVideo{env->data.id, false};
    }
    auto bare = read_doc<RegisterVideoData>(*doc);
    if (!bare) return std::unexpected(parse_error_text(bare.error(), body));
    return RegisteredVideo{bare->id, true};
}

std::expected<MultipartInitData, std::string> read_multipart_init_answer(std::string_view body) {
    return read_enveloped<MultipartInitData>(body, "API retornou success=false");
}

std::expected<std::string, std::string> read_sign_part_answer(std::string_view body) {
    auto data = read_enveloped<SignPartData>(body, "API retornou success=false");
    if (!data) return std::unexpected(std::move(data.error()));
    return std::move(data->url);
}

// This answer has its success flag beside the address, so there is no envelope or bare form to
// try. The flag is checked after the record has been read; an unreadable body therefore gives the
// parse text even if it says success=false.
std::expected<std::string, std::string> read_presigned_url_answer(std::string_view body) {
    auto answer = read_body<PresignedUrlResponse>(body);
    if (!answer) return std::unexpected(parse_error_text(answer.error(), body));
    if (!answer->success) return std::unexpected(std::string("API retornou success=false"));
    return std::move(answer->url);
}

std::expected<InitResponse, std::string> read_init_response(std::string_view body) {
    auto answer = read_body<InitResponse>(body);
    if (!answer) return std::unexpected(parse_error_text(answer.error(), body));
    return answer;
}

// The comparison is case-sensitive, so "OK" counts as a refusal.
bool init_accepted(const InitResponse& r) { return r.status == "ok" || r.status == "success"; }

std::expected<std::string, std::string> read_init_answer(std::string_view body) {
    auto answer = read_init_response(body);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (init_accepted(*answer)) return std::move(answer->collection_id);
    // A refusal without a message gets the fixed text.
    return std::unexpected(answer->message.value_or("Erro ao iniciar upload"));
}

std::expected<std::string, std::string> read_register_photo_answer(std::string_view body) {
    auto answer = read_body<RegisterPhotoResponse>(body);
    if (!answer) return std::unexpected(parse_error_text(answer.error(), body));
    // Only "success" passes here, unlike init_accepted(): a status of "ok" fails with "API
    // retornou status=ok".
    if (answer->status != "success") {
        return std::unexpected(fmt::format("API retornou status={}", answer->status));
    }
    return std::move(answer->message);
}

// Failures here, and in the clone and start-up readers, have their own prefix and do not append
// the body.
std::expected<AlbumApiResponse, std::string> read_create_album_answer(std::string_view body) {
    auto answer = read_body<CreateAlbumResponse>(body);
    if (!answer)
        return std::unexpected(fmt::format("Erro ao parsear resposta JSON: {}", answer.error()));
    return std::move(answer->data);
}

std::expected<AlbumApiResponse, std::string> read_clone_answer(std::string_view body,
                                                               CloneKind kind) {
    // `kind` affects only the wording of the failure for a missing record; albums and events are
    // read the same way.
    auto answer = read_body<AlbumAnswer>(body);
    if (!answer)
        return std::unexpected(fmt::format("Erro ao parsear resposta JSON: {}", answer.error()));
    if (!answer->album) {
        return std::unexpected(std::string(kind == CloneKind::Album
                                               ? "Resposta sem dados do álbum"
                                               : "Resposta sem dados do evento"));
    }
    return std::move(*answer->album);
}

std::expected<StartupResponse, std::string> read_startup_answer(std::string_view body) {
    auto answer = read_body<StartupResponse>(body);
    if (!answer)
        return std::unexpected(fmt::format("Erro ao parsear response: {}", answer.error()));
    // An answer with success=false is still returned as a result, leaving the caller to look at
    // the flag.
    return answer;
}

}  // namespace orvane::records
