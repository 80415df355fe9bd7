// The web service's answers to the upload steps, the album requests and the start-up report, and
// how each operation reads its body. Every reader takes the whole body text of an answer whose
// HTTP status was already found successful, and gives the result or the failure text that the
// caller puts into its error (the retry decision reads those words).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shared/records/version_info.hpp"

namespace orvane::records {

class Fields;
class JsonWriter;

struct RegisterVideoData {
    std::int64_t id = 0;
};

struct MultipartInitData {
    std::string upload_id;  // "uploadId"
    std::string key;
    bool operator==(const MultipartInitData&) const = default;
};

struct SignPartData {
    std::string url;
};

struct PresignedUrlResponse {
    bool success = false;
    std::string url;
};

struct InitResponse {
    std::string status;
    std::string collection_id;
    std::optional<std::string> message;
};

struct RegisterPhotoResponse {
    std::string status;
    std::string message;
    std::optional<nlohmann::ordered_json> benchmark;
};

struct AlbumApiResponse {
    std::string id;
    std::optional<std::string> title;
    std::string slug;
    std::optional<std::string> categoria;
    std::optional<std::string> type;
    bool operator==(const AlbumApiResponse&) const = default;
};

struct CreateAlbumResponse {
    AlbumApiResponse data;
};

// The cloning answer: the new copy under "album" (or "data").
struct AlbumAnswer {
    std::optional<AlbumApiResponse> album;
};

struct StartupResponse {
    bool success = false;
    std::string message;
    VersionInfo version_info;
    bool operator==(const StartupResponse&) const = default;
};

// What the album commands answer the front end.
struct AlbumSummary {
    std::string id;
    std::optional<std::string> title;
    std::string slug;
    std::optional<std::string> categoria;
    bool operator==(const AlbumSummary&) const = default;
};

void describe(Fields& f, RegisterVideoData& r);
void describe(Fields& f, MultipartInitData& r);
void describe(Fields& f, SignPartData& r);
void describe(Fields& f, PresignedUrlResponse& r);
void describe(Fields& f, InitResponse& r);
void describe(Fields& f, RegisterPhotoResponse& r);
void describe(Fields& f, AlbumApiResponse& r);
void describe(Fields& f, CreateAlbumResponse& r);
void describe(Fields& f, AlbumAnswer& r);
void describe(Fields& f, StartupResponse& r);

AlbumSummary summary_of(const AlbumApiResponse& album);
void write_json(JsonWriter& w, const AlbumSummary& r);

// "JSON parse error: {reader's text}. Resposta: {whole body}". The text ends up in logs and stored
// error texts, so the query strings of addresses in the body (presigned signatures) are replaced
// by "[redacted]"; the rest of the body is kept whole.
std::string parse_error_text(std::string_view reader_text, std::string_view body);
std::string redact_address_queries(std::string_view body);

// Envelope {"success","data"} first, then the bare data record.
std::expected<std::int64_t, std::string> read_register_video_answer(std::string_view body);
// The same reading, telling whether the id came from the bare form (the success is logged then).
struct RegisteredVideo {
    std::int64_t id = 0;
    bool bare = false;
};
std::expected<RegisteredVideo, std::string> read_register_video_reply(std::string_view body);
std::expected<MultipartInitData, std::string> read_multipart_init_answer(std::string_view body);
std::expected<std::string, std::string> read_sign_part_answer(std::string_view body);

// The presigned address of the single PUT.
std::expected<std::string, std::string> read_presigned_url_answer(std::string_view body);
// The collection start's answer as read, whatever its status; failure: the parse-error text.
std::expected<InitResponse, std::string> read_init_response(std::string_view body);
// "ok" and "success" (exactly) hand out the collection id.
bool init_accepted(const InitResponse& r);
// The collection id; a refusal gives the service's "message" or "Erro ao iniciar upload".
std::expected<std::string, std::string> read_init_answer(std::string_view body);
// Success yields the answer's "message" only: the answer carries no remote id.
std::expected<std::string, std::string> read_register_photo_answer(std::string_view body);

std::expected<AlbumApiResponse, std::string> read_create_album_answer(std::string_view body);
enum class CloneKind { Album, Event };
std::expected<AlbumApiResponse, std::string> read_clone_answer(std::string_view body,
                                                               CloneKind kind);

std::expected<StartupResponse, std::string> read_startup_answer(std::string_view body);

}  // namespace orvane::records
