// One queued file: names, collection id, storage transfer with fresh addresses per pass, and
// registration.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>

#include "database/connection.hpp"
#include "database/full_disk.hpp"
#include "database/preferences.hpp"
#include "database/repositories/targets/targets_repository.hpp"
#include "database/repositories/uploads/upload_queue.hpp"
#include "http/retry.hpp"
#include "http/targets.hpp"
#include "http/token.hpp"
#include "http/upload/upload.hpp"
#include "shared/async/clock.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"
#include "shared/os_error.hpp"

namespace orvane::transport {
namespace {

constexpr std::string_view kUploadFileLog = "app::http::upload::dto_helpers";
constexpr std::uint32_t kDirectRetries = 3;
// How long a refused token waits for the sign-out that revoked it: 5 s in 100 ms steps.
constexpr std::chrono::milliseconds kRefusalGraceStep{100};
constexpr int kRefusalGraceSteps = 50;

std::uint64_t jitter_ms() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return rng() % 500;
}

std::expected<std::uint64_t, std::string> file_size_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(fmt::format("Erro ao ler metadados: {}", os_error_text(errno)));
    return static_cast<std::uint64_t>(st.st_size);
}

// The reporter of the direct path, shared with the request body (read on the HTTP thread).
struct SharedReporter {
    std::mutex mutex;
    UploadProgressReporter reporter;
    SharedReporter(std::string id, ProgressSink sink) : reporter(std::move(id), std::move(sink)) {}
};

// The "registration sent" mark goes to the upload's own database.
db::QueuedWrite<void> mark_registration_sent(const http::SignIn& sign_in, std::string upload_id) {
    if (!sign_in.database()) return db::QueuedWrite<void>(std::string(db::kNotInitialized));
    return db::queue_registration_sent(*sign_in.database(), std::move(upload_id));
}

std::optional<std::string> collection_id_for(const UploadRequest& r) {
    auto stored = store::get_target_collection_id(r.target_id);
    if (!stored) {
        log::debug(kUploadFileLog, "[HTTP] - erro ao buscar collection_id, continuando sem ele",
                   {{"target_id", r.target_id},
                    {"target_type", r.target_type},
                    {"error", stored.error()}});
        return std::nullopt;
    }
    return *stored;
}

// An earlier attempt sent the registration and its outcome is unknown (a lost answer, a crash):
// the service's listing of the target folder says whether the media is already there.
rt::Task<std::expected<std::optional<std::int64_t>, std::string>> already_registered(
    const http::SignIn& sign_in, const UploadRequest& r, std::string original) {
    const bool video = r.media_type == "video";
    auto found = co_await http::find_media_by_name(sign_in, r.target_id, r.target_type, r.folder_id,
                                                   video ? http::MediaKind::Video
                                                         : http::MediaKind::Photo,
                                                   original);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return std::optional<std::int64_t>{};
    // A photo's registration answers no id; the row keeps the same record either way.
    co_return std::optional<std::int64_t>(video ? **found : 0);
}

// `sent_mark`: "registration sent", queued earlier. It must be committed before the request
// leaves: a registration whose answer is lost is never sent blindly again.
rt::Task<std::expected<std::int64_t, std::string>> register_media(const http::SignIn& sign_in,
                                                                  const UploadRequest& r,
                                                                  Registration registration,
                                                                  db::QueuedWrite<void> sent_mark) {
    auto marked = co_await sent_mark.wait();
    // A mark that met the full disk waits for it, and the registration with it: the object is
    // stored, and its registration must neither be lost nor go out unmarked.
    while (!marked && is_disk_full_error(marked.error()) && db::writes_held() &&
           sign_in.database()) {
        co_await db::wait_for_disk_space();
        db::QueuedWrite<void> again = db::queue_registration_sent(*sign_in.database(), r.upload_id);
        marked = co_await again.wait();
    }
    if (!marked) co_return std::unexpected(std::move(marked.error()));
    if (r.media_type == "video") co_return co_await register_video(sign_in, std::move(registration));
    const std::string original = registration.original_name;
    auto photo = co_await register_photo(sign_in, std::move(registration));
    if (!photo) co_return std::unexpected(std::move(photo.error()));
    if (*photo) co_return **photo;
    log::debug(kUploadFileLog, "[HTTP] - register_photo retornou None, usando id=0",
               {{"file_name", original}, {"target_id", r.target_id}});
    co_return std::int64_t{0};
}

