// The presigned address and the collection id: two short web-service requests of the upload.
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "database/repositories/targets/targets_repository.hpp"
#include "http/client.hpp"
#include "http/frame.hpp"
#include "http/retry.hpp"
#include "http/texts.hpp"
#include "http/upload/upload.hpp"
#include "shared/async/mailbox.hpp"
#include "shared/async/oneshot.hpp"
#include "shared/async/runtime.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"

namespace orvane::transport {
namespace {

// Obtains a presigned address for an upload and makes sure that a target has a collection id. Both
// requests follow one pattern: a public coroutine prepares what stays constant, and
// send_with_retry drives an attempt that returns either the value or an error string. The
// collection id is first looked up in the database and requested from the service only when none
// can be read. Concurrent callers for one target share a single request through a mutex-guarded
// map of waiters, where the caller that creates the entry asks and the others wait. The asker's
// turn object must remove that entry when it ends, or later callers would wait forever.
constexpr std::string_view kServiceRequestsLog = "app::http::upload::dto_helpers";

// One try at getting the address. The parameters are references into the frame of
// get_presigned_url, which stays suspended while this runs. The target and file names serve only
// the logs and the error text, since the body already holds the request data.
rt::Task<std::expected<std::string, std::string>> presigned_attempt(const http::SignIn& sign_in,
                                                                    const std::string& url,
                                                                    const std::string& body,
                                                                    const std::string& target_id,
                                                                    const std::string& target_type,
                                                                    const std::string& file_name) {
    auto request = http::authorized_request("POST", url, sign_in);
    if (!request) co_return std::unexpected(std::move(request.error()));
    http::set_json_body(*request, body);
    auto sent = co_await http::api_client().send(std::move(*request));
    if (!sent) {
        log::warn(
            kServiceRequestsLog,
            fmt::format("[HTTP] Erro ao solicitar presigned URL (vai retentar): {}", sent.error()),
            {{"target", "http.upload"},
             {"target_id", target_id},
             {"target_type", target_type},
             {"file_name", file_name},
             {"url", url},
             {"error", sent.error()}});
        co_return std::unexpected(fmt::format("POST url-pre-assinada: {}", sent.error()));
    }
    // Both headers are taken for the failure report further down; a successful answer does not use
    // them.
    const auto retry_after = http::kept_header_value(sent->header("Retry-After"));
    const auto request_id = http::kept_header_value(sent->header("X-Request-ID"));
    // The body is read before the status is examined, because the success and failure branches
    // both need it. A body that cannot be read therefore ends the try with that error, whatever
    // the status was.
    auto text = http::read_success_body(*sent);
    if (!text) co_return std::unexpected(std::move(text.error()));
    const int status = sent->status;
    if (http::is_success_status(status)) {
        auto address = records::read_presigned_url_answer(*text);
        if (!address) co_return std::unexpected(std::move(address.error()));
        log::info(
            kServiceRequestsLog, "[HTTP] - presigned URL obtida com sucesso",
            {{"target_id", target_id}, {"target_type", target_type}, {"file_name", file_name}});
        co_return std::move(*address);
    }
    if (status == 404) {
        const bool confirmed = is_not_found_response(*text);
        log::info(kServiceRequestsLog,
                  confirmed ? "[HTTP] Target não encontrado (404 validado)"
                            : "[HTTP] 404 sem confirmação de 'não encontrado'",
                  {{"target", "http.upload"},
                   {"target_id", target_id},
                   {"url", url},
                   {"response", *text}});
        // Only a 404 whose body confirms the missing target gets this fixed text. An unconfirmed
        // one goes on to the general failure below and keeps its status, body and request id in
        // the error.
        if (confirmed) co_return std::unexpected(std::string("TargetNotFound"));
    }
    log::warn(kServiceRequestsLog,
              fmt::format("[HTTP] Falha ao obter presigned URL (vai avaliar retry): HTTP {} | {}",
                          status, *text),
              {{"target", "http.upload"},
               {"target_id", target_id},
               {"target_type", target_type},
               {"file_name", file_name},
               {"status", http::status_text(status)},
               {"status_code", static_cast<std::int64_t>(status)},
               {"error_body", *text},
               {"url", url},
               {"retry_after", http::optional_text(retry_after)},
               {"request_id", http::optional_text(request_id)}});
    co_return std::unexpected(
        http::http_long_failure_text(status,
                                     {{"target_id", target_id},
                                      {"target_type", target_type},
                                      {"file_name", file_name},
                                      {"request_id", http::optional_text(request_id)},
                                      {"url", url}},
                                     *text));
}

// One try at starting a collection. A success status is not enough: the parsed answer must also be
// accepted before its id is returned. The form is rebuilt for each try because its encoded body is
// moved into the request.
rt::Task<std::expected<std::string, std::string>> init_attempt(const http::SignIn& sign_in,
                                                               const std::string& url,
                                                               const std::string& target_id,
                                                               const std::string& target_type) {
    auto request = http::authorized_request("POST", url, sign_in);
    if (!request) co_return std::unexpected(std::move(request.error()));
    TextForm form;
    add_target_form_field(form, target_id, target_type);
    EncodedForm encoded = encode_form(form);
    request->headers.emplace_back("Content-Type", std::move(encoded.content_type));
    request->body = std::move(encoded.body);
    auto sent = co_await http::api_client().send(std::move(*request));
    if (!sent) {
        log::warn(kServiceRequestsLog,
                  "[HTTP] - erro ao enviar requisição de init collection (vai retentar)",
                  {{"target_id", target_id},
                   {"target_type", target_type},
                   {"url", url},
                   {"error", sent.error()}});
        co_return std::unexpected(fmt::format("POST /up/init: {}", sent.error()));
    }
    const int status = sent->status;
    if (http::is_success_status(status)) {
        auto text = http::read_success_body(*sent);
        if (!text) co_return std::unexpected(std::move(text.error()));
        auto answer = records::read_init_response(*text);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        // The service can refuse inside a successful HTTP response, so the answer itself is
        // checked as well. Without this, the collection id of a refused answer would be passed on
        // as valid.
        if (!records::init_accepted(*answer)) {
            // The service's own message becomes the error text, and the fixed Portuguese sentence
            // stands in when the answer has none.
            std::string refusal = answer->message.value_or("Erro ao iniciar upload");
            log::warn(kServiceRequestsLog,
                      "[HTTP] - init collection retornou erro (vai avaliar retry)",
                      {{"target_id", target_id},
                       {"target_type", target_type},
                       {"status", answer->status},
                       {"message", refusal}});
            co_return std::unexpected(std::move(refusal));
        }
        log::info(kServiceRequestsLog, "[HTTP] - collection iniciada com sucesso",
                  {{"target_id", target_id},
                   {"target_type", target_type},
                   {"collection_id", answer->collection_id}});
        co_return std::move(answer->collection_id);
    }
    // Reached only for a non-success status; body, Retry-After and request id are gathered in one
    // step for the branches below.
    http::FailedAnswer answer = http::read_failed_answer(*sent);
    if (status == 404) {
        if (is_not_found_response(answer.body)) {
            log::info(kServiceRequestsLog,
                      "[HTTP] Target não encontrado (404 validado) ao iniciar collection",
                      {{"target_id", target_id}, {"url", url}, {"response", answer.body}});
            co_return std::unexpected(std::string("TargetNotFound"));
        }
        log::info(kServiceRequestsLog,
                  fmt::format("[HTTP] 404 sem confirmação de 'não encontrado': {}", answer.body));
    }
    log::warn(kServiceRequestsLog,
              fmt::format("[HTTP] - falha ao iniciar collection (vai avaliar retry): HTTP {} | {}",
                          status, answer.body),
              {{"target_id", target_id},
               {"target_type", target_type},
               {"status", http::status_text(status)},
               {"status_code", static_cast<std::int64_t>(status)},
               {"error_body", answer.body},
               {"url", url},
               {"retry_after", http::optional_text(answer.retry_after)},
               {"request_id", http::optional_text(answer.request_id)}});
    // This error holds just the status and the body. The target, address and request id appear in
    // the log entry above but not in the returned text, unlike the presigned request's longer
    // failure text.
    co_return std::unexpected(http::http_failure_text(status, answer.body));
}

}  // namespace

// The body and address are made once and reused by every try. The storage name is what the logs
// and errors call file_name.
rt::Task<std::expected<std::string, std::string>> get_presigned_url(http::SignIn sign_in,
                                                                    std::string target_id,
                                                                    std::string target_type,
                                                                    std::string storage_name,
                                                                    std::string content_type) {
    const std::string body =
        build_upload_target_body(target_id, target_type, storage_name, content_type);
    const std::string url = http::api_base_url() + "/uploads/url-pre-assinada";
    log::info(kServiceRequestsLog, "[HTTP] Solicitando presigned URL",
              {{"target", "http.upload"},
               {"target_id", target_id},
               {"target_type", target_type},
               {"file_name", storage_name}});
    auto attempt = [&] {
        return presigned_attempt(sign_in, url, body, target_id, target_type, storage_name);
    };
    co_return co_await http::send_with_retry(std::string("get_presigned_url"), 3, attempt);
}

rt::Task<std::expected<std::string, std::string>> init_collection(http::SignIn sign_in,
                                                                  std::string target_id,
                                                                  std::string target_type) {
    const std::string url = http::api_base_url() + "/up/init";
    log::info(kServiceRequestsLog, "[HTTP] - iniciando collection para reconhecimento facial",
              {{"target_id", target_id}, {"target_type", target_type}});
    // The references stay valid because this coroutine does not finish before send_with_retry
    // does; the same holds for the lambda in get_presigned_url.
    auto attempt = [&] { return init_attempt(sign_in, url, target_id, target_type); };
    co_return co_await http::send_with_retry(std::string("init_collection"), 3, attempt);
}

namespace {

using CollectionAnswer = std::expected<std::string, std::string>;

// The first uploads of a target all find no collection id at once: one of them asks the service
// and stores the answer, the others wait for that answer.
struct CollectionInits {
    // Guards waiting. It is held only for short map operations and never across a co_await, where
    // the coroutine could resume on another thread than the one that locked it.
    std::mutex mutex;
    // The presence of a key means that someone is asking for that target; an empty vector means
    // asking with nobody waiting yet. If uploads A, B and C arrive together and A is first, A
    // creates the key and the vector then holds the senders of B and C.
    std::map<std::string, std::vector<rt::OneShot<CollectionAnswer>::Sender>> waiting;
};
// One registry for the whole process, built on first use; C++ makes the initialization of a local
// static thread-safe.
CollectionInits& collection_inits() {
    static CollectionInits inits;
    return inits;
}

// The asking upload's turn: however it ends, the target is free again and its waiters are
// answered (with nothing, so an error, when the answer never came).
struct CollectionInitTurn {
    std::string target_id;
    // Stays empty until the asker has a result, so the destructor can tell a finished turn from
    // one that was cut short.
    std::optional<CollectionAnswer> answer;
    // The lookup is not checked, so a turn may exist only for a key its creator has just inserted,
    // and only once per key. A copy of the object would run this twice and find no entry the
    // second time.
    ~CollectionInitTurn() {
        std::vector<rt::OneShot<CollectionAnswer>::Sender> others;
        {
            auto& inits = collection_inits();
            std::lock_guard lock(inits.mutex);
            auto at = inits.waiting.find(target_id);
            others = std::move(at->second);
            // The entry goes before anyone is woken. A waiter that loops back to ask for itself
            // must find the key absent; otherwise it would join a list that nobody will answer.
            inits.waiting.erase(at);
        }
        // Sending happens after the lock is released, so a woken waiter can take the mutex at
        // once. With no answer the senders are simply destroyed, which ends the waits without a
        // value.
        if (answer)
            for (auto& other : others) other.send(*answer);
    }
};

}  // namespace

// Returns the stored id, or becomes the asker for the target, or waits for the current asker. A
// waiter receives the asker's result as it is, errors included, except when the asker's session
// changed. Failing to read or save the database does not fail the call.
rt::Task<std::expected<std::string, std::string>> ensure_collection_id(http::SignIn sign_in,
                                                                       std::string target_id,
                                                                       std::string target_type) {
    // Both database calls on the blocking pool: the write waits for the write lock, and the first
    // uploads of a target all come here at once.
    // The target's row in the database of the sign-in, whichever is open by now.
    auto read = [&target_id, &sign_in] {
        db::PinnedPool own(sign_in.database());
        return store::get_target_collection_id(target_id);
    };
    // The lambda refers to target_id and sign_in in this frame, which remain in place while the
    // coroutine is suspended on the blocking pool.
    auto stored = co_await rt::run_blocking(std::move(read));
    // Three outcomes: a read error is logged and treated like a missing id, a stored id is
    // returned straight away, and an empty optional falls through to the request.
    if (!stored) {
        log::debug(
            kServiceRequestsLog,
            "[HTTP] - erro ao buscar collection_id no banco, tentando iniciar collection",
            {{"target_id", target_id}, {"target_type", target_type}, {"error", stored.error()}});
    } else if (*stored) {
        co_return std::move(**stored);
    }
    auto& inits = collection_inits();
    // One pass is the normal case. A further pass happens only when the asker failed with
    // kSessionChanged and this caller's own sign-in is still current; it then becomes the asker or
    // queues behind a new one.
    for (;;) {
        std::optional<rt::OneShot<CollectionAnswer>::Receiver> answer;
        {
            std::lock_guard lock(inits.mutex);
            // Looks up and inserts in one step under the lock, so two callers cannot both see
            // themselves as first. The inserted vector is empty and marks the target as taken.
            auto [at, first] = inits.waiting.try_emplace(target_id);
            if (!first) {
                auto [tx, rx] = rt::OneShot<CollectionAnswer>::make();
                // The sender is queued under the same lock that found the entry. If the lock were
                // released in between, the asker's turn could end and take the list away before
                // this waiter was on it.
                at->second.push_back(std::move(tx));
                answer.emplace(std::move(rx));
            }
        }
        // No receiver means that this caller created the entry and must do the asking.
        if (!answer) break;
        auto shared = co_await answer->wait();
        // The wait ended without a value because the asker's turn finished with no answer set, so
        // this caller reports the closed channel instead of trying again.
        if (!shared) co_return std::unexpected(std::string(rt::kChannelClosed));
        // The asking upload's user signed out: a waiter still signed in asks for itself.
        if (!*shared && shared->error() == http::kSessionChanged && sign_in.still_current()) continue;
        co_return std::move(*shared);
    }

    // From here on the destructor is responsible for the map entry. It is created before the first
    // suspension after the insert, so an early end of the coroutine still frees the target.
    CollectionInitTurn turn{target_id, std::nullopt};
    // Passes copies, since sign_in and target_id are needed again for the save.
    auto id = co_await init_collection(sign_in, target_id, target_type);
    if (id) {
        auto save = [&target_id, &id, &sign_in] {
            db::PinnedPool own(sign_in.database());
            return store::set_target_collection_id(target_id, *id);
        };
        // The save is awaited before the waiters are answered. If it fails, the id is still good
        // for this call and its waiters, but a later call that finds nothing stored asks the
        // service again.
        auto saved = co_await rt::run_blocking(std::move(save));
        if (!saved)
            log::debug(kServiceRequestsLog,
                       "[HTTP] - erro ao salvar collection_id no banco, mas continuando com o upload",
                       {{"target_id", target_id},
                        {"target_type", target_type},
                        {"collection_id", *id},
                        {"error", saved.error()}});
    }
    // A copy, because id is also the return value and is destroyed before turn, whose destructor
    // hands out the answer. An error is stored here as well, so waiters learn of a failed request
    // too.
    turn.answer = id;
    co_return id;
}

}  // namespace orvane::transport
