/*
 * Builds authorized requests and turns answers into a body text or a failure text. A caller can
 * use the pieces separately or let `exchange` run them: it sends a ready request once, judges the
 * status, then reads the body as a success or as a failed answer. Errors travel as values, and
 * repeating an attempt is left to the caller.
 */
#include "http/frame.hpp"

#include <fmt/format.h>

#include "http/texts.hpp"
#include "http/token.hpp"
#include "shared/classifiers.hpp"

namespace orvane::http {

namespace {
// Both public overloads end here and differ only in where the token comes from. A token error is
// passed on before any request is built.
std::expected<Request, std::string> with_token(std::string method, std::string url,
                                               std::expected<std::string, std::string> token) {
    if (!token) return std::unexpected(std::move(token.error()));
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers.emplace_back("Authorization", "Bearer " + *token);
    r.headers.emplace_back("Accept", "application/json");
    return r;
}
}  // namespace

std::expected<Request, std::string> authorized_request(std::string method, std::string url) {
    return with_token(std::move(method), std::move(url), get_auth_token());
}

std::expected<Request, std::string> authorized_request(std::string method, std::string url,
                                                       const SignIn& sign_in) {
    return with_token(std::move(method), std::move(url), sign_in.token_for_request());
}

// The header is appended, not replaced, so call this once per request.
void set_json_body(Request& request, std::string json) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(json);
}

// Cannot fail: an unreadable body is replaced by a fixed text, so a failure text can still be
// built from the status.
FailedAnswer read_failed_answer(const Response& response) {
    FailedAnswer a;
    a.status = response.status;
    a.retry_after = kept_header_value(response.header("Retry-After"));
    a.request_id = kept_header_value(response.header("X-Request-ID"));
    a.body = response.body_error ? std::string(kUnknownErrorBody) : lossy_utf8(response.body);
    return a;
}

std::expected<std::string, std::string> read_success_body(const Response& response) {
    if (response.body_error)
        return std::unexpected(fmt::format("Erro ao ler resposta: {}", *response.body_error));
    return lossy_utf8(response.body);
}

rt::Task<std::expected<std::string, FrameFailure>> exchange(HttpClient& client, Request request,
                                                            FrameOptions options) {
    auto sent = co_await client.send(std::move(request));
    // No answer arrived, so the failure carries its text alone and `answer` stays empty. The same
    // holds for a success status whose body cannot be read.
    if (!sent)
        co_return std::unexpected(
            FrameFailure{fmt::format("{}: {}", options.send_failure_prefix, sent.error()), {}});
    const Response& response = *sent;
    if (is_success_status(response.status)) {
        auto body = read_success_body(response);
        if (!body) co_return std::unexpected(FrameFailure{std::move(body.error()), {}});
        co_return std::move(*body);
    }
    FailedAnswer answer = read_failed_answer(response);
    // The status alone is not enough: the body must confirm the missing target, and the caller
    // must have left the check on.
    if (answer.status == 404 && options.check_missing_target && is_not_found_response(answer.body))
        co_return std::unexpected(FrameFailure{"TargetNotFound", std::move(answer)});
    // The text is built first because the next line moves `answer` away.
    std::string text = http_failure_text(answer.status, answer.body);
    co_return std::unexpected(FrameFailure{std::move(text), std::move(answer)});
}

}  // namespace orvane::http