// The checks before each step of the upload: the sign-in it began under is still the current
// one, no sign-out is waiting for the next user's database, and the upload's database is the open
// one. The requests themselves check the same before each attempt.
class SessionGuard {
  public:
    SessionGuard(const http::SignIn& sign_in, std::uint64_t db_generation)
        : sign_in_(sign_in), db_generation_(db_generation) {}
    std::expected<void, std::string> still_current() const {
        if (!sign_in_.has_token()) return {};  // the requests answer their own token error
        const bool same_database = db_generation_ == 0 || db_generation_ == db::current_db_generation();
        if (same_database && sign_in_.still_current()) return {};
        return std::unexpected(std::string(kSessionChanged));
    }

  private:
    const http::SignIn& sign_in_;
    std::uint64_t db_generation_;
};

}  // namespace

namespace {

rt::Task<std::expected<std::int64_t, std::string>> upload_under(const http::SignIn& sign_in,
                                                                const UploadRequest& r) {
    const SessionGuard session(sign_in, r.db_generation);
    if (auto same = session.still_current(); !same) co_return std::unexpected(same.error());
    // Database reads run on the blocking pool, never on a run-time thread: both in one trip.
    struct Stored {
        bool substituir = false;
        std::optional<std::string> collection_id;
    };
    auto read_stored = [&r, &sign_in] {
        db::PinnedPool own(sign_in.database());
        Stored s;
        s.substituir = db::preference_is_true(db::get_preference_value(db::kPrefUploadReplaceSameName));
        s.collection_id = collection_id_for(r);
        return s;
    };
    Stored stored = co_await rt::run_blocking(std::move(read_stored));
    const bool substituir = stored.substituir;
    auto source = source_name_of(r.file_path);
    if (!source) co_return std::unexpected(std::string("Nome de arquivo inválido"));
    const std::string original = original_name_of(*source);
    if (original != *source)
        log::warn(kUploadFileLog, "[HTTP] - nome original truncado para atender ao contrato da API",
                  {{"source_name", *source},
                   {"original_name", original},
                   {"max_length", static_cast<std::uint64_t>(kMaxOriginalNameChars)}});
    const std::string content_type = mime_type_for_path(r.file_path);
    log::info(kUploadFileLog, "[HTTP] - executando upload completo",
              {{"file_name", *source},
               {"original_name", original},
               {"target_id", r.target_id},
               {"media_type", r.media_type},
               {"substituir", substituir}});

    if (r.registration_sent) {
        auto known = co_await already_registered(sign_in, r, original);
        if (!known) {
            log::warn(kUploadFileLog, "[HTTP] - erro ao verificar registro anterior na API",
                      {{"original_name", original},
                       {"target_id", r.target_id},
                       {"error", known.error()}});
            co_return std::unexpected(std::move(known.error()));
        }
        if (*known) {
            log::info(
                kUploadFileLog,
                "[HTTP] - mídia já registrada na API por tentativa anterior, sem novo registro",
                {{"original_name", original}, {"target_id", r.target_id}, {"remote_id", **known}});
            co_return **known;
        }
    }

    std::optional<std::string> collection_id = std::move(stored.collection_id);
    if (!collection_id) {
        if (auto same = session.still_current(); !same) co_return std::unexpected(same.error());
        log::debug(kUploadFileLog,
                   "[HTTP] - collection_id não encontrado no banco, tentando garantir agora",
                   {{"target_id", r.target_id}, {"target_type", r.target_type}});
        auto ensured = co_await ensure_collection_id(sign_in, r.target_id, r.target_type);
        if (ensured) {
            collection_id = std::move(*ensured);
        } else {
            log::warn(kUploadFileLog,
                      "[HTTP] - erro ao garantir collection_id, continuando sem ele",
                      {{"target_id", r.target_id},
                       {"target_type", r.target_type},
                       {"error", ensured.error()}});
        }
    }
    const std::string storage_name = r.storage_name ? *r.storage_name : storage_name_for(original);

    std::error_code ec;
    if (!std::filesystem::exists(r.file_path, ec) || ec)
        co_return std::unexpected(fmt::format("Arquivo não encontrado: {}", r.file_path));
    auto size = file_size_of(r.file_path);
    if (!size) co_return std::unexpected(std::move(size.error()));

    Registration registration;
    registration.target_id = r.target_id;
    registration.target_type = r.target_type;
    registration.storage_name = storage_name;
    registration.original_name = original;
    registration.folder_id = r.folder_id;
    registration.substituir = substituir;
    registration.collection_id = collection_id;

    if (r.media_type == "video" && *size > kMultipartThreshold) {
        log::info(kUploadFileLog,
                  fmt::format("[HTTP] - arquivo grande detectado ({:.2f} MB) - usando "
                              "multipart upload",
                              static_cast<double>(*size) / 1'048'576.0));
        UploadProgressReporter reporter(r.upload_id,
                                        progress_sink_for(sign_in.database(), r.upload_started_at));
        if (auto same = session.still_current(); !same) co_return std::unexpected(same.error());
        auto stored = co_await upload_multipart(sign_in, reporter, r.target_id, r.target_type, r.file_path,
                                                content_type, storage_name, original);
        if (!stored) co_return std::unexpected(std::move(stored.error()));
        if (auto same = session.still_current(); !same) co_return std::unexpected(same.error());
        db::QueuedWrite<void> sent_mark = mark_registration_sent(sign_in, r.upload_id);
        co_return co_await register_media(sign_in, r, std::move(registration), std::move(sent_mark));
    }

    auto shared = std::make_shared<SharedReporter>(
        r.upload_id, progress_sink_for(sign_in.database(), r.upload_started_at));
    auto second = file_size_of(r.file_path);
    if (!second) co_return std::unexpected(std::move(second.error()));
    const std::uint64_t size_mb = *second / 1'048'576;

    // Queued now, the mark commits while the file goes up instead of after. A mark left by a
    // transfer that then fails only costs the next attempt a look at the service's listing.
    if (auto same = session.still_current(); !same) co_return std::unexpected(same.error());
    db::QueuedWrite<void> sent_mark = mark_registration_sent(sign_in, r.upload_id);
    for (std::uint32_t pass = 0;; ++pass) {
        if (auto same = session.still_current(); !same) co_return std::unexpected(same.error());
        auto address =
            co_await get_presigned_url(sign_in, r.target_id, r.target_type, storage_name, content_type);
        if (!address) co_return std::unexpected(std::move(address.error()));
        ProgressCallback progress = [shared](std::uint32_t pct) {
            std::lock_guard lock(shared->mutex);
            report_upload_progress(shared->reporter, pct);
        };
        auto sent = co_await upload_direct(std::move(*address), r.file_path, content_type,
                                           std::move(progress));
        if (sent) {
            if (pass > 0)
                log::info(kUploadFileLog, "[HTTP] - upload direto concluído após retry",
                          {{"target_id", r.target_id},
                           {"file_name", storage_name},
                           {"file_size_mb", size_mb},
                           {"attempts", pass + 1}});
            break;
        }
        const std::string e = std::move(sent.error());
        if (!is_retryable_upload_error(e)) co_return std::unexpected(e);
        if (pass >= kDirectRetries) {
            log::warn(kUploadFileLog,
                      "[HTTP] - upload direto falhou após todas as tentativas (será propagado para "
                      "retry da fila)",
                      {{"target_id", r.target_id},
                       {"file_name", storage_name},
                       {"file_size_mb", size_mb},
                       {"attempts", kDirectRetries + 1},
                       {"error", e}});
            co_return std::unexpected(fmt::format(
                "Upload failed after {} attempts: [Etapa: Upload S3] {}", kDirectRetries + 1, e));
        }
        const std::uint64_t delay = (std::uint64_t{1} << pass) * 1000 + jitter_ms();
        log::warn(kUploadFileLog,
                  "[HTTP] - upload direto falhou, regenerando URL e tentando novamente",
                  {{"target_id", r.target_id},
                   {"file_name", storage_name},
                   {"file_size_mb", size_mb},
                   {"attempt", pass + 1},
                   {"max_attempts", kDirectRetries + 1},
                   {"delay_ms", delay},
                   {"error", e}});
        co_await rt::app_clock().sleep_for(std::chrono::milliseconds(delay));
    }
    if (auto same = session.still_current(); !same) co_return std::unexpected(same.error());
    co_return co_await register_media(sign_in, r, std::move(registration), std::move(sent_mark));
}

}  // namespace

rt::Task<std::expected<std::int64_t, std::string>> upload_file(UploadRequest request) {
    const http::SignIn sign_in = http::SignIn::now(request.database);
    auto result = co_await upload_under(sign_in, request);
    // A refusal of the token tells of a sign-out, not of the file, when the sign-in has changed:
    // a sign-out revokes the token at the service a moment before the program forgets it, so the
    // refusal is judged once that moment has passed.
    if (!result && result.error() != kSessionChanged && sign_in.has_token() &&
        http::is_auth_refusal_text(result.error())) {
        for (int i = 0; i < kRefusalGraceSteps && sign_in.still_current(); ++i)
            co_await rt::app_clock().sleep_for(kRefusalGraceStep);
        if (!sign_in.still_current()) co_return std::unexpected(std::string(kSessionChanged));
    }
    co_return result;
}

}  // namespace orvane::transport
