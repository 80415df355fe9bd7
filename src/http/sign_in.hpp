// The sign-in one upload began under. Every request of that upload, in every attempt, carries the
// token taken then and never the current one, and none is sent once the sign-in has changed
// (a sign-out, another user, another database opened): a file of one user must never reach the
// service under another user's token.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "database/connection.hpp"

namespace orvane::http {

// The failure of a request (and so of its upload) whose sign-in is no longer the current one:
// not a failure of the file, and never retried.
inline constexpr std::string_view kSessionChanged =
    "Sessão do usuário mudou durante o upload; envio interrompido";

class SignIn {
  public:
    // The current token (or the token store's failure, which every request then answers) with
    // `database` (absent: the one open now, if any), the user's database the work belongs to.
    static SignIn now(std::optional<db::DbPool> database = std::nullopt);

    // True while the session is open, the token is still the cached one and the open database is
    // the sign-in's own.
    bool still_current() const;
    // False when no token could be taken: every request answers the token store's failure.
    bool has_token() const { return token_.has_value(); }
    // Where the work's rows go (see db::PinnedPool); absent when no database was open.
    const std::optional<db::DbPool>& database() const { return database_; }
    // The token for the next request: the token store's failure as it was taken, or
    // kSessionChanged once the sign-in has changed.
    std::expected<std::string, std::string> token_for_request() const;

  private:
    SignIn(std::expected<std::string, std::string> token, std::optional<db::DbPool> database)
        : token_(std::move(token)), database_(std::move(database)) {}
    std::expected<std::string, std::string> token_;
    std::optional<db::DbPool> database_;
};

// A refusal of the token (401, 403) in one of the failure texts of the upload requests.
bool is_auth_refusal_text(std::string_view error);

}  // namespace orvane::http
