// Creating and cloning albums and events: the web-service call, then the new target's local row.
#include "interface/sync/handlers.hpp"

#include <fmt/format.h>

#include "database/repositories/targets/targets_repository.hpp"
#include "http/albums/albums.hpp"
#include "shared/log.hpp"
#include "shared/records/writer.hpp"

namespace orvane::ipc::sync {
namespace {

constexpr std::string_view kAlbumsLog = "app::interface::sync::albums";

// Replaces only a missing title. A title that is present but empty is kept as it is.
std::string title_or_default(const records::AlbumApiResponse& a) {
    return a.title.value_or("Sem título");
}

// What differs between cloning an album and cloning an event, so that clone() can hold the shared
// steps. The views do not own their text; they must point at storage that lives as long as the
// program, as the string literals below do.
struct CloneCommand {
    records::CloneKind kind;
    std::string_view arg;
    std::string_view id_field;
    std::string_view type;
    std::string_view start_log;
    std::string_view failure;
    std::string_view save_failure;
    std::string_view saved_log;
};

// The values are matched to the fields by position. Seven of them have the same type, so two
// swapped texts would still compile and show up only in answers or logs.
constexpr CloneCommand kCloneAlbum{records::CloneKind::Album,
                                   "albumId",
                                   "album_id",
                                   "album",
                                   "[sync::albums] Clonando álbum",
                                   "Erro ao clonar álbum: ",
                                   "Erro ao salvar álbum clonado: ",
                                   "[sync::albums] Álbum clonado e salvo localmente"};
constexpr CloneCommand kCloneEvent{records::CloneKind::Event,
                                   "eventoId",
                                   "evento_id",
                                   "evento",
                                   "[sync::albums] Clonando evento",
                                   "Erro ao clonar evento: ",
                                   "Erro ao salvar evento clonado: ",
                                   "[sync::albums] Evento clonado e salvo localmente"};

// Takes the command by reference across several suspensions, so it must be one of the constants
// above and not a temporary. The steps are: read the source id, clone remotely, save the new
// target's row, answer with its summary.
rt::Task<Answer> clone(Request& req, const CloneCommand& c) {
    Args args(req);
    std::string source;
    if (!args.read(c.arg, source)) co_return args.failure();
    log::info(kAlbumsLog, std::string(c.start_log), {{std::string(c.id_field), source}});
    // The remote call comes first because the local row needs the new id and slug it returns. A
    // failure here is a network error and leaves the local database untouched.
    auto made = co_await http::clone_target_api(source, c.kind);
    if (!made) co_return Answer::error(AppError::network(fmt::format("{}{}", c.failure, made.error())));
    const std::string title = title_or_default(*made);
    const std::string type(c.type);
    auto saved = co_await rt::run_blocking(
        [&] { return store::ensure_target_exists(made->id, type, title, made->slug); });
    // By this point the remote clone exists, so this failure concerns only the local row. Its
    // separate text and the database kind let the caller tell it from a failed clone.
    if (!saved)
        co_return Answer::error(AppError::database(fmt::format("{}{}", c.save_failure, saved.error())));
    // The same field name that carried the source id in the first log line now carries the new id;
    // original_id links the two entries.
    log::info(kAlbumsLog, std::string(c.saved_log),
              {{std::string(c.id_field), made->id}, {"original_id", source}, {"title", title}});
    co_return Answer::value(records::to_json_text(records::summary_of(*made)));
}

}  // namespace

rt::Task<Answer> create_album(Request& req) {
    Args args(req);
    // May be absent, and the absence is passed on to the service instead of being replaced by a
    // default. The log shows 3 as "Some(3)" and an absent value as "None".
    std::optional<std::int32_t> tipo;
    if (!args.read("tipo", tipo)) co_return args.failure();
    log::info(kAlbumsLog, "[sync::albums] Criando álbum",
              {{"tipo", tipo ? fmt::format("Some({})", *tipo) : std::string("None")}});
    auto made = co_await http::create_album_api(tipo);
    if (!made)
        co_return Answer::error(AppError::network(fmt::format("Erro ao criar álbum: {}", made.error())));
    const std::string title = title_or_default(*made);
    // The row's type is "album" whatever tipo was sent. As in clone(), this runs only after the
    // service has returned the id, and the captured locals stay alive in the frame during the
    // blocking call.
    auto saved = co_await rt::run_blocking(
        [&] { return store::ensure_target_exists(made->id, "album", title, made->slug); });
    if (!saved)
        co_return Answer::error(
            AppError::database(fmt::format("Erro ao salvar álbum localmente: {}", saved.error())));
    log::info(kAlbumsLog, "[sync::albums] Álbum criado e salvo localmente",
              {{"album_id", made->id}, {"title", title}});
    co_return Answer::value(records::to_json_text(records::summary_of(*made)));
}

rt::Task<Answer> clone_album(Request& req) {
    co_return co_await clone(req, kCloneAlbum);
}

rt::Task<Answer> clone_evento(Request& req) {
    co_return co_await clone(req, kCloneEvent);
}

}  // namespace orvane::ipc::sync
