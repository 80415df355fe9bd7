/*
 * Binds work to the token and database taken at its start, then compares them with the session,
 * the open database's generation and the token cache before handing the token out; a mismatch
 * gives kSessionChanged instead.
 */
#include "http/sign_in.hpp"

#include "database/connection.hpp"
#include "http/token.hpp"

namespace orvane::http {

SignIn SignIn::now(std::optional<db::DbPool> database) {
    if (!database) {
        if (auto open = db::get_db_pool()) database = std::move(*open);
    }
    return SignIn(get_auth_token(), std::move(database));
}

bool SignIn::still_current() const {
    if (!token_ || !session_open()) return false;
    // No database counts as generation 0, so such a sign-in holds only while
    // current_db_generation() also reports 0.
    const std::uint64_t own = database_ ? database_->generation() : 0;
    if (own != db::current_db_generation()) return false;
    return token_is_cached(*token_);
}

std::expected<std::string, std::string> SignIn::token_for_request() const {
    if (!token_) return std::unexpected(token_.error());
    if (!still_current()) return std::unexpected(std::string(kSessionChanged));
    return *token_;
}

bool is_auth_refusal_text(std::string_view error) {
    // "HTTP 401 Unauthorized | …", "HTTP 403: …", the listings' "GET …: status 401".
    for (std::string_view code : {"401", "403"}) {
        for (std::string_view lead : {"HTTP ", "status "}) {
            std::string needle = std::string(lead) + std::string(code);
            for (auto at = error.find(needle); at != std::string_view::npos;
                 at = error.find(needle, at + 1)) {
                // A digit after the code means a longer number: "HTTP 4012" is passed over and the
                // search goes on.
                const auto end = at + needle.size();
                if (end == error.size() || !(error[end] >= '0' && error[end] <= '9')) return true;
            }
        }
    }
    return false;
}

}  // namespace orvane::http
