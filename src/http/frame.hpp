// The common frame of one web-service request attempt: the token and headers, the reading of
// the answer and the failure texts. Each request function builds its frame anew per attempt
// from these pieces (or runs the whole standard frame with `exchange`) and logs in its own words.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "http/client.hpp"
#include "http/sign_in.hpp"

namespace orvane::http {

// Fetches the token (its error ends the attempt unchanged) and sets "Authorization: Bearer …"
// and "Accept: application/json".
[[nodiscard]] std::expected<Request, std::string> authorized_request(std::string method,
                                                                     std::string url);

// The same with the token of `sign_in`: a request of an upload, sent only while that sign-in is
// still the current one (kSessionChanged otherwise).
[[nodiscard]] std::expected<Request, std::string> authorized_request(std::string method,
                                                                     std::string url,
                                                                     const SignIn& sign_in);

// Attaches a JSON body with "Content-Type: application/json".
void set_json_body(Request& request, std::string json);

// The parts of a failed answer that its texts and log events use.
struct FailedAnswer {
    int status = 0;
    std::string body;  // "Unknown error" when it could not be read
    std::optional<std::string> retry_after;
    std::optional<std::string> request_id;
};
FailedAnswer read_failed_answer(const Response& response);

// The body of a success answer as text (invalid UTF-8 replaced), or "Erro ao ler resposta: {}".
[[nodiscard]] std::expected<std::string, std::string> read_success_body(const Response& response);

// The status test of the standard frame.
inline bool is_success_status(int status) {
    return status >= 200 && status <= 299;
}

struct FrameFailure {
    std::string text;                    // the attempt's failure text
    std::optional<FailedAnswer> answer;  // set for a failure status (also for "TargetNotFound")
};

struct FrameOptions {
    std::string send_failure_prefix;   // "POST /up/init" → "POST /up/init: <description>"
    bool check_missing_target = true;  // a 404 that confirms it ends in "TargetNotFound"
};

// Sends and judges one attempt: the success body text, or the failure text of a send failure,
// a body read failure, "TargetNotFound" or "HTTP {}: {}".
rt::Task<std::expected<std::string, FrameFailure>> exchange(HttpClient& client, Request request,
                                                            FrameOptions options);

}  // namespace orvane::http
