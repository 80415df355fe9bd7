/*
 * Sends the POST that creates or clones an album or event and turns the answer into a record or a
 * text for the user. Both calls take the same path: build the authorized request, send it through
 * the shared API client, check the status, check that the body arrived whole, then decode it. Each
 * step that fails ends the call with its own text, and nothing is repeated. Cloning serves two
 * kinds of target with one routine, whose wording and address segment come from a table.
 */
#include "http/albums/albums.hpp"

#include <fmt/format.h>

#include "http/client.hpp"
#include "http/frame.hpp"
#include "http/texts.hpp"
#include "shared/log.hpp"
#include "shared/records/reader.hpp"
#include "shared/records/writer.hpp"

namespace orvane::http {
namespace {

constexpr std::string_view kLog = "app::http::albums";
// The reader's own detail never reaches the front end: the answer simply did not decode.
constexpr std::string_view kDecodeFailure = "Erro ao parsear resposta JSON: error decoding response body";

// Used for the log lines only; the record handed back keeps its title absent.
std::string title_or_default(const records::AlbumApiResponse& a) {
    return a.title.value_or("Sem título");
}

// What differs between cloning an album and cloning an event: the log field name, the path segment
// and the messages. The views point at string literals, so they stay valid for the whole run.
struct CloneTexts {
    std::string_view id_field;
    std::string_view template_segment;
    std::string_view log_sending;
    std::string_view send_failure;
    std::string_view no_target;
    std::string_view success_log;
    std::string_view error_log;
    std::string_view forbidden;
};

// The tables are static, so the reference a caller holds survives its suspensions at co_await.
const CloneTexts& clone_texts(records::CloneKind kind) {
    static const CloneTexts album{"album_id",
                                  "albuns",
                                  "Clonando álbum via API",
                                  "Erro de rede ao clonar álbum: ",
                                  "Resposta sem dados do álbum",
                                  "Álbum clonado com sucesso",
                                  "Erro ao clonar álbum",
                                  "Apenas o dono pode clonar este álbum"};
    static const CloneTexts event{"evento_id",
                                  "events",
                                  "Clonando evento via API",
                                  "Erro de rede ao clonar evento: ",
                                  "Resposta sem dados do evento",
                                  "Evento clonado com sucesso",
                                  "Erro ao clonar evento",
                                  "Apenas o dono pode clonar este evento"};
    return kind == records::CloneKind::Album ? album : event;
}

// The text of an error answer. When the body broke off, the part that did arrive is dropped for a
// fixed text; otherwise its bytes are made valid UTF-8, since they go into logs and messages.
std::string failed_body(const Response& r) {
    if (r.body_error) return "Erro desconhecido";
    return lossy_utf8(r.body);
}

}  // namespace

std::string create_album_body(std::optional<std::int32_t> tipo) {
    std::string out;
    records::JsonWriter w(out);
    w.begin_object();
    // An absent value leaves the member out instead of writing null: 2 gives {"tipo":2}, no value
    // gives {}.
    if (tipo) w.member("tipo", *tipo);
    w.end_object();
    return out;
}

rt::Task<std::expected<records::AlbumApiResponse, std::string>> create_album_api(
    std::optional<std::int32_t> tipo) {
    auto request = authorized_request("POST", fmt::format("{}/albuns", api_base_url()));
    // Without an authorized request nothing is sent, and its error goes to the caller unchanged.
    if (!request) co_return std::unexpected(std::move(request.error()));
    set_json_body(*request, create_album_body(tipo));
    // Logged before the send, because the send moves the request and its url away.
    log::info(kLog, "Criando álbum via API",
              {{"tipo", tipo ? fmt::format("Some({})", *tipo) : std::string("None")},
               {"url", request->url}});
    auto sent = co_await api_client().send(std::move(*request));
    if (!sent) co_return std::unexpected(fmt::format("Erro de rede ao criar álbum: {}", sent.error()));
    // A send counts as successful for any HTTP status, so a refusal by the server has to be picked
    // out here.
    if (!is_success_status(sent->status)) {
        const std::string body = failed_body(*sent);
        log::error(kLog, "Erro ao criar álbum",
                   {{"status", static_cast<std::int64_t>(sent->status)}, {"error", body}});
        co_return std::unexpected(http_failure_text(sent->status, body));
    }
    // The status was a success but the body was cut short, so there is no record to return; the
    // caller sees the same text as for an answer that does not decode.
    if (sent->body_error) co_return std::unexpected(std::string(kDecodeFailure));
    auto answer = records::read_text<records::CreateAlbumResponse>(lossy_utf8(sent->body));
    if (!answer) co_return std::unexpected(std::string(kDecodeFailure));
    log::info(kLog, "Álbum criado com sucesso",
              {{"album_id", answer->data.id}, {"title", title_or_default(answer->data)}});
    co_return std::move(answer->data);
}

// The id is taken by value because the coroutine still reads it after the answer has come, when
// the caller's string could be gone.
rt::Task<std::expected<records::AlbumApiResponse, std::string>> clone_target_api(
    std::string source_id, records::CloneKind kind) {
    const auto& t = clone_texts(kind);
    // An album id "a/b" gives {base}/albuns/a%2Fb/clone, so a slash in the id cannot add a path
    // level. No body is set on this request.
    auto request = authorized_request(
        "POST", fmt::format("{}/{}/{}/clone", api_base_url(), t.template_segment,
                            encode_path_segment(source_id)));
    if (!request) co_return std::unexpected(std::move(request.error()));
    log::info(kLog, std::string(t.log_sending), {{std::string(t.id_field), source_id}});
    auto sent = co_await api_client().send(std::move(*request));
    if (!sent) co_return std::unexpected(fmt::format("{}{}", t.send_failure, sent.error()));
    if (!is_success_status(sent->status)) {
        const std::string body = failed_body(*sent);
        log::error(kLog, std::string(t.error_log),
                   {{"status", static_cast<std::int64_t>(sent->status)},
                    {std::string(t.id_field), source_id},
                    {"error", body}});
        // The server's own explanation goes to the log above; the user gets the fixed text that
        // only the owner may clone.
        if (sent->status == 403) co_return std::unexpected(std::string(t.forbidden));
        co_return std::unexpected(http_failure_text(sent->status, body));
    }
    if (sent->body_error) co_return std::unexpected(std::string(kDecodeFailure));
    auto answer = records::read_text<records::AlbumAnswer>(lossy_utf8(sent->body));
    if (!answer) co_return std::unexpected(std::string(kDecodeFailure));
    // The answer decoded but holds no album, which is told apart from an answer that could not be
    // read. The member is called album for events too.
    if (!answer->album) co_return std::unexpected(std::string(t.no_target));
    log::info(kLog, std::string(t.success_log),
              {{std::string(t.id_field), answer->album->id},
               {"title", title_or_default(*answer->album)},
               {"original_id", source_id}});
    co_return std::move(*answer->album);
}

}  // namespace orvane::http
